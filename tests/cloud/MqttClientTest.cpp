// The MQTT client against a real mosquitto with a TLS listener: credentials, the broker check,
// payload limits, a broker restart and the keep-alive on the manual clock. The event loop runs on
// the test thread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/MqttClient.h"
#include "net/TrustAnchors.h"
#include "support/AsyncLookup.h"
#include "support/BrokerSupport.h"
#include "support/ManualClock.h"

namespace {

using Telvar::Cloud::MqttClient;
using Telvar::Cloud::MqttEngine;
using Telvar::Platform::EventLoop;
using Telvar::Test::Broker;
using Telvar::Test::RunUntil;
using Bytes = std::vector<std::uint8_t>;

// The tests use this string both as the client identifier and as the publish topic. They rely on
// the broker handing publishes on this topic back to the same client, which is how each test sees
// its own messages arrive.
const std::string ClientId = "00:11:22:33:44:55:01";

// Bundles an event loop, trust anchors loaded from one CA file and a client that keeps its files
// under the test root's "client" directory. The onMessage and onClosed handlers feed received and
// closed, which the RunUntil predicates poll.
struct ClientRig {
    EventLoop loop;
    Telvar::Util::TrustAnchors anchors;
    std::unique_ptr<MqttClient> client;
    std::vector<Bytes> received;
    int closed = 0;

    // Members are destroyed in reverse order of declaration, so the client goes before the anchors
    // and the loop it was given.
    explicit ClientRig(const std::filesystem::path& caFile) {
        EXPECT_TRUE(anchors.loadPemFile(caFile.string()));
        std::filesystem::create_directories(Telvar::Test::TestRoot() / "client");
        client = std::make_unique<MqttClient>(loop, (Telvar::Test::TestRoot() / "client").string(),
                                              &anchors);
        // The callback copies the payload out of the span, so the test keeps the bytes after the
        // callback returns.
        client->onMessage = [this](std::span<const std::uint8_t> p) {
            received.emplace_back(p.begin(), p.end());
        };
        client->onClosed = [this] { ++closed; };
    }
    // The password defaults to the broker's, so only the refused-credentials test has to pass
    // another one.
    bool connect(const std::string& host, const std::string& password = Broker::Password) {
        return client->connect(host, ClientId, Broker::User, password);
    }
};

TEST(MqttClientBroker, ConnectsSubscribesAndCarriesPayloadsUpToTheLimit) {
    SKIP_ASYNC_LOOKUP_UNDER_TSAN();
    Broker broker("ok");
    ASSERT_TRUE(broker.ready);
    ClientRig rig(broker.caFile());
    ASSERT_TRUE(rig.connect(broker.host()));
    // The wait ends on either outcome, so a failed handshake stops it at once. The next assertion
    // then prints lastError as a number.
    ASSERT_TRUE(RunUntil(rig.loop, [&] { return rig.client->isUp() || rig.closed; }));
    ASSERT_TRUE(rig.client->isUp()) << static_cast<int>(rig.client->lastError());
    // Publish to the own queue: the broker hands each one back.
    const Bytes small = {1, 2, 3};
    // 32768 bytes is the largest payload publish accepts. One byte more gives TooLarge, and an
    // empty topic gives NotSent; neither puts anything on the wire.
    const Bytes largest(32768, 0x42);
    EXPECT_EQ(rig.client->publish(ClientId, small), MqttClient::Queued);
    EXPECT_EQ(rig.client->publish(ClientId, largest), MqttClient::Queued);
    EXPECT_EQ(rig.client->publish(ClientId, Bytes(32769, 1)), MqttClient::TooLarge);
    EXPECT_EQ(rig.client->publish("", small), MqttClient::NotSent);
    // Only the two Queued publishes come back, and they come back in the order they were sent.
    ASSERT_TRUE(RunUntil(rig.loop, [&] { return rig.received.size() >= 2 || rig.closed; }));
    EXPECT_EQ(rig.received[0], small);
    EXPECT_EQ(rig.received[1], largest);
    EXPECT_EQ(rig.closed, 0);
    // This text appears in the broker log only once a login has got through. The CA test below
    // expects it to be absent.
    EXPECT_NE(broker.log().find("u'gateway'"), std::string::npos);
}

// The plain form carries the same session over TCP without TLS; its broker end closing the
// connection is seen as for TLS.
TEST(MqttClientBroker, PlainTcpClientCarriesPayloadsAndSeesTheBrokerGo) {
    SKIP_ASYNC_LOOKUP_UNDER_TSAN();
    Broker broker("plain");
    ASSERT_TRUE(broker.ready);
    EventLoop loop;
    // The PlainTcp form takes no certificate directory and no anchors, and plain() reports which
    // form was built.
    MqttClient client(loop, MqttClient::PlainTcp{});
    EXPECT_TRUE(client.plain());
    std::vector<Bytes> received;
    int closed = 0;
    client.onMessage = [&](std::span<const std::uint8_t> p) {
        received.emplace_back(p.begin(), p.end());
    };
    client.onClosed = [&] { ++closed; };
    ASSERT_TRUE(client.connect(broker.plainHost(), ClientId, Broker::User, Broker::Password));
    ASSERT_TRUE(RunUntil(loop, [&] { return client.isUp() || closed; }));
    ASSERT_TRUE(client.isUp()) << static_cast<int>(client.lastError());
    const Bytes largest(32768, 0x42);
    EXPECT_EQ(client.publish(ClientId, largest), MqttClient::Queued);
    ASSERT_TRUE(RunUntil(loop, [&] { return !received.empty() || closed; }));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], largest);
    // Stopping the broker must reach onClosed through the plain socket too. After that,
    // isConnected is false.
    broker.stop();
    ASSERT_TRUE(RunUntil(loop, [&] { return closed > 0; }));
    EXPECT_FALSE(client.isConnected());
}

