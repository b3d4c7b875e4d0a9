// Two routers in one process linked over loopback: the outbound route of one connects to the
// listener of the other, both hand-shake with the access digest, supervise the link and report
// its state. Timers run on the test clock; only the socket traffic takes real time.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "routing/ActiveRoute.h"
#include "routing/Messages.h"
#include "routing/Router.h"
#include "routing/RoutingTestSupport.h"
#include "support/ManualClock.h"

using namespace Telvar::Network;
using Telvar::Test::Drain;
using Telvar::Test::RecordingRoute;
using Telvar::Test::WaitFor;

namespace {

struct Node {
    Node(const std::string& name, const std::string& password, bool listening)
        : server(password), router(&server, nullptr) {
        server.router = &router;
        local = new RecordingRoute(router, "", Route::KindServer, true, listening);
        router.setLocalRoute(std::unique_ptr<Route>(local));
        router.setName(name);
        router.setDisplayName("Server " + name.substr(1));
    }
    Telvar::Test::PasswordServer server;
    Router router;
    RecordingRoute* local;
};

// Routing states the embedded server route saw, as (source, state).
std::vector<std::pair<std::string, int>> States(RecordingRoute* local) {
    std::vector<std::pair<std::string, int>> out;
    for (const auto& r : local->ofType(TelvarProtocol::RoutingStateType)) {
        std::uint16_t state = 0;
        if (DecodeFirstU16(r.frame, TelvarProtocol::RoutingStateType, state)) {
            out.emplace_back(r.address.source, state);
        }
    }
    return out;
}

bool SawState(RecordingRoute* local, const std::string& source, int state) {
    for (const auto& s : States(local)) {
        if (s.first == source && s.second == state) return true;
    }
    return false;
}

// Signals with the given code the embedded server route saw, by their active flag.
std::vector<int> Signals(RecordingRoute* local, std::uint32_t code) {
    std::vector<int> out;
    for (const auto& r : local->ofType(TelvarProtocol::SignalType)) {
        TelvarProtocol::SignalStruct m;
        if (DecodeSignal(r.frame, m) && m.code == code) out.push_back(m.active);
    }
    return out;
}

struct LinkFixture : ::testing::Test {
    void link(const std::string& passwordB) {
        b = std::make_unique<Node>("/B", passwordB, false);
        ASSERT_TRUE(a.router.listen(0));
        const std::uint16_t port = a.router.listeningPort();
        ASSERT_NE(port, 0);
        active = new ActiveRoute(0x1000008, "", Telvar::Util::SocketAddress("127.0.0.1", port),
                                 b->router, "");
        b->router.addRoute(std::unique_ptr<Route>(active));
    }
    void tickBoth() {
        a.router.tick();
        b->router.tick();
    }
    bool linkUp() {
        Route* passive = a.router.findRoute("/B");
        return passive && passive->getCommunicationState() && active->getCommunicationState() &&
               b->router.findRoute("/A") == active;
    }

    Telvar::Test::ManualClock clock;
    Node a{"/A", "shared secret", true};
    std::unique_ptr<Node> b;
    ActiveRoute* active = nullptr;
};

}  // namespace

TEST_F(LinkFixture, MatchingDigestBringsTheLinkUpOnBothSides) {
    link("shared secret");
    ASSERT_TRUE(WaitFor([&] { return linkUp(); }, [&] { tickBoth(); }));
    Route* passive = a.router.findRoute("/B");
    EXPECT_EQ(passive->kind(), Route::KindPassive);
    EXPECT_EQ(passive->displayName(false), "Server B");
    EXPECT_EQ(active->getPath(), "/A");
    EXPECT_EQ(active->displayName(false), "Server A");
    EXPECT_TRUE(
        WaitFor([&] { return SawState(a.local, "/A/B", 6) && SawState(b->local, "/B/A", 6); },
                [&] { tickBoth(); }));
    EXPECT_TRUE(Signals(b->local, SignalCode::PasswordMismatch).empty());

    // A frame from B's server addressed to A's server crosses the link.
    b->router.submit(b->local, Telvar::Test::SignalFrame("", "/A/A"));
    EXPECT_TRUE(WaitFor(
        [&] {
            for (const auto& r : a.local->ofType(TelvarProtocol::SignalType)) {
                if (r.address.source == "/A/B") return true;
            }
            return false;
        },
        [&] { tickBoth(); }));
}

