// The cloud message transport without I/O: envelopes, chunking, acknowledgements and resends,
// reassembly and its bounds, message channels and the backlog. Two real transports are wired
// through an in-memory topic table; timers run on the manual clock.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cloud/CloudTransport.h"
#include "support/ManualClock.h"

namespace {

using Telvar::Cloud::ChunkReceiver;
using Telvar::Cloud::CloudTransport;
using Telvar::Cloud::DecodeEnvelope;
using Telvar::Cloud::Envelope;
using Telvar::Cloud::MessageChannel;
using Telvar::Test::ManualClock;
using Bytes = std::vector<std::uint8_t>;

const std::string Gateway = "00:11:22:33:44:55:01";  // 20 characters
const std::string Cloud = "telemetry";

Bytes Pattern(std::size_t size, std::uint8_t seed = 0) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + seed);
    return out;
}

Bytes Encode(std::uint8_t kind, const std::string& sender, std::uint32_t number,
             std::uint32_t count, std::uint32_t index, const Bytes& data = {}) {
    return Envelope{kind, sender, number, count, index, data}.encode();
}

// One party of the transport with everything it published and received recorded.
struct Party {
    std::string name;
    CloudTransport transport;
    std::vector<std::pair<std::string, Bytes>> published;
    std::vector<std::pair<std::string, Bytes>> frames;
    std::vector<std::string> delivered, failed, timedOut;
    int publishResult = CloudTransport::Queued;

    explicit Party(std::string queueName) : name(std::move(queueName)) {
        transport.ownQueueName = [this] { return name; };
        transport.mqttPublish = [this](const std::string& topic, std::span<const std::uint8_t> b) {
            if (publishResult == CloudTransport::Queued)
                published.emplace_back(topic, Bytes(b.begin(), b.end()));
            return publishResult;
        };
        transport.onFrame = [this](const std::string& from, Bytes frame) {
            frames.emplace_back(from, std::move(frame));
        };
        transport.onDelivered = [this](const std::string& t) { delivered.push_back(t); };
        transport.onFailed = [this](const std::string& t) { failed.push_back(t); };
        transport.onConfirmTimeout = [this](const std::string& t) { timedOut.push_back(t); };
    }

    std::vector<Envelope> decoded() const {
        std::vector<Envelope> out;
        for (const auto& [topic, bytes] : published) {
            Envelope e;
            EXPECT_TRUE(DecodeEnvelope(bytes, e));
            out.push_back(e);
        }
        return out;
    }
};

// Moves everything `from` published for `to` into `to`, optionally dropping acknowledgements.
void Carry(Party& from, Party& to, bool dropAcks = false) {
    auto batch = std::move(from.published);
    from.published.clear();
    for (const auto& [topic, bytes] : batch) {
        if (topic != to.name) continue;
        if (dropAcks && bytes[0] == Envelope::Acknowledgement) continue;
        to.transport.dispatch(bytes);
    }
}

TEST(CloudEnvelope, EncodesAndDecodesTheFields) {
    const Bytes data = {9, 8, 7};
    const Bytes bytes = Encode(Envelope::Data, "ab", 0x01020304, 5, 4, data);
    EXPECT_EQ(bytes, (Bytes{1, 2, 'a', 'b', 4, 3, 2, 1, 5, 0, 0, 0, 4, 0, 0, 0, 9, 8, 7}));
    Envelope e;
    ASSERT_TRUE(DecodeEnvelope(bytes, e));
    EXPECT_EQ(e.kind, Envelope::Data);
    EXPECT_EQ(e.sender, "ab");
    EXPECT_EQ(e.messageNumber, 0x01020304u);
    EXPECT_EQ(e.chunkCount, 5u);
    EXPECT_EQ(e.chunkIndex, 4u);
    EXPECT_EQ(Bytes(e.data.begin(), e.data.end()), data);
    // Every prefix shorter than the fields fails; the bare fields decode with no data.
    for (std::size_t n = 0; n < 16; ++n) {
        EXPECT_FALSE(DecodeEnvelope(std::span(bytes.data(), n), e)) << n;
    }
    ASSERT_TRUE(DecodeEnvelope(std::span(bytes.data(), 16), e));
    EXPECT_TRUE(e.data.empty());
}

