// Only the cloud commands the panels: the whole road (see PanelsToCloudRoad.h) attacked from a
// second account on the cloud's broker, as someone with no tie to the site would try it. Requests
// with a sender of its own, forged registration replies, a captured silence published again and
// partial messages that never end reach no panel and change nothing on the link, while the
// cloud's own commands still get through. The intruder is our own MQTT client under the broker's
// third account on the test thread; mosquitto_sub listens in on the gateway's queue as that
// account. The test clock stands still after the link came online.
#include <cctype>

#include "PanelsToCloudRoad.h"
#include "cloud/CloudFrames.h"
#include "cloud/Envelope.h"
#include "net/TrustAnchors.h"
#include "support/CloudParty.h"

namespace {

namespace CP = CloudProtocol;
using Telvar::Cloud::Envelope;
using Telvar::Test::ChildProcess;
using Bytes = std::vector<std::uint8_t>;

// What a panel receives when it is commanded (panel-sim prints each).
constexpr const char* PanelCommandNames[] = {"refreshext", "silenceext", "resetext", "drillext",
                                             "enable",     "activate",   "ackext",   "enablezone"};

// A request as the cloud builds it, for `path` (field values of no consequence).
Bytes RequestFrame(std::uint16_t type, std::uint16_t subType, std::uint32_t id,
                   const std::string& path) {
    CP::TransmitBuffer t(type, id);
    auto* outer = dynamic_cast<pcg::UnionMessage*>(t.message.body.get());
    outer->type = subType;
    outer->createBody(t.ok);
    if (auto* disable = outer->bodyAs<CP::CommandDisableStruct>()) disable->value = 1;
    if (auto* activate = outer->bodyAs<CP::CommandActivateStruct>()) activate->value = 1;
    if (auto* ack = outer->bodyAs<CP::CommandAckStruct>()) {
        ack->number = 1;
        ack->text = "ok";
    }
    return Telvar::Cloud::FinishFrame(t, "", "/", path);
}

Bytes RegistrationReply(std::uint32_t id, const std::string& clientId, const std::string& host) {
    CP::TransmitBuffer t(CP::RegistrationType, id);
    t.message.number2 = CP::ProtocolMessage::ConfirmsDelivery;
    auto* body = Telvar::Cloud::NestedBody<CP::RegistrationStruct, CP::RegistrationResponseStruct>(
        t, CP::RegistrationResponseType);
    body->result = 0;
    body->clientId = clientId;
    body->brokerHost = host;
    return Telvar::Cloud::FinishFrame(t, clientId, "/", "/");
}

Bytes FromHex(const std::string& text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(std::uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

class CloudTrust : public Telvar::Test::Road::PanelsToCloudRoad {
protected:
    void SetUp() override {
        PanelsToCloudRoad::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(anchors.loadPemFile(broker->caFile().string()));
        const auto identity = broker->folder / "intruder-identity";
        std::filesystem::create_directories(identity);
        intruder = std::make_unique<Telvar::Test::CloudParty>(loop, anchors, "intruder",
                                                              identity.string());
        intruder->client.onMessage = [this](std::span<const std::uint8_t>) { ++intruderHeard; };
        ComeOnline();
        if (HasFatalFailure()) return;
        // After the clock has stopped moving: the connection's own deadline runs on it.
        ASSERT_TRUE(intruder->client.connect(Host(), "intruder", Telvar::Test::IntruderUser,
                                             Telvar::Test::IntruderPassword));
        ASSERT_TRUE(Pump([&] { return intruder->client.isUp(); }));
        gateway = Client()->AddressText();
    }
    void TearDown() override {
        intruder.reset();
        PanelsToCloudRoad::TearDown();
    }

    // Drives the server and the intruder's session until done().
    bool Pump(const std::function<bool()>& done) {
        return Until([&] {
            loop.RunOnce(0);
            return done();
        });
    }
    int PanelCommands() {
        int n = 0;
        for (auto& p : panels) {
            for (const char* name : PanelCommandNames) n += p.received(name);
        }
        return n;
    }
    std::uint64_t Refused() { return server->CloudRefusedMessages(); }
    // One envelope on the gateway's queue from the intruder's session, naming `sender`.
    void Publish(const std::string& sender, std::uint32_t number, std::uint32_t count,
                 const Bytes& data) {
        const Bytes envelope = Envelope{Envelope::Data, sender, number, count, 0, data}.encode();
        ASSERT_EQ(intruder->client.publish(gateway, envelope), 0);
    }

    Telvar::Util::TrustAnchors anchors;
    Telvar::Platform::EventLoop loop;
    std::unique_ptr<Telvar::Test::CloudParty> intruder;
    int intruderHeard = 0;
    std::string gateway;
};

TEST_F(CloudTrust, RequestsAndRegistrationRepliesFromAnotherAccountChangeNothing) {
    const int commands = PanelCommands();
    const std::string target = panels[0].path();
    struct Request {
        std::uint16_t type, subType;
    };
    const Request requests[] = {
        {CP::SignalCurrentStatusType, CP::SignalCurrentStatusRequestType},
        {CP::InformationType, CP::InformationRequestType},
        {CP::CommandType, CP::CommandBroadcastInformationType},
        {CP::CommandType, CP::CommandSilenceType},
        {CP::CommandType, CP::CommandResetType},
        {CP::CommandType, CP::CommandDrillType},
        {CP::CommandType, CP::CommandDisableType},
        {CP::CommandType, CP::CommandActivateType},
        {CP::CommandType, CP::CommandAckType},
    };
    std::uint32_t number = 0;
    for (const Request& r : requests) {
        ++number;
        Publish("intruder", number, 1, RequestFrame(r.type, r.subType, 900 + number, target));
    }
    ASSERT_TRUE(Pump([&] { return Refused() == std::size(requests); }));

    // Registration replies: from a sender of the intruder's own, and under the cloud's name while
    // nobody waits for one.
    const std::string host = Client()->connector.brokerInUse();
    EXPECT_EQ(host, Host());
    Publish("intruder", ++number, 1, RegistrationReply(1, "evil-site", "evil.example:8883"));
    Publish("telemetry", ++number, 1, RegistrationReply(1, "local", ""));
    Publish("telemetry", ++number, 1, RegistrationReply(2, "evil-site", "evil.example:8883"));
    ASSERT_TRUE(Pump([&] { return Refused() == std::size(requests) + 3; }));

    // The cloud's own command still gets through, and is the only one the panels saw; nothing
    // was answered or acknowledged to the intruder.
    cloud.write("reset path=" + target + "\n");
    ASSERT_TRUE(Pump([&] { return panels[0].received("resetext") == 1; }));
    ASSERT_TRUE(Pump([&] { return Printed({"\"answers\": \"reset\"", "\"result\": 1"}) == 1; }));
    EXPECT_EQ(PanelCommands(), commands + 1);
    EXPECT_EQ(Printed({"\"answers\""}), 1);
    EXPECT_EQ(intruderHeard, 0);
    EXPECT_TRUE(Online());
    EXPECT_EQ(Client()->connector.clientId(), "road-site");
    EXPECT_EQ(Client()->connector.brokerHost(), "");
    EXPECT_EQ(server->CloudBrokerHostText(), host);
    EXPECT_EQ(server->CloudRefusedMessages(), std::size(requests) + 3);
}

TEST_F(CloudTrust, ACapturedSilenceReplayedIsCarriedOutOnceAndStrangersDoNotDelayTheCloud) {
    // Listening in on the gateway's queue as the intruder. It prints (and flushes) only what it
    // receives, so it is known to listen once a probe on a second topic comes out.
    ChildProcess tap;
    ASSERT_TRUE(
        tap.start({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p",
                   std::to_string(broker->plainPort), "-u", Telvar::Test::IntruderUser, "-P",
                   Telvar::Test::IntruderPassword, "-t", gateway, "-t", "probe", "-F", "%x"}));
    const Bytes probe = {'p', 'r', 'o', 'b', 'e'};
    int probes = 0;
    ASSERT_TRUE(Pump([&] {
        if (++probes % 100 == 1) intruder->client.publish("probe", probe);
        tap.collectOutput();
        return std::find(tap.lines.begin(), tap.lines.end(), "70726f6265") != tap.lines.end();
    }));
    cloud.write("silence path=" + panels[0].path() + "\n");
    ASSERT_TRUE(Pump([&] { return panels[0].received("silenceext") == 1; }));

    // The captured envelope of the silence, published again as it was.
    Bytes captured;
    ASSERT_TRUE(Pump([&] {
        tap.collectOutput();
        for (const std::string& line : tap.lines) {
            const auto hex = [](unsigned char c) { return std::isxdigit(c) != 0; };
            if (line.empty() || !std::all_of(line.begin(), line.end(), hex)) continue;
            const Bytes bytes = FromHex(line);
            Envelope envelope;
            pcg::Buffer buffer;
            if (!Telvar::Cloud::DecodeEnvelope(bytes, envelope) ||
                envelope.kind != Envelope::Data ||
                !buffer.assign(Bytes(envelope.data.begin(), envelope.data.end()))) {
                continue;
            }
            CP::ReceiveBuffer frame(buffer);
            if (frame.ok && frame.type == CP::CommandType &&
                Telvar::Cloud::SubTypeOf(frame) == CP::CommandSilenceType) {
                captured = bytes;
            }
        }
        return !captured.empty();
    }));
    ASSERT_EQ(intruder->client.publish(gateway, captured), 0);
    ASSERT_TRUE(Pump([&] { return Client()->connector.repeatedRequests() == 1; }));
    EXPECT_EQ(Refused(), 0u);

    // 64 senders keep a message open; the clock stands still, so none of them would ever be
    // forgotten. The cloud's next silence arrives all the same, and the replay never did.
    for (int i = 0; i < 64; ++i) Publish("stranger-" + std::to_string(i), 1, 2, Bytes(100, 7));
    ASSERT_TRUE(Pump([&] { return Refused() == 64; }));
    cloud.write("silence path=" + panels[0].path() + "\n");
    ASSERT_TRUE(Pump([&] { return panels[0].received("silenceext") == 2; }));
    ASSERT_TRUE(Pump([&] { return Printed({"\"answers\": \"silence\"", "\"result\": 1"}) == 2; }));
    EXPECT_EQ(panels[0].received("silenceext"), 2);
    EXPECT_EQ(intruderHeard, 0);
}

}  // namespace
