// The MQTT engine fed from memory: packet bytes it packs, every receive input whole, byte by byte
// and split at every offset, its errors, its send queue limits and its timers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/MqttEngine.h"

namespace {

using Telvar::Cloud::DecodeRemainingLength;
using Telvar::Cloud::EncodeRemainingLength;
using Telvar::Cloud::LengthParse;
using Telvar::Cloud::MqttEngine;
using Bytes = std::vector<std::uint8_t>;
using Error = MqttEngine::Error;

// The start time in seconds, passed to pendingOutput, wrote and nextDueSeconds. The timer tests
// add offsets to it.
constexpr std::int64_t T0 = 1000;

// Narrows each int to a byte, so packet bytes can be written as numbers and characters.
Bytes B(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes Str(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Everything the engine has due at `now`, written whole.
Bytes Drain(MqttEngine& engine, std::int64_t now) {
    // The loop calls pendingOutput and reports the whole span through wrote until nothing is left.
    // Retransmissions and pings due at now are included.
    Bytes out;
    for (auto span = engine.pendingOutput(now); !span.empty(); span = engine.pendingOutput(now)) {
        out.insert(out.end(), span.begin(), span.end());
        engine.wrote(span.size(), now);
    }
    return out;
}

// An engine that has sent CONNECT and SUBSCRIBE for "site" and had both acknowledged.
struct Connected {
    MqttEngine engine;
    std::vector<Bytes> delivered;
    Connected() {
        engine.setPublishHandler([this](std::span<const std::uint8_t> p) {
            delivered.emplace_back(p.begin(), p.end());
        });
        EXPECT_TRUE(engine.queueConnect("site", "u", "p"));
        EXPECT_TRUE(engine.queueSubscribe("site"));
        Drain(engine, T0);
        engine.feed(B({0x20, 2, 0, 0}));
        Drain(engine, T0);
        engine.feed(B({0x90, 3, 0xB4, 0x51, 0}));
        EXPECT_EQ(engine.error(), Error::Ok);
    }
};

// Lengths are stored in 7-bit groups, low group first, with the high bit meaning more follows. The
// cases sit where the byte count grows, up to 268435455 = 2^28 - 1, the most four bytes hold.
TEST(MqttRemainingLength, CrossoverValuesEncodeAndDecode) {
    struct Case {
        std::uint32_t value;
        Bytes bytes;
    };
    const Case cases[] = {
        {0, B({0x00})},
        {127, B({0x7F})},
        {128, B({0x80, 0x01})},
        {16383, B({0xFF, 0x7F})},
        {16384, B({0x80, 0x80, 0x01})},
        {2097151, B({0xFF, 0xFF, 0x7F})},
        {2097152, B({0x80, 0x80, 0x80, 0x01})},
        {268435455, B({0xFF, 0xFF, 0xFF, 0x7F})},
    };
    for (const auto& c : cases) {
        std::uint8_t out[4];
        const std::size_t n = EncodeRemainingLength(c.value, out);
        EXPECT_EQ(Bytes(out, out + n), c.bytes) << c.value;
        std::uint32_t value = 0;
        std::size_t size = 0;
        EXPECT_EQ(DecodeRemainingLength(c.bytes.data(), c.bytes.size(), value, size),
                  LengthParse::Complete);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(size, c.bytes.size());
        // Every truncation needs more bytes.
        for (std::size_t cut = 0; cut < c.bytes.size(); ++cut) {
            EXPECT_EQ(DecodeRemainingLength(c.bytes.data(), cut, value, size),
                      LengthParse::Incomplete);
        }
    }
    std::uint8_t out[4];
    // 2^28 would need a fifth byte, so the encoder returns 0. The decoder calls the five-byte form
    // Malformed, not Incomplete.
    EXPECT_EQ(EncodeRemainingLength(268435456, out), 0u);
    const Bytes overlong = B({0x80, 0x80, 0x80, 0x80, 0x01});
    std::uint32_t value = 0;
    std::size_t size = 0;
    EXPECT_EQ(DecodeRemainingLength(overlong.data(), overlong.size(), value, size),
              LengthParse::Malformed);
}

TEST(MqttEnginePacking, ConnectWithAndWithoutCredentials) {
    const std::string id = "00:11:22:33:44:55:01";
    MqttEngine with;
    EXPECT_EQ(with.error(), Error::NotConnected);
    ASSERT_TRUE(with.queueConnect(id, "u", "p"));
    EXPECT_EQ(with.error(), Error::Ok);
    // 38 = variable header 10 (name length 2, "MQTT" 4, level 1, flags 1, keep-alive 2) + client
    // id 2 + 20 + user 2 + 1 + password 2 + 1. The flags byte 0xC0 sets the user name and password
    // bits.
    EXPECT_EQ(Drain(with, T0), Cat({B({0x10, 38, 0, 4, 'M', 'Q', 'T', 'T', 4, 0xC0, 0x01, 0x90}),
                                    B({0, 20}), Str(id), B({0, 1, 'u', 0, 1, 'p'})}));

    MqttEngine without;
    ASSERT_TRUE(without.queueConnect(id, "", ""));
    // Without credentials the flags byte is 0 and the length is 10 + 22 = 32.
    EXPECT_EQ(Drain(without, T0), Cat({B({0x10, 32, 0, 4, 'M', 'Q', 'T', 'T', 4, 0x00, 0x01, 0x90}),
                                       B({0, 20}), Str(id)}));
}

TEST(MqttEnginePacking, PacketIdentifiersStartAt0xB451AndSkipQueuedOnes) {
    MqttEngine engine;
    ASSERT_TRUE(engine.queueConnect("c", "", ""));
    ASSERT_TRUE(engine.queueSubscribe("c"));
    // The SUBSCRIBE waits for the broker's CONNACK.
    EXPECT_EQ(Drain(engine, T0),
              B({0x10, 13, 0, 4, 'M', 'Q', 'T', 'T', 4, 0, 0x01, 0x90, 0, 1, 'c'}));
    engine.feed(B({0x20, 2, 0, 0}));
    // 6 = packet id 2 + topic length 2 + "c" 1 + requested QoS 1.
    EXPECT_EQ(Drain(engine, T0), B({0x82, 6, 0xB4, 0x51, 0, 1, 'c', 0}));
    // Reference register: shift right, XOR 0xB400 when a 1 fell out. Over the full period of
    // 65,535 draws it is never 0, and 0xB451, still carried by the queued SUBSCRIBE, is skipped.
    std::uint16_t reg = 0xB451;
    auto step = [&reg] {
        const bool out = reg & 1;
        reg = static_cast<std::uint16_t>(reg >> 1);
        if (out) reg ^= 0xB400;
    };
    // The 65534 draws cover every other nonzero value. Draw 65535 returns to 0xB451, which the
    // engine skips because the SUBSCRIBE still holds it, so the engine's next id is one register
    // step further.
    for (int i = 0; i < 65534; ++i) {
        step();
        ASSERT_NE(reg, 0);
        ASSERT_NE(reg, 0xB451);
        ASSERT_EQ(engine.nextPacketId(), reg);
    }
    step();
    EXPECT_EQ(reg, 0xB451);
    step();
    EXPECT_EQ(engine.nextPacketId(), reg);
}

TEST(MqttEnginePacking, PublishAtLengthCrossovers) {
    // Remaining length = 2 + topic + payload; with the one-byte topic "t" the payload is n - 3.
    for (std::uint32_t remaining : {127u, 128u, 16383u, 16384u, 32771u}) {
        Connected c;
        const Bytes payload(remaining - 3, 0x5A);
        ASSERT_EQ(c.engine.queuePublish("t", payload), MqttEngine::PublishResult::Queued);
        std::uint8_t length[4];
        const std::size_t n = EncodeRemainingLength(remaining, length);
        EXPECT_EQ(Drain(c.engine, T0),
                  Cat({B({0x30}), Bytes(length, length + n), B({0, 1, 't'}), payload}));
    }
}

TEST(MqttEnginePacking, PublishRefusesWhatItMustNotSend) {
    Connected c;
    using R = MqttEngine::PublishResult;
    // Rejected payloads and topics give Invalid but leave the engine's error at Ok. Only the
    // engine that never queued CONNECT gives Failed.
    EXPECT_EQ(c.engine.queuePublish("t", Bytes(32768, 1)), R::Queued);
    EXPECT_EQ(c.engine.queuePublish("t", Bytes(32769, 1)), R::Invalid);
    EXPECT_EQ(c.engine.queuePublish("", Bytes(1, 1)), R::Invalid);
    EXPECT_EQ(c.engine.queuePublish("t", Bytes()), R::Invalid);
    EXPECT_EQ(c.engine.queuePublish("a/#", Bytes(1, 1)), R::Invalid);
    EXPECT_EQ(c.engine.queuePublish("a/+/b", Bytes(1, 1)), R::Invalid);
    EXPECT_EQ(c.engine.error(), Error::Ok);
    MqttEngine unconnected;
    EXPECT_EQ(unconnected.queuePublish("t", Bytes(1, 1)), R::Failed);
}

TEST(MqttEngineSendQueue, FixedBufferFillsThenCleansCompletedPackets) {
    MqttEngine engine;
    // An empty queue offers 131032 bytes. The CONNECT for "c" costs its 15 bytes plus a 40-byte
    // record.
    EXPECT_EQ(engine.freeSendSpace(), 131032u);
    ASSERT_TRUE(engine.queueConnect("c", "", ""));  // 15 bytes + a record
    EXPECT_EQ(engine.freeSendSpace(), 131032u - 15 - 40);
    Drain(engine, T0);
    engine.feed(B({0x20, 2, 0, 0}));
    // 1,000-byte packets (997 + 3 header bytes) until the queue is full.
    const Bytes payload(1000 - 3 - 3, 7);
    int queued = 0;
    while (engine.queuePublish("t", payload) == MqttEngine::PublishResult::Queued) ++queued;
    // The acknowledged CONNECT is cleaned away when room runs out: 126 packets and 125 further
    // records take 131,000 of the 131,032 bytes an empty queue offers.
    EXPECT_EQ(queued, 126);
    EXPECT_EQ(engine.queuePublish("t", payload), MqttEngine::PublishResult::BufferFull);
    EXPECT_EQ(engine.error(), Error::Ok);
    // Once sent, QoS 0 packets are complete and cleaning makes the whole buffer free again.
    EXPECT_EQ(Drain(engine, T0).size(), 126u * 1000);
    EXPECT_EQ(engine.queuePublish("t", payload), MqttEngine::PublishResult::Queued);
    EXPECT_EQ(engine.queuedRecords(), 1u);
}

TEST(MqttEngineSendQueue, PartialWritesKeepThePacketWhole) {
    Connected c;
    const Bytes payload(300, 9);
    ASSERT_EQ(c.engine.queuePublish("t", payload), MqttEngine::PublishResult::Queued);
    ASSERT_EQ(c.engine.queuePublish("t", payload), MqttEngine::PublishResult::Queued);
    Bytes out;
    // Reporting one byte per wrote call shows that a packet is never cut short or interleaved with
    // the next.
    for (auto span = c.engine.pendingOutput(T0); !span.empty(); span = c.engine.pendingOutput(T0)) {
        out.push_back(span[0]);
        c.engine.wrote(1, T0);
    }
    // 0xAF 0x02 encodes 303 = 2 + 1 + 300: 0x2F with the continuation bit, then 2 × 128.
    const Bytes one = Cat({B({0x30, 0xAF, 0x02, 0, 1, 't'}), payload});
    EXPECT_EQ(out, Cat({one, one}));
}

// Inputs that must be handled the same whether they arrive whole, byte by byte or in two parts.
TEST(MqttEngineReceive, ValidInputAtEverySplit) {
    const Bytes publish0 = B({0x30, 7, 0, 4, 's', 'i', 't', 'e', 'A'});
    const Bytes publish1 = B({0x32, 9, 0, 4, 's', 'i', 't', 'e', 0x12, 0x34, 'B'});
    const Bytes publish2 = B({0x34, 9, 0, 4, 's', 'i', 't', 'e', 0x00, 0x07, 'C'});
    // 0x3C is QoS 2 with the DUP bit, reusing id 7. It must be neither delivered again nor
    // answered with a second PUBREC, so expectedOut holds one PUBACK for 0x1234 and one PUBREC for
    // 7.
    const Bytes publish2Again = B({0x3C, 9, 0, 4, 's', 'i', 't', 'e', 0x00, 0x07, 'C'});
    const Bytes bigPayload(200, 'Z');
    // 0xCB 0x01 = 75 + 128 = 203 = topic 3 + payload 200, a two-byte length.
    const Bytes publishBig = Cat({B({0x30, 0xCB, 0x01, 0, 1, 'x'}), bigPayload});
    const Bytes input = Cat({publish0, publish1, publish2, publish2Again, publishBig});
    const std::vector<Bytes> expected = {B({'A'}), B({'B'}), B({'C'}), bigPayload};
    const Bytes expectedOut = B({0x40, 2, 0x12, 0x34, 0x50, 2, 0x00, 0x07});

    auto check = [&](const std::vector<Bytes>& parts, const std::string& how) {
        // Each way of feeding gets a fresh engine. bufferedReceiveBytes of 0 shows that no partial
        // packet was left behind.
        Connected c;
        for (const auto& part : parts) c.engine.feed(part);
        EXPECT_EQ(c.engine.error(), Error::Ok) << how;
        EXPECT_EQ(c.delivered, expected) << how;
        EXPECT_EQ(c.engine.bufferedReceiveBytes(), 0u) << how;
        EXPECT_EQ(Drain(c.engine, T0), expectedOut) << how;
    };
    check({input}, "whole");
    std::vector<Bytes> bytes;
    for (auto b : input) bytes.push_back(Bytes{b});
    check(bytes, "byte by byte");
    // The cuts run through every offset from 1 to size - 1, including points inside length bytes
    // and topic names.
    for (std::size_t cut = 1; cut < input.size(); ++cut) {
        check({Bytes(input.begin(), input.begin() + cut), Bytes(input.begin() + cut, input.end())},
              "split at " + std::to_string(cut));
    }
}

TEST(MqttEngineReceive, QosTwoHandshakesBothWays) {
    Connected c;
    c.engine.feed(B({0x34, 9, 0, 4, 's', 'i', 't', 'e', 0x00, 0x07, 'C'}));
    // A QoS 2 publish is answered with PUBREC for its id.
    EXPECT_EQ(Drain(c.engine, T0), B({0x50, 2, 0, 7}));
    // PUBREL uses type 6 with flag bits 0010, so 0x62; without them it is malformed (see below).
    c.engine.feed(B({0x62, 2, 0, 7}));  // PUBREL completes the PUBREC and asks for PUBCOMP
    EXPECT_EQ(Drain(c.engine, T0), B({0x70, 2, 0, 7}));
    EXPECT_EQ(c.engine.error(), Error::Ok);
    c.engine.feed(B({0x62, 2, 0, 7}));  // nothing awaits a second PUBREL
    // The exchange for id 7 is already finished, so a second PUBREL matches nothing.
    EXPECT_EQ(c.engine.error(), Error::UnmatchedAcknowledgement);
}

// Each of these ends the connection with its error and never delivers anything.
TEST(MqttEngineReceive, HostileOrRefusingInputEndsTheConnection) {
    struct Case {
        const char* name;
        Bytes input;
        Error error;
    };
    // 0xFE 0xFF 0x03 = 126 + 127 × 128 + 3 × 16384 = 65534. With the type byte and three length
    // bytes that makes 65538, so the error comes from the header alone, before the body arrives.
    Bytes oversized = B({0x30, 0xFE, 0xFF, 0x03, 0, 1, 't'});  // 65,534 + 4 bytes in all
    const Case cases[] = {
        {"CONNACK with flags", B({0x21, 2, 0, 0}), Error::MalformedResponse},
        {"CONNACK too long", B({0x20, 3, 0, 0, 0}), Error::MalformedResponse},
        {"CONNACK return code 6", B({0x20, 2, 0, 6}), Error::MalformedResponse},
        {"CONNACK session present 2", B({0x20, 2, 2, 0}), Error::MalformedResponse},
        {"second CONNACK", B({0x20, 2, 0, 0}), Error::UnmatchedAcknowledgement},
        {"PUBACK for nothing", B({0x40, 2, 0x12, 0x34}), Error::UnmatchedAcknowledgement},
        {"PUBCOMP for nothing", B({0x70, 2, 0, 1}), Error::UnmatchedAcknowledgement},
        {"PINGRESP without PINGREQ", B({0xD0, 0}), Error::UnmatchedAcknowledgement},
        {"SUBACK for nothing", B({0x90, 3, 0, 1, 0}), Error::UnmatchedAcknowledgement},
        {"PUBREL without its flags", B({0x60, 2, 0, 1}), Error::MalformedResponse},
        {"CONNECT from the broker", B({0x10, 0}), Error::MalformedResponse},
        {"reserved type 0", B({0x00, 0}), Error::MalformedResponse},
        {"reserved type 15", B({0xF0, 0}), Error::MalformedResponse},
        {"PUBLISH QoS 3", B({0x36, 5, 0, 1, 't', 0, 1}), Error::MalformedResponse},
        {"PUBLISH topic past the end", B({0x30, 3, 0, 9, 't'}), Error::MalformedResponse},
        {"PUBLISH too short", B({0x30, 1, 0}), Error::MalformedResponse},
        {"PUBLISH QoS 1 without id", B({0x32, 3, 0, 1, 't'}), Error::MalformedResponse},
        {"PUBLISH QoS 1 id 0", B({0x32, 5, 0, 1, 't', 0, 0}), Error::MalformedResponse},
        {"five length bytes", B({0x30, 0x80, 0x80, 0x80, 0x80, 0x01}), Error::MalformedResponse},
        {"packet over 64 KiB", oversized, Error::ReceiveBufferTooSmall},
        {"PINGRESP with a body", B({0xD0, 1, 0}), Error::MalformedResponse},
    };
    for (const auto& c : cases) {
        Connected connected;
        connected.engine.feed(c.input);
        EXPECT_EQ(connected.engine.error(), c.error) << c.name;
        EXPECT_TRUE(connected.delivered.empty()) << c.name;
        // A second after the error nothing is pending, so no acknowledgement, ping or resend was
        // queued.
        EXPECT_TRUE(connected.engine.pendingOutput(T0 + 1000).empty()) << c.name;
    }
}

TEST(MqttEngineReceive, BrokerRefusals) {
    {
        MqttEngine engine;
        engine.queueConnect("c", "u", "bad");
        Drain(engine, T0);
        // CONNACK return code 5 gives ConnectionRefused.
        engine.feed(B({0x20, 2, 0, 5}));
        EXPECT_EQ(engine.error(), Error::ConnectionRefused);
    }
    {
        MqttEngine engine;
        engine.queueConnect("c", "", "");
        engine.queueSubscribe("c");
        Drain(engine, T0);
        engine.feed(B({0x20, 2, 0, 0}));
        Drain(engine, T0);
        // A SUBACK return code of 0x80 for the matching id gives SubscribeRefused.
        engine.feed(B({0x90, 3, 0xB4, 0x51, 0x80}));
        EXPECT_EQ(engine.error(), Error::SubscribeRefused);
    }
    {
        // Acknowledged before it was ever sent: not an answer to anything.
        MqttEngine engine;
        engine.queueConnect("c", "", "");
        engine.feed(B({0x20, 2, 0, 0}));
        EXPECT_EQ(engine.error(), Error::UnmatchedAcknowledgement);
    }
}

TEST(MqttEngineReceive, PacketsOfExactlyTheBufferAndOneMore) {
    // A PUBLISH of 65,536 bytes in all fits the receive buffer; one byte more never can.
    for (std::size_t total : {65536u, 65537u}) {
        // 65536 = type 1 + length 3 + remaining 65532; the second case is one byte over.
        Connected c;
        const std::uint32_t remaining = static_cast<std::uint32_t>(total - 4);
        std::uint8_t length[4];
        ASSERT_EQ(EncodeRemainingLength(remaining, length), 3u);
        const Bytes packet =
            Cat({B({0x30}), Bytes(length, length + 3), B({0, 1, 't'}), Bytes(remaining - 3, 1)});
        c.engine.feed(packet);
        if (total == 65536u) {
            EXPECT_EQ(c.engine.error(), Error::Ok);
            ASSERT_EQ(c.delivered.size(), 1u);
            EXPECT_EQ(c.delivered[0].size(), remaining - 3);
        } else {
            EXPECT_EQ(c.engine.error(), Error::ReceiveBufferTooSmall);
            EXPECT_TRUE(c.delivered.empty());
        }
    }
}

TEST(MqttEngineTimers, UnacknowledgedPacketsAreResentAfterThirtySeconds) {
    MqttEngine engine;
    engine.queueConnect("c", "", "");
    const Bytes connect = Drain(engine, T0);
    // A resend needs more than 30 seconds: nothing at +30, due at +31, and again at +62, 31
    // seconds later. The CONNACK stops the resends.
    EXPECT_TRUE(Drain(engine, T0 + 30).empty());
    EXPECT_EQ(engine.nextDueSeconds(), T0 + 31);
    EXPECT_EQ(Drain(engine, T0 + 31), connect);
    EXPECT_EQ(Drain(engine, T0 + 62), connect);
    engine.feed(B({0x20, 2, 0, 0}));
    EXPECT_TRUE(Drain(engine, T0 + 200).empty());
}

TEST(MqttEngineTimers, KeepAlivePingAfterThreeHundredIdleSecondsResentUntilAnswered) {
    Connected c;
    // Connected's last traffic was at T0. The ping goes out at +301, is resent 31 seconds later at
    // +332, and after the PINGRESP the next one is due at 633 = 332 + 301.
    EXPECT_TRUE(Drain(c.engine, T0 + 300).empty());
    EXPECT_EQ(c.engine.nextDueSeconds(), T0 + 301);
    EXPECT_EQ(Drain(c.engine, T0 + 301), B({0xC0, 0}));
    EXPECT_TRUE(Drain(c.engine, T0 + 331).empty());
    EXPECT_EQ(Drain(c.engine, T0 + 332), B({0xC0, 0}));
    c.engine.feed(B({0xD0, 0}));
    EXPECT_EQ(c.engine.error(), Error::Ok);
    EXPECT_TRUE(Drain(c.engine, T0 + 632).empty());
    EXPECT_EQ(Drain(c.engine, T0 + 633), B({0xC0, 0}));
    // Traffic postpones the ping.
    c.engine.feed(B({0xD0, 0}));
    c.engine.queuePublish("t", B({1}));
    Drain(c.engine, T0 + 900);
    EXPECT_TRUE(Drain(c.engine, T0 + 1200).empty());
    EXPECT_EQ(Drain(c.engine, T0 + 1201), B({0xC0, 0}));
}

}  // namespace
