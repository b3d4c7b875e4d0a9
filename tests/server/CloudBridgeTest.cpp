// The cloud bridge with a real cloud client, a real mosquitto over TLS and the real cloud-sim
// process as the cloud service. The server network is a recording stand-in for the local route
// (the end-to-end tests run the real embedded server). Time moves on the manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cloud/CloudClient.h"
#include "cloud/CloudConnector.h"
#include "net/SecretText.h"
#include "platform/DataFolders.h"
#include "platform/EventLoop.h"
#include "protocol/cloud/CloudProtocol.h"
#include "protocol/server/TelvarProtocol.h"
#include "server/CloudBridge.h"
#include "support/BrokerSupport.h"
#include "support/ChildProcess.h"
#include "support/ManualClock.h"
#include "support/TestEnv.h"

namespace {

namespace TP = TelvarProtocol;
namespace CP = CloudProtocol;
using Telvar::Cloud::CloudClient;
using Telvar::Cloud::CloudConnector;
using Telvar::Cloud::TelemetrySettings;
using Telvar::Network::CloudBridge;
using Telvar::Network::SecretText;
using Telvar::Test::Broker;
using Telvar::Test::ChildProcess;

constexpr int Kind = Telvar::Platform::KindVigilonLink;
constexpr const char* SettingPassword = "bridge-broker-setting";
constexpr const char* AccountUser = "site@example.com";
constexpr const char* AccountPassword = "bridge account 9";

// What the bridge forwarded into the server network.
struct Forwarded {
    std::uint16_t type = 0;
    std::uint16_t subType = 0;
    std::uint16_t command = 0;  // a simple command's code, a point command's action
    int value = -1;             // a point command's value
    std::uint32_t id = 0;
    std::string destination;
};

// The local route as the bridge sees it: two panel routes, "/QMA1" at database version "7" and
// "/QMA2" that is not a panel.
struct RecordingHost : Telvar::Network::CloudBridgeHost {
    std::uint32_t counter = 100;
    std::vector<Forwarded> forwarded;
    int resynchronised = 0;
    std::vector<std::string> republished;
    std::map<std::uint32_t, std::string> troubles;  // active ones, by code

    std::uint32_t NextMessageId() override { return counter++; }
    std::string OwnPath() override { return ""; }
    void Forward(pcg::Buffer& frame) override {
        TP::ReceiveBuffer rb(frame);
        ASSERT_TRUE(rb.ok);
        ASSERT_TRUE(rb.readRouting());
        Forwarded f{rb.type, 0, 0, -1, rb.id, rb.routing.destination};
        if (const auto* c = rb.bodyAs<TP::CommandStruct>()) {
            f.subType = c->type;
            if (const auto* s = c->bodyAs<TP::SimpleCommandStruct>()) f.command = s->command;
            if (const auto* p = c->bodyAs<TP::PointCommandStruct>()) {
                f.command = p->action;
                f.value = p->value;
            }
        }
        forwarded.push_back(f);
    }
    std::vector<std::string> ResynchroniseAllRoutes() override {
        ++resynchronised;
        return {"/QMA1", "/QMA2"};
    }
    bool PanelVersion(const std::string& path, std::string& version) override {
        if (path != "/QMA1") return false;
        version = "7";
        return true;
    }
    void RepublishPanel(const std::string& path) override { republished.push_back(path); }
    std::vector<std::string> PanelPaths() override { return {"/QMA1"}; }
    void RaiseTrouble(std::uint32_t code, const std::string& text, bool active) override {
        if (active) {
            troubles[code] = text;
        } else {
            troubles.erase(code);
        }
    }
};

template <typename Body, typename Fill>
pcg::Buffer ServerFrame(std::uint16_t type, std::uint32_t id, const std::string& source,
                        Fill fill) {
    TP::TransmitBuffer tx(type, id);
    fill(*tx.bodyAs<Body>());
    tx.setSource(source);
    tx.setDestination("");
    EXPECT_TRUE(tx.finish());
    return tx.frame;
}

pcg::Buffer Signal(const std::string& source, std::uint32_t routeNumber, const std::string& text) {
    return ServerFrame<TP::SignalStruct>(TP::SignalType, 1, source, [&](TP::SignalStruct& s) {
        s.routeNumber = routeNumber;
        s.code = 0x3000001;
        s.text = text;
        s.active = 1;
    });
}

pcg::Buffer PointInformation(std::uint32_t id, const std::string& source, const std::string& name) {
    return ServerFrame<TP::InformationStruct>(
        TP::InformationType, id, source, [&](TP::InformationStruct& info) {
            bool ok = true;
            info.type = TP::InformationPointType;
            info.createBody(ok);
            info.objectId = 0x3000010;
            info.name = name;
            info.bodyAs<TP::InformationPointStruct>()->loop = 1;
        });
}

class CloudBridgeBroker : public ::testing::Test {
protected:
    void SetUp() override {
        CloudConnector::deleteStore(Kind);
        broker = std::make_unique<Broker>("bridge", "127.0.0.1");
        ASSERT_TRUE(broker->ready);
        ASSERT_TRUE(Telvar::Test::AddCloudAccounts(*broker, SettingPassword));
        // What the gateway publishes before the cloud listens is lost, as it would be at a site.
        ASSERT_TRUE(Telvar::Test::StartCloudSim(sim, *broker, Host(), AccountUser, AccountPassword,
                                                "site-1"));

        settings.host = Host();
        settings.user = Broker::User;
        settings.password = SettingPassword;
        settings.caFile = broker->caFile().string();
        bridge = std::make_unique<CloudBridge>(host, Kind, settings);
        bridge->makeClient = [this](const std::string& user, const std::string& password, int kind,
                                    const std::string& name, const TelemetrySettings& telemetry) {
            auto client = std::make_unique<CloudClient>(user, password, kind, name, telemetry);
            client->connector.wakeOwner = [this] { loop.Wake(); };
            return client;
        };
    }
    void TearDown() override {
        bridge.reset();
        if (HasFailure()) {
            sim.collectOutput();
            for (const std::string& line : sim.lines) std::cerr << "cloud-sim: " << line << "\n";
        }
        sim.stop();
        CloudConnector::deleteStore(Kind);
    }

