// The real cloud-sim process against a real mosquitto, with a gateway made of our own MQTT client
// and cloud transport on the test's event loop: registration accepted and refused, a four-chunk
// frame reassembled, confirmations, requests typed on cloud-sim's standard input arriving as
// frames, and hostile input that never stops it.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/RunProcess.h"
#include "cloud/CloudConnector.h"
#include "cloud/CloudTransport.h"
#include "cloud/Envelope.h"
#include "cloud/MqttClient.h"
#include "net/SecretText.h"
#include "net/TrustAnchors.h"
#include "platform/DataFolders.h"
#include "protocol/MessageJson.h"
#include "protocol/cloud/CloudProtocol.h"
#include "support/AsyncLookup.h"
#include "support/BrokerSupport.h"
#include "support/ChildProcess.h"
#include "support/CloudParty.h"
#include "support/ManualClock.h"

namespace {

using namespace CloudProtocol;
using Telvar::Cloud::MessageChannel;
using Telvar::Cloud::MqttClient;
using Telvar::Test::Broker;
using Telvar::Test::ChildProcess;
using Bytes = std::vector<std::uint8_t>;

const std::string AccountUser = "site@example.com";
const std::string AccountPassword = "correct horse 42";
const std::string ClientId = "site-7";
const std::string GrantedHost = "broker.example:8883";
const std::string Telemetry = "telemetry";

// A cloud frame of `type` (and `subType` for the union bodies) whose body `fill` completes.
Bytes MakeFrame(
    std::uint16_t type, std::uint16_t subType, std::uint32_t id, const std::string& clientId,
    const std::function<void(pcg::Message&)>& fill = [](pcg::Message&) {}) {
    TransmitBuffer t(type, id);
    t.message.clientId = clientId;
    pcg::Message* body = t.message.body.get();
    if (subType != 0) {
        auto* inner = dynamic_cast<pcg::UnionMessage*>(body);
        inner->type = subType;
        inner->createBody(t.ok);
        body = inner->body.get();
    }
    fill(*body);
    t.setSource("/");
    t.setDestination("/");
    EXPECT_TRUE(t.finish());
    return t.frame.bytes();
}

Bytes Heartbeat(std::uint32_t id, const std::string& clientId = ClientId) {
    return MakeFrame(HeartbeatType, 0, id, clientId, [](pcg::Message& m) {
        static_cast<HeartbeatStruct&>(m).computerName = "site-pc";
    });
}

// The gateway side: our MQTT client and cloud transport, confirming as the connector does.
struct Gateway : Telvar::Test::CloudParty {
    struct Received {
        std::string from;
        pcg::DecodedFrame frame;
        std::string json;
    };
    std::vector<Received> frames;

