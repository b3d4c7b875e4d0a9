// Test doubles for the routing core: a server object whose access digest is the SHA-256 of a
// password (as the embedded server derives it), and a route that records what it is sent.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/CertificateStore.h"
#include "net/PeerKeyStore.h"
#include "platform/Clock.h"
#include "routing/Messages.h"
#include "routing/Route.h"
#include "routing/Router.h"
#include "routing/RouterServer.h"
#include "support/TestEnv.h"
#include "util/Sha256.h"

namespace Telvar::Test {

// One TLS identity for every router of a test process: key generation is slow.
inline Util::CertificateStore* SharedIdentity() {
    // The lambda runs once, on the first call, and a function-local static is initialised only
    // once even with concurrent callers. The store is not freed here, so every router in the
    // process shares it for the life of the process.
    static Util::CertificateStore* store = [] {
        auto* s = new Util::CertificateStore("serverlocal", (TestRoot() / "link.dat").string());
        s->ensure();
        return s;
    }();
    return store;
}

class PasswordServer : public Network::RouterServer {
public:
    // The digest is the SHA-256 of the password bytes, so two servers built with the same password
    // compare equal. The peer key file is named after the password, so servers with different
    // passwords keep separate key files under the test root.
    explicit PasswordServer(const std::string& password)
        : digest(Util::Sha256Digest(password.data(), password.size())),
          peerKeys((TestRoot() / ("keys-" + password + ".dat")).string()) {}
    // Writes exactly the 32 digest bytes, so out must have room for 32 bytes.
    void CopyAccessDigest(std::uint8_t* out) override {
        std::copy(digest.begin(), digest.end(), out);
    }
    // Compares 32 bytes, so other must point to at least 32 readable bytes.
    bool AccessDigestEquals(const std::uint8_t* other) override {
        return std::equal(digest.begin(), digest.end(), other);
    }
    Util::CertificateStore* Certificates() override { return SharedIdentity(); }
    Util::PeerKeyStore* PeerKeys() override { return &peerKeys; }
    // Registration always succeeds, naming does nothing, and no unnamed routing address is ever
    // reported.
    bool RegisterRoute(Network::Route*, bool) override { return true; }
    void NameRoutingEntry(const Util::SocketAddress&, const std::string&) override {}
    bool FirstUnnamedRoutingAddress(Util::SocketAddress&) override { return false; }

    // Set by the owner after the router is built, because the router takes this server in its own
    // constructor.
    Network::Router* router = nullptr;
    std::array<std::uint8_t, 32> digest;
    Util::PeerKeyStore peerKeys;
};

// One frame as a RecordingRoute got it; type stays -1 until send fills it in.
struct Received {
    int type = -1;
    Network::RoutingAddress address;
    pcg::Buffer frame;
};

class RecordingRoute : public Network::Route {
public:
    // Only connected can change later: it is atomic, so a test may flip it while the router thread
    // reads it.
    RecordingRoute(Network::Router& router, const std::string& path, int kind, bool connected,
                   bool listening = false)
        : Route(0x1000008, "", router, path, false),
          routeKind(kind),
          connected(connected),
          listening(listening) {}
    // Lets a test see when the router frees the route, through a flag that deleted points at.
    ~RecordingRoute() override {
        if (deleted) *deleted = true;
    }
    int kind() const override { return routeKind; }
    bool open() override { return true; }
    bool close() override { return true; }
    // The embedded server route cannot be removed; every other kind can.
    bool isRemovable() override { return routeKind != KindServer; }
    bool isConnected() override { return connected; }
    bool isListening() override { return listening; }
    bool isServerLink() override { return serverLink; }
    // Broadcasts are taken unless their type was put in declined.
    bool takesBroadcast(int type) override { return !declined.contains(type); }
    // Decodes the type and routing address, then stores a copy of the frame under the lock, so the
    // router thread can append while the test thread reads.
    void send(pcg::Buffer& frame) override {
        Received r;
        r.type = Network::FrameType(frame);
        Network::ReadRouting(frame, r.address);
        r.frame = frame;
        std::lock_guard guard(logLock);
        log.push_back(std::move(r));
    }
    // Empties the log, so later checks see only frames sent after this call.
    std::vector<Received> take() {
        std::lock_guard guard(logLock);
        std::vector<Received> out;
        out.swap(log);
        return out;
    }
    // Copies matching entries without clearing them, so repeated calls see the same frames plus
    // any newer ones.
    std::vector<Received> ofType(int type) {
        std::lock_guard guard(logLock);
        std::vector<Received> out;
        for (const Received& r : log) {
            if (r.type == type) out.push_back(r);
        }
        return out;
    }

    int routeKind;
    std::atomic<bool> connected;
    bool listening;
    bool serverLink = false;
    std::set<int> declined;  // broadcast types the route says it would drop
    std::atomic<bool>* deleted = nullptr;
    std::mutex logLock;
    std::vector<Received> log;
};

// Runs the router's loop until everything queued (and what that queued in turn) is handled.
inline void Drain(Network::Router& router) {
    // Each round runs one pass with a zero timeout. Rounds go on while that pass returns more than
    // zero or the inbox still holds frames. The 100-round cap ends a loop whose work keeps
    // queueing more.
    for (int round = 0; round < 100 && (router.loop().RunOnce(0) > 0 || router.inboxSize() > 0);
         ++round) {
    }
}

// Polls a condition on real time (for real I/O), running `step` between polls.
inline bool WaitFor(const std::function<bool()>& condition, const std::function<void()>& step,
                    int seconds = 10) {
    // The deadline is in monotonic nanoseconds; for example, the default 10 seconds adds
    // 10,000,000,000.
    const auto limit = Platform::SystemMonotonicNanoseconds() + seconds * 1'000'000'000LL;
    while (Platform::SystemMonotonicNanoseconds() < limit) {
        if (step) step();
        // step runs before each check, so a condition that holds only after a tick can pass on the
        // first poll.
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last check after the deadline, so a condition that became true during the final sleep
    // still counts.
    return condition();
}

inline pcg::Buffer SignalFrame(const std::string& source, const std::string& destination) {
    TelvarProtocol::SignalStruct m;
    m.text = "test";
    return Network::BuildSignal(1, m, {source, destination});
}

}  // namespace Telvar::Test
