/*
 * Base behaviour of every route, plus the inbound server link. Each tick checks the transport's
 * received flag against a receive stopwatch, sends heartbeats while connected, and reports whether
 * the link can communicate. A change of that state becomes a Communication signal and a
 * routing-state broadcast. Frames from the transport go to the subclass's handleIncoming or else
 * to the router. Signal frames are built under `lock` with the next message number and forwarded
 * only after it is released. PassiveRoute adds the route's transport to the router's socket group
 * on open and removes it on close or when a new socket arrives.
 */
#include "routing/Route.h"

#include <chrono>
#include <optional>
#include <thread>

#include "routing/Router.h"
#include "routing/RouterServer.h"
#include "routing/SignalSync.h"

namespace Telvar::Network {

namespace {
// On a supervised route, if no bytes arrive for this long, tick reports the link unable; this also
// applies when the route never connected.
constexpr std::int64_t kReceiveTimeout = Util::Seconds(25);
// At 10 s, two heartbeats fall within one receive timeout.
constexpr std::int64_t kHeartbeatPeriod = Util::Seconds(10);
const char* const kVersionTroubleText =
    "One or more devices need updating due to invalid protocol version";
}  // namespace

bool IsServerTypeCode(std::uint32_t typeCode) {
    switch (typeCode) {
        case 0x1000002:
        case 0x1000007:
        case 0x1000009:
        case 0x100000C:
        case 0x100000E:
            return true;
        default:
            return false;
    }
}

// communicationState starts as !supervised: an unsupervised route counts as able from the start,
// and a supervised one is unable until traffic is seen.
Route::Route(int typeCode, const std::string& displayName, Router& router, const std::string& path,
             bool supervised)
    : router(router),
      transport(this, &Route::onFrame),
      receiveTimer(kReceiveTimeout),
      heartbeatTimer(kHeartbeatPeriod),
      supervised(supervised),
      communicationState(!supervised),
      typeCode(std::uint32_t(typeCode)),
      label(displayName),
      path(path) {
    // Started here so a supervised route that never connects is still reported unable once
    // kReceiveTimeout passes.
    receiveTimer.Start();
    heartbeatTimer.Start();
}

Route::~Route() {
    removeFromPool();
}

void Route::send(pcg::Buffer& frame) {
    transport.sendFrame(frame);
}

void Route::forward(pcg::Buffer& frame) {
    router.submit(this, frame);
}

// Restarting the timer gives a fresh link a full timeout before it is judged.
void Route::attachSocket(std::unique_ptr<Util::Socket> socket) {
    std::lock_guard guard(lock);
    transport.attachSocket(std::move(socket));
    receiveTimer.Start();
}

// Group membership is what makes the loop deliver the transport's readable and service events;
// without a socket group this does nothing.
void Route::addToPool() {
    if (Util::SocketGroup* group = router.getSocketGroup()) group->add(&transport);
}

void Route::removeFromPool() {
    if (Util::SocketGroup* group = router.getSocketGroup()) group->remove(&transport);
}

std::string Route::getPath() {
    std::lock_guard guard(lock);
    return path;
}

void Route::setPath(const std::string& newPath) {
    std::lock_guard guard(lock);
    path = newPath;
}

std::uint32_t Route::getTypeCode() {
    return typeCode.load();
}

void Route::setTypeCode(std::uint32_t code) {
    typeCode = code;
}

void Route::setDisplayName(const std::string& name) {
    std::lock_guard guard(lock);
    label = name;
}

bool Route::getCommunicationState() {
    std::lock_guard guard(lock);
    return communicationState;
}

void Route::setQuiet(bool value) {
    std::lock_guard guard(lock);
    quiet = value;
}

std::uint32_t Route::nextMessageId() {
    std::lock_guard guard(lock);
    return messageCounter++;
}

// Always returns false, so the transport keeps reading; true would mean the connection was taken
// over.
bool Route::onFrame(ProtocolTransportLayer*, pcg::Buffer& frame) {
    // Heartbeats only restart supervision, which the transport's received flag already did.
    if (FrameType(frame) == TelvarProtocol::HeartbeatType) return false;
    // handleIncoming returning true means the subclass consumed the frame; otherwise the router
    // routes it.
    if (!handleIncoming(frame)) forward(frame);
    return false;
}

void Route::sendHeartbeatLocked() {
    transport.sendFrame(BuildHeartbeat(ProtocolTimeNow()));
}

// A TLS handshake advances on the bytes that arrive, and the tick that follows them sees it end.
bool Route::needsPolling() {
    return false;
}

// able stays empty when there is nothing to report. Example: connected, with the last bytes 30 s
// ago, gives takeReceived false, an expired timer and able = false.
void Route::tick() {
    std::optional<bool> able;
    {
        std::lock_guard guard(lock);
        if (supervised) {
            if (isConnected()) {
                if (transport.takeReceived()) {
                    receiveTimer.Start();
                    // Cleared once bytes arrive, so a later unable report carries no password
                    // hint.
                    silentLink = false;
                }
                able = !receiveTimer.Expired();
            } else if (receiveTimer.Expired()) {
                able = false;
            }
        }
        if (heartbeatTimer.Expired()) {
            heartbeatTimer.Start();
            if (isConnected()) sendHeartbeatLocked();
        }
        // Updates the connected flag that isConnected reads on the next tick.
        transport.refreshConnected();
    }
    // The report reaches the signal synchronisation, whose lock is taken before route locks.
    if (able) setCommunicationState(*able);
}

void Route::setCommunicationState(bool able) {
    std::string currentPath;
    {
        std::lock_guard guard(lock);
        // forceReport is true only until the first call, so the first call reports even an
        // unchanged state.
        if (able == communicationState && !forceReport) return;
        forceReport = false;
        communicationState = able;
        reportCommunicationState(able, 0, nullptr);
        currentPath = path;
    }
    // A route without a path still raises its signal above but is neither broadcast nor passed to
    // signal synchronisation.
    if (currentPath.empty()) return;
    router.broadcastRoutingState(this, able);
    router.getSignalSync().routeStateChanged(this, able);
}

void Route::reportCommunicationState(bool able, int, const RoutingAddress* requester) {
    std::lock_guard guard(lock);
    if (quiet) return;
    std::string text;
    if (!able && silentLink) {
        // hasReceived reads the flag without clearing it; nothing received on a silent link
        // suggests the password was refused.
        if (!transport.hasReceived()) text = "(Check Password) ";
        silentLink = false;
    }
    std::string serverName = router.getDisplayName();
    if (serverName.empty()) {
        // Falls back to the router's name without its first character.
        serverName = router.getName();
        if (!serverName.empty()) serverName.erase(0, 1);
    }
    text += serverName + (able ? " Is Able " : " Is Unable ") + "To Communicate With " +
            displayName(false);
    const std::string saved = path;
    // path is swapped only for the raise, so originLocked yields "/name" for a pathless route; the
    // signal is active when unable.
    if (path.empty()) path = "/" + displayName(false);
    raiseSignal("", typeCode, "", SignalCode::Communication, "", text, !able, requester, false);
    path = saved;
    if (able) {
        // Restores a trouble raised under the peer's address before it was identified.
        path = "/" + displayName(true);
        raiseSignal("", typeCode, "", SignalCode::Communication, "", text, false, requester, false);
        path = saved;
    }
}

std::string Route::originLocked(const std::string& subAddress) {
    // Example: path "/A" with sub-address "x" gives "/A/x"; a server route gives "/x", or empty
    // with no sub-address.
    if (kind() == KindServer) return subAddress.empty() ? std::string() : "/" + subAddress;
    return subAddress.empty() ? path : path + "/" + subAddress;
}

void Route::raiseSignal(const std::string& subAddress, std::uint32_t code32,
                        const std::string& sourceName, std::uint32_t code,
                        const std::string& detail, const std::string& text, bool active,
                        const RoutingAddress* requester, bool flag) {
    pcg::Buffer frame;
    {
        std::lock_guard guard(lock);
        TelvarProtocol::SignalStruct m;
        m.routeNumber = code32;
        m.sourceName = sourceName.empty() ? displayName(false) : sourceName;
        m.code = code;
        m.detail = detail;
        m.text = text;
        m.time = ProtocolTimeNow();
        m.active = active ? 1 : 0;
        m.flag = flag ? 1 : 0;
        const RoutingAddress address{originLocked(subAddress),
                                     requester ? requester->source : std::string("/*")};
        // The message number is taken under the lock; the frame is forwarded after the lock is
        // released.
        frame = BuildSignal(messageCounter++, m, address);
    }
    forward(frame);
}

void Route::clearSignals(const std::string& subAddress, std::uint16_t scope, std::uint32_t number,
                         const std::string& text) {
    pcg::Buffer frame;
    {
        std::lock_guard guard(lock);
        frame = BuildSignalClear(messageCounter++, scope, number, text,
                                 {originLocked(subAddress), "/*"});
    }
    forward(frame);
}

// Swaps source and destination; the frame is dropped if its routing cannot be read or rewritten.
void Route::replyToSender(pcg::Buffer& frame) {
    RoutingAddress address;
    if (!ReadRouting(frame, address)) return;
    if (!WriteRouting(frame, {address.destination, address.source})) return;
    router.submit(this, frame);
}

void Route::setVersionTrouble(bool trouble) {
    {
        std::lock_guard guard(lock);
        // Raises a signal only on a change.
        if (trouble == versionTrouble) return;
        versionTrouble = trouble;
    }
    raiseSignal("", typeCode, "", SignalCode::ProtocolVersion, "", kVersionTroubleText, trouble,
                nullptr, false);
}

// Always returns true. Version trouble is re-raised only while active; a down link re-reports
// unable to the requester.
bool Route::republishState(int, const RoutingAddress* requester) {
    bool trouble = false;
    bool up = false;
    {
        std::lock_guard guard(lock);
        trouble = versionTrouble;
        up = communicationState;
    }
    if (trouble) {
        raiseSignal("", typeCode, "", SignalCode::ProtocolVersion, "", kVersionTroubleText, true,
                    requester, false);
    }
    if (up) {
        router.broadcastRoutingState(this, true);
    } else {
        reportCommunicationState(false, 0, requester);
    }
    return true;
}

std::string Route::displayName(bool forceAddress) {
    std::lock_guard guard(lock);
    if (!label.empty() && !forceAddress) return label;
    // Example: "/#B" and "/B" both give "B".
    if (path.size() > 1 && path[1] == '#') return path.substr(2);
    return path.empty() ? std::string() : path.substr(1);
}

void Route::sendInitial() {
    std::lock_guard guard(lock);
    TelvarProtocol::InitialStruct m;
    m.name = router.getName();
    Route* local = router.getLocalRoute();
    m.typeCode = local ? local->getTypeCode() : 0;
    m.displayName = router.getDisplayName();
    m.accessDigest.resize(32);
    // The 32-byte digest is filled from the server only when the router has one.
    if (RouterServer* server = router.getServer()) server->CopyAccessDigest(m.accessDigest.data());
    m.flags = quiet ? 1 : 0;
    const std::uint32_t id = messageCounter;
    // The initial frame consumes two message numbers.
    messageCounter += 2;
    const RoutingAddress address{m.name, kind() == KindServer ? m.name + "/*" : path + m.name};
    transport.sendFrame(BuildInitial(id, m, address));
}

PassiveRoute::PassiveRoute(int typeCode, const std::string& displayName, Router& router,
                           const std::string& path)
    : Route(typeCode, displayName, router, path, true) {}

PassiveRoute::~PassiveRoute() {
    close();
}

// Always returns false, even when it just opened; the pool is joined only once.
bool PassiveRoute::open() {
    std::lock_guard guard(lock);
    if (!isOpen) {
        isOpen = true;
        addToPool();
    }
    return false;
}

bool PassiveRoute::close() {
    std::lock_guard guard(lock);
    if (!isOpen) return false;
    isOpen = false;
    // Leaves the group before the socket is destroyed, so the loop stops dispatching for this
    // transport first.
    removeFromPool();
    transport.destroySocket();
    return true;
}

void PassiveRoute::sendFinal() {
    pcg::Buffer frame;
    {
        std::lock_guard guard(lock);
        frame = BuildFinal(messageCounter++, {router.getName(), path});
        // Dropping the queue first leaves the final frame as the only one waiting.
        transport.discardQueue();
    }
    send(frame);
    transport.refreshConnected();
}

void PassiveRoute::attachSocket(std::unique_ptr<Util::Socket> socket) {
    std::lock_guard guard(lock);
    removeFromPool();
    std::unique_ptr<Util::Socket> old = transport.takeSocket();
    // The old socket is closed explicitly before release; transport.attachSocket would only
    // destroy it.
    if (old) old->close(false);
    old.reset();
    const bool attached = socket != nullptr;
    transport.attachSocket(std::move(socket));
    receiveTimer.Start();
    // With an empty socket the route stays out of the pool and isOpen keeps its value.
    if (attached) {
        addToPool();
        isOpen = true;
    }
}

}  // namespace Telvar::Network