TEST(CloudEnvelope, RefusesWhatCannotBeAnsweredOrIsTooLarge) {
    Envelope e;
    EXPECT_FALSE(DecodeEnvelope({}, e));
    Bytes pastEnd = Encode(Envelope::Data, "ab", 1, 1, 0);
    pastEnd[1] = 200;  // sender length past the payload
    EXPECT_FALSE(DecodeEnvelope(pastEnd, e));
    EXPECT_FALSE(DecodeEnvelope(Encode(Envelope::Data, "", 1, 1, 0), e));
    EXPECT_FALSE(DecodeEnvelope(Encode(Envelope::Data, "a/#", 1, 1, 0), e));
    EXPECT_FALSE(DecodeEnvelope(Encode(Envelope::Data, "+", 1, 1, 0), e));
    // 32,768 bytes is the largest envelope; none larger is built or taken.
    const Bytes largest = Encode(Envelope::Data, "ab", 1, 1, 0, Bytes(32768 - 16, 1));
    EXPECT_EQ(largest.size(), 32768u);
    EXPECT_TRUE(DecodeEnvelope(largest, e));
    EXPECT_TRUE(Encode(Envelope::Data, "ab", 1, 1, 0, Bytes(32768 - 15, 1)).empty());
    Bytes over = largest;
    over.push_back(0);
    EXPECT_FALSE(DecodeEnvelope(over, e));
    EXPECT_TRUE(Encode(Envelope::Data, std::string(256, 'n'), 1, 1, 0).empty());
}

TEST(CloudChunking, ChunkSizesFollowTheQueueName) {
    ManualClock clock;
    struct Case {
        std::size_t frame;
        std::vector<std::size_t> chunks;
    };
    const Case cases[] = {
        {100000, {32734, 32734, 32734, 1798}},
        {32734, {32734, 0}},
        {32733, {32733}},
        {0, {0}},
    };
    for (const auto& c : cases) {
        Party gw(Gateway);
        gw.transport.enqueue(Cloud, Pattern(c.frame), 7, MessageChannel::SendAtOnce);
        const auto envelopes = gw.decoded();
        ASSERT_EQ(envelopes.size(), c.chunks.size()) << c.frame;
        for (std::size_t i = 0; i < envelopes.size(); ++i) {
            EXPECT_EQ(envelopes[i].messageNumber, 1u);
            EXPECT_EQ(envelopes[i].chunkCount, c.chunks.size());
            EXPECT_EQ(envelopes[i].chunkIndex, i);
            EXPECT_EQ(envelopes[i].data.size(), c.chunks[i]);
            EXPECT_EQ(envelopes[i].sender, Gateway);
            EXPECT_LE(gw.published[i].second.size(), Envelope::MaxSize);
        }
    }
}

TEST(CloudChunking, NoOwnNameNoEnvelope) {
    ManualClock clock;
    Party gw("");
    gw.transport.enqueue(Cloud, Pattern(10), 1, MessageChannel::SendAtOnce);
    EXPECT_TRUE(gw.published.empty());
}

TEST(CloudTransportPair, LargeFrameReassembledAndEveryChunkAcknowledged) {
    ManualClock clock;
    Party gw(Gateway), cloud(Cloud);
    const Bytes frame = Pattern(100000, 3);
    gw.transport.enqueue(Cloud, frame, 1, 0);
    Carry(gw, cloud);
    ASSERT_EQ(cloud.frames.size(), 1u);
    EXPECT_EQ(cloud.frames[0].first, Gateway);
    EXPECT_EQ(cloud.frames[0].second, frame);
    ASSERT_EQ(cloud.published.size(), 4u);  // one acknowledgement per chunk
    for (const auto& e : cloud.decoded()) EXPECT_EQ(e.kind, Envelope::Acknowledgement);
    Carry(cloud, gw);
    EXPECT_EQ(gw.delivered, std::vector<std::string>{Cloud});
    // Delivered, so nothing is sent again.
    clock.AdvanceSeconds(10);
    gw.transport.pass();
    EXPECT_TRUE(gw.published.empty());
    EXPECT_TRUE(gw.failed.empty());
}

