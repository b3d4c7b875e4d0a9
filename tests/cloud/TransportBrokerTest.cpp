// The cloud transport on both ends of a real mosquitto: a gateway and a stand-in cloud party,
// each a transport over its own MQTT client. A frame of 100,000 bytes goes out in four chunks
// (more than the MQTT send buffer holds at once, so the backlog takes part), is reassembled,
// acknowledged, and confirmed by a reply frame; the next frame waits for that confirmation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/AsyncLookup.h"
#include "support/BrokerSupport.h"
#include "support/CloudParty.h"

namespace {

using Telvar::Cloud::MessageChannel;
using Telvar::Test::Broker;
using Telvar::Test::RunUntil;
using Bytes = std::vector<std::uint8_t>;

// A party that keeps every frame it receives.
struct Party : Telvar::Test::CloudParty {
    std::vector<std::pair<std::string, Bytes>> frames;

    Party(Telvar::Platform::EventLoop& loop, const Telvar::Util::TrustAnchors& anchors,
          std::string queueName)
        : CloudParty(loop, anchors, std::move(queueName),
                     (Telvar::Test::TestRoot() / "identity").string()) {
        transport.onFrame = [this](const std::string& from, Bytes frame) {
            frames.emplace_back(from, std::move(frame));
        };
    }
};

TEST(CloudTransportBroker, LargeFrameReassembledAcknowledgedAndConfirmed) {
    SKIP_ASYNC_LOOKUP_UNDER_TSAN();
    Broker broker("transport");
    ASSERT_TRUE(broker.ready);
    Telvar::Util::TrustAnchors anchors;
    ASSERT_TRUE(anchors.loadPemFile(broker.caFile().string()));
    std::filesystem::create_directories(Telvar::Test::TestRoot() / "identity");
    Telvar::Platform::EventLoop loop;
    Party gateway(loop, anchors, "00:11:22:33:44:55:01");
    Party cloud(loop, anchors, "telemetry");
    ASSERT_TRUE(
        gateway.client.connect(broker.host(), gateway.name, Broker::User, Broker::Password));
    ASSERT_TRUE(cloud.client.connect(broker.host(), cloud.name, Broker::User, Broker::Password));
    ASSERT_TRUE(RunUntil(loop, [&] { return gateway.client.isUp() && cloud.client.isUp(); }));

    Bytes large(100000);
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7);
    const Bytes small = {1, 2, 3};
    gateway.transport.enqueue(cloud.name, large, 1, 0);
    gateway.transport.enqueue(cloud.name, small, 2, 0);
    std::vector<Bytes> received;
    const bool done = RunUntil(loop, [&] {
        gateway.transport.pass();
        cloud.transport.pass();
        // The cloud side confirms every frame with a reply that carries the frame's id.
        for (const auto& [from, bytes] : cloud.frames) {
            received.push_back(bytes);
            const auto confirmed = static_cast<std::uint8_t>(received.size());
            cloud.transport.enqueue(from, Bytes{confirmed}, 0, MessageChannel::SendAtOnce);
        }
        cloud.frames.clear();
        for (const auto& [from, reply] : gateway.frames) gateway.transport.confirm(from, reply[0]);
        gateway.frames.clear();
        return received.size() >= 2 && gateway.transport.channelCount() == 0;
    });
    ASSERT_TRUE(done) << received.size();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], large);
    EXPECT_EQ(received[1], small);
    EXPECT_EQ(gateway.transport.backlogSize(), 0u);
    EXPECT_TRUE(gateway.client.isUp());
    EXPECT_TRUE(cloud.client.isUp());
}

}  // namespace
