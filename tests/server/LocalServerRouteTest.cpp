/*
 * Exercises the embedded server's own endpoint and its helpers through a live router.
 * ServerFixture writes a protected client password file, starts an EmbeddedServer of kind 7,
 * applies a one-panel configuration and attaches a passive RecordingRoute at "/Client" as the
 * requesting peer. Each fixture test sends framed requests from that route with Request, drains
 * the router and inspects what came back: an answer, a routing-state rejection, or nothing. The
 * remaining tests cover configuration storage, routing changes, trouble signalling, access-digest
 * refresh on a manual clock, server setup options and the DownloadAdmission queue driven through
 * StandIn candidates.
 */
#include "server/LocalServerRoute.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "TestFiles.h"
#include "platform/DataFolders.h"
#include "platform/Version.h"
#include "protocol/server/TelvarProtocol.h"
#include "routing/ActiveRoute.h"
#include "routing/Messages.h"
#include "routing/RoutingTestSupport.h"
#include "server/CheckedTextFile.h"
#include "server/EmbeddedServer.h"
#include "server/SecretText.h"
#include "support/ManualClock.h"
#include "support/TestEnv.h"
#include "util/Sha256.h"

namespace TP = TelvarProtocol;
using namespace Telvar::Network;
using Telvar::Test::Drain;
using Telvar::Test::RecordingRoute;

namespace {

// Passed both to SecretText::Protect and to every EmbeddedServer below; the same value on both
// sides lets a server read back the password that WriteClientFile stored.
constexpr const char* Entropy = "00112233445566778899AABBCCDDEEFF";

// Writes client.dat in the client data folder as a one-line JSON object whose DatabasePassword is
// protected with Entropy. A server built with the default setup takes its access digest from this
// file, so the file must be written before that server is constructed.
void WriteClientFile(const std::string& password) {
    const std::string folder = Telvar::Platform::DataFolder(Telvar::Platform::KindClient);
    Telvar::Test::WriteRaw(
        folder + "/client.dat",
        "{\"DatabasePassword\":\"" + SecretText::Protect(password, Entropy) + "\"}\n");
}

// The identifier "config-<number>" is what the server later reports as its database version. The
// single route at "/North" carries the user code "4321", which the storage test checks never
// reaches disk in plain text.
TP::ServerConfigurationStruct SiteConfiguration(std::uint32_t number) {
    TP::ServerConfigurationStruct msg;
    msg.number = number;
    msg.identifier = "config-" + std::to_string(number);
    msg.addressing.port = 0;
    msg.addressing.deviceName = "Site";
    msg.addressing.uriPrefix = "/VigilonLink";
    TP::RoutingListStruct panel;
    // Stored in settings.dat as its decimal value 33554432, which the configuration test searches
    // for.
    panel.routeType = 0x2000000;
    panel.password = "4321";
    panel.host = "192.168.1.20";
    panel.port = 3000;
    panel.uriPrefix = "/North";
    msg.routes.push_back(panel);
    return msg;
}

// Every test using this fixture gets a fresh server with "config-0" applied and an empty client
// record.
struct ServerFixture : ::testing::Test {
    ServerFixture() {
        WriteClientFile("link-password");
        // Constructed after WriteClientFile so that the password file is already present when the
        // server reads it.
        server = std::make_unique<EmbeddedServer>(7, false, Entropy);
        server->Start();
        auto configuration = SiteConfiguration(0);
        server->ApplyConfiguration(configuration);
        // The routing tests below also follow ApplyConfiguration with Tick before they look for
        // the new routes.
        server->Tick();
        // Only a raw pointer is kept. Ownership passes to the router on the next line, so the
        // fixture never deletes client, and the pointer is valid only while the server lives.
        client = new RecordingRoute(server->GetRouter(), "/Client", Route::KindPassive, true);
        server->GetRouter().addRoute(std::unique_ptr<Route>(client));
        // Draining and then taking discards whatever reached the client while it joined, so each
        // test sees only replies to its own requests.
        Drain(server->GetRouter());
        client->take();
    }
    // Resetting the server also destroys the router that owns client; nothing touches that pointer
    // afterwards.
    ~ServerFixture() override { server.reset(); }

