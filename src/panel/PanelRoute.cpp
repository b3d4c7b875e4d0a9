#include "panel/PanelRoute.h"

#include <cstdio>
#include <memory>

#include "net/SocketGroup.h"
#include "panel/PanelDataFormatter.h"
#include "panel/PanelRouteCommand.h"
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
using Telvar::Network::SignalMessage;
using Telvar::Panel::Network::PanelEvent;
using Telvar::Util::Seconds;

namespace {

constexpr const char* ConfigFile = "Telvar_cfg";
constexpr const char* DetailFile = "Telvar_ds_csv";
constexpr std::int64_t CommandTimeout = Seconds(10);
// Neither file is read past this size, so a panel cannot make the link hold more.
constexpr std::size_t MaxDownloadBytes = Telvar::PanelDB::ConfigLimits::kMaxFileBytes;
static_assert(MaxDownloadBytes == Telvar::PanelDB::DSDB::kMaxFileBytes);

// The version answer carries the model part of the serial (all but its last seven characters)
// when there is one; a serial of seven characters or fewer is sent whole.
std::string VersionSerialOf(const std::string& serial) {
    return serial.size() > 7 ? serial.substr(0, serial.size() - 7) : serial;
}

// A poll delay of 25 s to 250 s, so that many panels that failed together do not retry together.
std::int64_t RandomRetryDelay() {
    std::uint8_t r = 0;
    Telvar::Platform::RandomBytes(&r, 1);
    return Seconds(25 * (1 + r % 10));
}

// Operator lines name the panel by its route path; never the user code.
void LogEvent(const std::string& path, const std::string& text) {
    Telvar::Util::EventLog("panel " + path + ": " + text);
}

std::string Hex(std::uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", code);
    return text;
}

}  // namespace

std::uint32_t PanelRoute::panelTypeCode(const std::string& serial) {
    return Telvar::PanelDB::PanelTypeCode(serial);
}

PanelRoute::PanelRoute(Telvar::Network::Router& router, std::uint32_t typeCode,
                       const std::string& path, const Telvar::Util::SocketAddress& endpoint,
                       const std::string& userCode, const std::string& name)
    : Route(int(typeCode), name, router, path, true),
      connection(endpoint, userCode, false),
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
    unaskedReport.StartExpired();
    downloads.setSizeLimit(MaxDownloadBytes);
    downloads.locate = [this] {
        return Telvar::Util::TftpDownloadQueue::Source{
            tftpServerLocked(), currentUserCode + "_" + currentUserCode + "."};
    };
    pollTask = tasks.add(false, Seconds(PollPeriodSeconds), [this] { pollDbVersion(); });
    // The connection reads its own socket; the transport only carries it into a socket group.
    transport.readable.Clear();
    transport.readable.Add(&connection, &PanelConnection::onSocketReadable);
    transport.setKeepSocketOnFailure(true);
    transport.setSocket(connection.socket());
    connection.onLoginResult.Add(this, &PanelRoute::onLoginResult);
    connection.onStateChanged.Add(this, &PanelRoute::onStateChanged);
    connection.onEvent.Add(this, &PanelRoute::onEvent);
    connection.onSilenced.Add(this, &PanelRoute::onSilenced);
    connection.onResound24Hour.Add(this, &PanelRoute::onResound24Hour);
    connection.onRefreshEnd.Add(this, &PanelRoute::onRefreshEnd);
    connection.onHeartbeat.Add(this, &PanelRoute::onHeartbeat);
    connection.onVersion.Add(this, &PanelRoute::onVersion);
    connection.onDbVersion.Add(this, &PanelRoute::onDbVersion);
    connection.onCommandResponse.Add(this, &PanelRoute::onCommandResponse);
    open();
}

PanelRoute::~PanelRoute() {
    removeFromPool();
    {
        std::lock_guard guard(lock);
        inPool = false;
    }
    connection.stop();
    connection.onLoginResult.Remove(this);
    connection.onStateChanged.Remove(this);
    connection.onEvent.Remove(this);
    connection.onSilenced.Remove(this);
    connection.onResound24Hour.Remove(this);
    connection.onRefreshEnd.Remove(this);
    connection.onHeartbeat.Remove(this);
    connection.onVersion.Remove(this);
    connection.onDbVersion.Remove(this);
    connection.onCommandResponse.Remove(this);
    tasks.remove(pollTask);
    transport.readable.Clear();
    transport.setSocket(nullptr);
}