TEST(MqttClientBroker, RefusedCredentialsEndTheConnection) {
    SKIP_ASYNC_LOOKUP_UNDER_TSAN();
    Broker broker("refused");
    ASSERT_TRUE(broker.ready);
    ClientRig rig(broker.caFile());
    // With the wrong password the broker refuses the CONNECT, and the client records
    // ConnectionRefused before it closes.
    ASSERT_TRUE(rig.connect(broker.host(), "wrong"));
    ASSERT_TRUE(RunUntil(rig.loop, [&] { return rig.closed > 0; }));
    EXPECT_FALSE(rig.client->isConnected());
    EXPECT_FALSE(rig.client->isUp());
    EXPECT_EQ(rig.client->lastError(), MqttEngine::Error::ConnectionRefused);
}

TEST(MqttClientBroker, BrokerFromAnotherCaOrForAnotherNameIsRefused) {
    SKIP_ASYNC_LOOKUP_UNDER_TSAN();
    Broker broker("check");
    ASSERT_TRUE(broker.ready);
    const auto otherCa = Telvar::Test::TestRoot() / "other-ca";
    // Creates certificates under a CA that did not sign the broker's certificate.
    ASSERT_TRUE(Telvar::Test::MakeCertificates(otherCa, ""));
    {
        ClientRig rig(otherCa / "ca.pem");
        ASSERT_TRUE(rig.connect(broker.host()));
        ASSERT_TRUE(RunUntil(rig.loop, [&] { return rig.closed > 0; }));
        EXPECT_FALSE(rig.client->isUp());
        // A nonzero lastTlsError shows that the connection ended in the TLS check, before any MQTT
        // exchange.
        EXPECT_NE(rig.client->lastTlsError(), 0);
    }
    {
        // The right CA, but the certificate names "localhost", not the address.
        ClientRig rig(broker.caFile());
        // This is the same broker and port, reached by address instead of by the name its
        // certificate carries.
        ASSERT_TRUE(rig.connect("127.0.0.1:" + std::to_string(broker.port)));
        ASSERT_TRUE(RunUntil(rig.loop, [&] { return rig.closed > 0; }));
        EXPECT_FALSE(rig.client->isUp());
        EXPECT_NE(rig.client->lastTlsError(), 0);
    }
    // Neither rig got as far as a login.
    EXPECT_EQ(broker.log().find("u'gateway'"), std::string::npos);
}