TEST(CloudTransportPair, LostAcknowledgementsMeanThreeSendingsThenFailure) {
    ManualClock clock;
    Party gw(Gateway), cloud(Cloud);
    gw.transport.enqueue(Cloud, Pattern(40000), 1, MessageChannel::SendAtOnce);
    gw.transport.enqueue(Cloud, Pattern(10, 1), 2, MessageChannel::SendAtOnce);
    int sendings = 0;
    for (int second = 0; second <= 12; ++second) {
        if (!gw.published.empty() && gw.decoded()[0].messageNumber == 1) ++sendings;
        Carry(gw, cloud);
        Carry(cloud, gw, /*dropAcks=*/true);
        clock.AdvanceMs(1001);
        gw.transport.pass();
    }
    EXPECT_EQ(sendings, 3);
    EXPECT_EQ(gw.failed, std::vector<std::string>{Cloud});
    // The receiver had the first message whole at every sending (at-least-once delivery), and
    // the next message started after the failure.
    ASSERT_GE(cloud.frames.size(), 4u);
    EXPECT_EQ(cloud.frames[0].second, Pattern(40000));
    EXPECT_EQ(cloud.frames[3].second, Pattern(10, 1));
}

TEST(CloudTransportPair, UnmatchedAcknowledgementRemovesNothing) {
    ManualClock clock;
    Party gw(Gateway);
    gw.transport.enqueue(Cloud, Pattern(10), 1, MessageChannel::SendAtOnce);
    gw.transport.enqueue(Cloud, Pattern(10), 2, MessageChannel::SendAtOnce);
    gw.published.clear();
    gw.transport.dispatch(Encode(Envelope::Acknowledgement, Cloud, 99, 1, 0));
    EXPECT_TRUE(gw.delivered.empty());
    EXPECT_TRUE(gw.published.empty());
    gw.transport.dispatch(Encode(Envelope::Acknowledgement, Cloud, 1, 1, 0));
    EXPECT_EQ(gw.delivered.size(), 1u);
    ASSERT_EQ(gw.published.size(), 1u);  // the second message starts
    EXPECT_EQ(gw.decoded()[0].messageNumber, 2u);
    // With nothing in flight, any acknowledgement still reports delivery.
    gw.transport.dispatch(Encode(Envelope::Acknowledgement, Cloud, 2, 1, 0));
    gw.transport.dispatch(Encode(Envelope::Acknowledgement, Cloud, 42, 1, 0));
    EXPECT_EQ(gw.delivered.size(), 3u);
}

TEST(CloudReassembly, IgnoresChunksOutsideTheirCountOrBounds) {
    ManualClock clock;
    Party gw(Gateway);
    struct Case {
        const char* name;
        Bytes envelope;
    };
    const Case cases[] = {
        {"index 5 of 3", Encode(Envelope::Data, Cloud, 1, 3, 5, Bytes(4, 1))},
        {"index equal to count", Encode(Envelope::Data, Cloud, 1, 3, 3, Bytes(4, 1))},
        {"count 0", Encode(Envelope::Data, Cloud, 1, 0, 0)},
        {"huge count", Encode(Envelope::Data, Cloud, 1, 0xFFFFFFFF, 0, Bytes(4, 1))},
        {"count past the size bound",
         Encode(Envelope::Data, Cloud, 1, ChunkReceiver::MaxChunkCount + 1, 0, Bytes(4, 1))},
        {"unknown kind", Encode(2, Cloud, 1, 1, 0, Bytes(4, 1))},
    };
    for (const auto& c : cases) {
        gw.transport.dispatch(c.envelope);
        EXPECT_TRUE(gw.published.empty()) << c.name;
        EXPECT_TRUE(gw.frames.empty()) << c.name;
        EXPECT_EQ(gw.transport.receiver.openMessages(), 0u) << c.name;
    }
}

