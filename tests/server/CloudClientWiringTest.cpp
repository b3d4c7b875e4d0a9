// The local server route keeps its cloud client in line with the configured account: made for an
// account, made afresh at every routing change (keeping the stored cloud identity while the
// account stays), the identity forgotten when the account changes, dropped without one; and its
// two cloud troubles follow the client's texts. The telemetry settings the server is handed name no
// usable broker, so no test here reaches the network.
#include <gtest/gtest.h>

#include "TestFiles.h"
#include "cloud/CloudConnector.h"
#include "platform/DataFolders.h"
#include "protocol/server/TelvarProtocol.h"
#include "server/CheckedTextFile.h"
#include "server/EmbeddedServer.h"
#include "server/LocalServerRoute.h"
#include "server/SecretText.h"
#include "support/TestEnv.h"

namespace TP = TelvarProtocol;
using namespace Telvar::Network;

namespace {

constexpr const char* Entropy = "00112233445566778899AABBCCDDEEFF";
constexpr int Kind = Telvar::Platform::KindVigilonLink;

constexpr const char* NoBroker = "127.0.0.1:1";

struct CloudWiring : ::testing::Test {
    CloudWiring() {
        const std::string folder = Telvar::Platform::DataFolder(Telvar::Platform::KindClient);
        Telvar::Test::WriteRaw(
            folder + "/client.dat",
            "{\"DatabasePassword\":\"" + SecretText::Protect("link-password", Entropy) + "\"}\n");
        Telvar::Cloud::CloudConnector::deleteStore(Kind);
        EmbeddedServer::Setup setup;
        setup.kind = Kind;
        setup.clientFileEntropy = Entropy;
        setup.telemetry.emplace();
        setup.telemetry->host = NoBroker;
        // No trust anchors: every connection attempt falls back at once.
        setup.telemetry->caFile = "/nonexistent/ca.pem";
        server = std::make_unique<EmbeddedServer>(std::move(setup));
        server->Start();
    }
    ~CloudWiring() override {
        server.reset();
        Telvar::Cloud::CloudConnector::deleteStore(Kind);
    }

    void Configure(int number, const std::string& user, const std::string& password) {
        TP::ServerConfigurationStruct msg;
        msg.number = number;
        msg.identifier = "config-" + std::to_string(number);
        msg.addressing.deviceName = "Site";
        msg.addressing.uriPrefix = "/VigilonLink";
        msg.userName = user;
        msg.password = password;
        server->ApplyConfiguration(msg);
        server->Tick();
    }
    const Telvar::Cloud::CloudClient* Client() { return server->LocalRoute()->Cloud().Client(); }
    std::string Trouble(std::uint32_t code) {
        const auto& troubles = server->LocalRoute()->Troubles();
        const auto it = troubles.find(std::to_string(code) + "_");
        return it == troubles.end() ? std::string() : it->second.text;
    }

    std::unique_ptr<EmbeddedServer> server;
};

TEST_F(CloudWiring, ClientFollowsTheAccountAndItsTroublesReachTheRoute) {
    Configure(1, "", "");
    EXPECT_EQ(Client(), nullptr);
    EXPECT_EQ(server->LocalRoute()->CloudAddressText(), "");

    Configure(2, "alice@example.com", "pw1");
    const auto* first = Client();
    ASSERT_NE(first, nullptr);
    // The client dials the broker the server was handed, not one of the program's settings file.
    EXPECT_EQ(first->connector.settings().host, NoBroker);
    server->Tick();
    EXPECT_EQ(Trouble(LocalServerRoute::ConnectionTroubleCode),
              "Unable to Communicate with Vigilon");
    EXPECT_EQ(server->LocalRoute()->CloudAddressText(), first->AddressText());

    // Another routing change with the same account starts the link again with the identity it
    // stored (the client it replaces saves what it held first); a new account forgets it.
    Configure(3, "alice@example.com", "pw1");
    ASSERT_TRUE(CheckedTextFile::Write(
        Telvar::Cloud::CloudConnector::StorePath(Kind),
        "<cloud><token value=\"" + SecretText::Protect("site-9") + "\"/></cloud>"));
    Configure(4, "alice@example.com", "pw1");
    ASSERT_NE(Client(), nullptr);
    EXPECT_EQ(Client()->connector.clientId(), "site-9");
    Configure(5, "bob@example.com", "pw1");
    ASSERT_NE(Client(), nullptr);
    EXPECT_EQ(Client()->connector.clientId(), "");

    // Without an account the client goes, and so do its troubles.
    Configure(6, "", "");
    EXPECT_EQ(Client(), nullptr);
    server->Tick();
    EXPECT_EQ(Trouble(LocalServerRoute::ConnectionTroubleCode), "");
    EXPECT_EQ(Trouble(LocalServerRoute::ConfigurationTroubleCode), "");
}

}  // namespace