    // Sends a request from the client route to the server and returns what came back.
    template <typename Fill>
    std::vector<Telvar::Test::Received> Request(std::uint16_t type, Fill fill,
                                                const std::string& destination = "/VigilonLink") {
        // Every request uses id 77, and the tests check that answers echo it back.
        TP::TransmitBuffer request(type, 77);
        request.setSource("/Client");
        request.setDestination(destination);
        fill(request);
        // EXPECT rather than ASSERT, because an assertion cannot be used inside a function that
        // returns a value; the request is still submitted if finish fails.
        EXPECT_TRUE(request.finish());
        // Drain runs dispatch until the router is idle, so any answer has arrived by the time take
        // returns and clears the record.
        server->GetRouter().submit(client, request.frame);
        Drain(server->GetRouter());
        return client->take();
    }

    std::unique_ptr<EmbeddedServer> server;
    RecordingRoute* client = nullptr;
};

// Members are initialized in declaration order, so frame is copied before message parses it. The
// parsed view therefore reads from a buffer that this Answer owns, not from the Received object.
struct Answer {
    explicit Answer(const Telvar::Test::Received& received)
        : frame(received.frame), message(frame) {}
    pcg::Buffer frame;
    TP::ReceiveBuffer message;
};

// Returns 0xFFFF when the frame holds no decodable routing state. No expected state equals that
// value, so a reply without a state fails the comparison instead of matching by accident.
std::uint16_t RoutingStateOf(const Telvar::Test::Received& received) {
    std::uint16_t state = 0xFFFF;
    DecodeFirstU16(received.frame, TelvarProtocol::RoutingStateType, state);
    return state;
}

TEST_F(ServerFixture, AnswersVersionAndInformationRequests) {
    auto replies = Request(TP::VersionRequestType, [](auto&) {});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].address.destination, "/Client");
    Answer version(replies[0]);
    ASSERT_TRUE(version.message.ok);
    EXPECT_EQ(version.message.type, TP::VersionResponseType);
    EXPECT_EQ(version.message.id, 77u);
    auto* body = version.message.bodyAs<TP::VersionResponseStruct>();
    ASSERT_NE(body, nullptr);
    const auto fileVersion = Telvar::Platform::FileVersion();
    EXPECT_EQ(body->major, fileVersion.major);
    EXPECT_EQ(body->minor, fileVersion.minor);
    EXPECT_EQ(body->build, fileVersion.revision);
    // The database version is the identifier of the configuration the fixture applied.
    EXPECT_EQ(body->databaseVersion, "config-0");

    replies = Request(TP::RequestInformationType, [](auto&) {});
    ASSERT_EQ(replies.size(), 1u);
    Answer info(replies[0]);
    ASSERT_EQ(info.message.type, TP::InformationType);
    auto* information = info.message.bodyAs<TP::InformationStruct>();
    ASSERT_NE(information, nullptr);
    EXPECT_EQ(information->objectId, 0x1000008u);
    EXPECT_EQ(information->name, "Site");
    auto* serverInfo = information->bodyAs<TP::InformationTelvarServerStruct>();
    ASSERT_NE(serverInfo, nullptr);
    EXPECT_EQ(serverInfo->computerName, Telvar::Platform::ComputerName());
    EXPECT_FALSE(serverInfo->addresses.empty());
    EXPECT_EQ(serverInfo->version, Telvar::Platform::VersionText());

    // Information about anything below the server is not served here.
    replies = Request(
        TP::RequestInformationType, [](auto&) {}, "/VigilonLink/Nothing");
    ASSERT_EQ(replies.size(), 1u);
    Answer error(replies[0]);
    auto* errorInfo = error.message.bodyAs<TP::InformationStruct>();
    ASSERT_NE(errorInfo, nullptr);
    auto* errorBody = errorInfo->bodyAs<TP::InformationErrorStruct>();
    ASSERT_NE(errorBody, nullptr);
    EXPECT_EQ(errorBody->error, 1);
}