TEST(CloudReassembly, OpenMessagesAndHeldBytesAreBounded) {
    ManualClock clock;
    Party gw(Gateway);
    // One open message per sender, up to the bound; the next sender is not acknowledged.
    for (std::size_t i = 0; i <= ChunkReceiver::MaxOpenMessages; ++i) {
        gw.transport.dispatch(Encode(Envelope::Data, "s" + std::to_string(i), 1, 2, 0, Bytes(8)));
    }
    EXPECT_EQ(gw.transport.receiver.openMessages(), ChunkReceiver::MaxOpenMessages);
    EXPECT_EQ(gw.published.size(), ChunkReceiver::MaxOpenMessages);
    // Forgotten 3 s after their last chunk, and then room again.
    clock.AdvanceSeconds(4);
    gw.transport.pass();
    EXPECT_EQ(gw.transport.receiver.openMessages(), 0u);
    EXPECT_EQ(gw.transport.receiver.heldBytes(), 0u);

    // A message may hold at most MaxMessageBytes.
    gw.published.clear();
    const std::size_t chunk = Envelope::MaxSize - Envelope::FixedSize - 1;
    const std::uint32_t count = ChunkReceiver::MaxChunkCount;
    std::size_t taken = 0;
    for (std::uint32_t i = 0; i + 1 < count; ++i) {
        gw.transport.dispatch(Encode(Envelope::Data, "x", 5, count, i, Bytes(chunk, 1)));
        taken = gw.published.size();
    }
    EXPECT_LE(gw.transport.receiver.heldBytes(), ChunkReceiver::MaxMessageBytes);
    EXPECT_LT(taken, count - 1u);
    EXPECT_EQ(taken * chunk, gw.transport.receiver.heldBytes());
}

TEST(CloudReassembly, LateChunkWaitsForTheWholeResendAndDuplicatesAreAcknowledged) {
    ManualClock clock;
    Party gw(Gateway);
    const Bytes a = Pattern(5, 1), b = Pattern(6, 2);
    gw.transport.dispatch(Encode(Envelope::Data, Cloud, 9, 2, 0, a));
    gw.transport.dispatch(Encode(Envelope::Data, Cloud, 9, 2, 0, a));  // duplicate
    EXPECT_EQ(gw.published.size(), 2u);
    clock.AdvanceSeconds(4);
    gw.transport.pass();
    gw.transport.dispatch(Encode(Envelope::Data, Cloud, 9, 2, 1, b));
    EXPECT_TRUE(gw.frames.empty());
    gw.transport.dispatch(Encode(Envelope::Data, Cloud, 9, 2, 0, a));
    ASSERT_EQ(gw.frames.size(), 1u);
    Bytes whole = a;
    whole.insert(whole.end(), b.begin(), b.end());
    EXPECT_EQ(gw.frames[0].second, whole);
    // A chunk of another message number from the same sender starts over.
    gw.transport.dispatch(Encode(Envelope::Data, Cloud, 10, 2, 0, a));
    gw.transport.dispatch(Encode(Envelope::Data, Cloud, 11, 2, 1, b));
    EXPECT_EQ(gw.frames.size(), 1u);
}

TEST(CloudChannel, OneFrameInFlightUntilConfirmedPriorityFirst) {
    ManualClock clock;
    Party gw(Gateway), cloud(Cloud);
    gw.transport.enqueue(Cloud, Pattern(3, 1), 101, 0);
    gw.transport.enqueue(Cloud, Pattern(3, 2), 102, 0);
    gw.transport.enqueue(Cloud, Pattern(3, 3), 103, MessageChannel::Priority);
    gw.transport.enqueue(Cloud, Pattern(3, 4), 104, MessageChannel::SendAtOnce);
    Carry(gw, cloud);
    Carry(cloud, gw);
    Carry(gw, cloud);
    // The head and the reply went out; the queued ones wait for confirmation.
    ASSERT_EQ(cloud.frames.size(), 2u);
    EXPECT_EQ(cloud.frames[0].second, Pattern(3, 1));
    EXPECT_EQ(cloud.frames[1].second, Pattern(3, 4));
    gw.transport.confirm(Cloud, 999);  // not the head
    gw.transport.confirm(Cloud, 101);
    Carry(gw, cloud);
    Carry(cloud, gw);
    gw.transport.confirm(Cloud, 103);
    Carry(gw, cloud);
    Carry(cloud, gw);
    gw.transport.confirm(Cloud, 102);
    Carry(gw, cloud);
    ASSERT_EQ(cloud.frames.size(), 4u);
    EXPECT_EQ(cloud.frames[2].second, Pattern(3, 3));
    EXPECT_EQ(cloud.frames[3].second, Pattern(3, 2));
    EXPECT_EQ(gw.transport.channelCount(), 0u);
}