// The connection is stepped and started outside the route lock: its state notifications may
// report to the router, which must never be entered while this route's lock is held.
bool PanelRoute::open() {
    bool add = false;
    {
        std::lock_guard guard(lock);
        add = !inPool;
        inPool = true;
    }
    if (add) addToPool();
    connection.tick();
    connection.start();
    return true;
}

bool PanelRoute::close() {
    bool remove = false;
    {
        std::lock_guard guard(lock);
        remove = inPool;
        inPool = false;
        ++sessionGeneration;
    }
    if (remove) removeFromPool();
    connection.stop();
    return true;
}

PanelRouteHost* PanelRoute::host() {
    if (explicitHost) return explicitHost;
    return dynamic_cast<PanelRouteHost*>(router.getLocalRoute());
}

void PanelRoute::setHost(PanelRouteHost* newHost) {
    std::lock_guard guard(lock);
    explicitHost = newHost;
}

std::uint16_t PanelRoute::nextTid() {
    std::lock_guard guard(lock);
    return commandCounter++;
}

void PanelRoute::raisePanelSignal(std::uint32_t code, const std::string& text, bool active) {
    std::uint32_t number = 0;
    std::string source;
    {
        std::lock_guard guard(lock);
        number = panelTypeCode(connection.panelSerial());
        source = connection.panelName();
    }
    raiseSignal("", number, source, code, "", text, active, nullptr, false);
    LogEvent(getPath(), "signal " + Hex(code) + (active ? " raised: " : " restored: ") + text);
}

std::string PanelRoute::displayName(bool full) {
    std::lock_guard guard(lock);
    const std::string name = connection.panelName();
    if (!name.empty() && !full) return name;
    return Route::displayName(full);
}

// ---- Updates from the reconciliation

void PanelRoute::setUserCode(const std::string& userCode) {
    {
        std::lock_guard guard(lock);
        if (currentUserCode != userCode) ++sessionGeneration;
        currentUserCode = userCode;
    }
    connection.setUserCode(userCode);
}

void PanelRoute::setEndpoint(const Telvar::Util::SocketAddress& endpoint) {
    connection.setEndpoint(endpoint);
    close();
    open();
}

void PanelRoute::setEndpoint(const std::string& host, std::uint16_t port) {
    setEndpoint(Telvar::Util::SocketAddress(host, port));
}

