// The route of an outbound server link: connects over TLS to another server, introduces itself
// with InitialStruct, checks the peer's InitialStruct against the access digest, learns the
// peer's name as its path, and keeps reconnecting in 10 s windows at most every 30 s while the
// link is down.
//
// Created by the embedded server when it applies its routing configuration; owned by the router.
// `socketLock` serialises socket creation and destruction; `lock` (the route's) covers timers,
// flags and the handshake. tick runs on the server tick thread under dispatchLock; handleIncoming
// runs on a socket group receive thread and leaves table changes to the router thread.
#pragma once

#include <mutex>

#include "net/SocketAddress.h"
#include "platform/ThreadAffinity.h"
#include "routing/Route.h"

namespace Telvar::Network {

class ActiveRoute : public Route {
public:
    ActiveRoute(int typeCode, const std::string& displayName, const Util::SocketAddress& peer,
                Router& router, const std::string& path);
    ~ActiveRoute() override;

    int kind() const override { return KindActive; }
    bool open() override;
    bool close() override;
    void tick() override;
    bool needsPolling() override;
    void sendFinal() override;
    bool isServerLink() override { return true; }
    bool handleIncoming(pcg::Buffer& frame) override;
    void forward(pcg::Buffer& frame) override;
    void attachSocket(Util::Socket* socket) override;
    bool requestRefresh(const RoutingAddress* requester) override;
    std::string displayName(bool forceAddress) override;

    bool hasPasswordTrouble();
    // The endpoint this route connects to, as configured.
    Util::SocketAddress peerAddress();
    bool isAuthenticated();

private:
    void tickLocked();
    void raisePasswordTrouble(const RoutingAddress* requester);
    void connectionSteps(Util::Socket* socket);
    void startWindow();
    void restartLookup();
    bool needsLookup() const;
    // The address to call: the configured one, or the one its host name resolved to. False
    // while the lookup is under way or when the name did not resolve.
    bool peerEndpoint(Util::SocketAddress& target);
    bool nameUnresolved() const;
    // Replaces the link socket with a new, unconnected one (under lock).
    Util::Socket* freshSocket();
    // Drops the current connection and opens a new window with a fresh socket.
    Util::Socket* restartConnection();

    Util::Stopwatch reconnectTimer;
    Util::Stopwatch retryTimer;
    Util::Stopwatch authTimer;
    bool socketCreated = false;
    Util::SocketAddress peer;    // as configured: the host name is kept for matching entries
    Util::SocketAddress lookup;  // the window's lookup of peer's host name
    bool lookupDone = false;
    bool justConnected = false;
    bool passwordTrouble = false;
    bool authenticated = false;
    // The peer proved the digest on the current connection; frames before that are dropped.
    bool linkAuthenticated = false;
    bool wasConnected = false;     // the socket was Connected at the previous tick
    bool refusedInWindow = false;  // the peer closed a connection of this window unauthenticated
    bool reportDown = false;       // tick thread only: report the link down after the tick
    Platform::ThreadAffinity socketLock{LoopOf(router)};
};

}  // namespace Telvar::Network
