// The cloud client and connector against a real mosquitto over TLS, with a stand-in cloud party
// on the test thread made of our own MQTT client and transport: it answers registrations,
// acknowledges and confirms every frame, and can send the gateway requests. The connector runs
// on its own loop thread; time moves on the manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "cloud/CloudClient.h"
#include "cloud/CloudFrames.h"
#include "cloud/CloudTransport.h"
#include "cloud/Envelope.h"
#include "cloud/MqttClient.h"
#include "net/SecretText.h"
#include "net/TrustAnchors.h"
#include "platform/DataFolders.h"
#include "support/BrokerSupport.h"
#include "support/CloudParty.h"
#include "support/ManualClock.h"

namespace {

namespace CP = CloudProtocol;
using Telvar::Cloud::CloudClient;
using Telvar::Cloud::CloudConnector;
using Telvar::Cloud::MessageChannel;
using Telvar::Cloud::MqttClient;
using Telvar::Cloud::TelemetrySettings;
using Telvar::Network::SecretText;
using Telvar::Test::Broker;
using Telvar::Test::CloudPassword;
using Telvar::Test::CloudUser;
using Telvar::Test::ManualClock;
using Telvar::Test::RunUntil;
using Bytes = std::vector<std::uint8_t>;

// The same store kind the gateway's client uses; SetUp and TearDown delete it so each test starts
// unregistered.
constexpr int Kind = Telvar::Platform::KindVigilonLink;
// The broker password placed in the settings; SetUp creates the broker accounts from it, and the
// log check looks for it and for its derived broker password.
constexpr const char* SettingPassword = "site-broker-setting";
constexpr const char* AccountUser = "alice@example.com";
constexpr const char* AccountPassword = "account-pw-1";

// One frame as the peer decoded it; userName and password are filled only for registration
// requests, and text only from an information response that has items.
struct Received {
    std::string from;
    std::uint16_t type = 0;
    std::uint16_t subType = 0;
    std::uint32_t id = 0;
    std::string clientId;
    std::string userName;
    std::string password;
    std::string text;
};

// The cloud service's side: subscribes to the telemetry queue, answers a registration with
// `result` and the identifier "site-1", and confirms every other frame with an acknowledgement.
struct CloudPeer {
    Telvar::Platform::EventLoop& loop;
    MqttClient client;
    Telvar::Cloud::CloudTransport transport;
    std::vector<Received> frames;
    std::uint32_t result = 0;
    bool silent = false;  // registrations go unanswered
    std::uint32_t nextId = 100;

    // The peer's transport publishes through its own MQTT client, every MQTT message goes to
    // dispatch, and each complete frame comes back in OnFrame; its client state lives in the peer
    // folder that SetUp creates first.
    CloudPeer(Telvar::Platform::EventLoop& loop, const Telvar::Util::TrustAnchors& anchors)
        : loop(loop), client(loop, (Telvar::Test::TestRoot() / "peer").string(), &anchors) {
        transport.ownQueueName = [] { return std::string("telemetry"); };
        transport.mqttPublish = [this](const std::string& topic, std::span<const std::uint8_t> b) {
            return client.publish(topic, b);
        };
        transport.onFrame = [this](const std::string& from, Bytes bytes) { OnFrame(from, bytes); };
        client.onMessage = [this](std::span<const std::uint8_t> p) { transport.dispatch(p); };
    }

    bool Connect(const std::string& host) {
        // The peer takes the "telemetry" queue, which is the sender the gateway's handlers and log
        // see for cloud requests.
        return client.connect(host, "telemetry", CloudUser, CloudPassword);
    }