TEST_F(ServerFixture, ObjectListsComeFromTheRouteTable) {
    auto ask = [&](std::uint16_t subType, const std::string& destination) {
        return Request(
            TP::ObjectListType,
            [subType](auto& request) {
                // The subtype must be set before createBody so that the body is created for that
                // subtype; the ok flag is not checked here.
                auto* list = request.template bodyAs<TP::ObjectListStruct>();
                bool ok = true;
                list->type = subType;
                list->createBody(ok);
            },
            destination);
    };
    auto replies = ask(TP::ObjectListRequestType, "/VigilonLink");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].address.destination, "/Client");
    Answer answer(replies[0]);
    ASSERT_EQ(answer.message.type, TP::ObjectListType);
    EXPECT_EQ(answer.message.id, 77u);
    auto* list = answer.message.bodyAs<TP::ObjectListStruct>();
    ASSERT_NE(list, nullptr);
    auto* response = list->bodyAs<TP::ObjectListResponseStruct>();
    ASSERT_NE(response, nullptr);
    // Every route but the server's own, in path order.
    std::vector<std::pair<std::uint32_t, std::string>> got;
    for (const auto& entry : response->entries) got.emplace_back(entry.objectId, entry.name);
    Router& router = server->GetRouter();
    // The order "/Client" then "/North" is path order. The server's own "/VigilonLink" route is
    // left out of the list.
    const std::vector<std::pair<std::uint32_t, std::string>> want = {
        {client->getTypeCode(), "/Client"}, {router.findRoute("/North")->getTypeCode(), "/North"}};
    EXPECT_EQ(got, want);
    ASSERT_EQ(response->entries.size(), 2u);
    EXPECT_EQ(response->entries[1].text, router.findRoute("/North")->displayName(false));

    struct Case {
        std::uint16_t subType;
        std::string destination;
        std::uint16_t error;
    };
    // Error 2 is expected for a destination two levels below the server, and error 1 for a list
    // response sent as if it were a request.
    for (const Case& c : {Case{TP::ObjectListRequestType, "/VigilonLink/Nothing/Below", 2},
                          Case{TP::ObjectListResponseType, "/VigilonLink", 1}}) {
        replies = ask(c.subType, c.destination);
        ASSERT_EQ(replies.size(), 1u) << c.destination;
        Answer refused(replies[0]);
        auto* refusedList = refused.message.bodyAs<TP::ObjectListStruct>();
        ASSERT_NE(refusedList, nullptr);
        auto* error = refusedList->bodyAs<TP::ObjectListErrorStruct>();
        ASSERT_NE(error, nullptr) << c.subType << " " << c.destination;
        EXPECT_EQ(error->error, c.error) << c.subType << " " << c.destination;
    }
    // An error is taken as it is: answering it would start an endless exchange between servers.
    EXPECT_TRUE(ask(TP::ObjectListErrorType, "/VigilonLink").empty());
}

TEST_F(ServerFixture, AppliesAndExportsConfigurationsButRefusesNumberZero) {
    // An empty-bodied request would not do here: the configuration needs its full body copied in
    // before finish.
    auto replies = Request(TP::ServerConfigurationType, [](auto& request) {
        *request.template bodyAs<TP::ServerConfigurationStruct>() = SiteConfiguration(0);
    });
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].type, TelvarProtocol::RoutingStateType);
    // Number 0 is refused with state 3, and the database version stays "config-0" from the
    // fixture.
    EXPECT_EQ(RoutingStateOf(replies[0]), 3);
    EXPECT_EQ(server->DatabaseVersion(), "config-0");

    replies = Request(TP::ServerConfigurationType, [](auto& request) {
        auto configuration = SiteConfiguration(5);
        configuration.addressing.deviceName = "Renamed";
        *request.template bodyAs<TP::ServerConfigurationStruct>() = configuration;
    });
    ASSERT_EQ(replies.size(), 1u);
    // A non-zero number is accepted and answered with a configuration response, and the device
    // name becomes the local route's display name.
    EXPECT_EQ(replies[0].type, TP::ServerConfigurationResponseType);
    EXPECT_EQ(server->DatabaseVersion(), "config-5");
    EXPECT_EQ(server->LocalRoute()->displayName(false), "Renamed");

    replies = Request(TP::ServerConfigurationRequestType, [](auto&) {});
    ASSERT_EQ(replies.size(), 1u);
    Answer exported(replies[0]);
    auto* configuration = exported.message.bodyAs<TP::ServerConfigurationStruct>();
    ASSERT_NE(configuration, nullptr);
    EXPECT_EQ(configuration->identifier, "config-5");
    EXPECT_EQ(configuration->addressing.deviceName, "Renamed");
    ASSERT_EQ(configuration->routes.size(), 1u);
    EXPECT_EQ(configuration->routes[0].uriPrefix, "/North");

    // The applied configuration was saved as a checked file with the user code protected.
    const std::string path = Telvar::Platform::DataFolder(7) + "/settings.dat";
    std::string content;
    ASSERT_TRUE(CheckedTextFile::Read(path, content));
    // The route type 0x2000000 from SiteConfiguration is written in decimal.
    EXPECT_NE(content.find("<Type>33554432</Type>"), std::string::npos);
    EXPECT_NE(content.find("<uriPrefix>/VigilonLink</uriPrefix>"), std::string::npos);
    EXPECT_EQ(content.find("4321"), std::string::npos);
}