void PanelRoute::setConfiguredName(const std::string& name) {
    std::lock_guard guard(lock);
    configuredName = name;
    if (connection.panelName().empty()) setDisplayName(name);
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

// Transfers run on the loop by themselves; everything else waits for bytes or a stopwatch.
bool PanelRoute::needsPolling() {
    std::lock_guard guard(lock);
    return connection.needsPolling() || !finished.empty();
}

void PanelRoute::tick() {
    connection.tick();
    tasks.run();
    std::vector<pcg::Buffer> expired;
    bool versionMissing = false;
    bool downloadWork = false;
    {
        std::lock_guard guard(lock);
        for (auto it = pendingCommands.begin(); it != pendingCommands.end();) {
            if (it->second.age.Expired()) {
                expired.push_back(it->second.frame);
                it = pendingCommands.erase(it);
            } else {
                ++it;
            }
        }
        std::erase_if(suppression, [](const auto& entry) { return entry.second.Expired(); });
        if (versionTimer.Expired()) {
            versionTimer.Stop();
            versionMissing = true;
        }
        // An idle panel has no finished transfer to take in and no poll answer to wait for.
        downloadWork = !finished.empty() || dbVersionTimer.IsRunning();
        if (unaskedDbVersions > 0 && unaskedReport.Expired()) {
            unaskedReported = unaskedDbVersions;
            unaskedDbVersions = 0;
            unaskedReport.Start();
        }
    }
    if (unaskedReported > 0) {
        LogEvent(getPath(), "ignored " + std::to_string(unaskedReported) +
                                " database version(s) the link did not ask for");
        unaskedReported = 0;
    }
    for (const pcg::Buffer& frame : expired) {
        LogEvent(getPath(), "command not answered by the panel (result 4)");
        answerCommand(frame, 4);
    }
    if (versionMissing) setUnsupported(true);
    if (downloadWork) driveDownloads();
}

// ---- Conditions of the panel link

// An active condition is raised every time; its restoral only once after it was active.
void PanelRoute::setCondition(bool PanelRoute::*flag, std::uint32_t code, const char* activeText,
                              const char* inactiveText, bool active) {
    {
        std::lock_guard guard(lock);
        if (!active && !(this->*flag)) return;
        this->*flag = active;
    }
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

void PanelRoute::onStateChanged(PanelConnection&, PanelConnection::ConnectionState state) {
    using S = PanelConnection;
    const std::string where = getPath();
    bool wasAble = false;
    {
        std::lock_guard guard(lock);
        wasAble = communicationState;
        const bool linkLost = lastState == S::LoggedIn && state != S::LoggedIn;
        lastState = state;
        if (linkLost) {
            ++sessionGeneration;
            LogEvent(where, "connection lost");
        }
        if (state == S::Disconnected) return;
        if (state != S::LoggedIn && refreshTimer.IsRunning()) refreshTimer.StartExpired();
    }
    if (state == S::SendLogin) LogEvent(where, "connected, logging in");
    if (state != S::LoggedIn) {
        if (state < S::RetryingConnection || state > S::SendLogin) setCommunicationState(false);
        return;
    }
    // A new login on a link that never went down: the current signals must be collected again.
    if (wasAble) router.getSignalSync().routeStateChanged(this, true);
    {
        std::lock_guard guard(lock);
        dbVersionTimer.Start();
        versionTimer.Start();
    }
    connection.requestDbVersion(nextTid());
    connection.requestVersion(nextTid());
    setUnsupported(false);
    setCommunicationState(true);
    bool restored = false;
    {
        std::lock_guard guard(lock);
        restored = loginFailed;
        loginFailed = false;
    }
    if (restored) raisePanelSignal(LoginFailedCode, "Server logged into panel.", false);
}

void PanelRoute::onLoginResult(PanelConnection& c, bool ok) {
    {
        std::lock_guard guard(lock);
        if (!ok) loginFailed = true;
        setDisplayName(c.panelName().empty() ? configuredName : c.panelName());
        setTypeCode(panelTypeCode(c.panelSerial()));
    }
    LogEvent(getPath(), ok ? "logged in to " + c.panelName() : "login refused by the panel");
    if (!ok) {
        raisePanelSignal(LoginFailedCode, "Server unable to log into panel.  Check user code.",
                         true);
    }
}

void PanelRoute::onHeartbeat(PanelConnection&, std::string& serial) {
    std::string reported = serial;
    if (reported.size() > 2 && reported[2] == 'X') reported[2] = 'A';
    const std::string ownPath = getPath();
    const bool matched = !ownPath.empty() && reported == ownPath.substr(1);
    setSerialMismatch(!matched);
}

void PanelRoute::onVersion(PanelConnection&, std::string& id) {
    {
        std::lock_guard guard(lock);
        versionTimer.Stop();
        versionId = id;
    }
    setUnsupported(false);
}

void PanelRoute::onDbVersion(PanelConnection&, std::string& value) {
    {
        // Only an answer to our own request counts: a panel sending versions unasked would
        // otherwise queue download after download.
        std::lock_guard guard(lock);
        if (!dbVersionTimer.IsRunning()) {
            ++unaskedDbVersions;
            return;
        }
        dbVersionTimer.Stop();
    }
    const std::string ownPath = getPath();
    const bool current = router.findCachedVersion(ownPath, value);
    PanelRouteHost* admission = nullptr;
    bool full = false;
    bool checkCloud = false;
    {
        std::lock_guard guard(lock);
        full = dbVersion.empty() || !current;
        checkCloud = !full;
        admission = host();
    }
    if (checkCloud && admission) full = admission->CloudVersionDiffers(ownPath, value);
    if (full) {
        std::lock_guard guard(lock);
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
            if (full && !downloads.contains(ConfigFile)) queueFileLocked(ConfigFile);
            return;
        }
    }
    if (admission) {
        admission->EnqueueDownload(this, full);
    } else {
        queueDownload(full);
    }
}

void PanelRoute::pollDbVersion() {
    {
        std::lock_guard guard(lock);
        dbVersionTimer.Start();
    }
    connection.requestDbVersion(nextTid());
}

void PanelRoute::rearmPollRandom() {
    pollTask->rearm(RandomRetryDelay());
}

// ---- Events, silence, resound

void PanelRoute::onEvent(PanelConnection&, PanelEvent& event) {
    pcg::Buffer frame;
    pcg::Buffer clear;
    PanelSignals::Translation t;
    {
        std::lock_guard guard(lock);
        if (unsupported) return;
        const Telvar::PanelDB::PanelConfigDB* panel = configDb ? configDb->firstPanel() : nullptr;
        const bool suppressed = suppression.count(event.id) != 0;
        t = PanelSignals::translate(event, panel, panelTypeCode(event.pserial), suppressed);
        if (t.dropSuppression) suppression.erase(event.id);
        if (!t.send) return;
        if (t.suppressNext) {
            Telvar::Util::Stopwatch watch(Seconds(1));
            watch.Start();
            suppression[event.id] = watch;
        }
        const std::string destination =
            refreshRunning && refreshRequester ? refreshRequester->source : std::string("/*");
        frame = Telvar::Network::BuildSignal(nextMessageId(), t.signal,
                                             {path + t.subAddress, destination});
    }
    if (t.clearZoneSignals) {
        clearSignals(t.subAddress.empty() ? t.subAddress : t.subAddress.substr(1), 0,
                     PanelSignals::ZoneAlarmCode, "");
    }
    forward(frame);
    LogEvent(getPath(), "signal " + Hex(t.signal.code) +
                            (t.signal.active ? " raised" : " restored") + " for " +
                            (t.subAddress.empty() ? "the panel" : t.subAddress) +
                            (t.signal.text.empty() ? "" : ": " + t.signal.text));
    if (t.recheckDatabase) rearmPollRandom();
}

void PanelRoute::sendPanelSignal(std::uint32_t code, const std::string& text, bool active,
                                 bool flag) {
    pcg::Buffer frame;
    {
        std::lock_guard guard(lock);
        if (unsupported) return;
        SignalMessage m;
        m.routeNumber = panelTypeCode(connection.panelSerial());
        m.sourceName = connection.panelName();
        m.code = code;
        m.text = text;
        m.time = Telvar::Network::ProtocolTimeNow();
        m.active = active ? 1 : 0;
        m.flag = flag ? 1 : 0;
        frame = Telvar::Network::BuildSignal(nextMessageId(), m, {path, "/*"});
    }
    forward(frame);
    LogEvent(getPath(), "signal " + Hex(code) + (active ? " raised" : " restored") +
                            (text.empty() ? "" : ": " + text));
}

void PanelRoute::onSilenced(PanelConnection&, PanelConnection::SilenceState state) {
    using Silence = PanelConnection::SilenceState;
    switch (state) {
        case Silence::NotSilenced:
            return sendPanelSignal(SilenceCode, "", false, false);
        case Silence::PartiallySilenced:
            return sendPanelSignal(SilenceCode, "Partial", true, true);
        case Silence::Silenced:
            return sendPanelSignal(SilenceCode, "Full", true, true);
    }
}

void PanelRoute::onResound24Hour(PanelConnection&) {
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
        if (refreshRunning || !communicationState) {
            if (refreshTimer.Expired() || !communicationState) {
                refreshRunning = false;
                refreshTimer.Stop();
                refreshRequester.reset();
                return true;
            }
            return false;
        }
        refreshRequester = requester ? std::make_unique<RoutingAddress>(*requester) : nullptr;
        refreshTimer.Start();
        refreshRunning = true;
    }
    connection.sendCommand(PanelConnection::PanelCommand::Refresh, nextTid());
    return false;
}