TEST(MqttClientBroker, EmptyHostNameOrBadPortNeverConnects) {
    SKIP_ASYNC_LOOKUP_UNDER_TSAN();
    Telvar::Util::TrustAnchors anchors;
    EventLoop loop;
    MqttClient client(loop, (Telvar::Test::TestRoot() / "client").string(), &anchors);
    // connect itself rejects every one of these hosts. The cases are an empty host, an empty name
    // before the port, ports 0 and 65536 outside the 16-bit range, and a port that is not a
    // number.
    for (const std::string host : {"", ":8883", "localhost:0", "localhost:65536", "localhost:x"}) {
        EXPECT_FALSE(client.connect(host, ClientId, "u", "p")) << host;
        EXPECT_FALSE(client.isConnected()) << host;
    }
    std::string host;
    std::uint16_t port = 0;
    // Without a port, SplitHost yields 8883; an explicit port replaces it.
    ASSERT_TRUE(MqttClient::SplitHost("broker.example", host, port));
    EXPECT_EQ(host, "broker.example");
    EXPECT_EQ(port, 8883);
    ASSERT_TRUE(MqttClient::SplitHost("broker.example:1883", host, port));
    EXPECT_EQ(port, 1883);
}

TEST(MqttClientBroker, BrokerRestartEndsTheConnectionAndANewOneComesUp) {
    SKIP_ASYNC_LOOKUP_UNDER_TSAN();
    Broker broker("restart");
    ASSERT_TRUE(broker.ready);
    ClientRig rig(broker.caFile());
    ASSERT_TRUE(rig.connect(broker.host()));
    ASSERT_TRUE(RunUntil(rig.loop, [&] { return rig.client->isUp(); }));
    broker.stop();
    ASSERT_TRUE(RunUntil(rig.loop, [&] { return rig.closed > 0; }));
    EXPECT_FALSE(rig.client->isConnected());
    // The same client object connects again after its close, with no new rig.
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(rig.connect(broker.host()));
    ASSERT_TRUE(RunUntil(rig.loop, [&] { return rig.client->isUp(); }));
    // The publish coming back shows that the new session subscribed again.
    EXPECT_EQ(rig.client->publish(ClientId, Bytes{7}), MqttClient::Queued);
    ASSERT_TRUE(RunUntil(rig.loop, [&] { return !rig.received.empty(); }));
}

TEST(MqttClientBroker, KeepAlivePingOnTheManualClock) {
    SKIP_ASYNC_LOOKUP_UNDER_TSAN();
    Broker broker("ping");
    ASSERT_TRUE(broker.ready);
    ClientRig rig(broker.caFile());
    ASSERT_TRUE(rig.connect(broker.host()));
    ASSERT_TRUE(RunUntil(rig.loop, [&] { return rig.client->isUp(); }));
    // From here on time moves only by hand, from where the real clock stands.
    Telvar::Test::ManualClock clock(Telvar::Platform::SystemMonotonicNanoseconds());
    // 299 seconds is one short of the engine's 300-second idle limit, so no PINGREQ may show yet.
    clock.AdvanceSeconds(299);
    // Wake is called after each advance so the loop runs again against the moved clock.
    rig.loop.Wake();
    // The predicate is never true, so this only runs the loop up to the given bound; the result is
    // ignored on purpose.
    RunUntil(
        rig.loop, [] { return false; }, 300);
    EXPECT_EQ(broker.log().find("PINGREQ"), std::string::npos);
    // At 301 seconds the idle limit is passed. The test waits for the broker's answer in its log,
    // not for the request.
    clock.AdvanceSeconds(2);
    rig.loop.Wake();
    ASSERT_TRUE(RunUntil(rig.loop, [&] {
        return broker.log().find("Sending PINGRESP to " + ClientId) != std::string::npos;
    }));
    RunUntil(
        rig.loop, [] { return false; }, 300);
    // The answered ping keeps the connection up, and onClosed never fired.
    EXPECT_TRUE(rig.client->isUp());
    EXPECT_EQ(rig.closed, 0);
}

}  // namespace