TEST_F(ServerFixture, AdministrationMaintenanceAndUnsupportedTypes) {
    // An administration command is answered with a command response. A point command, next, is
    // rejected with state 4, the same state expected below for BlobRequestType, which the table in
    // the following test lists as NotSupported.
    auto replies = Request(TP::CommandType, [](auto& request) {
        auto* command = request.template bodyAs<TP::CommandStruct>();
        bool ok = true;
        command->type = TP::AdminType;
        command->createBody(ok);
    });
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].type, TP::CommandResponseType);

    replies = Request(TP::CommandType, [](auto& request) {
        auto* command = request.template bodyAs<TP::CommandStruct>();
        bool ok = true;
        command->type = TP::PointCommandType;
        command->createBody(ok);
    });
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(RoutingStateOf(replies[0]), 4);

    {
        // The dispatch lock is held while editing Settings so that the change cannot interleave
        // with message dispatch.
        std::lock_guard guard(server->GetRouter().getDispatchLock());
        server->Settings().routeTypes["/Gone"] = 0x1000002;
    }
    // A maintenance request aimed at "/Gone" removes that route type and reports result 0; command
    // 9 is answered with result 1.
    replies = Request(TP::MaintenanceRequestType, [](auto& request) {
        request.template bodyAs<TP::MaintenanceRequestStruct>()->target = "/Gone";
    });
    ASSERT_EQ(replies.size(), 1u);
    Answer done(replies[0]);
    ASSERT_NE(done.message.bodyAs<TP::MaintenanceResponseStruct>(), nullptr);
    EXPECT_EQ(done.message.bodyAs<TP::MaintenanceResponseStruct>()->result, 0);
    EXPECT_FALSE(server->RouteTypes().contains("/Gone"));

    replies = Request(TP::MaintenanceRequestType, [](auto& request) {
        request.template bodyAs<TP::MaintenanceRequestStruct>()->command = 9;
    });
    ASSERT_EQ(replies.size(), 1u);
    Answer unsupported(replies[0]);
    EXPECT_EQ(unsupported.message.bodyAs<TP::MaintenanceResponseStruct>()->result, 1);

    replies = Request(TP::BlobRequestType, [](auto&) {});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(RoutingStateOf(replies[0]), 4);

    // Answers and cloud traffic without a cloud client produce nothing.
    for (std::uint16_t type : {TP::MaintenanceResponseType, TP::ServerConfigurationResponseType,
                               TP::CommandResponseType}) {
        EXPECT_TRUE(Request(type, [](auto&) {}).empty()) << type;
    }
}

