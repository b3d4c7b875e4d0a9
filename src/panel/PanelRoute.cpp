/*
 * Runs the panel route's lifetime and periodic work. Construction wires the connection's
 * notifications to the route's handlers and opens it. open and close register or remove the route
 * in the router's socket pool and start or stop the connection. tick expires unanswered commands,
 * suppression entries and the version wait. Each method gathers what it needs under the route's
 * lock, then logs, answers or raises signals after leaving it. sessionGeneration rises whenever
 * the session changes, which tells stale parse results apart.
 */
#include "panel/PanelRoute.h"

#include <cstdio>
#include <memory>

#include "net/SocketGroup.h"
#include "panel/PanelDataFormatter.h"
#include "panel/PanelRouteCommand.h"
#include "panel/PanelRouteParts.h"
#include "panel/PanelSignals.h"
#include "panel/db/ProductCatalog.h"
#include "platform/Random.h"
#include "platform/Worker.h"
#include "protocol/server/TelvarProtocol.h"
#include "routing/Router.h"
#include "routing/SignalSync.h"
#include "util/EventLog.h"

namespace TP = TelvarProtocol;
using Telvar::Network::RoutingAddress;
using Telvar::Panel::Network::PanelEvent;
using Telvar::Util::Seconds;
using TelvarProtocol::SignalStruct;
using namespace PanelRouteParts;

std::uint32_t PanelRoute::panelTypeCode(const std::string& serial) {
    return Telvar::PanelDB::PanelTypeCode(serial);
}

// When a factory is given, it makes the link. Otherwise a PanelConnection is built on the router's
// loop with the configured endpoint and user code.
PanelRoute::PanelRoute(Telvar::Network::Router& router, std::uint32_t typeCode,
                       const std::string& path, const Telvar::Util::SocketAddress& endpoint,
                       const std::string& userCode, const std::string& name,
                       const LinkFactory& makeLink)
    : Route(int(typeCode), name, router, path, true),
      connection(makeLink
                     ? makeLink(endpoint, userCode)
                     : std::make_unique<PanelConnection>(router.loop(), endpoint, userCode, false)),
      downloads(router.loop()),
      configuredName(name),
      currentUserCode(userCode) {
    construct();
}

PanelRoute::PanelRoute(Telvar::Network::Router& router, std::uint32_t typeCode,
                       const std::string& path, const std::string& host, std::uint16_t port,
                       const std::string& userCode, const std::string& name)
    : PanelRoute(router, typeCode, path, Telvar::Util::SocketAddress(host, port), userCode, name) {}

void PanelRoute::construct() {
    refreshTimer.Stop();
    dbVersionTimer.Stop();
    versionTimer.Stop();
    // Starting the stopwatch expired lets the first batch of unasked database versions be reported
    // at the next tick instead of a minute later.
    unaskedReport.StartExpired();
    downloads.setSizeLimit(MaxDownloadBytes);
    // This is read when each download is located, so a user code set later changes the names of
    // later fetches. User code "42" gives the prefix "42_42.".
    downloads.locate = [this] {
        return Telvar::Util::TftpDownloadQueue::Source{
            tftpServerLocked(), currentUserCode + "_" + currentUserCode + "."};
    };
    pollTask = tasks.add(false, Seconds(PollPeriodSeconds), [this] { pollDbVersion(); });
    // Each handler is keyed by this, which the destructor uses to detach it.
    connection->onLoginResult.Add(this, &PanelRoute::onLoginResult);
    connection->onStateChanged.Add(this, &PanelRoute::onStateChanged);
    connection->onEvent.Add(this, &PanelRoute::onEvent);
    connection->onSilenced.Add(this, &PanelRoute::onSilenced);
    connection->onResound24Hour.Add(this, &PanelRoute::onResound24Hour);
    connection->onRefreshEnd.Add(this, &PanelRoute::onRefreshEnd);
    connection->onHeartbeat.Add(this, &PanelRoute::onHeartbeat);
    connection->onVersion.Add(this, &PanelRoute::onVersion);
    connection->onDbVersion.Add(this, &PanelRoute::onDbVersion);
    connection->onCommandResponse.Add(this, &PanelRoute::onCommandResponse);
    open();
}

PanelRoute::~PanelRoute() {
    // The route leaves the pool unconditionally. The connection is stopped before the handlers are
    // detached and the poll task is removed.
    removeFromPool();
    {
        std::lock_guard guard(lock);
        inPool = false;
    }
    connection->stop();
    connection->onLoginResult.Remove(this);
    connection->onStateChanged.Remove(this);
    connection->onEvent.Remove(this);
    connection->onSilenced.Remove(this);
    connection->onResound24Hour.Remove(this);
    connection->onRefreshEnd.Remove(this);
    connection->onHeartbeat.Remove(this);
    connection->onVersion.Remove(this);
    connection->onDbVersion.Remove(this);
    connection->onCommandResponse.Remove(this);
    tasks.remove(pollTask);
}

// The connection is stepped and started outside the route lock: its state notifications may
// report to the router, which must never be entered while this route's lock is held.
bool PanelRoute::open() {
    bool add = false;
    {
        std::lock_guard guard(lock);
        // add is true only when the route was not already in the pool, so reopening an open route
        // does not register it twice.
        add = !inPool;
        inPool = true;
    }
    if (add) addToPool();
    connection->tick();
    connection->start();
    return true;
}

bool PanelRoute::close() {
    bool remove = false;
    {
        std::lock_guard guard(lock);
        remove = inPool;
        inPool = false;
        // A new generation makes the results of files fetched in the closed session count for
        // nothing.
        ++sessionGeneration;
    }
    if (remove) removeFromPool();
    connection->stop();
    return true;
}