// ---- Published state

void PanelRoute::reportTftp(bool restored) {
    reportTftpTo(restored, nullptr);
}

void PanelRoute::reportTftpTo(bool restored, const RoutingAddress* requester) {
    {
        std::lock_guard guard(lock);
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
        tftpDown = tftpRetriesLeft == 0 && communicationState;
        number = panelTypeCode(connection.panelSerial());
        source = connection.panelName();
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
            tftpReportPending = true;
        }
        reportCommunicationState(true, ignored, requester);
    }
    return Route::republishState(ignored, requester);
}

// ---- Requests from the router

namespace {

// The sub-address below this route in a destination that starts with the route's own component.
std::string SubAddressOf(const std::string& destination, const std::string& routePath) {
    if (!routePath.empty() && destination.rfind(routePath, 0) == 0 &&
        (destination.size() == routePath.size() || destination[routePath.size()] == '/')) {
        return destination.substr(routePath.size());
    }
    return destination;
}

// An answer to `request` of the given type, routed back the way the request came; `fill` sets
// its body. False when the request or the answer does not encode.
template <typename Fill>
bool BuildAnswer(const pcg::Buffer& request, std::uint16_t type, pcg::Buffer& out, Fill fill) {
    pcg::Buffer copy = request;
    TP::ReceiveBuffer received(copy);
    if (!received.ok) return false;
    TP::TransmitBuffer answer(type, copy, received);
    if (!answer.ok) return false;
    fill(answer);
    if (!answer.finish()) return false;
    out = answer.frame;
    return true;
}

template <typename Body>
Body& SetBody(pcg::UnionMessage& message, std::uint16_t type) {
    bool ok = true;
    message.type = type;
    message.createBody(ok);
    return *message.bodyAs<Body>();
}

}  // namespace