// What the server's own endpoint does with each envelope type that needs no body of its own
// filled in: the type of its answer, the routing state of its rejection, or nothing at all.
TEST_F(ServerFixture, EachMessageTypeMeetsItsOwnHandling) {
    // -1 cannot equal any type or routing state, because both are unsigned 16-bit values.
    constexpr int None = -1;
    struct Case {
        std::uint16_t type;
        int answerType;
        int rejection;
    };
    const Case cases[] = {
        {TP::InitialType, None, TP::RoutingStateStruct::NotSupported},
        {TP::RequestInformationType, TP::InformationType, None},
        {TP::MultipleInformationResponseType, None, TP::RoutingStateStruct::NotSupported},
        {TP::SignalType, None, None},
        {TP::SignalRequestType, None, None},
        {TP::SignalResponseType, None, None},
        {TP::SignalSetNormalType, None, None},
        {TP::SignalClearType, None, None},
        {TP::CommandResponseType, None, None},
        {TP::BlobRequestType, None, TP::RoutingStateStruct::NotSupported},
        {TP::BlobResponseType, None, TP::RoutingStateStruct::NotSupported},
        {TP::HeartbeatType, None, TP::RoutingStateStruct::NotSupported},
        {TP::RoutingStateType, None, None},
        {TP::ServerConfigurationType, None, TP::RoutingStateStruct::NotAccepted},  // number 0
        {TP::ServerConfigurationRequestType, TP::ServerConfigurationType, None},
        {TP::ServerConfigurationResponseType, None, None},
        {TP::AudioServerConfigurationType, None, TP::RoutingStateStruct::NotSupported},
        {TP::AudioServerConfigurationRequestType, None, TP::RoutingStateStruct::NotSupported},
        {TP::AudioServerConfigurationResponseType, None, TP::RoutingStateStruct::NotSupported},
        {TP::VersionRequestType, TP::VersionResponseType, None},
        {TP::VersionResponseType, None, TP::RoutingStateStruct::NotSupported},
        {TP::MaintenanceRequestType, TP::MaintenanceResponseType, None},
        {TP::MaintenanceResponseType, None, None},
        {TP::DatabaseImportCommandType, None, TP::RoutingStateStruct::NotSupported},
    };
    for (const Case& c : cases) {
        const auto replies = Request(c.type, [](auto&) {});
        // Neither an answer nor a rejection expected means the message must be dropped silently.
        if (c.answerType == None && c.rejection == None) {
            EXPECT_TRUE(replies.empty()) << c.type;
            continue;
        }
        ASSERT_EQ(replies.size(), 1u) << c.type;
        EXPECT_EQ(replies[0].address.destination, "/Client") << c.type;
        if (c.rejection != None) {
            EXPECT_EQ(replies[0].type, TP::RoutingStateType) << c.type;
            EXPECT_EQ(RoutingStateOf(replies[0]), c.rejection) << c.type;
        } else {
            EXPECT_EQ(replies[0].type, c.answerType) << c.type;
        }
    }
}

// Trace: raising connection trouble sends one signal. Raising it again while it is already active
// sends none. Clearing configuration trouble that was never raised sends none and leaves the count
// at 1. republishState resends the current state once. Clearing the connection trouble sends one
// signal and brings the count to 0.
TEST_F(ServerFixture, TroublesAreSignalledOnlyOnChange) {
    LocalServerRoute* local = server->LocalRoute();
    auto signals = [&] {
        Drain(server->GetRouter());
        auto all = client->take();
        std::size_t count = 0;
        for (const auto& r : all) count += r.type == TelvarProtocol::SignalType;
        return count;
    };
    local->RaiseTrouble(LocalServerRoute::ConnectionTroubleCode, "", "Cloud unreachable", true);
    EXPECT_EQ(signals(), 1u);
    local->RaiseTrouble(LocalServerRoute::ConnectionTroubleCode, "", "Cloud unreachable", true);
    EXPECT_EQ(signals(), 0u);
    local->RaiseTrouble(LocalServerRoute::ConfigurationTroubleCode, "x", "Other", false);
    EXPECT_EQ(signals(), 0u);
    EXPECT_EQ(local->TroubleCount(), 1u);
    local->republishState(0, nullptr);
    EXPECT_EQ(signals(), 1u);
    local->RaiseTrouble(LocalServerRoute::ConnectionTroubleCode, "", "Cloud unreachable", false);
    EXPECT_EQ(signals(), 1u);
    EXPECT_EQ(local->TroubleCount(), 0u);
}

