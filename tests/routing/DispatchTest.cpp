/*
 * Exercises the Router end to end. A frame is submitted from one route, Drain processes the
 * router's queue, and each RecordingRoute's log shows which frames arrived with which rewritten
 * addresses. The fixture names the router /Own and gives it a server route with an empty path,
 * plus /Panel1, /Peer and /Off. /Off is built with its last flag false, and frames addressed to it
 * are answered with routing state 2 instead of being delivered. Further tests cover nested
 * delivery into the server, ownership and freeing of routes, and decoding signals whose text
 * crosses 252-byte block boundaries.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>

#include "routing/Messages.h"
#include "routing/Router.h"
#include "routing/RoutingTestSupport.h"
#include "support/ManualClock.h"

using namespace Telvar::Network;
using Telvar::Test::Drain;
using Telvar::Test::RecordingRoute;
using Telvar::Test::SignalFrame;

namespace {

struct DispatchFixture : ::testing::Test {
    // The router takes ownership of every route through unique_ptr, and the fixture keeps raw
    // pointers only for inspection, valid while the router lives. server is declared before
    // router, so it is built first and destroyed last, outliving the router that points at it.
    DispatchFixture() : server("secret"), router(&server, nullptr) {
        server.router = &router;
        local = new RecordingRoute(router, "", Route::KindServer, true);
        router.setLocalRoute(std::unique_ptr<Route>(local));
        router.setName("/Own");
        panel = new RecordingRoute(router, "/Panel1", Route::KindPanel, true);
        off = new RecordingRoute(router, "/Off", Route::KindPanel, false);
        peer = new RecordingRoute(router, "/Peer", Route::KindPassive, true);
        for (Route* r :
             {static_cast<Route*>(panel), static_cast<Route*>(off), static_cast<Route*>(peer)}) {
            router.addRoute(std::unique_ptr<Route>(r));
        }
    }
    // take() empties each log, so every case sees only the frames it caused.
    void clearLogs() {
        for (RecordingRoute* r : {local, panel, off, peer}) r->take();
    }
    Telvar::Test::PasswordServer server;
    Router router;
    RecordingRoute* local;
    RecordingRoute* panel;
    RecordingRoute* off;
    RecordingRoute* peer;
};

}  // namespace

TEST_F(DispatchFixture, AddressingTable) {
    struct Case {
        const char* name;
        // Routes are named by member pointers, so the table can be written before any fixture
        // object exists. this->*from resolves them for the running fixture.
        RecordingRoute* DispatchFixture::*from;
        const char* source;
        const char* destination;
        RecordingRoute* DispatchFixture::*to;  // nullptr: nobody gets the signal
        const char* newSource;
        const char* newDestination;
    };
    // For example, /Far sending to /Own/Panel1 has /Own consumed: the panel sees source "/Own/Far"
    // and destination "/Panel1". In the looped case, the source already holds /Panel1, so no route
    // gets the signal.
    const Case cases[] = {
        {"two components", &DispatchFixture::peer, "/Far", "/Own/Panel1", &DispatchFixture::panel,
         "/Own/Far", "/Panel1"},
        {"one component", &DispatchFixture::peer, "/Far", "/Panel1", &DispatchFixture::panel,
         "/Panel1/Far", ""},
        {"to the router itself", &DispatchFixture::peer, "/Far", "/Own", &DispatchFixture::local,
         "/Own/Far", ""},
        {"unknown with empty source goes to the server", &DispatchFixture::local, "", "/Own/Nope",
         &DispatchFixture::local, "/Own", "/Nope"},
        {"looped frame dropped", &DispatchFixture::peer, "/X/Panel1", "/Panel1", nullptr, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearLogs();
        router.submit(this->*c.from, SignalFrame(c.source, c.destination));
        Drain(router);
        for (RecordingRoute* r : {local, panel, off, peer}) {
            const auto got = r->ofType(TelvarProtocol::SignalType);
            // Every other route, including the sender, must have received no signal.
            if (c.to && r == this->*c.to) {
                ASSERT_EQ(got.size(), 1u);
                EXPECT_EQ(got[0].address.source, c.newSource);
                EXPECT_EQ(got[0].address.destination, c.newDestination);
            } else {
                EXPECT_TRUE(got.empty()) << r->getPath();
            }
        }
    }
}

TEST_F(DispatchFixture, BroadcastsReachEveryRouteOnceAndLoopsAreDropped) {
    // A broadcast from the server route with an empty source reaches all four routes once each,
    // including the sender and /Off, with the router's name as source.
    router.submit(local, SignalFrame("", "/*"));
    Drain(router);
    for (RecordingRoute* r : {local, panel, off, peer}) {
        const auto got = r->ofType(TelvarProtocol::SignalType);
        ASSERT_EQ(got.size(), 1u) << r->getPath();
        EXPECT_EQ(got[0].address.source, "/Own");
        EXPECT_EQ(got[0].address.destination, "/*");
    }
    clearLogs();
    // The first source holds /Own after its first component, so that broadcast has passed here
    // before and is dropped. The second already starts with /Own and passes unchanged.
    router.submit(peer, SignalFrame("/Peer/Own/Panel1", "/*"));
    router.submit(peer, SignalFrame("/Own/Panel1", "/*"));
    Drain(router);
    for (RecordingRoute* r : {local, panel, off, peer}) {
        const auto got = r->ofType(TelvarProtocol::SignalType);
        ASSERT_EQ(got.size(), 1u) << "only the second broadcast passes";
        EXPECT_EQ(got[0].address.source, "/Own/Panel1");
    }
}

TEST_F(DispatchFixture, ARouteIsLeftOutOnlyOfTheBroadcastTypesItDeclines) {
    // The panel declines only SignalType, so it misses the signal broadcast but still gets the
    // SignalClear broadcast. It also gets the signal addressed to /Own/Panel1, which arrives as
    // "/Panel1".
    panel->declined = {TelvarProtocol::SignalType};
    router.submit(peer, SignalFrame("/Own/Panel9", "/*"));
    router.submit(peer, BuildSignalClear(2, 0, 0, "all", {"/Own/Panel9", "/*"}));
    router.submit(peer, SignalFrame("/Own/Panel9", "/Own/Panel1"));
    Drain(router);
    for (RecordingRoute* r : {local, off, peer}) {
        EXPECT_EQ(r->ofType(TelvarProtocol::SignalType).size(), 1u) << r->getPath();
        EXPECT_EQ(r->ofType(TelvarProtocol::SignalClearType).size(), 1u) << r->getPath();
    }
    // The declining route gets the other type's broadcast and a signal addressed to it.
    const auto signals = panel->ofType(TelvarProtocol::SignalType);
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0].address.destination, "/Panel1");
    EXPECT_EQ(panel->ofType(TelvarProtocol::SignalClearType).size(), 1u);
}

TEST_F(DispatchFixture, RejectionsTravelBackThroughTheConnectedRoute) {
    struct Case {
        const char* destination;
        std::uint16_t state;
    };
    // State 2 answers a route that exists but was built with its flag false, and state 0 answers
    // an unknown path. Each rejection goes back to the peer with destination "/Peer".
    for (const Case& c : {Case{"/Own/Off", 2}, Case{"/Own/Nope", 0}}) {
        SCOPED_TRACE(c.destination);
        clearLogs();
        router.submit(peer, SignalFrame("/Peer", c.destination));
        Drain(router);
        EXPECT_TRUE(off->ofType(TelvarProtocol::SignalType).empty());
        const auto answers = peer->ofType(TelvarProtocol::RoutingStateType);
        ASSERT_EQ(answers.size(), 1u);
        std::uint16_t state = 99;
        ASSERT_TRUE(DecodeFirstU16(answers[0].frame, TelvarProtocol::RoutingStateType, state));
        EXPECT_EQ(state, c.state);
        EXPECT_EQ(answers[0].address.destination, "/Peer");
        std::uint32_t id = 0;
        int type = 0;
        ASSERT_TRUE(FrameTypeAndId(answers[0].frame, type, id));
        EXPECT_EQ(id, 1u) << "the answer carries the request's id";
    }
}

TEST_F(DispatchFixture, WrongProtocolNumberRaisesVersionTroubleAndRejects) {
    pcg::Buffer frame = SignalFrame("/Peer", "/Own/Panel1");
    // Overwriting this header byte of a valid frame gives it a wrong protocol number. The peer
    // gets routing state 3, the panel gets nothing addressed to it, and the server route sees
    // exactly one signal, which must be an active ProtocolVersion signal.
    frame.setByteAt(7, 1);
    router.submit(peer, frame);
    Drain(router);
    for (const auto& r : panel->ofType(TelvarProtocol::SignalType)) {
        EXPECT_NE(r.address.destination, "/Panel1") << "the frame itself is not delivered";
    }
    const auto answers = peer->ofType(TelvarProtocol::RoutingStateType);
    ASSERT_EQ(answers.size(), 1u);
    std::uint16_t state = 0;
    ASSERT_TRUE(DecodeFirstU16(answers[0].frame, TelvarProtocol::RoutingStateType, state));
    EXPECT_EQ(state, 3);
    // The version trouble signal is broadcast on behalf of the peer's route.
    bool trouble = false;
    const auto signals = local->ofType(TelvarProtocol::SignalType);
    EXPECT_EQ(signals.size(), 1u);
    for (const auto& r : signals) {
        TelvarProtocol::SignalStruct m;
        ASSERT_TRUE(DecodeSignal(r.frame, m));
        trouble = trouble || (m.code == SignalCode::ProtocolVersion && m.active == 1);
    }
    EXPECT_TRUE(trouble);
}

TEST_F(DispatchFixture, UndecodableTrailerIsDropped) {
    pcg::Buffer frame = SignalFrame("/Peer", "/Own/Panel1");
    // Cutting two bytes makes the frame undecodable. No route receives anything, not even a
    // rejection back to the sender.
    frame.truncate(frame.size() - 2);
    router.submit(peer, frame);
    Drain(router);
    for (RecordingRoute* r : {local, panel, off, peer}) EXPECT_TRUE(r->take().empty());
}

TEST_F(DispatchFixture, RemovedRouteKeepsItsQueuedFramesAndIsDeletedAfterwards) {
    Telvar::Test::ManualClock clock;
    std::atomic<bool> deleted{false};
    auto* doomed = new RecordingRoute(router, "/Doomed", Route::KindPanel, true);
    doomed->deleted = &deleted;
    router.addRoute(std::unique_ptr<Route>(doomed));
    // Three frames are queued before removal. tickRoutes takes the route out of the table at once,
    // but deletion waits until Drain has delivered those frames. Afterwards one SignalClear
    // reaches the panel for the removed route's signals.
    for (int i = 0; i < 3; ++i) router.submit(doomed, SignalFrame("/Doomed", "/Own/Panel1"));
    router.removeRoutes({{"/Doomed", doomed}});
    router.tickRoutes();  // closes it; deletion waits for the frames queued before it
    EXPECT_FALSE(deleted.load());
    EXPECT_EQ(router.findRoute("/Doomed"), nullptr);
    Drain(router);
    EXPECT_EQ(panel->ofType(TelvarProtocol::SignalType).size(), 3u);
    EXPECT_TRUE(deleted.load());
    // Its removal cleared its signals everywhere.
    EXPECT_EQ(panel->ofType(TelvarProtocol::SignalClearType).size(), 1u);
}

TEST_F(DispatchFixture, FinalFrameMarksTheSendingRouteDown) {
    auto* link = new RecordingRoute(router, "/Link", Route::KindPassive, true);
    router.addRoute(std::unique_ptr<Route>(link));
    // Drain and clearLogs run before the final frame so that only its effects are counted. The
    // final frame itself is not routed. It sets the link's communication state to false, and the
    // server route receives a routing state carrying the final frame's 5.
    link->setCommunicationState(true);
    Drain(router);
    clearLogs();
    router.submit(link, BuildFinal(5, {"/Link", "/Own"}));
    Drain(router);
    EXPECT_FALSE(link->getCommunicationState());
    EXPECT_TRUE(local->ofType(TelvarProtocol::FinalType).empty()) << "a final frame is not routed";
    const auto states = local->ofType(TelvarProtocol::RoutingStateType);
    ASSERT_EQ(states.size(), 1u);
    std::uint16_t state = 0;
    ASSERT_TRUE(DecodeFirstU16(states[0].frame, TelvarProtocol::RoutingStateType, state));
    EXPECT_EQ(state, 5);
}

namespace {

// An embedded server route whose handling of a frame dispatches another one in line, as the
// server's own request handling may.
class ReentrantRoute : public RecordingRoute {
public:
    explicit ReentrantRoute(Router& router) : RecordingRoute(router, "", Route::KindServer, true) {}
    // Logs the frame, and when it is a signal that arrived with destination /Outer, it calls
    // dispatchNow from inside send, while the router is still delivering into the server.
    void send(pcg::Buffer& frame) override {
        RecordingRoute::send(frame);
        RoutingAddress address;
        if (FrameType(frame) == TelvarProtocol::SignalType && ReadRouting(frame, address) &&
            address.destination == "/Outer") {
            pcg::Buffer inner = SignalFrame("", "/Own/Inner");
            router.dispatchNow(this, inner);
        }
    }
};

}  // namespace

TEST(RouterNestingGuard, DeliveryIntoTheServerWhileOneRunsIsRejectedAndTheGuardIsRestored) {
    // dispatchNow delivers at once, without Drain, which is why the last check reads the log right
    // after the call. Each nested call must be refused with routing state 0 to the local route,
    // giving exactly two answers for the two outer frames.
    Telvar::Test::PasswordServer server("secret");
    Router router(&server, nullptr);
    server.router = &router;
    auto* local = new ReentrantRoute(router);
    router.setLocalRoute(std::unique_ptr<Route>(local));
    router.setName("/Own");
    // Two outer deliveries: the second shows the guard was restored after the first delivery and
    // after the rejection nested inside it.
    router.submit(local, SignalFrame("", "/Own/Outer"));
    router.submit(local, SignalFrame("", "/Own/Outer"));
    Drain(router);
    int outer = 0;
    for (const auto& r : local->ofType(TelvarProtocol::SignalType)) {
        EXPECT_NE(r.address.destination, "/Inner") << "a nested delivery must not reach the server";
        outer += r.address.destination == "/Outer";
    }
    EXPECT_EQ(outer, 2);
    const auto answers = local->ofType(TelvarProtocol::RoutingStateType);
    ASSERT_EQ(answers.size(), 2u) << "each nested delivery is answered with a rejection";
    for (const auto& a : answers) {
        std::uint16_t state = 99;
        ASSERT_TRUE(DecodeFirstU16(a.frame, TelvarProtocol::RoutingStateType, state));
        EXPECT_EQ(state, 0);
    }
    // With no delivery running, a frame the same way in is delivered.
    pcg::Buffer direct = SignalFrame("", "/Own/Inner");
    router.dispatchNow(local, direct);
    bool inner = false;
    for (const auto& r : local->ofType(TelvarProtocol::SignalType)) {
        inner = inner || r.address.destination == "/Inner";
    }
    EXPECT_TRUE(inner);
}

// The router owns every route it was given, wherever the route stands: in the table, among the
// links without a name, displaced from its path by another, or removed. Each is freed exactly
// once; the server's own route only with the router, whatever a removal names.
TEST(RouterOwnership, EveryRouteIsFreedOnceAndTheServersOwnRouteOnlyWithTheRouter) {
    // The server sits outside the inner block, so the router's destruction at the block's end can
    // be observed through the gone flags. addRoute returns the added route's pointer. The second
    // /Twice displaces the first in findRoute, yet both still submit: two signals reach the server
    // route. queueRouteRemoval("/Own") names the router's own path but must leave the server route
    // in place. Only the explicitly removed route is freed before the router goes, and all six are
    // freed once it does.
    Telvar::Test::PasswordServer server("secret");
    enum { Local, Listed, Unnamed, Displaced, Newcomer, Removed, Count };
    std::array<std::atomic<bool>, Count> gone{};
    {
        Router router(&server, nullptr);
        server.router = &router;
        auto make = [&](const std::string& path, int kind, int which) {
            auto route = std::make_unique<RecordingRoute>(router, path, kind, true);
            route->deleted = &gone[which];
            return route;
        };
        auto ownRoute = make("", Route::KindServer, Local);
        RecordingRoute* local = ownRoute.get();
        router.setLocalRoute(std::move(ownRoute));
        router.setName("/Own");
        router.addRoute(make("/Listed", Route::KindPanel, Listed));
        router.addRoute(make("", Route::KindActive, Unnamed));
        RecordingRoute* first = router.addRoute(make("/Twice", Route::KindPanel, Displaced));
        RecordingRoute* second = router.addRoute(make("/Twice", Route::KindPanel, Newcomer));
        RecordingRoute* removed = router.addRoute(make("/Removed", Route::KindPanel, Removed));
        EXPECT_EQ(router.findRoute("/Twice"), second);
        EXPECT_EQ(router.copyUnnamedRoutes().size(), 1u);

        router.queueRouteRemoval("/Own");
        router.removeRoutes({{"/Removed", removed}});
        router.tickRoutes();
        Drain(router);
        EXPECT_TRUE(gone[Removed].load()) << "a removed route is freed after its event";
        EXPECT_FALSE(gone[Local].load());
        EXPECT_FALSE(gone[Displaced].load()) << "a displaced route is still the router's";
        EXPECT_EQ(router.findRoute("/Own"), local);
        router.submit(second, SignalFrame("/Twice", "/Own"));
        router.submit(first, SignalFrame("/Twice", "/Own"));
        Drain(router);
        EXPECT_EQ(local->ofType(TelvarProtocol::SignalType).size(), 2u);
        for (int which = 0; which < Count; ++which) {
            EXPECT_EQ(gone[which].load(), which == Removed) << which;
        }
    }
    for (int which = 0; which < Count; ++which) EXPECT_TRUE(gone[which].load()) << which;
}

// Messages are read from a copy of the frame's message bytes, taken a block at a time: texts that
// end before, on and across the 252-byte block boundaries come back whole.
TEST(FrameMessages, SignalsOfEveryLengthAcrossBlockBoundariesDecodeWhole) {
    // The lengths sit just below, on and above multiples of 252, and 4000 spans many blocks.
    // FrameTypeAndId must read type and id from the header, and DecodeSignal must return the full
    // text and the non-default code.
    for (std::size_t length : {0u, 1u, 150u, 200u, 251u, 252u, 253u, 500u, 504u, 1000u, 4000u}) {
        TelvarProtocol::SignalStruct sent;
        sent.code = 0x1234;
        sent.active = 1;
        for (std::size_t i = 0; i < length; ++i) sent.text += char('a' + i % 26);
        const pcg::Buffer frame = BuildSignal(77, sent, {"/Own/Panel1", "/*"});
        int type = -1;
        std::uint32_t id = 0;
        ASSERT_TRUE(FrameTypeAndId(frame, type, id)) << length;
        EXPECT_EQ(type, TelvarProtocol::SignalType);
        EXPECT_EQ(id, 77u);
        TelvarProtocol::SignalStruct got;
        ASSERT_TRUE(DecodeSignal(frame, got)) << length;
        EXPECT_EQ(got.text, sent.text) << length;
        EXPECT_EQ(got.code, 0x1234u);
    }
}