void PanelRoute::answerCommand(const pcg::Buffer& request, std::uint16_t result) {
    pcg::Buffer answer;
    if (!BuildAnswer(request, TP::CommandResponseType, answer, [result](TP::TransmitBuffer& a) {
            a.bodyAs<TP::CommandResponseStruct>()->result = result;
        })) {
        return;
    }
    replyToSender(answer);
}

PanelRouteInfo PanelRoute::routeInfoLocked() {
    PanelRouteInfo info;
    Telvar::Util::SocketAddress endpoint = connection.endpoint();
    info.routeNumber = panelTypeCode(connection.panelSerial());
    info.address = Telvar::Util::ipToString(endpoint.ip);
    if (info.address.empty()) info.address = endpoint.host;
    info.port = endpoint.port;
    // The user code opens the panel to whoever reads the answer; it is not handed out.
    info.versionId = versionId;
    info.dbVersion = dbVersion;
    return info;
}

void PanelRoute::send(pcg::Buffer& frame) {
    TP::ReceiveBuffer received(frame);
    if (!received.ok) {
        router.reject(frame, 3);
        return;
    }
    received.readRouting();
    const std::string destination = received.routing.destination;
    pcg::Buffer answer;
    bool answered = false;
    switch (received.type) {
        case TP::ObjectListType: {
            auto* list = received.bodyAs<TP::ObjectListStruct>();
            if (!list || list->type != TP::ObjectListRequestType) {
                if (destination != "/*") router.reject(frame, 4);
                return;
            }
            std::lock_guard guard(lock);
            answered = BuildAnswer(frame, TP::ObjectListType, answer, [&](TP::TransmitBuffer& a) {
                PanelDataFormatter(configDb.get())
                    .answerObjectList(*a.bodyAs<TP::ObjectListStruct>(), destination);
            });
            break;
        }
        case TP::RequestInformationType: {
            auto* request = received.bodyAs<TP::RequestInformationStruct>();
            const bool multiple = request && request->code == 1;
            std::lock_guard guard(lock);
            const PanelRouteInfo info = routeInfoLocked();
            const PanelDataFormatter formatter(configDb.get());
            if (multiple) {
                answered = BuildAnswer(
                    frame, TP::MultipleInformationResponseType, answer, [&](TP::TransmitBuffer& a) {
                        formatter.answerMultiple(*a.bodyAs<TP::MultipleInformationResponseStruct>(),
                                                 destination, info, dsDb.get());
                    });
            } else {
                answered = BuildAnswer(frame, TP::InformationType, answer, [&](auto& a) {
                    formatter.answerInformation(*a.template bodyAs<TP::InformationStruct>(),
                                                destination, info, dsDb.get());
                });
            }
            break;
        }
        case TP::SignalType:
        case TP::SignalRequestType:
        case TP::SignalResponseType:
        case TP::RoutingStateType:
        case TP::MaintenanceResponseType:
            return;
        case TP::CommandType:
            return handleCommand(frame, received);
        case TP::VersionRequestType:
            answered = BuildAnswer(frame, TP::VersionResponseType, answer, [&](auto& a) {
                fillVersion(*a.template bodyAs<TP::VersionResponseStruct>());
            });
            break;
        case TP::MaintenanceRequestType:
            answered = BuildAnswer(frame, TP::MaintenanceResponseType, answer, [](auto& a) {
                a.template bodyAs<TP::MaintenanceResponseStruct>()->result = 1;
            });
            break;
        default:
            // A broadcast is not a request: other panels' publications reach every route, and
            // answering each with a rejection would cost traffic by the square of the panels.
            if (destination != "/*") router.reject(frame, 4);
            return;
    }
    if (answered) replyToSender(answer);
}