// A link with a host becomes an active route. A link with an empty host gets no route at all. A
// name already present in routeTypes, "/Known", gets a passive route.
TEST_F(ServerFixture, RoutingChangesCreateServerLinksAndPassiveRoutesForKnownPeers) {
    auto configuration = SiteConfiguration(0);
    configuration.identifier = "with-link";
    TP::RoutingListStruct link;
    link.routeType = 0x1000001;
    link.host = "127.0.0.1";
    link.port = 1;
    link.uriPrefix = "/Peer";
    configuration.routes.push_back(link);
    link.host = "";
    link.uriPrefix = "/NoAddress";
    configuration.routes.push_back(link);
    {
        std::lock_guard guard(server->GetRouter().getDispatchLock());
        server->Settings().routeTypes["/Known"] = 0x1000002;
    }
    server->ApplyConfiguration(configuration);
    server->Tick();
    Router& router = server->GetRouter();
    ASSERT_NE(router.findRoute("/Peer"), nullptr);
    EXPECT_EQ(router.findRoute("/Peer")->kind(), Route::KindActive);
    EXPECT_EQ(router.findRoute("/NoAddress"), nullptr);
    ASSERT_NE(router.findRoute("/Known"), nullptr);
    EXPECT_EQ(router.findRoute("/Known")->kind(), Route::KindPassive);
    // The router takes its name from the configuration's uriPrefix.
    EXPECT_EQ(router.getName(), "/VigilonLink");

    // Dropping the link from the configuration removes its route.
    configuration.identifier = "without-link";
    // resize(1) keeps only the "/North" panel. "/Known" survives because it comes from routeTypes,
    // not from the configuration's route list.
    configuration.routes.resize(1);
    server->ApplyConfiguration(configuration);
    server->Tick();
    EXPECT_EQ(router.findRoute("/Peer"), nullptr);
    EXPECT_NE(router.findRoute("/Known"), nullptr);
}

// Both links lack a uriPrefix and differ only by port. Applying the configuration again under
// another identifier must not add a second outbound link to either endpoint.
TEST_F(ServerFixture, AServerLinkNotNamedYetIsKeptAcrossRoutingChanges) {
    auto configuration = SiteConfiguration(0);
    TP::RoutingListStruct link;
    link.routeType = 0x1000002;
    link.host = "127.0.0.1";
    link.port = 1;
    configuration.routes.push_back(link);
    link.port = 2;
    configuration.routes.push_back(link);
    Router& router = server->GetRouter();
    for (const char* identifier : {"first", "second"}) {
        configuration.identifier = identifier;
        server->ApplyConfiguration(configuration);
        server->Tick();
        // One outbound link per endpoint, however often the configuration is applied before the
        // peers have told their names.
        std::vector<std::uint16_t> ports;
        for (Route* route : router.copyUnnamedRoutes()) {
            if (auto* active = dynamic_cast<ActiveRoute*>(route)) {
                ports.push_back(active->peerAddress().port);
            }
        }
        // Sorted so that the check does not depend on the order in which copyUnnamedRoutes returns
        // routes.
        std::sort(ports.begin(), ports.end());
        EXPECT_EQ(ports, (std::vector<std::uint16_t>{1, 2})) << identifier;
    }
}

// The access digest is the SHA-256 of the plain password. After the file is rewritten, a Tick at
// the same instant still matches "first". Only after the clock has advanced 5 s plus 1 ms does a
// Tick pick up "second".
TEST(EmbeddedServer, PasswordChangeIsPickedUpWithinFiveSeconds) {
    Telvar::Test::ManualClock clock;
    WriteClientFile("first");
    EmbeddedServer server(7, false, Entropy);
    auto digestOf = [](const std::string& text) {
        return Telvar::Util::Sha256Digest(text.data(), text.size());
    };
    std::array<std::uint8_t, 32> digest{};
    server.CopyAccessDigest(digest.data());
    EXPECT_EQ(digest, digestOf("first"));
    EXPECT_TRUE(server.AccessDigestEquals(digestOf("first").data()));

    WriteClientFile("second");
    server.Tick();
    EXPECT_TRUE(server.AccessDigestEquals(digestOf("first").data()));
    clock.AdvanceSeconds(5);
    clock.AdvanceMs(1);
    server.Tick();
    EXPECT_TRUE(server.AccessDigestEquals(digestOf("second").data()));

    // An unreadable file keeps the digest.
    Telvar::Test::WriteRaw(
        Telvar::Platform::DataFolder(Telvar::Platform::KindClient) + "/client.dat", "garbage");
    // 6 s is again past the interval, so the file is read once more. Its content cannot be parsed,
    // and the previous digest stays in force.
    clock.AdvanceSeconds(6);
    server.Tick();
    EXPECT_TRUE(server.AccessDigestEquals(digestOf("second").data()));
}

