// Route reconciliation against real panels: panel-sim processes on loopback, an embedded server
// configured the way config.xml does it, and the live panel routes checked after each change.
// Retry timers run on the test clock; only the socket traffic takes real time.
#include <gtest/gtest.h>
#include <unistd.h>

#include "panel/PanelRoute.h"
#include "protocol/server/TelvarProtocol.h"
#include "routing/RoutingTestSupport.h"
#include "server/EmbeddedServer.h"
#include "support/ChildProcess.h"
#include "support/ManualClock.h"
#include "support/TestEnv.h"

namespace TP = TelvarProtocol;
using namespace Telvar::Network;
using PanelConnection = Telvar::Panel::Network::PanelConnection;
using Telvar::Test::WaitFor;

namespace {

// The one serial both simulators report; the tests use it as a route path with a leading slash.
constexpr const char* Serial = "QMX801234567";

// Gives the simulator's path only when it exists and may be executed, and an empty string
// otherwise, which SetUp takes as the signal to skip.
std::string PanelSim() {
    const std::string path = Telvar::Test::BinaryPath("bin/panel-sim");
    return ::access(path.c_str(), X_OK) == 0 ? path : std::string();
}

// One routing entry as Configure writes it: path becomes the route's URI prefix and userCode its
// password.
struct Panel {
    std::string path;
    std::string host;
    std::uint16_t port;
    std::string userCode;
};

// Starts one simulator on an OS-chosen session port and reads that port back; returns false,
// leaving port untouched, when the start or the wait for its "listening" line fails.
bool StartSim(Telvar::Test::ChildProcess& sim, std::uint16_t& port) {
    if (!sim.start({PanelSim(), "--listen", "127.0.0.1:0", "--serial", Serial, "--user-code",
                    "1234", "--tftp-port", "0", "--heartbeat", "3600"}) ||
        !sim.waitForLine("\"listening\"")) {
        return false;
    }
    const std::string& line = sim.lines.back();
    port = static_cast<std::uint16_t>(
        std::stoi(line.substr(line.find(':', line.find("127.0.0.1")) + 1)));
    return true;
}

// Two simulators are started per test, so an address change can move a route from one live panel
// to another.
struct Reconciliation : ::testing::Test {
    void SetUp() override {
        if (PanelSim().empty()) GTEST_SKIP() << "panel-sim was not built here";
        ASSERT_TRUE(StartSim(simA, portA));
        ASSERT_TRUE(StartSim(simB, portB));
        server = std::make_unique<EmbeddedServer>(7, false, "");
        server->Start();
    }

    // Each call gets a new identifier ("config 1", "config 2", ...), so a repeated panel list
    // differs from the last only in its identifier.
    void Configure(const std::vector<Panel>& panels) {
        TP::ServerConfigurationStruct msg;
        msg.identifier = "config " + std::to_string(++generation);
        msg.addressing.port = 0;
        msg.addressing.deviceName = "Link";
        msg.addressing.uriPrefix = "/VigilonLink";
        for (const Panel& p : panels) {
            TP::RoutingListStruct route;
            route.routeType = 0x2000000;
            route.password = p.userCode;
            route.host = p.host;
            route.port = p.port;
            route.uriPrefix = p.path;
            msg.routes.push_back(route);
        }
        server->ApplyConfiguration(msg);
        // Tests look routes up as soon as Configure returns, after this single Tick.
        server->Tick();
    }

    // The lookup runs under the router's dispatch lock; the result is null both for an absent path
    // and for a route that is not a PanelRoute. The pointer is used after the lock is released.
    PanelRoute* Find(const std::string& path) {
        std::lock_guard guard(server->GetRouter().getDispatchLock());
        return dynamic_cast<PanelRoute*>(server->GetRouter().findRoute(path));
    }

    // Counts the distinct keys PanelStates puts into the map.
    std::size_t PanelRouteCount() {
        std::map<std::string, bool> states;
        server->PanelStates(states);
        return states.size();
    }

    // Every poll ticks the server and then moves the test clock by 20 ms, so retry timers advance
    // while the sockets work in real time.
    bool TickUntil(const std::function<bool()>& condition) {
        return WaitFor(condition, [&] {
            server->Tick();
            clock.AdvanceMs(20);
        });
    }

    bool LoggedIn(const std::string& path) {
        PanelRoute* route = Find(path);
        return route && route->connectionState() == PanelConnection::LoggedIn;
    }

