#include "routing/ActiveRoute.h"

#include <cstdio>

#include "routing/LinkSockets.h"
#include "routing/Router.h"
#include "routing/RouterServer.h"
#include "routing/SignalSync.h"

namespace Telvar::Network {

namespace {
constexpr std::int64_t kWindow = Util::Seconds(10);
constexpr std::int64_t kRetry = Util::Seconds(30);
constexpr std::int64_t kAuthWait = Util::Seconds(10);
// Between a failed connect attempt and the next within a window: a peer that refuses is not
// called again at the loop's speed.
constexpr std::int64_t kAttemptPause = Util::Milliseconds(100);
const char* const kPasswordText = "Password mismatch or incompatible version.";
}  // namespace

ActiveRoute::ActiveRoute(int typeCode, const std::string& displayName,
                         const Util::SocketAddress& peer, Router& router, const std::string& path)
    : Route(typeCode, displayName, router, path, true),
      reconnectTimer(kWindow),
      retryTimer(kRetry),
      authTimer(kAuthWait),
      peer(peer),
      nameLookup(router.loop()),
      attemptPause(kAttemptPause) {
    transport.setKeepSocketOnFailure(true);
    reconnectTimer.Start();
    retryTimer.Start();
    authTimer.Start();
    open();
}

ActiveRoute::~ActiveRoute() {
    close();
}

bool ActiveRoute::open() {
    std::lock_guard socketGuard(socketLock);
    if (socketCreated) return true;
    transport.attachSocket(CreateLinkSocket(router.getServer()));
    {
        std::lock_guard guard(lock);
        reconnectTimer.Start();
        retryTimer.StartExpired();
        receiveTimer.Start();
        authTimer.Stop();
        linkAuthenticated = false;
        refusedInWindow = false;
        restartLookup();
    }
    addToPool();
    socketCreated = true;
    return true;
}

bool ActiveRoute::close() {
    std::lock_guard socketGuard(socketLock);
    if (!socketCreated) return true;
    removeFromPool();
    transport.destroySocket();
    socketCreated = false;
    return true;
}

void ActiveRoute::attachSocket(std::unique_ptr<Util::Socket> socket) {
    std::lock_guard guard(lock);
    removeFromPool();
    const bool attached = socket != nullptr;
    transport.attachSocket(std::move(socket));
    receiveTimer.Start();
    if (attached) addToPool();
}

Util::SocketAddress ActiveRoute::peerAddress() {
    std::lock_guard guard(lock);
    return peer;
}

bool ActiveRoute::hasPasswordTrouble() {
    std::lock_guard guard(lock);
    return passwordTrouble;
}

bool ActiveRoute::isAuthenticated() {
    std::lock_guard guard(lock);
    return authenticated;
}

void ActiveRoute::tick() {
    {
        std::lock_guard guard(lock);
        tickLocked();
    }
    // Reported outside the route's lock: the signal synchronisation takes its own lock first.
    if (reportDown) {
        reportDown = false;
        setCommunicationState(false);
    }
}

// Every step waits for an event: bytes, a connect's outcome, a lookup's answer or a stopwatch.
bool ActiveRoute::needsPolling() {
    return false;
}

void ActiveRoute::tickLocked() {
    if (!socketCreated) return;
    Util::Socket* socket = transport.socket();
    if (!socket) socket = freshSocket();
    if (authTimer.Expired()) {
        passwordTrouble = !authenticated;
        authTimer.Stop();
        raisePasswordTrouble(nullptr);
        // A connection whose peer has not proved the digest is not kept, even on a route that
        // was authenticated before.
        // It is tried again when the next window opens, so a window that ends this way reports
        // the link down whichever of the two stopwatches a pass sees expire first.
        if (passwordTrouble || !linkAuthenticated) {
            transport.discardQueue();
            socket = freshSocket();
            wasConnected = false;
            linkAuthenticated = false;
            justConnected = false;
            refusedInWindow = true;
        }
    }
    connectionSteps(socket);
    if (heartbeatTimer.Expired()) {
        heartbeatTimer.Start();
        if (isConnected()) sendHeartbeatLocked();
    }
    transport.refreshConnected();
}

void ActiveRoute::connectionSteps(Util::Socket* socket) {
    if (socket->state() != Util::Socket::Connected) {
        justConnected = false;
        // A peer that closed the connection before proving the digest is not called again in
        // the same window: each attempt costs it a TLS handshake.
        if (wasConnected) {
            if (!linkAuthenticated) refusedInWindow = true;
            // A TLS socket carries one connection; the next attempt needs a new one.
            socket = freshSocket();
        }
        wasConnected = false;
        linkAuthenticated = false;
        if (!reconnectTimer.Expired()) {
            Util::SocketAddress target;
            if (!refusedInWindow && peerEndpoint(target) && connectStep(socket, target) &&
                socket->state() == Util::Socket::Connected) {
                justConnected = true;
            }
            // A name that does not resolve leaves nothing to call in this window.
            if (nameUnresolved()) reportDown = true;
        } else if (retryTimer.Expired()) {
            freshSocket();
            startWindow();
        } else {
            reportDown = true;
        }
        return;
    }
    wasConnected = true;
    if (justConnected) {
        receiveTimer.Start();
        // The deadline counts from the first connection of an unauthenticated spell, so peers
        // that keep closing the connection cannot postpone it.
        if (!authTimer.IsRunning()) authTimer.Start();
        silentLink = false;
        sendInitial();
        justConnected = false;
        return;
    }
    if (isConnected()) {
        if (!communicationState) silentLink = true;
        reconnectTimer.StartExpired();
        retryTimer.StartExpired();
        if (transport.takeReceived()) {
            receiveTimer.Start();
            silentLink = false;
        }
    }
    if (receiveTimer.Expired()) {
        // A link silent for 25 s gets a new connection window; it is reported down only if
        // that window fails.
        restartConnection();
    }
}

Util::Socket* ActiveRoute::restartConnection() {
    Util::Socket* socket = freshSocket();
    wasConnected = false;
    linkAuthenticated = false;
    justConnected = false;
    startWindow();
    return socket;
}

Util::Socket* ActiveRoute::freshSocket() {
    std::unique_ptr<Util::Socket> old = transport.takeSocket();
    if (old) old->close(false);
    old.reset();
    transport.attachSocket(CreateLinkSocket(router.getServer()));
    return transport.socket();
}

void ActiveRoute::startWindow() {
    reconnectTimer.Start();
    retryTimer.Start();
    refusedInWindow = false;
    restartLookup();
}

bool ActiveRoute::connectStep(Util::Socket* socket, const Util::SocketAddress& target) {
    const Util::Socket::SocketState before = socket->state();
    const bool starts = before == Util::Socket::Idle || before == Util::Socket::Error;
    if (starts && attemptPause.IsRunning() && !attemptPause.Expired()) return false;
    attemptPause.Stop();
    const bool stepped = socket->connect(target);
    if (!stepped) attemptPause.Start();
    return stepped;
}

void ActiveRoute::wakeRouter() {
    if (const auto& hook = router.activityHook()) hook();
}

// Every window looks the name up again: the peer may have moved.
void ActiveRoute::restartLookup() {
    nameLookup.Cancel();
    lookupIp = 0;
    lookupDone = false;
}

bool ActiveRoute::needsLookup() const {
    return !peer.host.empty() && peer.host != Util::SocketAddress::LocalHostName;
}

bool ActiveRoute::peerEndpoint(Util::SocketAddress& target) {
    if (!needsLookup()) {
        target = peer;
        return true;
    }
    if (!lookupDone) {
        if (!nameLookup.Busy()) {
            nameLookup.Start(peer.host, [this](std::uint32_t ip) {
                lookupIp = ip;
                lookupDone = true;
                wakeRouter();
            });
        }
        return false;
    }
    if (lookupIp == 0) return false;
    target = Util::SocketAddress(lookupIp, peer.port);
    return true;
}

bool ActiveRoute::nameUnresolved() const {
    return needsLookup() && lookupDone && lookupIp == 0;
}

void ActiveRoute::forward(pcg::Buffer& frame) {
    {
        std::lock_guard guard(lock);
        if (justConnected) {
            if (!authTimer.IsRunning()) authTimer.Start();
            sendInitial();
            justConnected = false;
        }
    }
    Route::forward(frame);
}

void ActiveRoute::sendFinal() {
    pcg::Buffer frame;
    {
        std::lock_guard guard(lock);
        frame = BuildFinal(messageCounter++, {router.getName(), path});
        transport.discardQueue();
    }
    send(frame);
    transport.refreshConnected();
}

bool ActiveRoute::handleIncoming(pcg::Buffer& frame) {
    if (FrameProtocol(frame) != TelvarProtocol::ProtocolNumber ||
        FrameType(frame) != TelvarProtocol::InitialType) {
        std::lock_guard guard(lock);
        // Until the peer has proved the digest on this connection nothing it sends is routed.
        return !linkAuthenticated;
    }
    TelvarProtocol::InitialStruct initial;
    if (!DecodeInitial(frame, initial)) {
        std::uint32_t id = TelvarProtocol::NoSequence;
        int type = 0;
        FrameTypeAndId(frame, type, id);
        transport.sendFrame(BuildRoutingState(id, TelvarProtocol::RoutingStateStruct::NotAccepted,
                                              {"", router.getName()}));
        return true;
    }
    RouterServer* server = router.getServer();
    if (initial.accessDigest.size() != 32 || !server ||
        !server->AccessDigestEquals(initial.accessDigest.data())) {
        return true;  // a wrong digest is not routed; the handshake deadline reports it
    }
    setCommunicationState(true);
    std::string learnt;
    {
        std::lock_guard guard(lock);
        typeCode = initial.typeCode;
        label = initial.displayName;
        authenticated = true;
        linkAuthenticated = true;
        if (!path.empty()) return true;
        const bool valid = initial.name.size() >= 2 && initial.name[0] == '/' &&
                           initial.name.find('/', 1) == std::string::npos && initial.name != "/*";
        if (!valid) return true;
        path = initial.name;
        learnt = path;
    }
    // Table changes happen on the router thread, which holds no socket group lock.
    router.post([this, learnt] {
        std::lock_guard guard(router.getDispatchLock());
        // A route removed since it learnt the name is closed and about to be freed.
        if (!router.renameRoute(this, "", learnt)) return;
        router.broadcastRoutingState(this, true);
        router.getSignalSync().routeStateChanged(this, true);
        if (RouterServer* s = router.getServer()) s->NameRoutingEntry(peer, learnt);
    });
    return true;
}

void ActiveRoute::raisePasswordTrouble(const RoutingAddress* requester) {
    std::lock_guard guard(lock);
    Route* local = router.getLocalRoute();
    const std::uint32_t localType = local ? local->getTypeCode() : 0;
    if (IsServerTypeCode(typeCode) || IsServerTypeCode(localType)) return;
    const std::string savedLabel = label;
    const std::string savedPath = path;
    label.clear();
    path.clear();
    raiseSignal("", localType, router.getDisplayName(), SignalCode::PasswordMismatch, "",
                kPasswordText, passwordTrouble, requester, false);
    label = savedLabel;
    path = savedPath;
}

bool ActiveRoute::requestRefresh(const RoutingAddress* requester) {
    std::lock_guard guard(lock);
    if (passwordTrouble) raisePasswordTrouble(requester);
    return true;
}

std::string ActiveRoute::displayName(bool forceAddress) {
    std::lock_guard guard(lock);
    if (label.empty() && path.empty()) forceAddress = true;
    if (!forceAddress) return Route::displayName(false);
    Util::SocketAddress address;
    RouterServer* server = router.getServer();
    if (!server || !server->FirstUnnamedRoutingAddress(address)) return " unknown";
    if (address.host == Util::SocketAddress::LocalHostName) Util::localHostAddress(address);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&address.ip);
    char text[40];
    std::snprintf(text, sizeof text, "IP Address %d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return text;
}

}  // namespace Telvar::Network