// Construction alone writes settings.pem and settings.dat.prv into the kind's data folder. No
// configuration is applied here, so no panel states are reported.
TEST(EmbeddedServer, CreatesItsIdentityBesideTheSettings) {
    EmbeddedServer server(7, false, Entropy);
    const std::string folder = Telvar::Platform::DataFolder(7);
    EXPECT_TRUE(std::filesystem::exists(folder + "/settings.pem"));
    EXPECT_TRUE(std::filesystem::exists(folder + "/settings.dat.prv"));
    std::map<std::string, bool> states;
    server.PanelStates(states);
    EXPECT_TRUE(states.empty());
}

// Another kind of server (as the peer tool runs it): its own folder, a password it is given,
// inbound links on any free port, and its own route type.
TEST(EmbeddedServer, SetupChoosesFolderPasswordAndListeningPort) {
    // The folder name contains a space.
    const std::string folder = (Telvar::Test::TestRoot() / "other server").string();
    EmbeddedServer::Setup setup;
    setup.kind = 3;
    setup.acceptConnections = true;
    setup.dataFolder = folder;
    // Port 0 asks for any free port; listeningPort reports the port that was actually bound, which
    // must be non-zero and not 32001.
    setup.listenPort = 0;
    // readPassword replaces the client file as the password source; the digest is checked against
    // the five bytes of "given".
    setup.readPassword = [] { return std::string("given"); };
    EmbeddedServer server(std::move(setup));
    server.Start();
    EXPECT_TRUE(std::filesystem::exists(folder + "/settings.pem"));
    EXPECT_TRUE(std::filesystem::exists(folder + "/settings.dat.prv"));
    EXPECT_TRUE(server.AccessDigestEquals(Telvar::Util::Sha256Digest("given", 5).data()));
    EXPECT_NE(server.GetRouter().listeningPort(), 0);
    EXPECT_NE(server.GetRouter().listeningPort(), 32001);
    EXPECT_EQ(server.LocalRoute()->getTypeCode(), 0x1000002u);
    auto configuration = SiteConfiguration(4);
    // Routes are cleared, so the configuration carries only addressing. Applying it is still
    // enough to write settings.dat into the chosen folder.
    configuration.routes.clear();
    server.ApplyConfiguration(configuration);
    EXPECT_TRUE(std::filesystem::exists(folder + "/settings.dat"));
}

// Records queueDownload calls and turns busy when started; a test clears busy to mark that
// candidate's download as finished.
struct StandIn : DownloadAdmission::Candidate {
    explicit StandIn(std::string path) : path(std::move(path)) {}
    std::string getPath() override { return path; }
    bool downloadBusy() override { return busy; }
    void queueDownload(bool full) override {
        started = true;
        startedFull = full;
        busy = true;
    }
    std::string path;
    bool busy = false;
    bool started = false;
    bool startedFull = false;
};

TEST(DownloadAdmission, FourRunAtOnceAndTheFifthWaitsForTheFirst) {
    DownloadAdmission admission;
    std::vector<std::unique_ptr<StandIn>> panels;
    for (int i = 0; i < 5; ++i)
        panels.push_back(std::make_unique<StandIn>("/P" + std::to_string(i)));
    // Five distinct candidates are queued; the repeated Enqueue of /P4 does not add a sixth entry.
    for (auto& panel : panels) admission.Enqueue(panel.get(), false);
    admission.Enqueue(panels[4].get(), true);  // asking again while waiting only adds the flag
    EXPECT_EQ(admission.WaitingCount(), 5u);
    // One Step starts four downloads, the first four queued, and leaves /P4 waiting.
    admission.Step();
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(panels[i]->started) << i;
    EXPECT_FALSE(panels[4]->started);

    panels[2]->busy = false;  // finished behind the first: keeps its place
    admission.Step();
    EXPECT_FALSE(panels[4]->started);
    panels[0]->busy = false;
    // Once /P0 is no longer busy, its slot is freed on this Step and /P4 starts with the full flag
    // it picked up while waiting. That leaves /P1, /P2, /P3 and /P4 counted as running.
    admission.Step();
    EXPECT_TRUE(panels[4]->started);
    EXPECT_TRUE(panels[4]->startedFull);
    EXPECT_EQ(admission.RunningCount(), 4u);  // /P2 finished but waits behind /P1

    // Clear empties both the waiting and the running sets at once.
    admission.Clear();
    EXPECT_EQ(admission.RunningCount(), 0u);
    EXPECT_EQ(admission.WaitingCount(), 0u);
}

}  // namespace
