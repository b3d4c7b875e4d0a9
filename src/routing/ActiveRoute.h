// The route of an outbound server link: connects over TLS to another server, introduces itself
// with InitialStruct, checks the peer's InitialStruct against the access digest, learns the
// peer's name as its path, and keeps reconnecting in 10 s windows at most every 30 s while the
// link is down.
//
// Created by the embedded server when it applies its routing configuration; owned by the router.
// Everything runs on the router's loop thread. The route never polls: the peer's name is looked
// up off the loop (its answer is posted back), a connect in progress is watched by the socket
// group, which ticks the routes when it has an outcome, and a failed attempt is tried again after
// a short pause rather than at once.
#pragma once

#include <mutex>

#include "net/NameLookup.h"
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
    void attachSocket(std::unique_ptr<Util::Socket> socket) override;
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
    // One connect step; a new attempt waits out the pause after a failed one.
    bool connectStep(Util::Socket* socket, const Util::SocketAddress& target);
    // Has the owner's loop take its next pass (a lookup answered off the tick).
    void wakeRouter();
    // Replaces the link socket with a new, unconnected one (under lock).
    Util::Socket* freshSocket();
    // Drops the current connection and opens a new window with a fresh socket.
    Util::Socket* restartConnection();

    Util::Stopwatch reconnectTimer;
    Util::Stopwatch retryTimer;
    Util::Stopwatch authTimer;
    bool socketCreated = false;
    Util::SocketAddress peer;     // as configured: the host name is kept for matching entries
    Util::NameLookup nameLookup;  // the window's lookup of peer's host name
    std::uint32_t lookupIp = 0;   // its answer (0: not found)
    bool lookupDone = false;
    Util::Stopwatch attemptPause;  // runs after a failed connect attempt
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