void PanelRoute::fillVersion(TP::VersionResponseStruct& body) {
    std::lock_guard guard(lock);
    int numbers[3] = {0, 0, 0};
    std::sscanf(versionId.substr(0, 64).c_str(), "%d.%d.%d", &numbers[0], &numbers[1], &numbers[2]);
    body.major = std::uint32_t(numbers[0]);
    body.minor = std::uint32_t(numbers[1]);
    body.build = std::uint32_t(numbers[2]);
    body.serial = VersionSerialOf(connection.panelSerial());
}

void PanelRoute::handleCommand(pcg::Buffer& frame, TP::ReceiveBuffer& received) {
    if (connection.state() != PanelConnection::LoggedIn) {
        router.reject(frame, 2);
        return;
    }
    auto* command = received.bodyAs<TP::CommandStruct>();
    PanelRouteCommand request;
    if (command) {
        const std::string sub = SubAddressOf(received.routing.destination, getPath());
        request = PanelRouteCommand::from(*command, sub);
    }
    if (request.kind == PanelRouteCommand::None) {
        answerCommand(frame, 0);
        return;
    }
    std::uint16_t tid = 0;
    {
        std::lock_guard guard(lock);
        tid = commandCounter++;
        PendingCommand& pending = pendingCommands[tid];
        pending.frame = frame;
        pending.age = Telvar::Util::Stopwatch(CommandTimeout);
        pending.age.Start();
        // The zone command is written without the route lock, the others under it.
        if (request.kind != PanelRouteCommand::Zone) request.sendTo(connection, tid);
    }
    if (request.kind == PanelRouteCommand::Zone) request.sendTo(connection, tid);
    LogEvent(getPath(),
             "command " + request.describe() + " sent (tid " + std::to_string(tid) + ")");
}

void PanelRoute::onCommandResponse(PanelConnection&, unsigned tid, unsigned, std::string&) {
    pcg::Buffer request;
    {
        std::lock_guard guard(lock);
        if (tid > 0xFFFF) return;
        auto it = pendingCommands.find(std::uint16_t(tid));
        if (it == pendingCommands.end()) return;
        request = it->second.frame;
        pendingCommands.erase(it);
    }
    LogEvent(getPath(), "command answered by the panel (tid " + std::to_string(tid) + ")");
    answerCommand(request, 0);
}

// ---- Downloads

void PanelRoute::queueDownload(bool full) {
    std::lock_guard guard(lock);
    if (!communicationState) return;
    for (const char* file : {ConfigFile, DetailFile}) {
        if (!full && std::string_view(file) == ConfigFile) continue;
        // Admitted while an earlier request is still being fetched: each file once.
        if (!downloads.contains(file)) queueFileLocked(file);
    }
    LogEvent(path, std::string("download started (") + (full ? "full" : "device details") + ")");
}

void PanelRoute::queueFileLocked(const char* file) {
    auto request = std::make_unique<Telvar::Util::TFTPRequest>(file);
    request->onComplete.Add(this, &PanelRoute::onDownloadComplete);
    downloads.push(std::move(request));
}

// A file handed over but still being parsed keeps the slot: at most four panels' files are in
// memory at once.
bool PanelRoute::downloadBusy() {
    std::lock_guard guard(lock);
    return !downloads.empty() || parsing > 0;
}

Telvar::Util::SocketAddress PanelRoute::tftpServerLocked() {
    Telvar::Util::SocketAddress server = connection.endpoint();
    const std::uint16_t tcpPort = connection.remotePort();
    const std::string serial = connection.panelSerial();
    // Networked panels sharing one address each serve their files beside their own TCP port.
    const bool networked = serial.size() >= 4 && serial.rfind("QMX", 0) == 0 && tcpPort != 32000;
    server.port = networked ? std::uint16_t(tcpPort + 1000) : std::uint16_t(69);
    return server;
}

