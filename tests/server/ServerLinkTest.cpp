// Two embedded servers in one process linked over loopback TLS: one accepts inbound links, the
// other has a routing entry for it. Both read the link password from the same client file, so a
// password change there must drop the link on both sides and bring it back with the new digest.
// Timers run on the test clock; only the socket traffic takes real time.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <regex>

#include "TestFiles.h"
#include "net/Socket.h"
#include "platform/DataFolders.h"
#include "protocol/server/TelvarProtocol.h"
#include "routing/Messages.h"
#include "routing/RoutingTestSupport.h"
#include "server/EmbeddedServer.h"
#include "server/LocalServerRoute.h"
#include "server/SecretText.h"
#include "support/AsyncLookup.h"
#include "support/ChildProcess.h"
#include "support/ManualClock.h"
#include "support/TestEnv.h"

namespace TP = TelvarProtocol;
using namespace Telvar::Network;
using Telvar::Test::WaitFor;

namespace {

constexpr const char* Entropy = "FFEEDDCCBBAA99887766554433221100";

void WriteClientFile(const std::string& password) {
    const std::string folder = Telvar::Platform::DataFolder(Telvar::Platform::KindClient);
    Telvar::Test::WriteRaw(
        folder + "/client.dat",
        "{\"DatabasePassword\":\"" + SecretText::Protect(password, Entropy) + "\"}\n");
}

// A configuration naming the server and, unless `host` is empty, one server link to host:port
// under the given path (empty: the link learns its peer's name).
void ConfigureLink(EmbeddedServer& server, const std::string& name, const std::string& host,
                   std::uint16_t port, const std::string& path, const std::string& identifier) {
    TP::ServerConfigurationStruct msg;
    msg.identifier = identifier;
    msg.addressing.port = 0;
    msg.addressing.deviceName = "Server " + name.substr(1);
    msg.addressing.uriPrefix = name;
    if (!host.empty()) {
        TP::RoutingListStruct link;
        link.routeType = 0x1000001;
        link.host = host;
        link.port = port;
        link.uriPrefix = path;
        msg.routes.push_back(link);
    }
    server.ApplyConfiguration(msg);
}

// Records the communication signals that reach a server's own route.
struct SignalTap {
    bool onFrame(const pcg::Buffer& frame) {
        TelvarProtocol::SignalStruct signal;
        if (FrameType(frame) == TelvarProtocol::SignalType && DecodeSignal(frame, signal) &&
            signal.code == 0x1000001) {
            std::lock_guard guard(lock);
            texts.push_back(signal.text + (signal.active ? " (active)" : " (restored)"));
        }
        return false;
    }
    bool saw(const std::string& text) {
        std::lock_guard guard(lock);
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
    std::mutex lock;
    std::vector<std::string> texts;
};

void Configure(EmbeddedServer& server, const std::string& name, std::uint16_t peerPort) {
    TP::ServerConfigurationStruct msg;
    msg.identifier = name;
    msg.addressing.port = 0;
    msg.addressing.deviceName = "Server " + name.substr(1);
    msg.addressing.uriPrefix = name;
    if (peerPort != 0) {
        TP::RoutingListStruct link;
        link.routeType = 0x1000001;
        link.host = "127.0.0.1";
        link.port = peerPort;
        link.uriPrefix = "/A";
        msg.routes.push_back(link);
    }
    server.ApplyConfiguration(msg);
}

struct ServerLinkFixture : ::testing::Test {
    ServerLinkFixture() {
        WriteClientFile("first password");
        EmbeddedServer::Setup setup;
        setup.kind = 3;
        setup.acceptConnections = true;
        setup.clientFileEntropy = Entropy;
        setup.listenPort = 0;
        a = std::make_unique<EmbeddedServer>(std::move(setup));
        a->Start();
        Configure(*a, "/A", 0);
        EXPECT_NE(a->GetRouter().listeningPort(), 0);
        b = std::make_unique<EmbeddedServer>(7, false, Entropy);
        b->Start();
        Configure(*b, "/B", a->GetRouter().listeningPort());
    }
    void TickBoth() {
        a->Tick();
        b->Tick();
        clock.AdvanceMs(20);
    }
    bool LinkUp() {
        Route* passive = a->GetRouter().findRoute("/B");
        Route* active = b->GetRouter().findRoute("/A");
        return passive && active && passive->getCommunicationState() &&
               active->getCommunicationState() && active->isConnected();
    }