    Telvar::Test::ManualClock clock;
    Telvar::Test::ChildProcess simA, simB;
    std::uint16_t portA = 0, portB = 0;
    int generation = 0;
    std::unique_ptr<EmbeddedServer> server;
};

TEST_F(Reconciliation, AddingAPanelCreatesOneRouteThatLogsIn) {
    Configure({{"/" + std::string(Serial), "127.0.0.1", portA, "1234"}});
    ASSERT_NE(Find("/QMX801234567"), nullptr);
    EXPECT_TRUE(TickUntil([&] { return LoggedIn("/QMX801234567"); }));
    // Kept so later steps can check that the route object survives reconfiguration.
    PanelRoute* first = Find("/QMX801234567");

    // The same configuration again neither creates nor changes a route.
    Configure({{"/QMX801234567", "127.0.0.1", portA, "1234"}});
    // Plain ticks with the clock held still, giving a wrongly rebuilt route the chance to show
    // itself.
    for (int i = 0; i < 20; ++i) server->Tick();
    EXPECT_EQ(Find("/QMX801234567"), first);
    EXPECT_EQ(PanelRouteCount(), 1u);
    EXPECT_EQ(first->connectionState(), PanelConnection::LoggedIn);

    // A second panel adds exactly one route; the first keeps its session.
    Configure(
        {{"/QMX801234567", "127.0.0.1", portA, "1234"}, {"/QMX809999999", "127.0.0.1", 1, "1234"}});
    EXPECT_EQ(PanelRouteCount(), 2u);
    EXPECT_EQ(Find("/QMX801234567"), first);
    EXPECT_EQ(first->connectionState(), PanelConnection::LoggedIn);
}

TEST_F(Reconciliation, ChangedUserCodeLogsInAgainWithTheNewCode) {
    Configure({{"/QMX801234567", "127.0.0.1", portA, "9999"}});
    ASSERT_TRUE(TickUntil([&] { return Find("/QMX801234567")->isLoginFailed(); }));
    ASSERT_TRUE(simA.waitForLine("<loginext>9999</loginext>"));

    Configure({{"/QMX801234567", "127.0.0.1", portA, "1234"}});
    // The new code is on the same route at once, before any further tick.
    EXPECT_EQ(Find("/QMX801234567")->getConnection().userCode(), "1234");
    EXPECT_TRUE(TickUntil([&] { return LoggedIn("/QMX801234567"); }));
    EXPECT_TRUE(simA.waitForLine("<loginext>1234</loginext>"));

    // From a live session: back to Waiting, a fresh socket, a login with the new (wrong) code.
    Configure({{"/QMX801234567", "127.0.0.1", portA, "4321"}});
    EXPECT_NE(Find("/QMX801234567")->connectionState(), PanelConnection::LoggedIn);
    // A one-second line wait inside TickUntil keeps the server ticking while the simulator's
    // output is awaited.
    EXPECT_TRUE(TickUntil([&] { return simA.waitForLine("<loginext>4321</loginext>", 1); }));
    EXPECT_TRUE(TickUntil([&] { return Find("/QMX801234567")->isLoginFailed(); }));
}

TEST_F(Reconciliation, ChangedAddressReconnectsToTheNewPanel) {
    Configure({{"/QMX801234567", "127.0.0.1", portA, "1234"}});
    ASSERT_TRUE(TickUntil([&] { return LoggedIn("/QMX801234567"); }));
    PanelRoute* route = Find("/QMX801234567");

    Configure({{"/QMX801234567", "127.0.0.1", portB, "1234"}});
    // The address change reuses the route object and updates its endpoint immediately.
    EXPECT_EQ(Find("/QMX801234567"), route);
    EXPECT_EQ(route->getConnection().endpoint().port, portB);
    EXPECT_TRUE(TickUntil(
        [&] { return LoggedIn("/QMX801234567") && route->getConnection().remotePort() == portB; }));
    EXPECT_TRUE(simB.waitForLine("<loginext>1234</loginext>"));
}

TEST_F(Reconciliation, RemovedPanelLosesItsRouteAndOthersStay) {
    Configure({{"/QMX801234567", "127.0.0.1", portA, "1234"},
               {"/QMX800000001", "127.0.0.1", portB, "1234"}});
    ASSERT_EQ(PanelRouteCount(), 2u);
    Configure({{"/QMX800000001", "127.0.0.1", portB, "1234"}});
    // Removal is only waited for here, whereas additions are checked at once.
    EXPECT_TRUE(TickUntil([&] { return PanelRouteCount() == 1; }));
    EXPECT_EQ(Find("/QMX801234567"), nullptr);
    EXPECT_NE(Find("/QMX800000001"), nullptr);

    Configure({});
    EXPECT_TRUE(TickUntil([&] { return PanelRouteCount() == 0; }));
}

TEST_F(Reconciliation, UnknownTypesAndRepeatedPathsCreateNothingExtra) {
    TP::ServerConfigurationStruct msg;
    msg.identifier = "odd";
    msg.addressing.port = 0;
    msg.addressing.uriPrefix = "/VigilonLink";
    TP::RoutingListStruct route;
    route.routeType = 0x3000000;
    route.host = "127.0.0.1";
    route.port = portA;
    route.uriPrefix = "/Unknown";
    msg.routes.push_back(route);
    // The two entries below share the path "/Twice", and the second one differs only in its port.
    route.routeType = 0x2000000;
    route.uriPrefix = "/Twice";
    msg.routes.push_back(route);
    route.port = portB;
    msg.routes.push_back(route);
    server->ApplyConfiguration(msg);
    server->Tick();
    EXPECT_EQ(server->GetRouter().findRoute("/Unknown"), nullptr);
    EXPECT_EQ(PanelRouteCount(), 1u);
    ASSERT_NE(Find("/Twice"), nullptr);
    // Of the repeated entries, the first one, carrying portA, is the one the route keeps.
    EXPECT_EQ(Find("/Twice")->getConnection().endpoint().port, portA);
}

}  // namespace