PanelRouteHost* PanelRoute::host() {
    // An explicit host wins. Otherwise the router's local route is used, or nullptr when it does
    // not implement PanelRouteHost.
    if (explicitHost) return explicitHost;
    return dynamic_cast<PanelRouteHost*>(router.getLocalRoute());
}

void PanelRoute::setHost(PanelRouteHost* newHost) {
    std::lock_guard guard(lock);
    explicitHost = newHost;
}

std::uint16_t PanelRoute::nextTid() {
    std::lock_guard guard(lock);
    // The counter post-increments from 0 and wraps from 65535 back to 0, since it is a 16-bit
    // transaction number.
    return commandCounter++;
}

void PanelRoute::raisePanelSignal(std::uint32_t code, const std::string& text, bool active) {
    std::uint32_t number = 0;
    std::string source;
    {
        std::lock_guard guard(lock);
        // The signal number is the type code of the serial the panel reported, which is 0 for an
        // unknown model. Both values are read under the lock, and the signal is raised after
        // leaving it.
        number = panelTypeCode(connection->panelSerial());
        source = connection->panelName();
    }
    raiseSignal("", number, source, code, "", text, active, nullptr, false);
    LogEvent(getPath(), "signal " + Hex(code) + (active ? " raised: " : " restored: ") + text);
}

std::string PanelRoute::displayName(bool full) {
    std::lock_guard guard(lock);
    const std::string name = connection->panelName();
    // Once known, the panel's own name is the short form. The full form, and any unnamed panel,
    // use the base's name.
    if (!name.empty() && !full) return name;
    return Route::displayName(full);
}

// ---- Updates from the reconciliation

void PanelRoute::setUserCode(const std::string& userCode) {
    {
        std::lock_guard guard(lock);
        // Only a real change starts a new session, so reapplying the same code keeps files in
        // flight valid.
        if (currentUserCode != userCode) ++sessionGeneration;
        currentUserCode = userCode;
    }
    connection->setUserCode(userCode);
}

void PanelRoute::setEndpoint(const Telvar::Util::SocketAddress& endpoint) {
    // The endpoint is set first so that the reopen connects to it. close bumps the generation and
    // stops the link, and open registers and starts it again.
    connection->setEndpoint(endpoint);
    close();
    open();
}

void PanelRoute::setEndpoint(const std::string& host, std::uint16_t port) {
    setEndpoint(Telvar::Util::SocketAddress(host, port));
}

void PanelRoute::setConfiguredName(const std::string& name) {
    std::lock_guard guard(lock);
    configuredName = name;
    // The configured name is shown only until the panel reports its own name.
    if (connection->panelName().empty()) setDisplayName(name);
}

// ---- Views

bool PanelRoute::isLoginFailed() {
    std::lock_guard guard(lock);
    return loginFailed;
}

bool PanelRoute::versionKnown() {
    std::lock_guard guard(lock);
    return !versionId.empty();
}

bool PanelRoute::isUnsupported() {
    std::lock_guard guard(lock);
    return unsupported;
}

bool PanelRoute::isSerialMismatch() {
    std::lock_guard guard(lock);
    return serialMismatch;
}

bool PanelRoute::hasConfiguration() {
    std::lock_guard guard(lock);
    return configDb != nullptr;
}

std::string PanelRoute::databaseVersion() {
    std::lock_guard guard(lock);
    return dbVersion;
}

std::size_t PanelRoute::pendingCommandCount() {
    std::lock_guard guard(lock);
    return pendingCommands.size();
}

// ---- tick

// The connection and the transfers run on the loop by themselves; everything else waits for bytes
// or a stopwatch.
bool PanelRoute::needsPolling() {
    std::lock_guard guard(lock);
    return !finished.empty();
}

void PanelRoute::tick() {
    connection->tick();
    tasks.run();
    std::vector<pcg::Buffer> expired;
    bool versionMissing = false;
    bool downloadWork = false;
    {
        std::lock_guard guard(lock);
        // erase returns the next iterator, so no entry is skipped. Frames are copied out to be
        // answered after the lock is released.
        for (auto it = pendingCommands.begin(); it != pendingCommands.end();) {
            if (it->second.age.Expired()) {
                expired.push_back(it->second.frame);
                it = pendingCommands.erase(it);
            } else {
                ++it;
            }
        }
        std::erase_if(suppression, [](const auto& entry) { return entry.second.Expired(); });
        // Stopping the timer makes an expired version wait mark the route unsupported once, not at
        // every tick.
        if (versionTimer.Expired()) {
            versionTimer.Stop();
            versionMissing = true;
        }
        // An idle panel has no finished transfer to take in and no poll answer to wait for.
        downloadWork = !finished.empty() || dbVersionTimer.IsRunning();
        // At most one report is made a minute: the count so far moves to unaskedReported and the
        // stopwatch restarts. Five unasked versions within one minute give one log line counting
        // 5.
        if (unaskedDbVersions > 0 && unaskedReport.Expired()) {
            unaskedReported = unaskedDbVersions;
            unaskedDbVersions = 0;
            unaskedReport.Start();
        }
    }
    // The count is logged outside the lock and then cleared, so later ticks log nothing until
    // another batch is moved.
    if (unaskedReported > 0) {
        LogEvent(getPath(), "ignored " + std::to_string(unaskedReported) +
                                " database version(s) the link did not ask for");
        unaskedReported = 0;
    }
    for (const pcg::Buffer& frame : expired) {
        LogEvent(getPath(), "command not answered by the panel (result 4)");
        answerCommand(frame, TP::CommandResponseStruct::NoAnswer);
    }
    if (versionMissing) setUnsupported(true);
    // Downloads are driven only when a finished transfer is waiting or a database version poll is
    // still running.
    if (downloadWork) driveDownloads();
}