    Gateway(Telvar::Platform::EventLoop& loop, const Telvar::Util::TrustAnchors& anchors,
            std::string queueName)
        : CloudParty(loop, anchors, std::move(queueName),
                     (Telvar::Test::TestRoot() / "gateway-identity").string()) {
        transport.onFrame = [this](const std::string& from, Bytes bytes) {
            Received r{from, {}, {}};
            std::string error;
            ASSERT_TRUE(pcg::decodeFrame(pcg::ProtocolKind::Cloud, bytes, r.frame, error)) << error;
            pcg::frameToJson(pcg::ProtocolKind::Cloud, bytes, r.json, error);
            const auto& envelope = envelopeOf(r);
            if (envelope.number2 & ProtocolMessage::ConfirmsDelivery)
                transport.confirm(from, envelope.id);
            frames.push_back(std::move(r));
        };
    }
    static const ProtocolMessage& envelopeOf(const Received& r) {
        return static_cast<const ProtocolMessage&>(*r.frame.envelope);
    }
    void send(const Bytes& frame, std::uint32_t id) { transport.enqueue(Telemetry, frame, id, 0); }
    // Every frame sent with send() has been confirmed (its channel is gone).
    bool allConfirmed() const { return transport.channelCount() == 0; }
    // The frames received that confirm `id` with a message acknowledgement.
    int acknowledgementsOf(std::uint32_t id) const {
        int n = 0;
        for (const auto& r : frames) {
            const auto& e = envelopeOf(r);
            n += e.type == MessageAckType && e.id == id && (e.number2 & 1) ? 1 : 0;
        }
        return n;
    }
};

class CloudSimProcess : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_ASYNC_LOOKUP_UNDER_TSAN();
        broker = std::make_unique<Broker>("cloudsim");
        ASSERT_TRUE(broker->ready);
        ASSERT_TRUE(anchors.loadPemFile(broker->caFile().string()));
        folder = broker->folder;
        std::ofstream(folder / "mqtt-password") << Broker::Password << "\n";
        std::ofstream(folder / "account-password") << AccountPassword << "\n";
        std::filesystem::create_directories(Telvar::Test::TestRoot() / "gateway-identity");
    }

    // Starts cloud-sim (TLS unless `plain`) and a gateway named `gatewayName`; both connected.
    void Start(bool plain = false, const std::string& gatewayName = "00:11:22:33:44:55:01") {
        std::vector<std::string> args = {Telvar::Test::BinaryPath("bin/cloud-sim"),
                                         "--user",
                                         Broker::User,
                                         "--password-file",
                                         (folder / "mqtt-password").string(),
                                         "--account-user",
                                         AccountUser,
                                         "--account-password-file",
                                         (folder / "account-password").string(),
                                         "--client-id",
                                         ClientId,
                                         "--grant-broker-host",
                                         GrantedHost};
        if (plain) {
            args.insert(args.end(), {"--broker", broker->plainHost(), "--plain"});
        } else {
            args.insert(args.end(),
                        {"--broker", broker->host(), "--ca-file", broker->caFile().string(),
                         "--identity", (folder / "sim-identity").string()});
        }
        ASSERT_TRUE(sim.start(args));
        gateway = std::make_unique<Gateway>(loop, anchors, gatewayName);
        ASSERT_TRUE(
            gateway->client.connect(broker->host(), gateway->name, Broker::User, Broker::Password));
        ASSERT_TRUE(Until([&] { return gateway->client.isUp() && Printed("\"connected\""); }));
    }

    bool Until(const std::function<bool()>& done) {
        return Telvar::Test::RunUntil(loop,
                                      [&] {
                                          gateway->transport.pass();
                                          sim.collectOutput();
                                          return done() || !SimRunning();
                                      }) &&
               SimRunning();
    }
    bool SimRunning() { return sim.started() && ::kill(sim.id(), 0) == 0 && !Printed("\"quit\""); }
    int CountLines(const std::string& needle) const {
        int n = 0;
        for (const auto& l : sim.lines) n += l.find(needle) != std::string::npos ? 1 : 0;
        return n;
    }
    bool Printed(const std::string& needle) const { return CountLines(needle) > 0; }
    const Gateway::Received* FrameOfType(std::uint16_t type, std::size_t from = 0) const {
        for (std::size_t i = from; i < gateway->frames.size(); ++i) {
            if (Gateway::envelopeOf(gateway->frames[i]).type == type) return &gateway->frames[i];
        }
        return nullptr;
    }

    std::unique_ptr<Broker> broker;
    Telvar::Util::TrustAnchors anchors;
    std::filesystem::path folder;
    Telvar::Platform::EventLoop loop;
    ChildProcess sim;
    std::unique_ptr<Gateway> gateway;
};

