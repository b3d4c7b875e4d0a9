/*
 * Keeps a panel route's published conditions in step with its panel link: login failure,
 * unsupported version, serial mismatch, communication state and TFTP trouble. Link callbacks
 * update flags under the route lock, then raise signals, send requests or queue downloads after
 * releasing it. A login starts the database and firmware version requests with their timers
 * running, and the database-version answer decides between a full and a partial download. Panel
 * events become signal frames sent to a refresh requester while a refresh runs and broadcast
 * otherwise. republishState replays the active conditions to one requester.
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

// ---- Conditions of the panel link

// An active condition is raised every time; its restoral only once after it was active.
void PanelRoute::setCondition(bool PanelRoute::*flag, std::uint32_t code, const char* activeText,
                              const char* inactiveText, bool active) {
    {
        std::lock_guard guard(lock);
        // A restoral of a flag that is already off returns without a signal, so repeated inactive
        // reports raise nothing, while each active report raises again.
        if (!active && !(this->*flag)) return;
        this->*flag = active;
    }
    // Raised after the lock is released.
    raisePanelSignal(code, active ? activeText : inactiveText, active);
}

void PanelRoute::setUnsupported(bool active) {
    setCondition(&PanelRoute::unsupported, UnsupportedCode, "Unsupported Version or Panel",
                 "Supported Panel", active);
}

void PanelRoute::setSerialMismatch(bool active) {
    setCondition(&PanelRoute::serialMismatch, SerialMismatchCode, "Serial Number Mismatch",
                 "Serial Number OK", active);
}

void PanelRoute::onStateChanged(PanelLink&, PanelLink::ConnectionState state) {
    using S = PanelLink;
    const std::string where = getPath();
    bool wasAble = false;
    {
        std::lock_guard guard(lock);
        wasAble = communicationState;
        // Only leaving LoggedIn counts as a loss; that bumps sessionGeneration once per lost
        // session.
        const bool linkLost = lastState == S::LoggedIn && state != S::LoggedIn;
        lastState = state;
        if (linkLost) {
            ++sessionGeneration;
            LogEvent(where, "connection lost");
        }
        // Disconnected stops here, with lastState updated but communication state left alone.
        if (state == S::Disconnected) return;
        // A refresh cut off by the link is marked expired, so the next requestRefresh clears it
        // and returns true.
        if (state != S::LoggedIn && refreshTimer.IsRunning()) refreshTimer.StartExpired();
    }
    if (state == S::SendLogin) LogEvent(where, "connected, logging in");
    if (state != S::LoggedIn) {
        // States from RetryingConnection through SendLogin keep the current communication state;
        // every other non-login state drops it.
        if (state < S::RetryingConnection || state > S::SendLogin) setCommunicationState(false);
        return;
    }
    // A new login on a link that never went down: the current signals must be collected again.
    if (wasAble) router.getSignalSync().routeStateChanged(this, true);
    {
        std::lock_guard guard(lock);
        // Both timers start before the requests go out, because onDbVersion ignores any answer
        // that arrives while its timer is stopped.
        dbVersionTimer.Start();
        versionTimer.Start();
    }
    connection->requestDbVersion(nextTid());
    connection->requestVersion(nextTid());
    setUnsupported(false);
    setCommunicationState(true);
    bool restored = false;
    {
        std::lock_guard guard(lock);
        // The login-failure restoral is raised once, then the flag is cleared.
        restored = loginFailed;
        loginFailed = false;
    }
    if (restored) raisePanelSignal(LoginFailedCode, "Server logged into panel.", false);
}

void PanelRoute::onLoginResult(PanelLink& c, bool ok) {
    {
        std::lock_guard guard(lock);
        if (!ok) loginFailed = true;
        // A panel that reports no name keeps the configured name.
        setDisplayName(c.panelName().empty() ? configuredName : c.panelName());
        setTypeCode(panelTypeCode(c.panelSerial()));
    }
    LogEvent(getPath(), ok ? "logged in to " + c.panelName() : "login refused by the panel");
    if (!ok) {
        raisePanelSignal(LoginFailedCode, "Server unable to log into panel.  Check user code.",
                         true);
    }
}

void PanelRoute::onHeartbeat(PanelLink&, std::string& serial) {
    std::string reported = serial;
    // A third character 'X' is read as 'A'; e.g. serial "12X345" matches route path "/12A345",
    // since the path's first character is dropped. An empty path never matches.
    if (reported.size() > 2 && reported[2] == 'X') reported[2] = 'A';
    const std::string ownPath = getPath();
    const bool matched = !ownPath.empty() && reported == ownPath.substr(1);
    setSerialMismatch(!matched);
}

void PanelRoute::onVersion(PanelLink&, std::string& id) {
    {
        std::lock_guard guard(lock);
        versionTimer.Stop();
        // Kept for the version answer and route information given to requesters.
        versionId = id;
    }
    setUnsupported(false);
}

void PanelRoute::onDbVersion(PanelLink&, std::string& value) {
    {
        // Only an answer to our own request counts: a panel sending versions unasked would
        // otherwise queue download after download.
        std::lock_guard guard(lock);
        if (!dbVersionTimer.IsRunning()) {
            // Unasked answers are only counted.
            ++unaskedDbVersions;
            return;
        }
        dbVersionTimer.Stop();
    }
    const std::string ownPath = getPath();
    // Looked up outside the lock.
    const bool current = router.findCachedVersion(ownPath, value);
    PanelRouteHost* admission = nullptr;
    bool full = false;
    bool checkCloud = false;
    {
        std::lock_guard guard(lock);
        // Full when no version is known yet or the router's cache lacks this one; otherwise the
        // host is asked whether the cloud copy differs, and with no host the download stays
        // partial.
        full = dbVersion.empty() || !current;
        checkCloud = !full;
        admission = host();
    }
    if (checkCloud && admission) full = admission->CloudVersionDiffers(ownPath, value);
    if (full) {
        std::lock_guard guard(lock);
        // The stored version changes only on a full download.
        dbVersion = value;
    }
    requestDownload(admission, full);
}

void PanelRoute::requestDownload(PanelRouteHost* admission, bool full) {
    {
        // A download already queued or running takes the request in: at most the configuration
        // file is added to it.
        std::lock_guard guard(lock);
        if (!downloads.empty()) {
            // A full request adds only the configuration file to the running download; a partial
            // one adds nothing.
            if (full && !downloads.contains(ConfigFile)) queueFileLocked(ConfigFile);
            return;
        }
    }
    if (admission) {
        // The host admits the download; without a host the route queues it itself.
        admission->EnqueueDownload(this, full);
    } else {
        queueDownload(full);
    }
}

void PanelRoute::pollDbVersion() {
    {
        std::lock_guard guard(lock);
        // Started first so the answer to this poll is accepted.
        dbVersionTimer.Start();
    }
    connection->requestDbVersion(nextTid());
}

void PanelRoute::rearmPollRandom() {
    pollTask->rearm(RandomRetryDelay());
}

// ---- Events, silence, resound

void PanelRoute::onEvent(PanelLink&, PanelEvent& event) {
    pcg::Buffer frame;
    pcg::Buffer clear;
    PanelSignals::Translation t;
    {
        std::lock_guard guard(lock);
        // An unsupported panel publishes no events.
        if (unsupported) return;
        const Telvar::PanelDB::PanelConfigDB* panel = configDb ? configDb->firstPanel() : nullptr;
        // A suppression entry holds a one-second stopwatch started when translate asked to
        // suppress the next event with that id.
        const bool suppressed = suppression.count(event.id) != 0;
        t = PanelSignals::translate(event, panel, panelTypeCode(event.pserial), suppressed);
        if (t.dropSuppression) suppression.erase(event.id);
        if (!t.send) return;
        if (t.suppressNext) {
            Telvar::Util::Stopwatch watch(Seconds(1));
            watch.Start();
            suppression[event.id] = watch;
        }
        // While a refresh runs with a requester, signals go to that requester only; otherwise they
        // are broadcast.
        const std::string destination =
            refreshRunning && refreshRequester ? refreshRequester->source : std::string("/*");
        // The source is the route path plus the event's sub-address.
        frame = Telvar::Network::BuildSignal(nextMessageId(), t.signal,
                                             {path + t.subAddress, destination});
    }
    if (t.clearZoneSignals) {
        // The leading character of the sub-address is dropped before clearing the zone alarms
        // under it.
        clearSignals(t.subAddress.empty() ? t.subAddress : t.subAddress.substr(1), 0,
                     PanelSignals::ZoneAlarmCode, "");
    }
    forward(frame);
    LogEvent(getPath(), "signal " + Hex(t.signal.code) +
                            (t.signal.active ? " raised" : " restored") + " for " +
                            (t.subAddress.empty() ? "the panel" : t.subAddress) +
                            (t.signal.text.empty() ? "" : ": " + t.signal.text));
    // The database poll is rearmed at a random delay rather than run at once.
    if (t.recheckDatabase) rearmPollRandom();
}

void PanelRoute::sendPanelSignal(std::uint32_t code, const std::string& text, bool active,
                                 bool flag) {
    pcg::Buffer frame;
    {
        std::lock_guard guard(lock);
        // Like onEvent, nothing is published for an unsupported panel.
        if (unsupported) return;
        SignalStruct m;
        m.routeNumber = panelTypeCode(connection->panelSerial());
        m.sourceName = connection->panelName();
        m.code = code;
        m.text = text;
        m.time = Telvar::Network::ProtocolTimeNow();
        m.active = active ? 1 : 0;
        m.flag = flag ? 1 : 0;
        // Sourced at the route itself and always broadcast.
        frame = Telvar::Network::BuildSignal(nextMessageId(), m, {path, "/*"});
    }
    forward(frame);
    LogEvent(getPath(), "signal " + Hex(code) + (active ? " raised" : " restored") +
                            (text.empty() ? "" : ": " + text));
}

void PanelRoute::onSilenced(PanelLink&, PanelLink::SilenceState state) {
    using Silence = PanelLink::SilenceState;
    switch (state) {
        case Silence::NotSilenced:
            // Not silenced restores the signal; partial and full silence raise it with the flag
            // set and differing texts.
            return sendPanelSignal(SilenceCode, "", false, false);
        case Silence::PartiallySilenced:
            return sendPanelSignal(SilenceCode, "Partial", true, true);
        case Silence::Silenced:
            return sendPanelSignal(SilenceCode, "Full", true, true);
    }
}

void PanelRoute::onResound24Hour(PanelLink&) {
    sendPanelSignal(Resound24HourCode, "", true, false);
}

// ---- Refresh

void PanelRoute::onRefreshEnd() {
    std::lock_guard guard(lock);
    if (refreshTimer.IsRunning()) refreshTimer.StartExpired();
}

bool PanelRoute::requestRefresh(const RoutingAddress* requester) {
    {
        std::lock_guard guard(lock);
        // True is returned only when a stale or unreachable refresh is cleared; starting a refresh
        // or finding one still within its time returns false.
        if (refreshRunning || !communicationState) {
            if (refreshTimer.Expired() || !communicationState) {
                refreshRunning = false;
                refreshTimer.Stop();
                refreshRequester.reset();
                return true;
            }
            return false;
        }
        // The requester is copied, as the caller's address need not outlive the call.
        refreshRequester = requester ? std::make_unique<RoutingAddress>(*requester) : nullptr;
        refreshTimer.Start();
        refreshRunning = true;
    }
    // Sent outside the lock.
    connection->sendCommand(PanelLink::PanelCommand::Refresh, nextTid());
    return false;
}

// ---- Published state

void PanelRoute::reportTftp(bool restored) {
    reportTftpTo(restored, nullptr);
}

void PanelRoute::reportTftpTo(bool restored, const RoutingAddress* requester) {
    {
        std::lock_guard guard(lock);
        // One report per pending mark, so repeated calls do not repeat the TFTP signal.
        if (!tftpReportPending) return;
        tftpReportPending = false;
    }
    raiseSignal("", getTypeCode(), "", TftpTroubleCode, "",
                restored ? "TFTP Communication Trouble Restored" : "TFTP Communication Trouble",
                !restored, requester, false);
    LogEvent(getPath(), restored ? "TFTP communication restored" : "TFTP communication trouble");
}

void PanelRoute::reportCommunicationState(bool, int ignored, const RoutingAddress* requester) {
    bool able = false;
    bool restored = false;
    {
        std::lock_guard guard(lock);
        able = communicationState;
        // Reported restored when the link is down or TFTP retries remain; trouble only when the
        // link is up and retries are spent.
        restored = !able || tftpRetriesLeft != 0;
    }
    Route::reportCommunicationState(able, ignored, requester);
    // A state asked for by one peer is told to that peer only.
    reportTftpTo(restored, requester);
}

bool PanelRoute::republishState(int ignored, const RoutingAddress* requester) {
    bool failed, unsupportedNow, mismatch, tftpDown;
    std::uint32_t number = 0;
    std::string source;
    {
        std::lock_guard guard(lock);
        failed = loginFailed;
        unsupportedNow = unsupported;
        mismatch = serialMismatch;
        // Retries exhausted while the link is up.
        tftpDown = tftpRetriesLeft == 0 && communicationState;
        number = panelTypeCode(connection->panelSerial());
        source = connection->panelName();
    }
    auto raise = [&](std::uint32_t code, const char* text) {
        raiseSignal("", number, source, code, "", text, true, requester, false);
    };
    if (failed) raise(LoginFailedCode, "Server unable to log into panel.  Check user code.");
    if (unsupportedNow) raise(UnsupportedCode, "Unsupported Version or Panel");
    if (mismatch) raise(SerialMismatchCode, "Serial Number Mismatch");
    if (tftpDown) {
        {
            std::lock_guard guard(lock);
            // Marks a report pending so the call below raises the trouble signal to this
            // requester; restored is false there in this case.
            tftpReportPending = true;
        }
        reportCommunicationState(true, ignored, requester);
    }
    // The base route's state is republished after the panel's own conditions.
    return Route::republishState(ignored, requester);
}