    Telvar::Test::ManualClock clock;
    std::unique_ptr<EmbeddedServer> a;
    std::unique_ptr<EmbeddedServer> b;
};

TEST_F(ServerLinkFixture, PasswordChangeDropsTheLinkAndItComesBackWithTheNewDigest) {
    ASSERT_TRUE(WaitFor([&] { return LinkUp(); }, [&] { TickBoth(); }));
    EXPECT_EQ(a->RouteTypes().at("/B"), 0x1000008);  // the inbound peer was recorded

    WriteClientFile("second password");
    clock.AdvanceSeconds(5);
    a->Tick();
    b->Tick();
    Route* active = b->GetRouter().findRoute("/A");
    ASSERT_NE(active, nullptr);
    EXPECT_FALSE(active->isConnected());
    ASSERT_TRUE(WaitFor([&] { return LinkUp(); }, [&] { TickBoth(); }, 20));
}

// A peer that connects, knowing no link password, sends an all-zero digest: a server that has no
// password either must not take that for a match.
TEST(ServerLinkWithoutPassword, AnAllZeroDigestIsNeverAdmitted) {
    Telvar::Test::ManualClock clock;
    EmbeddedServer::Setup setup;
    setup.kind = 3;
    setup.acceptConnections = true;
    setup.listenPort = 0;
    setup.readPassword = [] { return std::string(); };
    // Fresh folders: nothing learnt by an earlier run may stand in for the handshake.
    std::filesystem::remove_all(Telvar::Test::TestRoot() / "zero-a");
    std::filesystem::remove_all(Telvar::Test::TestRoot() / "zero-b");
    setup.dataFolder = (Telvar::Test::TestRoot() / "zero-a").string();
    EmbeddedServer a(setup);
    a.Start();
    ConfigureLink(a, "/A", "", 0, "", "a");
    ASSERT_NE(a.GetRouter().listeningPort(), 0);
    setup.acceptConnections = false;
    setup.dataFolder = (Telvar::Test::TestRoot() / "zero-b").string();
    EmbeddedServer b(setup);
    b.Start();
    ConfigureLink(b, "/B", "127.0.0.1", a.GetRouter().listeningPort(), "/A", "b");
    Router& router = a.GetRouter();
    ASSERT_TRUE(WaitFor(
        [&] {
            return router.acceptedCount() >= 1 && router.pendingCount() == 0 &&
                   router.inboxSize() == 0;
        },
        [&] {
            a.Tick();
            b.Tick();
            clock.AdvanceMs(20);
        }));
    EXPECT_EQ(router.findRoute("/B"), nullptr);
    EXPECT_FALSE(a.RouteTypes().contains("/B"));
}

// Links configured by host name: a name resolves without holding up the loop and is called at its
// address; a name that does not resolve is never called (Linux would take address 0 for this
// machine) and leaves the link down.
TEST_F(ServerLinkFixture, HostNamesAreResolvedAndAnUnknownNameIsNeverCalled) {
    SKIP_ASYNC_LOOKUP_UNDER_TSAN();
    const std::uint16_t port = a->GetRouter().listeningPort();
    SignalTap tap;
    // Added and removed under dispatchLock, under which the router thread hands frames over.
    struct Registration {
        EmbeddedServer& server;
        SignalTap& tap;
        Registration(EmbeddedServer& s, SignalTap& t) : server(s), tap(t) {
            std::lock_guard guard(server.GetRouter().getDispatchLock());
            server.LocalRoute()->frameArrived.Add(&tap, &SignalTap::onFrame);
        }
        ~Registration() {
            std::lock_guard guard(server.GetRouter().getDispatchLock());
            server.LocalRoute()->frameArrived.Remove(&tap);
        }
    } registration(*b, tap);
    ConfigureLink(*b, "/B", "no-such-peer.invalid", port, "/U", "unknown name");
    for (int i = 0; i < 400; ++i) {
        TickBoth();
        clock.AdvanceMs(200);  // two connection windows in all
    }
    EXPECT_EQ(a->GetRouter().acceptedCount(), 0u);
    Route* link = b->GetRouter().findRoute("/U");
    ASSERT_NE(link, nullptr);
    EXPECT_FALSE(link->getCommunicationState());
    EXPECT_TRUE(WaitFor(
        [&] { return tap.saw("Server B Is Unable To Communicate With U (active)"); }, nullptr, 5));

    ConfigureLink(*b, "/B", "localhost", port, "/A", "known name");
    ASSERT_TRUE(WaitFor([&] { return LinkUp(); }, [&] { TickBoth(); }, 20));
}

// A bounded number of inbound connections may sit in their handshake; each new one beyond it
// closes the oldest.
TEST_F(ServerLinkFixture, HandshakesInProgressAreBoundedOldestClosedFirst) {
    Router& router = a->GetRouter();
    const Telvar::Util::SocketAddress to(htonl(INADDR_LOOPBACK), router.listeningPort());
    std::vector<std::unique_ptr<Telvar::Util::Socket>> silent;
    const std::size_t extra = 4;
    for (std::size_t i = 0; i < Router::kMaxPendingHandshakes + extra; ++i) {
        silent.push_back(std::make_unique<Telvar::Util::Socket>(Telvar::Util::Socket::Tcp));
        ASSERT_TRUE(silent.back()->connect(to));
        ASSERT_TRUE(WaitFor([&] { return router.acceptedCount() == i + 1; }, [&] { a->Tick(); }));
    }
    EXPECT_EQ(router.pendingCount(), Router::kMaxPendingHandshakes);
    for (std::size_t i = 0; i < silent.size(); ++i) {
        SCOPED_TRACE(i);
        silent[i]->setBlocking(false);
        char byte = 0;
        if (i < extra) {
            EXPECT_TRUE(WaitFor([&] { return silent[i]->receive(&byte, 1) == 0; }, nullptr, 5));
        } else {
            EXPECT_EQ(silent[i]->receive(&byte, 1), -1);
            EXPECT_EQ(silent[i]->state(), Telvar::Util::Socket::Connected);
        }
    }
}

// A link whose peer never tells its name (here: another password) lives outside the route table;
// removing its entry must still stop it calling.
TEST_F(ServerLinkFixture, AnUnnamedLinkStopsCallingWhenItsEntryIsRemoved) {
    Telvar::Test::ChildProcess peer({Telvar::Test::BinaryPath("bin/telvar-peer"), "--name", "P",
                                     "--password", "not the link password", "--listen", "0",
                                     "--data", (Telvar::Test::TestRoot() / "peer").string()});
    ASSERT_TRUE(peer.waitForMatch("\"event\": \"listening\"", 20000));
    std::uint16_t port = 0;
    std::smatch m;
    for (const auto& line : peer.lines) {
        if (std::regex_search(line, m, std::regex("\"port\": ([0-9]+)"))) port = std::stoi(m[1]);
    }
    ASSERT_NE(port, 0);
    ConfigureLink(*b, "/B", "127.0.0.1", port, "", "unnamed link");
    Router& router = b->GetRouter();
    ASSERT_TRUE(WaitFor([&] { return peer.printed("\"event\": \"accepted\", \"count\": 1"); },
                        [&] { TickBoth(); }, 20));
    ASSERT_EQ(router.copyUnnamedRoutes().size(), 1u);

    ConfigureLink(*b, "/B", "", 0, "", "no links");
    TickBoth();
    EXPECT_TRUE(router.copyUnnamedRoutes().empty());
    EXPECT_TRUE(WaitFor([&] { return router.inboxSize() == 0; }, [&] { TickBoth(); }));
    for (int i = 0; i < 300; ++i) {
        TickBoth();
        clock.AdvanceMs(250);  // more than two connection windows
    }
    EXPECT_FALSE(peer.printed("\"event\": \"accepted\", \"count\": 2"));
    EXPECT_EQ(peer.stop(), 0);
}

}  // namespace