    std::string Host() const { return "127.0.0.1:" + std::to_string(broker->port); }

    void Connect() {
        bridge->Refresh(SecretText::Protect(AccountUser), SecretText::Protect(AccountPassword),
                        "Site One");
        ASSERT_NE(bridge->Client(), nullptr);
        ASSERT_TRUE(Until([&] { return bridge->Client()->IsOnline(); }));
    }
    // Ticks the bridge on this thread until done() (real-time deadline).
    bool Until(const std::function<bool()>& done) {
        return Telvar::Test::RunUntil(loop, [&] {
            bridge->Tick();
            sim.collectOutput();
            return done();
        });
    }
    // Lines cloud-sim printed that contain every one of `parts`.
    std::size_t Printed(std::initializer_list<std::string> parts) {
        sim.collectOutput();
        return std::size_t(std::count_if(sim.lines.begin(), sim.lines.end(), [&](const auto& l) {
            return std::all_of(parts.begin(), parts.end(), [&](const std::string& p) {
                return l.find(p) != std::string::npos;
            });
        }));
    }
    bool Idle() {
        return Until([&] { return bridge->Client()->connector.TransportIdle(); });
    }
    void Advance(std::int64_t milliseconds) {
        ASSERT_TRUE(Idle());
        clock.AdvanceMs(milliseconds);
        bridge->Client()->connector.Wake();
        bridge->Tick();
    }
    const Forwarded* LastForwarded(std::uint16_t type) {
        for (auto it = host.forwarded.rbegin(); it != host.forwarded.rend(); ++it) {
            if (it->type == type) return &*it;
        }
        return nullptr;
    }