TEST(CloudChannel, UnconfirmedHeadDroppedAfterTwentySeconds) {
    ManualClock clock;
    Party gw(Gateway), cloud(Cloud);
    gw.transport.enqueue(Cloud, Pattern(3, 1), 1, 0);
    gw.transport.enqueue(Cloud, Pattern(3, 2), 2, 0);
    Carry(gw, cloud);
    Carry(cloud, gw);
    clock.AdvanceSeconds(20);
    gw.transport.pass();
    EXPECT_TRUE(gw.timedOut.empty());
    clock.AdvanceMs(1);
    gw.transport.pass();
    EXPECT_EQ(gw.timedOut, std::vector<std::string>{Cloud});
    Carry(gw, cloud);
    ASSERT_EQ(cloud.frames.size(), 2u);
    EXPECT_EQ(cloud.frames[1].second, Pattern(3, 2));
}

// Answers to a party that never acknowledges wait on its link up to a bound; past it they are
// dropped and counted, and the party's link drains what it kept, one message per three sendings.
TEST(CloudChannel, AnswersToASilentPartyAreBoundedAndCounted) {
    ManualClock clock;
    Party gw(Gateway), cloud(Cloud);
    const std::size_t extra = 40;
    for (std::size_t i = 0; i < MessageChannel::MaxAtOnceWaiting + 1 + extra; ++i) {
        gw.transport.enqueue("silent", Pattern(8, std::uint8_t(i)), std::uint32_t(i),
                             MessageChannel::SendAtOnce);
    }
    // One in flight, MaxAtOnceWaiting waiting, the rest dropped.
    EXPECT_EQ(gw.transport.sender.waiting("silent"), MessageChannel::MaxAtOnceWaiting);
    EXPECT_EQ(gw.transport.sender.droppedCount(), extra);
    // Another party's answers are not held up by the silent one.
    gw.transport.enqueue(Cloud, Pattern(8, 9), 1, MessageChannel::SendAtOnce);
    Carry(gw, cloud);
    Carry(cloud, gw);
    ASSERT_EQ(cloud.frames.size(), 1u);
    EXPECT_EQ(gw.transport.sender.droppedCount(), extra);
    // The silent party's first answer is given up after its three sendings; the next one goes.
    for (int i = 0; i < 3; ++i) {
        clock.AdvanceMs(3001);
        gw.transport.pass();
    }
    EXPECT_EQ(gw.failed, std::vector<std::string>{"silent"});
    EXPECT_EQ(gw.transport.sender.waiting("silent"), MessageChannel::MaxAtOnceWaiting - 1);
    gw.transport.enqueue("silent", Pattern(8), 7, MessageChannel::SendAtOnce);
    EXPECT_EQ(gw.transport.sender.droppedCount(), extra);
}

// Frames that wait for confirmation are bounded by their bytes, each queue on its own: past the
// bound a frame is dropped and counted, and room made by a confirmation is taken again.
TEST(CloudChannel, QueuesWaitingForConfirmationAreBoundedByTheirBytes) {
    ManualClock clock;
    Party gw(Gateway), cloud(Cloud);
    const std::size_t size = 1u << 20;
    const std::size_t fit = MessageChannel::MaxQueuedBytes / (size + 64);
    std::size_t accepted = 0;
    for (std::size_t i = 0; i < fit + 3; ++i) {
        const std::size_t dropped = gw.transport.sender.droppedCount();
        gw.transport.enqueue(Cloud, Bytes(size, std::uint8_t(i)), std::uint32_t(100 + i), 0);
        if (gw.transport.sender.droppedCount() == dropped) ++accepted;
    }
    EXPECT_GE(accepted, fit - 1);
    EXPECT_LT(accepted, fit + 3);
    const std::uint64_t dropped = gw.transport.sender.droppedCount();
    EXPECT_EQ(dropped, fit + 3 - accepted);
    // The priority queue has a bound of its own: a signal still goes.
    gw.transport.enqueue(Cloud, Pattern(3, 1), 1, MessageChannel::Priority);
    EXPECT_EQ(gw.transport.sender.droppedCount(), dropped);
    // Confirming the head makes room for one more.
    gw.transport.confirm(Cloud, 100);
    gw.transport.enqueue(Cloud, Bytes(size, 1), 999, 0);
    EXPECT_EQ(gw.transport.sender.droppedCount(), dropped);
    gw.transport.enqueue(Cloud, Bytes(size, 2), 1000, 0);
    EXPECT_EQ(gw.transport.sender.droppedCount(), dropped + 1);
}

