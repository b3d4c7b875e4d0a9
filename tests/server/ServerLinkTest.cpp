// Two embedded servers in one process linked over loopback TLS: one accepts inbound links, the
// other has a routing entry for it. Both read the link password from the same client file, so a
// password change there must drop the link on both sides and bring it back with the new digest.
// Timers run on the test clock; only the socket traffic takes real time.
#include <gtest/gtest.h>

#include "TestFiles.h"
#include "platform/DataFolders.h"
#include "protocol/server/TelvarProtocol.h"
#include "routing/RoutingTestSupport.h"
#include "server/EmbeddedServer.h"
#include "server/SecretText.h"
#include "support/ManualClock.h"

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

}  // namespace