// Runs from the loop as a transfer ends, possibly while the route is inside a call of its own:
// the outcome is only noted here and handled by the route's periodic work, which is asked for at
// once (the admission then sees the slot free in the same pass).
void PanelRoute::onDownloadComplete(Telvar::Util::TFTPRequest* request, const std::uint8_t* data,
                                    std::size_t size) {
    Download done;
    done.file = request->fileName;
    done.started = downloads.lastStarted();
    done.ok = data != nullptr;
    if (data) done.bytes.assign(data, data + size);
    if (!data && downloads.lastOversized()) {
        done.refused = "more than " + std::to_string(MaxDownloadBytes) + " bytes";
    }
    finished.push_back(std::move(done));
    if (const auto& wake = router.activityHook()) wake();
}

void PanelRoute::driveDownloads() {
    std::vector<Download> ended;
    bool pollMissing = false;
    {
        std::lock_guard guard(lock);
        ended.swap(finished);
        if (downloads.empty() && dbVersionTimer.Expired()) {
            dbVersionTimer.Stop();
            pollMissing = true;
        }
    }
    for (Download& d : ended) downloadEnded(d);
    if (pollMissing) requestDownload(host(), true);
}

void PanelRoute::downloadEnded(Download& d) {
    const std::string where = getPath();
    // A transfer that never started (no local port) says nothing about the panel.
    if (!d.started) {
        LogEvent(where, "download of " + d.file + " could not start");
        return;
    }
    if (!d.ok) return downloadFailed(d.file, d.refused);
    LogEvent(where,
             "download of " + d.file + " finished (" + std::to_string(d.bytes.size()) + " bytes)");
    parseOffLoop(d.file, std::move(d.bytes));
}

// A file of a few MiB takes long enough to parse to hold up every other panel: it is parsed on
// the router's worker and taken in on the loop. A result that comes back after the route closed
// or changed its panel is dropped; a route that is gone never sees it.
void PanelRoute::parseOffLoop(const std::string& file, std::vector<std::uint8_t> bytes) {
    auto parsed = std::make_shared<ParsedFile>();
    parsed->file = file;
    auto input = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
    std::uint64_t generation = 0;
    {
        std::lock_guard guard(lock);
        generation = sessionGeneration;
        ++parsing;
    }
    const bool queued = router.worker().Submit(alive, [this, parsed, input, generation] {
        ParseFile(*parsed, std::move(*input));
        return Telvar::Platform::Worker::Continuation(
            [this, parsed, generation] { parseEnded(*parsed, generation); });
    });
    if (queued) return;
    // The worker refused (full or stopping): parsing here is slower for the others, not wrong.
    ParseFile(*parsed, std::move(*input));
    parseEnded(*parsed, generation);
}

// On the worker thread: touches nothing but its arguments.
void PanelRoute::ParseFile(ParsedFile& parsed, std::vector<std::uint8_t> bytes) {
    if (parsed.file == ConfigFile) {
        auto db = std::make_unique<Telvar::PanelDB::ConfigDB>(std::move(bytes));
        parsed.ok = db->parse();
        if (parsed.ok) {
            parsed.configuration = std::move(db);
        } else {
            parsed.refused = db->refusal();
        }
        return;
    }
    auto db = std::make_unique<Telvar::PanelDB::DSDB>(std::string(bytes.begin(), bytes.end()));
    std::vector<std::uint8_t>().swap(bytes);
    parsed.ok = db->parse();
    if (parsed.ok) {
        parsed.details = std::move(db);
    } else {
        parsed.refused = db->refusal();
    }
}

void PanelRoute::parseEnded(ParsedFile& parsed, std::uint64_t generation) {
    bool stale = false;
    {
        std::lock_guard guard(lock);
        --parsing;
        stale = generation != sessionGeneration;
    }
    // The admission may hand the slot on now that the file is in.
    if (const auto& wake = router.activityHook()) wake();
    if (stale) {
        LogEvent(getPath(), parsed.file + " from before the panel's link was reset: dropped");
        return;
    }
    if (!parsed.ok) return downloadFailed(parsed.file, parsed.refused);
    if (parsed.configuration) {
        {
            std::lock_guard guard(lock);
            configDb = std::move(parsed.configuration);
        }
        configurationArrived();
    } else {
        std::lock_guard guard(lock);
        dsDb = std::move(parsed.details);
    }
    bool report = false;
    {
        std::lock_guard guard(lock);
        report = tftpRetriesLeft == 0;
        tftpRetriesLeft = 2;
        if (report) tftpReportPending = true;
    }
    if (report) reportCommunicationState(true, 0, nullptr);
}