// A gateway takes envelopes from the cloud only: strangers' partial messages take no room, get no
// acknowledgement, and their acknowledgements report no delivery.
TEST(CloudReassembly, WithASenderFilterStrangersTakeNoRoomFromTheCloud) {
    ManualClock clock;
    Party gw(Gateway);
    std::vector<std::string> refused;
    gw.transport.acceptsSender = [](std::string_view sender) { return sender == Cloud; };
    gw.transport.onRefused = [&](std::string_view sender) { refused.emplace_back(sender); };
    for (std::size_t i = 0; i < ChunkReceiver::MaxOpenMessages; ++i) {
        gw.transport.dispatch(Encode(Envelope::Data, "s" + std::to_string(i), 1, 2, 0, Bytes(8)));
    }
    gw.transport.enqueue(Cloud, Pattern(10), 1, 0);
    gw.published.clear();
    gw.transport.dispatch(Encode(Envelope::Acknowledgement, "stranger", 1, 1, 0));
    EXPECT_TRUE(gw.delivered.empty());
    EXPECT_EQ(refused.size(), ChunkReceiver::MaxOpenMessages + 1);
    EXPECT_EQ(refused.front(), "s0");
    EXPECT_EQ(gw.transport.receiver.openMessages(), 0u);
    EXPECT_EQ(gw.transport.receiver.heldBytes(), 0u);
    EXPECT_TRUE(gw.published.empty());

    // The cloud's own two-chunk message, with no time passing, is taken and acknowledged.
    gw.transport.dispatch(Encode(Envelope::Data, Cloud, 7, 2, 0, Pattern(3)));
    gw.transport.dispatch(Encode(Envelope::Data, Cloud, 7, 2, 1, Pattern(2, 3)));
    ASSERT_EQ(gw.frames.size(), 1u);
    EXPECT_EQ(gw.frames[0].first, Cloud);
    EXPECT_EQ(gw.published.size(), 2u);
    gw.transport.dispatch(Encode(Envelope::Acknowledgement, Cloud, 1, 1, 0));
    EXPECT_EQ(gw.delivered, std::vector<std::string>{Cloud});
    EXPECT_EQ(refused.size(), ChunkReceiver::MaxOpenMessages + 1);
}

TEST(CloudBacklog, FullSendBufferParksEnvelopesInOrder) {
    ManualClock clock;
    Party gw(Gateway), cloud(Cloud);
    gw.publishResult = CloudTransport::SendBufferFull;
    gw.transport.enqueue(Cloud, Pattern(70000, 1), 1, MessageChannel::SendAtOnce);
    gw.transport.enqueue("other", Pattern(10, 2), 2, MessageChannel::SendAtOnce);
    EXPECT_EQ(gw.transport.backlogSize(), 4u);
    gw.transport.pass();
    EXPECT_EQ(gw.transport.backlogSize(), 4u);
    gw.publishResult = CloudTransport::Queued;
    EXPECT_TRUE(gw.transport.pass());
    EXPECT_EQ(gw.transport.backlogSize(), 0u);
    ASSERT_EQ(gw.published.size(), 4u);
    EXPECT_EQ(gw.published[3].first, "other");
    Carry(gw, cloud);
    ASSERT_EQ(cloud.frames.size(), 1u);
    EXPECT_EQ(cloud.frames[0].second, Pattern(70000, 1));
    // Going offline forgets the backlog and everything in flight.
    gw.publishResult = CloudTransport::SendBufferFull;
    gw.transport.enqueue(Cloud, Pattern(10), 3, 0);
    gw.transport.reset();
    EXPECT_EQ(gw.transport.backlogSize(), 0u);
    EXPECT_EQ(gw.transport.channelCount(), 0u);
    EXPECT_EQ(gw.transport.sender.linkCount(), 0u);
}

}  // namespace