    void OnFrame(const std::string& from, const Bytes& bytes) {
        pcg::Buffer buffer;
        buffer.assign(bytes);
        CP::ReceiveBuffer frame(buffer);
        // A frame that does not decode is dropped without a record or a reply.
        if (!frame.ok) return;
        Received r{from, frame.type, 0, frame.id, frame.clientId, {}, {}, {}};
        // subType stays 0 unless the body is a union message, which is why Count defaults to 0 for
        // frames without one.
        if (auto* u = dynamic_cast<pcg::UnionMessage*>(frame.body.get())) r.subType = u->type;
        auto* registration = frame.bodyAs<CP::RegistrationStruct>();
        auto* request =
            registration ? registration->bodyAs<CP::RegistrationRequestStruct>() : nullptr;
        if (auto* info = frame.bodyAs<CP::InformationStruct>()) {
            auto* response = info->bodyAs<CP::InformationResponseStruct>();
            if (response && !response->items.empty()) r.text = response->items[0].text;
        }
        // When silent, the user name is recorded but nothing is sent, not even an acknowledgement,
        // so the gateway stays in Registering.
        if (request != nullptr && silent) {
            r.userName = request->userName;
        } else if (request != nullptr) {
            r.userName = request->userName;
            r.password = request->password;
            Reply(from, frame.id, CP::RegistrationType, [this](CP::TransmitBuffer& t) {
                auto* body = Telvar::Cloud::NestedBody<CP::RegistrationStruct,
                                                       CP::RegistrationResponseStruct>(
                    t, CP::RegistrationResponseType);
                body->result = result;
                // The identifier is filled only on success; any other result is a refusal with no
                // identity.
                if (result == 0) body->clientId = "site-1";
            });
        } else {
            // Every frame that is not a registration gets an empty acknowledgement, so the
            // gateway's sender has nothing to resend.
            Reply(from, frame.id, CP::MessageAckType, [](CP::TransmitBuffer&) {});
        }
        frames.push_back(r);
    }

    template <typename Fill>
    void Reply(const std::string& to, std::uint32_t id, std::uint16_t type, Fill fill) {
        CP::TransmitBuffer t(type, id);
        t.message.number2 = CP::ProtocolMessage::ConfirmsDelivery;
        fill(t);
        // An empty client id in the envelope; empty bytes would mean encoding failed, and the
        // ASSERT catches that.
        Bytes bytes = Telvar::Cloud::FinishFrame(t, "", "/", "/");
        ASSERT_FALSE(bytes.empty());
        transport.enqueue(to, std::move(bytes), id, MessageChannel::SendAtOnce);
        // pass runs right away, so the reply is sent inside this callback instead of waiting for
        // the next Until turn.
        transport.pass();
    }

    std::size_t Count(std::uint16_t type, std::uint16_t subType = 0) const {
        std::size_t n = 0;
        // A bool adds as 0 or 1.
        for (const Received& r : frames) n += r.type == type && r.subType == subType;
        return n;
    }
    // Heartbeats by frame id: a chunk sent again carries the same frame.
    std::size_t Heartbeats() const {
        // Counting distinct frame ids means a resent chunk, which reuses its id, counts once.
        std::map<std::uint32_t, int> ids;
        for (const Received& r : frames) {
            if (r.type == CP::HeartbeatType) ids[r.id]++;
        }
        return ids.size();
    }
};

class CloudLinkBroker : public ::testing::Test {
protected:
    // The order matters: the peer folder exists before CloudPeer builds its client, the CA goes
    // into anchors for the peer and into settings.caFile for the gateway, and the peer is up
    // before any test starts a client.
    void SetUp() override {
        CloudConnector::deleteStore(Kind);
        std::filesystem::create_directories(Telvar::Test::TestRoot() / "peer");
        broker = std::make_unique<Broker>("cloudlink", "127.0.0.1");
        ASSERT_TRUE(broker->ready);
        ASSERT_TRUE(Telvar::Test::AddCloudAccounts(*broker, SettingPassword));
        ASSERT_TRUE(anchors.loadPemFile(broker->caFile().string()));
        peer = std::make_unique<CloudPeer>(loop, anchors);
        ASSERT_TRUE(peer->Connect(Host()));
        ASSERT_TRUE(RunUntil(loop, [&] { return peer->client.isUp(); }));
        settings.host = Host();
        settings.password = SettingPassword;
        settings.caFile = broker->caFile().string();
    }
    void TearDown() override {
        // The client is destroyed first so that any pending save it writes on destruction lands
        // before the store is deleted.
        client.reset();
        CloudConnector::deleteStore(Kind);
    }