// refused: why the file was turned away (over a size or content limit), empty for a transfer
// that failed. A refused file will be refused again, so it raises the trouble at once; the
// poll still tries again later, for a panel whose file has since been put right.
void PanelRoute::downloadFailed(const std::string& file, const std::string& refused) {
    const std::string where = getPath();
    if (refused.empty()) {
        LogEvent(where, "download of " + file + " failed");
    } else {
        LogEvent(where, "download of " + file + " refused: the file holds " + refused +
                            "; the panel's previous data stays in use");
    }
    bool report = false;
    bool noConfiguration = false;
    {
        std::lock_guard guard(lock);
        noConfiguration = configDb == nullptr;
        if (tftpRetriesLeft > 0) {
            tftpRetriesLeft = refused.empty() ? tftpRetriesLeft - 1 : 0;
            report = tftpRetriesLeft == 0;
            if (report) tftpReportPending = true;
        }
    }
    // With no configuration yet the next successful download must be published.
    if (noConfiguration) router.storeCachedVersion(where, "0");
    if (report) reportCommunicationState(false, 0, nullptr);
    rearmPollRandom();
}

void PanelRoute::configurationArrived() {
    const std::string where = getPath();
    std::string version;
    PanelRouteHost* admission = nullptr;
    {
        std::lock_guard guard(lock);
        version = dbVersion;
        admission = host();
    }
    const bool notCurrent = !router.findCachedVersion(where, version);
    const bool cloudDiffers = admission && admission->CloudVersionDiffers(where, version);
    bool publish = notCurrent || cloudDiffers;
    {
        std::lock_guard guard(lock);
        publish = publish || publishPending;
        if (publish) publishPending = false;
    }
    if (!publish) return;
    if (cloudDiffers) admission->BeginDefinitionBatch(where, version);
    publishConfiguration();
    if (notCurrent) router.storeCachedVersion(where, version);
}

// ---- Publication

void PanelRoute::publishConfiguration() {
    std::vector<pcg::Buffer> frames;
    {
        std::lock_guard guard(lock);
        if (!configDb) {
            publishPending = true;
            return;
        }
        if (configDb->root()) publishNodeLocked(*configDb->root(), nullptr, frames);
    }
    for (pcg::Buffer& frame : frames) forward(frame);
    LogEvent(getPath(), "configuration published (" + std::to_string(frames.size()) + " objects)");
}

void PanelRoute::publishNodeLocked(const Telvar::PanelDB::ConfigTreeElem& node,
                                   const Telvar::PanelDB::ConfigTreeElem* parent,
                                   std::vector<pcg::Buffer>& frames) {
    using Node = Telvar::PanelDB::ConfigTreeElem;
    using Telvar::PanelDB::ReadU8;
    if (node.kind == Node::Group || node.kind == Node::Zone) return;
    if (node.kind == Node::Panel || node.kind == Node::Device) {
        for (const auto& child : node.children) {
            if (child) publishNodeLocked(*child, &node, frames);
        }
    }
    TP::TransmitBuffer tb(TP::InformationType, nextMessageId());
    auto* info = tb.bodyAs<TP::InformationStruct>();
    if (!info) return;
    SetBody<TP::InformationErrorStruct>(*info, TP::InformationErrorType);
    const PanelDataFormatter formatter(configDb.get());
    std::string sub;
    if (node.kind == Node::Panel) {
        formatter.describePanel(*info, routeInfoLocked());
    } else if (node.kind == Node::Device) {
        const int type = ReadU8(node.data, 27);
        const int number = ReadU8(node.data, 28);
        formatter.describeModule(*info, type, number);
        sub = PanelDataFormatter::devicePath(type, number);
    } else if (node.kind == Node::Point && parent && parent->kind == Node::Device) {
        const int type = ReadU8(parent->data, 27);
        const int number = ReadU8(parent->data, 28);
        if (!PanelDataFormatter::pointPresent(type, node.data)) return;
        const int point = ReadU8(node.data, 21);
        const int subNumber =
            node.entry < Telvar::PanelDB::kFirstSubPointEntry ? -1 : ReadU8(node.data, 22);
        formatter.describePoint(*info, type, number, point, subNumber, dsDb.get());
        sub = PanelDataFormatter::pointPath(type, number, point, subNumber);
    }
    if (info->type == TP::InformationErrorType) return;
    tb.setSource(path + sub);
    tb.setDestination("/*");
    if (tb.finish()) frames.push_back(tb.frame);
}