    Telvar::Test::ManualClock clock;
    std::unique_ptr<Broker> broker;
    ChildProcess sim;
    TelemetrySettings settings;
    Telvar::Platform::EventLoop loop;
    RecordingHost host;
    std::unique_ptr<CloudBridge> bridge;
};

TEST_F(CloudBridgeBroker, OnlineSendsRoutePathsThenSignalsAndCommandsRoundTrip) {
    bridge->Refresh(SecretText::Protect(AccountUser), SecretText::Protect(AccountPassword),
                    "Site One");
    bridge->Tick();
    EXPECT_EQ(host.troubles[CloudBridge::ConnectionTroubleCode],
              "Unable to Communicate with Vigilon");
    ASSERT_TRUE(Until([&] { return bridge->Client()->IsOnline(); }));
    bridge->Tick();
    EXPECT_EQ(host.troubles.count(CloudBridge::ConnectionTroubleCode), 0u);
    EXPECT_EQ(host.resynchronised, 1);
    ASSERT_TRUE(Until([&] { return Printed({"\"type\": 7", "/QMA1", "/QMA2"}) == 1; }));
    // The panel whose definitions the cloud does not hold yet publishes them again.
    EXPECT_EQ(host.republished, std::vector<std::string>{"/QMA1"});

    // The maker's own client application stays local; the panel's alarm goes up.
    pcg::Buffer local = Signal("/Console", CloudBridge::ClientApplicationType, "console text");
    bridge->OnServerFrame(local);
    pcg::Buffer alarm = Signal("/QMA1", 0x2000001, "alarm on 3D1-5");
    bridge->OnServerFrame(alarm);
    ASSERT_TRUE(Until([&] { return Printed({"\"type\": 9", "alarm on 3D1-5"}) == 1; }));
    EXPECT_EQ(Printed({"console text"}), 0u);

    // A silence from the cloud reaches the panel's path; the panel's answer goes back up.
    sim.write("silence path=/QMA1\n");
    ASSERT_TRUE(Until([&] { return LastForwarded(TP::CommandType) != nullptr; }));
    const Forwarded silence = *LastForwarded(TP::CommandType);
    EXPECT_EQ(silence.destination, "/QMA1");
    EXPECT_EQ(silence.subType, TP::SimpleCommandType);
    EXPECT_EQ(silence.command, TP::SimpleCommandStruct::Silence);
    pcg::Buffer done = ServerFrame<TP::CommandResponseStruct>(
        TP::CommandResponseType, silence.id, "/QMA1", [](auto& r) { r.result = 0; });
    bridge->OnServerFrame(done);
    ASSERT_TRUE(Until([&] { return Printed({"\"type\": 22", "\"result\": 1"}) == 1; }));
    EXPECT_EQ(bridge->PendingCount(), 0u);

    // A command for a path the router does not know is answered as failed, not left to expire.
    sim.write("reset path=/Nowhere\n");
    ASSERT_TRUE(Until([&] {
        const Forwarded* f = LastForwarded(TP::CommandType);
        return f != nullptr && f->destination == "/Nowhere";
    }));
    pcg::Buffer rejected = ServerFrame<TP::RoutingStateStruct>(
        TP::RoutingStateType, LastForwarded(TP::CommandType)->id, "",
        [](auto& r) { r.state = TP::RoutingStateStruct::NoSuchRoute; });
    bridge->OnServerFrame(rejected);
    ASSERT_TRUE(Until([&] { return Printed({"\"type\": 22", "\"result\": 0"}) == 1; }));
    EXPECT_EQ(bridge->PendingCount(), 0u);
}

TEST_F(CloudBridgeBroker, ALateInformationAnswerIsNotSentAndAPromptOneIs) {
    Connect();
    sim.write("info path=/QMA2\n");
    ASSERT_TRUE(Until([&] { return LastForwarded(TP::RequestInformationType) != nullptr; }));
    const std::uint32_t late = LastForwarded(TP::RequestInformationType)->id;
    Advance(10'001);
    EXPECT_EQ(bridge->PendingCount(), 0u);
    pcg::Buffer lateAnswer = PointInformation(late, "/QMA2", "late point");
    bridge->OnServerFrame(lateAnswer);

    sim.write("info path=/QMA2\n");
    ASSERT_TRUE(Until([&] {
        const Forwarded* f = LastForwarded(TP::RequestInformationType);
        return f != nullptr && f->id != late;
    }));
    pcg::Buffer answer =
        PointInformation(LastForwarded(TP::RequestInformationType)->id, "/QMA2", "prompt point");
    bridge->OnServerFrame(answer);
    ASSERT_TRUE(Until([&] { return Printed({"prompt point"}) == 1; }));
    EXPECT_EQ(Printed({"late point"}), 0u);
}

TEST_F(CloudBridgeBroker,
       BroadcastInformationGivesOneDefinitionsMessageFiveSecondsAfterTheLastItem) {
    Connect();
    host.republished.clear();
    EXPECT_TRUE(bridge->CloudVersionDiffers("/QMA1", "7"));
    sim.write("broadcast path=/QMA2\n");  // not a panel route
    ASSERT_TRUE(Until([&] { return Printed({"\"type\": 22", "\"result\": 0"}) == 1; }));
    sim.write("broadcast path=/QMA1\n");
    ASSERT_TRUE(Until([&] { return Printed({"\"type\": 22", "\"result\": 1"}) == 1; }));
    EXPECT_EQ(host.republished, std::vector<std::string>{"/QMA1"});

    for (int i = 1; i <= 3; ++i) {
        pcg::Buffer item = PointInformation(9000 + i, "/QMA1/1/3D" + std::to_string(i),
                                            "point " + std::to_string(i));
        bridge->OnServerFrame(item);
        Advance(1000);
    }
    Advance(3900);  // 4.9 s after the third item
    ASSERT_TRUE(Idle());
    EXPECT_EQ(Printed({"point 1"}), 0u);
    Advance(200);
    ASSERT_TRUE(Until([&] { return Printed({"point 1", "point 2", "point 3"}) == 1; }));
    EXPECT_EQ(Printed({"/1/3D1"}), 1u);  // items are named below the panel's path
    EXPECT_EQ(bridge->BatchCount(), 0u);
    EXPECT_EQ(bridge->Client()->PublishedVersion("/QMA1"), "7");
    EXPECT_FALSE(bridge->CloudVersionDiffers("/QMA1", "7"));
    EXPECT_TRUE(bridge->CloudVersionDiffers("/QMA1", "8"));
}

pcg::Buffer CommandResponse(std::uint32_t id, const std::string& source, std::uint16_t result) {
    return ServerFrame<TP::CommandResponseStruct>(TP::CommandResponseType, id, source,
                                                  [&](auto& r) { r.result = result; });
}

// Every route numbers its frames from 1: a frame of one route whose id equals a request sent to
// another is not that request's answer. A panel's publication feeds its definitions instead.
TEST_F(CloudBridgeBroker, AnswersAreMatchedOnTheRouteTheyCameFrom) {
    Connect();
    bridge->BeginDefinitionBatch("/QMA1", "7");
    sim.write("info path=/QMA2\n");
    ASSERT_TRUE(Until([&] { return LastForwarded(TP::RequestInformationType) != nullptr; }));
    const std::uint32_t info = LastForwarded(TP::RequestInformationType)->id;
    pcg::Buffer publication = PointInformation(info, "/QMA1/1/3D1", "published point");
    bridge->OnServerFrame(publication);
    pcg::Buffer otherCommand = CommandResponse(info, "/QMA1", 0);
    bridge->OnServerFrame(otherCommand);
    EXPECT_EQ(bridge->PendingCount(), 1u);
    pcg::Buffer answer = PointInformation(info, "/QMA2", "answered point");
    bridge->OnServerFrame(answer);
    ASSERT_TRUE(Until([&] { return Printed({"\"answers\": \"info\"", "answered point"}) == 1; }));
    EXPECT_EQ(bridge->PendingCount(), 0u);

    sim.write("silence path=/QMA2/1\n");
    ASSERT_TRUE(Until([&] { return LastForwarded(TP::CommandType) != nullptr; }));
    const std::uint32_t silence = LastForwarded(TP::CommandType)->id;
    pcg::Buffer notOurs = CommandResponse(silence, "/QMA1", 0);
    bridge->OnServerFrame(notOurs);
    EXPECT_EQ(bridge->PendingCount(), 1u);
    pcg::Buffer ours = CommandResponse(silence, "/QMA2/1", 0);
    bridge->OnServerFrame(ours);
    ASSERT_TRUE(Until([&] { return Printed({"\"answers\": \"silence\"", "\"result\": 1"}) == 1; }));

    Advance(5001);
    ASSERT_TRUE(Until([&] { return Printed({"\"source\": \"/QMA1\"", "published point"}) == 1; }));
    EXPECT_EQ(Printed({"answered point"}), 1);
}

// A command for every route is answered once, when every panel route has answered: the server's
// own refusal is no answer; a panel that refused, or whose panel is not logged in, makes it a
// failure; with no answer at all its time runs out as failed.
TEST_F(CloudBridgeBroker, ACommandForEveryRouteIsAnsweredOnceForAllPanels) {
    Connect();
    using RS = TP::RoutingStateStruct;
    const auto rejection = [](std::uint32_t id, std::uint16_t state) {
        return ServerFrame<RS>(TP::RoutingStateType, id, "", [&](RS& r) { r.state = state; });
    };
    struct Case {
        const char* name;
        std::vector<pcg::Buffer> replies;
        int result;
    };
    // The host has one panel route; its answer comes back from where the command went, "/*".
    // `id` stands in for the forwarded command's id.
    const auto cases = [&](std::uint32_t id) {
        return std::vector<Case>{
            {"the server refuses, a panel elsewhere answers late, the panel does it",
             {rejection(id, RS::NotSupported), CommandResponse(id, "/QMA1", 1),
              CommandResponse(id, "/*", 0)},
             1},
            {"the panel refuses", {CommandResponse(id, "/*", 1)}, 0},
            {"the panel is not logged in", {rejection(id, RS::NotConnected)}, 0},
        };
    };
    std::size_t answered = 0;
    for (std::size_t i = 0; i < cases(0).size(); ++i) {
        sim.write("silence\n");
        ASSERT_TRUE(Until([&] { return host.forwarded.size() == i + 1; }));
        const Forwarded sent = host.forwarded.back();
        EXPECT_EQ(sent.destination, "/*");
        Case c = std::move(cases(sent.id)[i]);
        SCOPED_TRACE(c.name);
        const std::size_t before = Printed({"\"result\": " + std::to_string(c.result)});
        for (pcg::Buffer& reply : c.replies) bridge->OnServerFrame(reply);
        ++answered;
        ASSERT_TRUE(Until([&] { return Printed({"\"answers\": \"silence\""}) == answered; }));
        EXPECT_EQ(Printed({"\"result\": " + std::to_string(c.result)}), before + 1);
        EXPECT_EQ(bridge->PendingCount(), 0u);
    }

    // Nobody answers: failed when the command's time is up, not before.
    sim.write("silence\n");
    ASSERT_TRUE(Until([&] { return bridge->PendingCount() == 1; }));
    Advance(CloudBridge::CommandPeriod / 1'000'000 - 100);
    ASSERT_TRUE(Idle());
    EXPECT_EQ(Printed({"\"answers\": \"silence\""}), answered);
    Advance(200);
    ASSERT_TRUE(Until([&] { return Printed({"\"answers\": \"silence\""}) == answered + 1; }));
    EXPECT_EQ(bridge->PendingCount(), 0u);
}

// A panel may publish more objects than one definitions message carries: they go in several
// messages, each within the limit, and the version is recorded once they are sent.
TEST_F(CloudBridgeBroker, DefinitionsPastTheMessageLimitGoInSeveralMessages) {
    Connect();
    const std::size_t count = CloudProtocol::MaxInformationItems + 25;
    bridge->BeginDefinitionBatch("/QMA1", "7");
    for (std::size_t i = 0; i < count; ++i) {
        pcg::Buffer item = PointInformation(
            std::uint32_t(50000 + i), "/QMA1/1/3D" + std::to_string(i), "p" + std::to_string(i));
        bridge->OnServerFrame(item);
    }
    Advance(5001);
    const auto objects = [&] {
        sim.collectOutput();
        std::size_t found = 0;
        for (const std::string& line : sim.lines) {
            if (line.find("\"source\": \"/QMA1\"") == std::string::npos) continue;
            for (std::size_t at = line.find("\"objectId\""); at != std::string::npos;
                 at = line.find("\"objectId\"", at + 1)) {
                ++found;
            }
        }
        return found;
    };
    ASSERT_TRUE(Until([&] { return objects() == count; })) << objects();
    EXPECT_EQ(Printed({"\"source\": \"/QMA1\"", "\"type\": 16"}), 2u);
    EXPECT_EQ(bridge->Client()->PublishedVersion("/QMA1"), "7");
}

TEST_F(CloudBridgeBroker, AnUnchangedAccountKeepsTheRegistrationAndAChangedOneDiscardsIt) {
    Connect();
    ASSERT_TRUE(Idle());
    Advance(1500);  // the store is saved about a second after registration
    const std::string store = CloudConnector::StorePath(Kind);
    ASSERT_TRUE(std::filesystem::exists(store));

    bridge->Refresh(SecretText::Protect(AccountUser), SecretText::Protect(AccountPassword),
                    "Site One");
    EXPECT_TRUE(std::filesystem::exists(store));
    ASSERT_TRUE(Until([&] { return bridge->Client()->IsOnline(); }));
    EXPECT_EQ(Printed({"RegistrationRequest"}) + Printed({"\"type\": 4,"}), 1u)
        << "the second client announced with the stored identity";

    bridge->Refresh(SecretText::Protect(AccountUser), SecretText::Protect("a new password"),
                    "Site One");
    EXPECT_FALSE(std::filesystem::exists(store));
}

// The bridge with a client whose broker cannot be reached; tests call its handlers directly.
struct OfflineBridge : ::testing::Test {
    OfflineBridge() {
        bridge.Refresh(SecretText::Protect(AccountUser), SecretText::Protect(AccountPassword), "S");
    }
    // A cloud command for "/QMA1"; `fill` sets its body.
    template <typename Fill>
    static pcg::Buffer CloudCommand(std::uint16_t subType, Fill fill) {
        CP::TransmitBuffer tx(CP::CommandType, 5);
        auto* command = tx.bodyAs<CP::CommandStruct>();
        command->type = subType;
        command->createBody(tx.ok);
        fill(*command);
        tx.setSource("/");
        tx.setDestination("/QMA1");
        EXPECT_TRUE(tx.finish());
        return tx.frame;
    }
    void Deliver(CloudClient::Slot slot, const pcg::Buffer& frame) {
        pcg::Buffer copy = frame;
        CP::ReceiveBuffer received(copy);
        ASSERT_TRUE(received.ok);
        bridge.Client()->handlers[slot]("cloud", received);
    }

    static TelemetrySettings Nowhere() {
        TelemetrySettings nowhere;
        nowhere.host = "127.0.0.1:1";
        nowhere.password = SettingPassword;
        return nowhere;
    }

    RecordingHost host;
    CloudBridge bridge{host, Kind, Nowhere()};
};

// Requests from the cloud wait for their answers in a bounded table: past the bound, a request
// is answered as failed at once and nothing more is kept.
TEST_F(OfflineBridge, PendingRequestsAreBounded) {
    ASSERT_NE(bridge.Client(), nullptr);
    const pcg::Buffer silence = CloudCommand(CP::CommandSilenceType, [](auto&) {});
    for (std::size_t i = 0; i < CloudBridge::MaxPending + 50; ++i) {
        Deliver(CloudClient::Silence, silence);
    }
    EXPECT_EQ(bridge.PendingCount(), CloudBridge::MaxPending);
    EXPECT_EQ(host.forwarded.size(), CloudBridge::MaxPending);
}

// Definitions the link did not take are not recorded as published: the bridge asks.
TEST_F(OfflineBridge, DefinitionsAreNotTakenWhileTheLinkIsDown) {
    ASSERT_NE(bridge.Client(), nullptr);
    std::vector<CloudClient::InformationItem> items(1);
    items[0].name = "/1/3D1";
    EXPECT_FALSE(bridge.Client()->SendPanelDefinitions("/QMA1", items));
}

TEST_F(OfflineBridge, DisableAndActivateBecomePointCommandsWithTheCloudsValue) {
    ASSERT_NE(bridge.Client(), nullptr);
    struct Case {
        CloudClient::Slot slot;
        std::uint16_t cloudType;
        std::uint8_t value;
        std::uint16_t action;
    };
    for (const Case c : {Case{CloudClient::Disable, CP::CommandDisableType, 7,
                              TP::PointCommandStruct::EnableDisable},
                         Case{CloudClient::Activate, CP::CommandActivateType, 9,
                              TP::PointCommandStruct::Activate}}) {
        Deliver(c.slot, CloudCommand(c.cloudType, [&](CP::CommandStruct& command) {
                    if (auto* d = command.bodyAs<CP::CommandDisableStruct>()) d->value = c.value;
                    if (auto* a = command.bodyAs<CP::CommandActivateStruct>()) a->value = c.value;
                }));
        ASSERT_FALSE(host.forwarded.empty());
        const Forwarded& f = host.forwarded.back();
        EXPECT_EQ(f.type, TP::CommandType);
        EXPECT_EQ(f.subType, TP::PointCommandType);
        EXPECT_EQ(f.command, c.action);
        EXPECT_EQ(f.value, c.value);
        EXPECT_EQ(f.destination, "/QMA1");
    }
    EXPECT_EQ(bridge.PendingCount(), 2u);
}

}  // namespace