TEST_F(CloudSimProcess, RegistrationAcceptedForTheAccountOnlyAndThePasswordNeverPrinted) {
    Start();
    struct Case {
        std::string user, password;
        std::uint32_t result;
    };
    const Case cases[] = {
        {AccountUser, "wrong password", 1},
        {"someone@example.com", AccountPassword, 1},
        {"", "", 1},
        {AccountUser, AccountPassword, 0},
    };
    std::uint32_t id = 500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user + " / " + c.password);
        ++id;
        gateway->send(MakeFrame(RegistrationType, RegistrationRequestType, id, "",
                                [&](pcg::Message& m) {
                                    auto& request = static_cast<RegistrationRequestStruct&>(m);
                                    request.typeCode = 1;
                                    request.displayName = "Site";
                                    request.userName = c.user;
                                    request.password = c.password;
                                }),
                      id);
        const std::size_t before = gateway->frames.size();
        // The response carries the request's id with the confirmation bit: the channel empties.
        ASSERT_TRUE(
            Until([&] { return gateway->frames.size() > before && gateway->allConfirmed(); }));
        const auto& reply = gateway->frames[before];
        const auto& envelope = Gateway::envelopeOf(reply);
        EXPECT_EQ(reply.from, Telemetry);
        EXPECT_EQ(envelope.id, id);
        EXPECT_EQ(envelope.number2, ProtocolMessage::ConfirmsDelivery);
        ASSERT_EQ(envelope.type, RegistrationType);
        const auto* response =
            envelope.bodyAs<RegistrationStruct>()->bodyAs<RegistrationResponseStruct>();
        ASSERT_NE(response, nullptr);
        EXPECT_EQ(response->result, c.result);
        EXPECT_EQ(response->clientId, c.result == 0 ? ClientId : "");
        EXPECT_EQ(response->brokerHost, c.result == 0 ? GrantedHost : "");
        if (c.result != 0) {
            // A refused party is no gateway to send requests to.
            const int refusals = CountLines("no gateway heard from yet");
            sim.write("status\n");
            ASSERT_TRUE(Until([&] { return CountLines("no gateway heard from yet") > refusals; }));
        }
    }
    // Only the accepted gateway became one that requests go to.
    sim.write("gateways\n");
    ASSERT_TRUE(Until([&] { return Printed(R"("gateways": ["00:11:22:33:44:55:01"])"); }));
    EXPECT_EQ(CountLines("no gateway heard from yet"), 3);
    EXPECT_EQ(CountLines("\"registration\": \"refused\""), 3);
    EXPECT_EQ(CountLines("\"registration\": \"accepted\""), 1);
    EXPECT_EQ(CountLines("\"userName\": \"site@example.com\""), 2);
    for (const auto& line : sim.lines) {
        EXPECT_EQ(line.find(AccountPassword), std::string::npos) << line;
        EXPECT_EQ(line.find(Broker::Password), std::string::npos) << line;
    }
}

// 100,000 bytes from a 20-character queue name travel as four chunks; the whole frame prints
// on one line and is confirmed.
TEST_F(CloudSimProcess, LargeFrameReassembledPrintedAndConfirmed) {
    Start();
    const std::string marker = "END-OF-THE-LARGE-FRAME";
    std::string definition(99000, 'd');
    Bytes frame;
    // Trim the definition until the frame is exactly 100,000 bytes.
    for (int attempt = 0; attempt < 4; ++attempt) {
        frame = MakeFrame(PanelDefinitionsType, 0, 77, ClientId, [&](pcg::Message& m) {
            // Strings hold at most 32,767 bytes: four quarters of the text.
            auto& definitions = static_cast<PanelDefinitionsStruct&>(m).definitions;
            const std::size_t quarter = definition.size() / 4;
            for (std::size_t i = 0; i < 4; ++i) {
                definitions.emplace_back();
                definitions[i].definition = i < 3 ? definition.substr(i * quarter, quarter)
                                                  : definition.substr(3 * quarter);
            }
            definitions[3].definition += marker;
        });
        if (frame.size() == 100000) break;
        definition.resize(definition.size() + (100000 - static_cast<long>(frame.size())));
    }
    ASSERT_EQ(frame.size(), 100000u);
    const std::size_t chunk = Telvar::Cloud::Envelope::MaxSize - 14 - gateway->name.size();
    ASSERT_EQ(frame.size() / chunk + 1, 4u);
    gateway->send(frame, 77);
    ASSERT_TRUE(Until([&] { return Printed(marker) && gateway->allConfirmed(); }));
    EXPECT_EQ(gateway->acknowledgementsOf(77), 1);
    const auto at = std::find_if(sim.lines.begin(), sim.lines.end(),
                                 [&](const std::string& l) { return l.find(marker) != l.npos; });
    EXPECT_NE(at->find("\"sender\": \"00:11:22:33:44:55:01\""), std::string::npos);
    EXPECT_NE(at->find("\"time\": \""), std::string::npos);
    EXPECT_NE(at->find("\"message\": {\"clientId\": \"site-7\", \"id\": 77"), std::string::npos);
    EXPECT_GT(at->size(), 99000u);
}

struct CommandCase {
    const char* line;
    const char* expected;  // in the JSON of the frame the gateway receives
};