    std::string Host() const { return "127.0.0.1:" + std::to_string(broker->port); }

    void MakeClient() {
        // The account is passed protected, the form the connector unprotects before it registers.
        client = std::make_unique<CloudClient>(SecretText::Protect(AccountUser),
                                               SecretText::Protect(AccountPassword), Kind,
                                               "Site One", settings);
    }
    // Runs the peer's loop and the owner's Tick on this thread until done().
    bool Until(const std::function<bool()>& done) {
        return RunUntil(loop, [&] {
            // Each turn passes the peer's queued frames, lets the owner Tick, and then checks the
            // condition.
            peer->transport.pass();
            client->Tick();
            return done();
        });
    }
    // Frames in flight would be resent or time out when the clock jumps: let both sides settle.
    bool Settled() {
        return Until([&] {
            return client->connector.TransportIdle() && peer->transport.channelCount() == 0 &&
                   peer->transport.sender.linkCount() == 0;
        });
    }
    void Advance(std::int64_t seconds) {
        // Settling first keeps in-flight frames from being resent or timed out by the jump; waking
        // both loops makes them see the new time.
        ASSERT_TRUE(Settled());
        clock.AdvanceSeconds(seconds);
        client->connector.Wake();
        loop.Wake();
    }

    ManualClock clock;
    std::unique_ptr<Broker> broker;
    Telvar::Util::TrustAnchors anchors;
    Telvar::Platform::EventLoop loop;
    std::unique_ptr<CloudPeer> peer;
    TelemetrySettings settings;
    std::unique_ptr<CloudClient> client;
};

TEST_F(CloudLinkBroker, RegistersGoesOnlineBeatsEvery30sAndAnnouncesAfterARestart) {
    // stderr is captured for the whole test so the end can check that no password was ever logged.
    testing::internal::CaptureStderr();
    MakeClient();
    std::vector<std::pair<std::string, int>> calls;
    // Every slot records its sender and slot number, so any frame delivered to the wrong slot
    // shows up in calls.
    for (int slot = 0; slot < CloudClient::FrameSlots; ++slot) {
        client->handlers[slot] = [&calls, slot](const std::string& from, CP::ReceiveBuffer&) {
            calls.emplace_back(from, slot);
        };
    }
    std::vector<bool> changes;
    client->onOnline = [&](bool online) { changes.push_back(online); };
    client->Start();
    ASSERT_TRUE(Until([&] { return client->IsOnline(); }));
    ASSERT_EQ(peer->Count(CP::RegistrationType, CP::RegistrationRequestType), 1u);
    // frames[0] is the registration request: the credentials arrive unprotected, and the sender is
    // the gateway's own address.
    EXPECT_EQ(peer->frames[0].userName, AccountUser);
    EXPECT_EQ(peer->frames[0].password, AccountPassword);
    EXPECT_EQ(peer->frames[0].from, client->AddressText());
    EXPECT_EQ(client->connector.clientId(), "site-1");
    EXPECT_EQ(client->ConnectionTroubleText(), "");
    EXPECT_EQ(changes, std::vector<bool>{true});

    // Heartbeats: none before 30 s, then one per 30 s, each carrying the identity.
    EXPECT_EQ(peer->Heartbeats(), 0u);
    // At 31 s the first heartbeat is sent; at 60 s no second one; at 62 s the second, so beats
    // come every 30 s.
    Advance(31);
    ASSERT_TRUE(Until([&] { return peer->Heartbeats() == 1; }));
    Advance(29);
    ASSERT_TRUE(Settled());
    EXPECT_EQ(peer->Heartbeats(), 1u);
    Advance(2);
    ASSERT_TRUE(Until([&] { return peer->Heartbeats() == 2; }));
    for (const Received& r : peer->frames) {
        if (r.type == CP::HeartbeatType) {
            EXPECT_EQ(r.clientId, "site-1");
        }
    }

    // The cloud's requests reach their slots with the sender's queue name; a blob is dropped.
    auto request = [&](std::uint16_t type, std::uint16_t subType) {
        // Requests use the peer's rising ids; a nonzero subType creates the inner body of the
        // union message.
        CP::TransmitBuffer t(type, peer->nextId++);
        if (subType != 0) {
            auto* outer = dynamic_cast<pcg::UnionMessage*>(t.message.body.get());
            outer->type = subType;
            bool ok = true;
            outer->createBody(ok);
        }
        Bytes bytes = Telvar::Cloud::FinishFrame(t, "", "/", "/p1");
        peer->transport.enqueue(client->AddressText(), std::move(bytes), 0,
                                MessageChannel::SendAtOnce);
    };
    // Both requests are sent, but only the silence reaches a handler, in slot Silence with sender
    // "telemetry"; the blob is dropped.
    request(CP::BlobType, CP::BlobRequestType);
    request(CP::CommandType, CP::CommandSilenceType);
    ASSERT_TRUE(Until([&] { return !calls.empty(); }));
    EXPECT_EQ(calls,
              (std::vector<std::pair<std::string, int>>{{"telemetry", CloudClient::Silence}}));

    // A reply goes out at once to the asking queue, an empty topic to the telemetry queue.
    client->SendCommandResponse("", 4242, "/p1", 1);
    ASSERT_TRUE(Until([&] { return peer->Count(CP::CommandType, CP::CommandResponseType) == 1; }));
    EXPECT_EQ(peer->frames.back().id, 4242u);
    EXPECT_EQ(peer->frames.back().clientId, "site-1");

    // The identity is saved about a second after it changed, with the token protected.
    Advance(2);
    client->Tick();
    const std::string store = CloudConnector::StorePath(Kind);
    std::ifstream in(store);
    const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(saved.find("<token value=\""), std::string::npos);
    EXPECT_EQ(saved.find("site-1"), std::string::npos);

    // Restarted, the gateway announces itself with the stored identity instead of registering.
    client.reset();
    // Frames from before the restart are skipped, so frames[before] is the first frame the new
    // client sends.
    const std::size_t before = peer->frames.size();
    MakeClient();
    client->Start();
    ASSERT_TRUE(Until([&] { return client->IsOnline(); }));
    // The registration count is still 1: the restarted client used the stored identity and
    // announced itself with its site name instead.
    ASSERT_EQ(peer->Count(CP::RegistrationType, CP::RegistrationRequestType), 1u);
    ASSERT_GT(peer->frames.size(), before);
    const Received& announcement = peer->frames[before];
    EXPECT_EQ(announcement.type, CP::InformationType);
    EXPECT_EQ(announcement.subType, CP::InformationResponseType);
    EXPECT_EQ(announcement.clientId, "site-1");
    EXPECT_EQ(announcement.text, "Site One");
    client.reset();

    const std::string log = testing::internal::GetCapturedStderr();
    // None of the account password, the settings password or the broker password derived from it
    // may appear in stderr or in the broker's log.
    for (const std::string& secret : {std::string(AccountPassword), std::string(SettingPassword),
                                      Telvar::Test::DerivedBrokerPassword(SettingPassword)}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
        EXPECT_EQ(broker->log().find(secret), std::string::npos) << secret;
    }
}

TEST_F(CloudLinkBroker, RefusedAccountShowsCheckEmailAndPasswordAndRetriesAfter10s) {
    peer->result = 1;
    MakeClient();
    std::atomic<int> wakes{0};
    // Counts calls from the connector to its owner; it is atomic because the connector runs on its
    // own loop thread.
    client->connector.wakeOwner = [&] { ++wakes; };
    client->Start();
    ASSERT_TRUE(Until([&] { return client->ConfigurationTroubleText() != ""; }));
    EXPECT_EQ(client->ConfigurationTroubleText(), "Check Email and Password");
    EXPECT_EQ(client->ConnectionTroubleText(), "Unable to Communicate with Vigilon");
    EXPECT_EQ(client->connector.clientId(), "");
    // Once the refusal is handled the connector is in Waiting, with one registration sent so far.
    ASSERT_TRUE(Until([&] { return client->connector.state() == CloudConnector::Waiting; }));
    EXPECT_EQ(peer->Count(CP::RegistrationType, CP::RegistrationRequestType), 1u);
    EXPECT_GT(wakes.load(), 0);  // the offline report woke the owner

    peer->result = 0;
    // The gateway may have gone before acknowledging the refusal; the peer forgets it.
    peer->transport.reset();
    // 11 s is past the 10 s retry delay, so a second registration goes out; it succeeds and clears
    // the configuration trouble text.
    Advance(11);
    ASSERT_TRUE(Until([&] { return client->IsOnline(); }));
    EXPECT_EQ(peer->Count(CP::RegistrationType, CP::RegistrationRequestType), 2u);
    EXPECT_EQ(client->ConfigurationTroubleText(), "");
}

TEST_F(CloudLinkBroker, UnansweredRegistrationTimesOutAfter10s) {
    peer->silent = true;
    MakeClient();
    client->Start();
    ASSERT_TRUE(
        Until([&] { return peer->Count(CP::RegistrationType, CP::RegistrationRequestType) == 1; }));
    // With no reply the connector stays in Registering and shows no trouble text until the time
    // runs out.
    ASSERT_EQ(client->connector.state(), CloudConnector::Registering);
    EXPECT_EQ(client->ConfigurationTroubleText(), "");
    // The clock is moved directly and the connector woken; 11 s passes the 10 s limit, giving
    // Waiting and the timeout text.
    clock.AdvanceSeconds(11);
    client->connector.Wake();
    ASSERT_TRUE(Until([&] { return client->connector.state() == CloudConnector::Waiting; }));
    EXPECT_EQ(client->ConfigurationTroubleText(), "Timeout. Server may be unavailable.");
    EXPECT_FALSE(client->IsOnline());
}

TEST_F(CloudLinkBroker, BrokerStoppedTakesTheLinkOfflineAndItComesBackByItself) {
    MakeClient();
    client->Start();
    ASSERT_TRUE(Until([&] { return client->IsOnline(); }));
    client->SendSignal("/p1", 1, "Panel 1", 0x1000010, "", "Fire", 0, true, false);
    ASSERT_TRUE(Until([&] { return peer->Count(CP::SignalType) == 1; }));

    ASSERT_TRUE(Settled());
    // Settling first means the first signal is fully confirmed before the link drops.
    broker->stop();
    ASSERT_TRUE(Until([&] { return !client->IsOnline(); }));
    EXPECT_EQ(client->ConnectionTroubleText(), "Unable to Communicate with Vigilon");
    ASSERT_TRUE(Until([&] { return client->connector.state() == CloudConnector::Waiting; }));
    // Offline, frames are dropped rather than queued.
    client->SendSignal("/p1", 1, "Panel 1", 0x1000010, "", "Fire", 0, false, false);

    // The peer needs a new connection after the broker restart; then 11 s passes the retry delay
    // so the gateway reconnects.
    ASSERT_TRUE(broker->start());
    ASSERT_TRUE(peer->Connect(Host()));
    ASSERT_TRUE(Until([&] { return peer->client.isUp(); }));
    Advance(11);
    ASSERT_TRUE(Until([&] { return client->IsOnline(); }));
    EXPECT_EQ(client->ConnectionTroubleText(), "");
    // Coming back online it announces exactly once, and the signal count stays 1 because the
    // signal sent while offline was dropped.
    EXPECT_EQ(peer->Count(CP::InformationType, CP::InformationResponseType), 1u);
    EXPECT_EQ(peer->Count(CP::SignalType), 1u);
}

// A cloud frame of `type` / `subType` with `clientId` in its envelope; `fill` completes the body.
template <typename Fill>
Bytes CloudFrame(std::uint16_t type, std::uint16_t subType, std::uint32_t id,
                 const std::string& clientId, Fill fill) {
    CP::TransmitBuffer t(type, id);
    // Only registration frames ask for delivery confirmation; requests carry 0.
    t.message.number2 = type == CP::RegistrationType ? CP::ProtocolMessage::ConfirmsDelivery : 0;
    auto* outer = dynamic_cast<pcg::UnionMessage*>(t.message.body.get());
    outer->type = subType;
    bool ok = true;
    outer->createBody(ok);
    // fill gets the union message after its body exists, so it can reach the typed body through
    // bodyAs.
    fill(*outer);
    return Telvar::Cloud::FinishFrame(t, clientId, "/", "/p1");
}

Bytes Reply(std::uint32_t id, std::uint32_t result, const std::string& clientId,
            const std::string& host) {
    // The given clientId goes into both the envelope and the response body.
    return CloudFrame(CP::RegistrationType, CP::RegistrationResponseType, id, clientId,
                      [&](pcg::UnionMessage& outer) {
                          auto* body = outer.bodyAs<CP::RegistrationResponseStruct>();
                          body->result = result;
                          body->clientId = clientId;
                          body->brokerHost = host;
                      });
}

Bytes Silence(std::uint32_t id, const std::string& clientId) {
    return CloudFrame(CP::CommandType, CP::CommandSilenceType, id, clientId,
                      [](pcg::UnionMessage&) {});
}

// Only the reply to the registration being waited for is taken, never with the local identity;
// requests count only from the cloud's queue under the gateway's own client id, and once.
TEST_F(CloudLinkBroker, OnlyTheCloudIsHeardAndOnlyAsMuchAsItAsks) {
    testing::internal::CaptureStderr();
    // The intruder is a second party on the same broker with its own account, queue "intruder" and
    // its own state folder.
    const std::filesystem::path identity = Telvar::Test::TestRoot() / "intruder";
    std::filesystem::create_directories(identity);
    Telvar::Test::CloudParty intruder(loop, anchors, "intruder", identity.string());
    int intruderHeard = 0;
    // Counts every message that reaches the intruder; the gateway must never answer it, so this
    // must stay 0.
    intruder.client.onMessage = [&](std::span<const std::uint8_t>) { ++intruderHeard; };
    ASSERT_TRUE(intruder.client.connect(Host(), "intruder", Telvar::Test::IntruderUser,
                                        Telvar::Test::IntruderPassword));
    // The peer stays silent, so the gateway waits in Registering and this test supplies the
    // registration replies itself.
    peer->silent = true;
    MakeClient();
    int silences = 0;
    client->handlers[CloudClient::Silence] = [&](const std::string&, CP::ReceiveBuffer&) {
        ++silences;
    };
    client->Start();
    ASSERT_TRUE(Until([&] {
        return intruder.client.isUp() &&
               peer->Count(CP::RegistrationType, CP::RegistrationRequestType) == 1;
    }));
    // pending is the id of the last registration frame the peer saw, which is the one the gateway
    // waits on.
    std::uint32_t pending = 0;
    for (const Received& r : peer->frames) {
        if (r.type == CP::RegistrationType) pending = r.id;
    }
    const CloudConnector& connector = client->connector;
    const std::string gateway = client->AddressText();
    const auto fromCloud = [&](Bytes frame) {
        peer->transport.enqueue(gateway, std::move(frame), 0, MessageChannel::SendAtOnce);
        peer->transport.pass();
    };
    // One envelope each: nothing acknowledges them, so a chunk sender would hold the next back.
    std::uint32_t intruderNumber = 0;
    const auto fromIntruder = [&](const Bytes& frame) {
        // A hand-built envelope with a rising number, so each frame from the intruder is sent as
        // its own single envelope.
        const Telvar::Cloud::Envelope envelope{
            Telvar::Cloud::Envelope::Data, "intruder", ++intruderNumber, 1, 0, frame};
        ASSERT_EQ(intruder.client.publish(gateway, envelope.encode()), 0);
    };

    // While registering: the intruder's own reply, a reply to another frame, the local identity.
    fromIntruder(Reply(pending, 0, "evil-site", "evil.example:8883"));
    ASSERT_TRUE(Until([&] { return connector.refusedMessages() == 1; }));
    fromCloud(Reply(pending + 1, 0, "evil-site", "evil.example:8883"));
    fromCloud(Reply(pending, 0, "local", ""));
    ASSERT_TRUE(Until([&] { return connector.refusedMessages() == 3; }));
    EXPECT_EQ(connector.state(), CloudConnector::Registering);
    EXPECT_EQ(connector.clientId(), "");

    fromCloud(Reply(pending, 0, "site-1", ""));
    ASSERT_TRUE(Until([&] { return client->IsOnline(); }));
    EXPECT_EQ(connector.clientId(), "site-1");
    // Online, the same reply again (or a refusal) would move the gateway: it is refused.
    fromCloud(Reply(pending, 0, "site-2", "evil.example:8883"));
    fromCloud(Reply(pending, 1, "", ""));
    ASSERT_TRUE(Until([&] { return connector.refusedMessages() == 5; }));
    EXPECT_EQ(connector.clientId(), "site-1");
    EXPECT_EQ(connector.brokerHost(), "");
    EXPECT_EQ(connector.brokerInUse(), Host());
    EXPECT_EQ(client->ConfigurationTroubleText(), "");

    // Requests: from the intruder, or naming another site, are refused; the cloud's own is
    // carried out once, however often it arrives.
    fromIntruder(Silence(7, ""));
    fromCloud(Silence(8, "site-9"));
    ASSERT_TRUE(Until([&] { return connector.refusedMessages() == 7; }));
    fromCloud(Silence(9, "site-1"));
    fromCloud(Silence(9, "site-1"));
    fromCloud(Silence(10, ""));
    ASSERT_TRUE(Until([&] { return silences == 2 && connector.repeatedRequests() == 1; }));
    ASSERT_TRUE(Settled());
    EXPECT_EQ(silences, 2);
    EXPECT_EQ(connector.refusedMessages(), 7u);
    EXPECT_EQ(intruderHeard, 0);
    EXPECT_TRUE(client->IsOnline());

    // Refusals reach the event log at most once a minute, with what came since the last line.
    Advance(61);
    fromIntruder(Silence(11, ""));
    ASSERT_TRUE(Until([&] { return connector.refusedMessages() == 8; }));
    client.reset();
    const std::string log = testing::internal::GetCapturedStderr();
    std::vector<std::string> refusals;
    for (std::size_t at = log.find("Cloud: refused "); at != std::string::npos;
         at = log.find("Cloud: refused ", at + 1)) {
        refusals.push_back(log.substr(at, log.find('\n', at) - at));
    }
    ASSERT_EQ(refusals.size(), 2u) << log;
    EXPECT_NE(refusals[0].find("refused 1 message(s)"), std::string::npos) << refusals[0];
    EXPECT_NE(refusals[0].find("\"intruder\""), std::string::npos) << refusals[0];
    EXPECT_NE(refusals[1].find("refused 7 message(s)"), std::string::npos) << refusals[1];
    // The identity is logged when it changes, but never its value, the token.
    EXPECT_NE(log.find("Cloud: registered with a new identity"), std::string::npos) << log;
    // The new identity is logged as an event, but the id site-1 itself never appears in the log.
    EXPECT_EQ(log.find("site-1"), std::string::npos) << log;
}

}  // namespace