TEST_F(LinkFixture, WrongDigestRaisesPasswordTroubleAndIsRetried) {
    link("another secret");
    // B connects and introduces itself; A refuses the digest and closes without an answer.
    ASSERT_TRUE(
        WaitFor([&] { return a.router.acceptedCount() > 0 && a.router.pendingCount() == 0; },
                [&] { tickBoth(); }));
    Drain(a.router);
    EXPECT_EQ(a.router.findRoute("/B"), nullptr);
    clock.AdvanceSeconds(11);
    tickBoth();
    Drain(b->router);
    const auto troubles = Signals(b->local, SignalCode::PasswordMismatch);
    ASSERT_EQ(troubles.size(), 1u);
    EXPECT_EQ(troubles[0], 1);
    EXPECT_TRUE(active->hasPasswordTrouble());
    for (const auto& r : b->local->ofType(TelvarProtocol::SignalType)) {
        TelvarProtocol::SignalStruct m;
        if (DecodeSignal(r.frame, m) && m.code == SignalCode::PasswordMismatch) {
            EXPECT_EQ(m.text, "Password mismatch or incompatible version.");
            EXPECT_EQ(r.address.source, "/B") << "raised for the embedded server";
        }
    }
    // A new connection is tried at once.
    const std::size_t before = a.router.acceptedCount();
    EXPECT_TRUE(WaitFor([&] { return a.router.acceptedCount() > before; }, [&] { tickBoth(); }));
    EXPECT_FALSE(active->getCommunicationState());
}

TEST_F(LinkFixture, SilentPeerIsReportedDownAfterTwentyFiveSeconds) {
    link("shared secret");
    ASSERT_TRUE(WaitFor([&] { return linkUp(); }, [&] { tickBoth(); }));
    Route* passive = a.router.findRoute("/B");
    // Settle: every byte B sent has been seen by A's ticks.
    for (int i = 0; i < 20; ++i) {
        a.router.tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    clock.AdvanceSeconds(24);
    a.router.tick();
    EXPECT_TRUE(passive->getCommunicationState());
    clock.AdvanceSeconds(2);
    a.router.tick();
    EXPECT_FALSE(passive->getCommunicationState());
    Drain(a.router);
    EXPECT_TRUE(SawState(a.local, "/A/B", 5));
    const auto reports = Signals(a.local, SignalCode::Communication);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), 1);
}

TEST_F(LinkFixture, HeartbeatsKeepTheLinkUp) {
    link("shared secret");
    ASSERT_TRUE(WaitFor([&] { return linkUp(); }, [&] { tickBoth(); }));
    Route* passive = a.router.findRoute("/B");
    for (int step = 0; step < 10; ++step) {  // 60 s of test time
        clock.AdvanceSeconds(6);
        b->router.tick();  // sends a heartbeat when its 10 s period has passed
        const auto& transport = passive->getTransport();
        (void)transport;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        a.router.tick();
        ASSERT_TRUE(passive->getCommunicationState()) << "step " << step;
        ASSERT_TRUE(active->getCommunicationState()) << "step " << step;
    }
    EXPECT_FALSE(SawState(a.local, "/A/B", 5));
}

TEST_F(LinkFixture, ReconnectingPeerReusesItsPassiveRoute) {
    link("shared secret");
    ASSERT_TRUE(WaitFor([&] { return linkUp(); }, [&] { tickBoth(); }));
    Route* passive = a.router.findRoute("/B");
    active->socket()->close(false);  // B drops the connection
    ASSERT_TRUE(WaitFor(
        [&] {
            // The router thread swaps the passive route's socket under the route's lock.
            std::lock_guard guard(passive->routeLock());
            Telvar::Util::Socket* s = passive->socket();
            return s && s->state() == Telvar::Util::Socket::Connected &&
                   a.router.pendingCount() == 0 &&
                   active->socket()->state() == Telvar::Util::Socket::Connected;
        },
        [&] { tickBoth(); }));
    EXPECT_EQ(a.router.findRoute("/B"), passive);
    EXPECT_TRUE(WaitFor([&] { return linkUp(); }, [&] { tickBoth(); }));
}