// Every request typed on standard input reaches the gateway heard from last as its frame; the
// gateway's answer prints as the answer to it and is not confirmed (it was sent at once), while
// the gateway's own frames are.
TEST_F(CloudSimProcess, RequestsFromStandardInputReachTheGatewayAndAnswersPrint) {
    Start();
    gateway->send(Heartbeat(9001), 9001);
    ASSERT_TRUE(Until([&] { return Printed("\"id\": 9001") && gateway->allConfirmed(); }));

    const CommandCase cases[] = {
        {"status",
         R"("destination": "/*", "message": {"clientId": "site-7", "id": 1, "number2": 0, "type": 12, "body": {"type": 13, "body": {}}})"},
        {"info path=/Panel1 code=3",
         R"("destination": "/Panel1", "message": {"clientId": "site-7", "id": 2, "number2": 0, "type": 16, "body": {"type": 17, "body": {"code": 3}}})"},
        {"silence path=/Panel1", R"("type": 21, "body": {"type": 23, "body": {}})"},
        {"reset path=/Panel1", R"("type": 21, "body": {"type": 24, "body": {}})"},
        {"drill path=/Panel1", R"("type": 21, "body": {"type": 25, "body": {}})"},
        {"disable path=/Panel1/3D1-5 value=1",
         R"("destination": "/Panel1/3D1-5", "message": {"clientId": "site-7", "id": 6, "number2": 0, "type": 21, "body": {"type": 26, "body": {"value": 1}})"},
        {"activate path=/Panel1/ZN2 value=0",
         R"("type": 21, "body": {"type": 27, "body": {"value": 0}})"},
        {"ack path=/Panel1 number=12 text=\"Door 3\"",
         R"("type": 21, "body": {"type": 28, "body": {"number": 12, "text": "Door 3"}})"},
        {"broadcast path=/Panel1", R"("type": 21, "body": {"type": 29, "body": {}})"},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.line);
        const std::size_t before = gateway->frames.size();
        sim.write(std::string(c.line) + "\n");
        ASSERT_TRUE(Until([&] { return gateway->frames.size() > before; }));
        const auto& received = gateway->frames[before];
        EXPECT_EQ(received.from, Telemetry);
        EXPECT_NE(received.json.find(c.expected), std::string::npos) << received.json;
    }
    EXPECT_EQ(CountLines("\"sent\": "), 9);

    // The gateway answers the silence request (id 3) at once, as its cloud client does.
    const auto* silence = &gateway->frames[gateway->frames.size() - 7];
    const std::uint32_t silenceId = Gateway::envelopeOf(*silence).id;
    ASSERT_EQ(silenceId, 3u);
    gateway->transport.enqueue(
        Telemetry,
        MakeFrame(CommandType, CommandResponseType, silenceId, ClientId,
                  [](pcg::Message& m) { static_cast<CommandResponseStruct&>(m).result = 1; }),
        silenceId, MessageChannel::SendAtOnce);
    ASSERT_TRUE(Until([&] { return Printed("\"answers\": \"silence\""); }));
    // A later frame of the gateway's own is confirmed; the answer before it never was.
    gateway->send(Heartbeat(9002), 9002);
    ASSERT_TRUE(Until([&] { return gateway->acknowledgementsOf(9002) == 1; }));
    EXPECT_EQ(gateway->acknowledgementsOf(silenceId), 0);

    // A request naming no known gateway is refused with a reason; "quit" ends cloud-sim.
    sim.write("silence to=\n");
    ASSERT_TRUE(Until([&] { return Printed("\"error\": \"to= needs a queue name\""); }));
    sim.write("quit\n");
    EXPECT_EQ(sim.stop(), 0);
}

// Payloads that are no envelope, envelopes past their bounds, frames that do not decode and
// frames from a client id the service never gave out: each is dropped or reported on an error
// line, and the service goes on confirming the gateway's frames.
TEST_F(CloudSimProcess, HostileInputIsReportedOrDroppedAndTheServiceGoesOn) {
    Start();
    using Telvar::Cloud::Envelope;
    auto chunk = [](std::string_view sender, std::uint32_t number, std::uint32_t count,
                    std::uint32_t index, const Bytes& data) {
        Envelope e;
        e.kind = Envelope::Data;
        e.sender = sender;
        e.messageNumber = number;
        e.chunkCount = count;
        e.chunkIndex = index;
        e.data = data;
        return e.encode();
    };
    const Bytes junk = {0xde, 0xad, 0xbe, 0xef};
    Bytes serverFrame = MakeFrame(HeartbeatType, 0, 5, ClientId);
    serverFrame[7] = 6;  // the server protocol's number in the header
    Envelope ack;
    ack.kind = Envelope::Acknowledgement;
    ack.sender = "nobody";
    ack.messageNumber = 99;
    ack.chunkCount = 1;
    const std::vector<Bytes> payloads = {
        {0xff},                                                   // shorter than any envelope
        {1, 40, 'a', 'b'},                                        // sender length past the payload
        chunk("mallory", 1, 3, 5, junk),                          // index beyond the count
        chunk("mallory", 2, 0xffffffff, 0, junk),                 // a count no message needs
        ack.encode(),                                             // acknowledges nothing sent
        chunk("mallory", 3, 1, 0, junk),                          // a chunk that is no frame
        chunk("mallory", 4, 1, 0, serverFrame),                   // a frame of the other protocol
        chunk("mallory", 5, 1, 0, Heartbeat(31337, "intruder")),  // a client id never given
    };
    for (const auto& p : payloads) {
        ASSERT_FALSE(p.empty());
        ASSERT_EQ(gateway->client.publish(Telemetry, p), MqttClient::Queued);
    }
    ASSERT_TRUE(Until([&] { return CountLines("\"error\"") >= 3; }));
    gateway->send(Heartbeat(9003), 9003);
    ASSERT_TRUE(Until([&] { return gateway->allConfirmed() && Printed("\"id\": 9003"); }));
    EXPECT_EQ(CountLines("\"error\""), 3);
    EXPECT_EQ(CountLines("not a valid frame"), 2);
    EXPECT_EQ(CountLines("unknown client id: intruder"), 1);
    EXPECT_FALSE(Printed("31337"));
    EXPECT_TRUE(SimRunning());
}

// A broker on this machine without TLS: the same service over plain TCP.
TEST_F(CloudSimProcess, PlainTcpBrokerServesTheSame) {
    Start(/*plain=*/true);
    gateway->send(Heartbeat(9004), 9004);
    ASSERT_TRUE(Until([&] { return gateway->allConfirmed() && Printed("\"id\": 9004"); }));
    EXPECT_EQ(gateway->acknowledgementsOf(9004), 1);
}

TEST(CloudSimOptions, RefusesToStartWithoutWhatItNeeds) {
    const std::string tool = Telvar::Test::BinaryPath("bin/cloud-sim");
    const std::string missing = (Telvar::Test::TestRoot() / "no-such-ca.pem").string();
    const std::vector<std::vector<std::string>> cases = {
        {tool},
        {tool, "--broker", "localhost"},  // neither a CA file nor --plain
        {tool, "--broker", "localhost", "--plain", "--account-user", "a"},  // no password
        {tool, "--broker", "localhost", "--plain", "--bogus"},
    };
    for (const auto& args : cases) {
        const auto result = Telvar::Test::RunProcess(args);
        EXPECT_EQ(result.exitCode, 2) << args.back();
        EXPECT_EQ(result.err.rfind("cloud-sim: ", 0), 0u) << args.back();
    }
    const auto noAnchors =
        Telvar::Test::RunProcess({tool, "--broker", "localhost", "--ca-file", missing, "--identity",
                                  (Telvar::Test::TestRoot() / "id").string()});
    EXPECT_EQ(noAnchors.exitCode, 1);
    EXPECT_NE(noAnchors.out.find("\"error\": \"no trust anchors"), std::string::npos)
        << noAnchors.out;
}

// The gateway's real connector against the real cloud-sim: it registers with the configured
// account, goes online, and its heartbeat 30 s later (on the manual clock) prints.
TEST(CloudSimEndToEnd, ConnectorRegistersGoesOnlineAndItsHeartbeatPrints) {
    SKIP_ASYNC_LOOKUP_UNDER_TSAN();
    using Telvar::Cloud::CloudConnector;
    constexpr int Kind = Telvar::Platform::KindVigilonLink;
    const std::string setting = "site-broker-setting";
    const std::string cloudPassword = "cloud-secret";
    Telvar::Test::ManualClock clock;
    CloudConnector::deleteStore(Kind);
    // A numeric host: the connector's name lookup polls on its loop's timers, which the manual
    // clock holds still.
    Broker broker("endtoend", "127.0.0.1");
    const std::string host = "127.0.0.1:" + std::to_string(broker.port);
    ASSERT_TRUE(broker.ready);
    // The gateway's broker password is derived from its setting; cloud-sim has an account too.
    const std::string derived = Telvar::Test::DerivedBrokerPassword(setting);
    const std::string passwd = (broker.folder / "passwd").string();
    ASSERT_EQ(
        Telvar::Test::Shell("mosquitto_passwd -b " + passwd + " " + Broker::User + " " + derived),
        0);
    ASSERT_EQ(Telvar::Test::Shell("mosquitto_passwd -b " + passwd + " cloud " + cloudPassword), 0);
    broker.stop();
    ASSERT_TRUE(broker.start());
    std::ofstream(broker.folder / "mqtt-password") << cloudPassword << "\n";
    std::ofstream(broker.folder / "account-password") << AccountPassword << "\n";

    ChildProcess sim;
    ASSERT_TRUE(sim.start(
        {Telvar::Test::BinaryPath("bin/cloud-sim"), "--broker", host, "--ca-file",
         broker.caFile().string(), "--identity", (broker.folder / "sim-identity").string(),
         "--user", "cloud", "--password-file", (broker.folder / "mqtt-password").string(),
         "--account-user", AccountUser, "--account-password-file",
         (broker.folder / "account-password").string(), "--client-id", ClientId}));
    ASSERT_TRUE(sim.waitForLine("\"connected\"", 20000))
        << (sim.lines.empty() ? "" : sim.lines.back()) << broker.log().substr(0, 3000);

    Telvar::Cloud::TelemetrySettings settings;
    settings.host = host;
    settings.password = setting;
    settings.caFile = broker.caFile().string();
    CloudConnector connector(Telvar::Network::SecretText::Protect(AccountUser),
                             Telvar::Network::SecretText::Protect(AccountPassword), Kind,
                             "Site One", settings);
    connector.Start();
    // The owner's side: Tick on this thread, cloud-sim's lines read meanwhile.
    auto until = [&](const std::function<bool()>& done) {
        const std::int64_t deadline =
            Telvar::Platform::SystemMonotonicNanoseconds() + 20'000'000'000LL;
        while (Telvar::Platform::SystemMonotonicNanoseconds() < deadline) {
            connector.Tick();
            sim.collectOutput();
            if (done()) return true;
            sim.waitForLine("\x01", 5);  // a short wait for output, not for time to pass
        }
        return false;
    };
    auto printed = [&](const std::string& needle) {
        for (const auto& l : sim.lines) {
            if (l.find(needle) != std::string::npos) return true;
        }
        return false;
    };
    auto lines = [&] {
        std::string all;
        for (const auto& l : sim.lines) all += l.substr(0, 400) + "\n";
        return all;
    };
    ASSERT_TRUE(until([&] { return connector.online(); }))
        << connector.statusText() << " state " << connector.state() << "\n"
        << lines();
    EXPECT_EQ(connector.clientId(), ClientId);
    EXPECT_TRUE(printed("\"userName\": \"site@example.com\""));
    EXPECT_TRUE(printed("\"registration\": \"accepted\""));

    ASSERT_TRUE(until([&] { return connector.TransportIdle(); }));
    EXPECT_FALSE(printed("\"type\": 3, \"body\""));
    clock.AdvanceSeconds(31);
    connector.Wake();
    const std::string heartbeat = "\"type\": 3, \"body\": {\"computerName\"";
    ASSERT_TRUE(until([&] { return printed(heartbeat) && connector.TransportIdle(); }));
    const auto line = std::find_if(sim.lines.begin(), sim.lines.end(), [&](const std::string& l) {
        return l.find(heartbeat) != std::string::npos;
    });
    EXPECT_NE(line->find("\"sender\": \"" + connector.queueName() + "\""), std::string::npos)
        << *line;
    EXPECT_NE(line->find("\"clientId\": \"site-7\""), std::string::npos) << *line;
    EXPECT_TRUE(connector.online());
    for (const auto& l : sim.lines) EXPECT_EQ(l.find(AccountPassword), std::string::npos) << l;
    CloudConnector::deleteStore(Kind);
}

}  // namespace
