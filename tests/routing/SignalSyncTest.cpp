/*
 * Tests the router's signal resynchronisation without sockets. Routes are RecordingRoutes added
 * straight to the table, their state changes are reported to the SignalSync by hand, and the test
 * clock is moved past the 10 s wait that lets routes coming up together merge into one pass. The
 * response markers seen by the embedded server route, or by an asking peer, trace each pass as
 * (source, state). In these tests, state 0 comes before a route's answers, 1 after them, and 2
 * ends the pass. Between clock steps the tests tick and drain the router so that jobs advance.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "routing/Messages.h"
#include "routing/Router.h"
#include "routing/RoutingTestSupport.h"
#include "routing/SignalSync.h"
#include "support/ManualClock.h"

using namespace Telvar::Network;
using Telvar::Test::Drain;
using Telvar::Test::RecordingRoute;

namespace {

// The clock is declared first, so it is constructed before the router and destroyed after it.
struct SyncFixture : ::testing::Test {
    // The local route is the embedded server route, with an empty path, under the router name
    // "/Own". This is why marker sources read "/Own/P1".
    SyncFixture() : server("secret"), router(&server, nullptr) {
        server.router = &router;
        local = new RecordingRoute(router, "", Route::KindServer, true);
        router.setLocalRoute(std::unique_ptr<Route>(local));
        router.setName("/Own");
    }
    // Every added route starts connected. serverLink marks a link to another server, whose job
    // waits for that server's complete answer.
    RecordingRoute* add(const std::string& path, int kind, bool serverLink = false) {
        auto* route = new RecordingRoute(router, path, kind, true);
        route->serverLink = serverLink;
        router.addRoute(std::unique_ptr<Route>(route));
        return route;
    }
    // Ticks n times, then drains once, so work queued by the last tick is handled before the
    // caller checks.
    void ticks(int n) {
        for (int i = 0; i < n; ++i) router.tick();
        Drain(router);
    }
    // The response markers the embedded server route saw, as (source, state).
    std::vector<std::pair<std::string, int>> markers() {
        std::vector<std::pair<std::string, int>> out;
        // Only frames whose first 16-bit value decodes are kept; any others are skipped without
        // notice.
        for (const auto& r : local->ofType(TelvarProtocol::SignalResponseType)) {
            std::uint16_t state = 0;
            if (DecodeFirstU16(r.frame, TelvarProtocol::SignalResponseType, state)) {
                out.emplace_back(r.address.source, state);
            }
        }
        return out;
    }

    Telvar::Test::ManualClock clock;
    Telvar::Test::PasswordServer server;
    Router router;
    RecordingRoute* local;
};

using Markers = std::vector<std::pair<std::string, int>>;

}  // namespace

// p2 comes up 3 s after p1, inside p1's 10 s wait, so both jobs run in one pass. The expected
// markers show P1 framed, then P2 framed, then a single complete marker at the end.
TEST_F(SyncFixture, TwoPanelsComingUpTogetherAreAskedInOnePass) {
    RecordingRoute* p1 = add("/P1", Route::KindPanel);
    RecordingRoute* p2 = add("/P2", Route::KindPanel);
    router.getSignalSync().routeStateChanged(p1, true);
    clock.AdvanceSeconds(3);
    router.getSignalSync().routeStateChanged(p2, true);
    Drain(router);
    // Each panel is asked for its signals at once.
    EXPECT_EQ(p1->ofType(TelvarProtocol::SignalRequestType).size(), 1u);
    EXPECT_EQ(p2->ofType(TelvarProtocol::SignalRequestType).size(), 1u);
    ticks(5);
    EXPECT_TRUE(markers().empty()) << "jobs wait 10 s so routes coming up together merge";
    clock.AdvanceSeconds(11);
    ticks(20);
    EXPECT_EQ(
        markers(),
        (Markers{{"/Own/P1", 0}, {"/Own/P1", 1}, {"/Own/P2", 0}, {"/Own/P2", 1}, {"/Own/P2", 2}}));
    EXPECT_FALSE(router.getSignalSync().busy());
}

TEST_F(SyncFixture, ServerLinkGoingDownWhileAwaitedEndsItsWait) {
    // As a server link, this route's job waits for the other server's complete answer, which never
    // arrives here.
    RecordingRoute* link = add("/Link", Route::KindActive, true);
    RecordingRoute* panel = add("/P1", Route::KindPanel);
    router.getSignalSync().routeStateChanged(link, true);
    router.getSignalSync().routeStateChanged(panel, true);
    clock.AdvanceSeconds(11);
    ticks(3);  // the link's job is waiting for the other server's complete answer
    EXPECT_TRUE(router.getSignalSync().busy());
    // Both steps are needed: the route reads as disconnected, and the sync is told. This ends the
    // link's wait, so the panel's pass finishes within 30 ticks instead of after 60 s.
    link->connected = false;
    router.getSignalSync().routeStateChanged(link, false);
    ticks(30);
    bool panelDone = false;
    for (const auto& m : markers())
        panelDone = panelDone || (m.first == "/Own/P1" && m.second == 2);
    EXPECT_TRUE(panelDone) << "the pass went on without waiting 60 s";
}

TEST_F(SyncFixture, RemovedRouteEndsItsJobWithoutMoreMarkers) {
    RecordingRoute* p1 = add("/P1", Route::KindPanel);
    router.getSignalSync().routeStateChanged(p1, true);
    clock.AdvanceSeconds(11);
    ticks(2);
    // The route is removed after two ticks, in the middle of its pass. Afterwards no state-1
    // marker may appear from any source, and the sync must go idle.
    router.removeRoutes({{"/P1", p1}});
    ticks(10);
    EXPECT_FALSE(router.getSignalSync().busy());
    for (const auto& m : markers()) EXPECT_NE(m.second, 1);
}

TEST_F(SyncFixture, RemoteRequestMakesEveryOtherRouteRepublishToTheAsker) {
    // The asker is a passive server link. Setting the panels' communication state starts their own
    // passes, which the 11 s step and 40 ticks finish before the request arrives.
    RecordingRoute* peer = add("/Peer", Route::KindPassive, true);
    RecordingRoute* p1 = add("/P1", Route::KindPanel);
    RecordingRoute* p2 = add("/P2", Route::KindPanel);
    p1->setCommunicationState(true);
    p2->setCommunicationState(true);
    Drain(router);
    clock.AdvanceSeconds(11);
    ticks(40);  // the passes for the routes coming up are over
    ASSERT_FALSE(router.getSignalSync().busy());
    // Clearing every log leaves only what the remote request causes.
    for (RecordingRoute* r : {local, peer, p1, p2}) r->take();

    // The request comes from /Peer and is addressed through the wildcard to every route under
    // /Own.
    router.submit(peer, BuildSignalRequest(7, 0, {"/Peer", "/Own/*"}));
    Drain(router);
    EXPECT_TRUE(router.getSignalSync().busy());
    ticks(5);
    EXPECT_TRUE(peer->ofType(TelvarProtocol::SignalResponseType).empty()) << "jobs wait 10 s";
    clock.AdvanceSeconds(11);
    ticks(40);
    EXPECT_FALSE(router.getSignalSync().busy());

    // Every route but the asker's answered, framed by markers addressed back to the asker; the
    // complete marker ends the pass.
    std::vector<std::pair<std::string, int>> seen;
    for (const auto& r : peer->ofType(TelvarProtocol::SignalResponseType)) {
        std::uint16_t state = 0;
        ASSERT_TRUE(DecodeFirstU16(r.frame, TelvarProtocol::SignalResponseType, state));
        seen.emplace_back(r.address.source, state);
    }
    auto count = [&](const std::string& source, int state) {
        return std::count(seen.begin(), seen.end(), std::make_pair(source, state));
    };
    for (const char* panel : {"/Own/P1", "/Own/P2"}) {
        SCOPED_TRACE(panel);
        EXPECT_EQ(count(panel, 0), 1);
        EXPECT_EQ(count(panel, 1), 1);
    }
    EXPECT_EQ(count("/Own/Peer", 0), 0) << "the asker's own route is not asked";
    int complete = 0;
    for (const auto& m : seen) complete += m.second == 2;
    EXPECT_GE(complete, 1);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().second, 2) << "the pass ends with complete";
    // The panels' routing states were republished to the asker between the markers.
    int states = 0;
    for (const auto& r : peer->ofType(TelvarProtocol::RoutingStateType)) {
        states += r.address.source == "/Own/P1" || r.address.source == "/Own/P2";
    }
    EXPECT_GE(states, 2);
}

// A route that comes up (a login, a handshake) after it left the table but before it was closed
// must not stay registered with the resynchronisation once it is freed.
TEST_F(SyncFixture, ARouteComingUpWhileBeingRemovedIsForgottenBeforeItIsFreed) {
    // Set by the route's destructor, this shows when the router freed it.
    std::atomic<bool> deleted{false};
    RecordingRoute* p1 = add("/P1", Route::KindPanel);
    p1->deleted = &deleted;
    // The route leaves the table first and only then reports coming up, the order a login
    // finishing during removal would produce.
    router.removeRoutes({{"/P1", p1}});
    router.getSignalSync().routeStateChanged(p1, true);
    ticks(1);
    // Polls on real time, draining between polls, until the destructor has set the flag.
    ASSERT_TRUE(Telvar::Test::WaitFor([&] { return deleted.load(); }, [&] { Drain(router); }));
    // Past the 10 s wait, any job still held for the freed route would run. Instead the sync must
    // go idle, with no marker from /Own/P1.
    clock.AdvanceSeconds(11);
    ticks(10);
    EXPECT_FALSE(router.getSignalSync().busy());
    for (const auto& m : markers()) EXPECT_NE(m.first, "/Own/P1");
}