// A peer that stops reading never holds up the loop: what it does not take queues on its link up
// to a bound, the link is then closed like a lost one while the other links go on, and it comes
// back once the peer reads again.
TEST_F(LinkFixture, PeerThatStopsReadingIsCutOffWhileOtherLinksGoOn) {
    link("shared secret");
    Node c{"/C", "shared secret", true};
    ASSERT_TRUE(c.router.listen(0));
    auto* toC = new ActiveRoute(0x1000008, "",
                                Telvar::Util::SocketAddress("127.0.0.1", c.router.listeningPort()),
                                b->router, "");
    b->router.addRoute(std::unique_ptr<Route>(toC));
    auto tickAll = [&] {
        tickBoth();
        c.router.tick();
    };
    ASSERT_TRUE(WaitFor(
        [&] {
            return linkUp() && b->router.findRoute("/C") == toC && toC->getCommunicationState();
        },
        tickAll));
    auto signalsWith = [](RecordingRoute* local, const std::string& text) {
        std::size_t count = 0;
        for (const auto& r : local->ofType(TelvarProtocol::SignalType)) {
            TelvarProtocol::SignalStruct m;
            count += DecodeSignal(r.frame, m) && m.text == text;
        }
        return count;
    };
    TelvarProtocol::SignalStruct fromC;
    fromC.text = "from C";

    // From here on A runs no pass, so it reads nothing; B and C go on.
    const std::size_t acceptedBefore = a.router.acceptedCount();
    ProtocolTransportLayer& toA = active->getTransport();
    TelvarProtocol::SignalStruct big;
    big.text.assign(30000, 'x');
    std::size_t sent = 0;
    std::size_t askedOfC = 0;
    while (toA.overflows() == 0 && sent < 3000) {
        b->router.submit(b->local, BuildSignal(1, big, {"", "/A/A"}));
        ++sent;
        if (sent % 100 == 0) {
            c.router.submit(c.local, BuildSignal(1, fromC, {"", "/B/B"}));
            ++askedOfC;
        }
        b->router.tick();
        c.router.tick();
        ASSERT_LE(toA.unsentBytes(), ProtocolTransportLayer::kMaxUnsentBytes);
    }
    ASSERT_EQ(toA.overflows(), 1u) << "after " << sent << " frames";
    EXPECT_GT(sent * big.text.size(), ProtocolTransportLayer::kMaxUnsentBytes);
    EXPECT_TRUE(WaitFor([&] { return signalsWith(b->local, fromC.text) == askedOfC; },
                        [&] {
                            b->router.tick();
                            c.router.tick();
                        }))
        << signalsWith(b->local, fromC.text) << " of " << askedOfC;

    // A reads again: it takes what was on the wire, sees the old connection end and accepts B's
    // new one, over which frames cross again.
    ASSERT_TRUE(WaitFor(
        [&] {
            Route* passive = a.router.findRoute("/B");
            Telvar::Util::Socket* s = passive ? passive->socket() : nullptr;
            return a.router.acceptedCount() > acceptedBefore && a.router.pendingCount() == 0 && s &&
                   s->state() == Telvar::Util::Socket::Connected && active->isConnected() &&
                   active->isAuthenticated() && linkUp();
        },
        tickAll, 60));
    TelvarProtocol::SignalStruct after;
    after.text = "after";
    b->router.submit(b->local, BuildSignal(1, after, {"", "/A/A"}));
    EXPECT_TRUE(WaitFor([&] { return signalsWith(a.local, after.text) == 1; }, tickAll));
}
