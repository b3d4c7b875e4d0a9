/*
 * Checks the TFTP packet classes and parseMessage. Each packet type's encode gives exact wire
 * bytes: a two-byte big-endian opcode, then its fields, with strings ended by a zero byte. Every
 * encoded packet parses back to the same opcode and bytes, and parsed packets expose their fields.
 * Truncated, overlong or unknown input yields no message at all rather than a message marked
 * invalid.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "panel/tftp/TftpMessage.h"

namespace Telvar::Util {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes B(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

std::unique_ptr<Message> Parse(const Bytes& bytes) {
    return parseMessage(bytes.data(), bytes.size());
}

TEST(TftpMessage, EncodesEveryKind) {
    EXPECT_EQ(RRQ("ab", "octet").encode(), B({0, 1, 'a', 'b', 0, 'o', 'c', 't', 'e', 't', 0}));
    EXPECT_EQ(WRQ("", "x").encode(), B({0, 2, 0, 'x', 0}));
    const std::uint8_t payload[] = {9, 8, 7};
    // The block number is written big-endian: 0x1234 becomes 0x12, 0x34.
    EXPECT_EQ(DATA(0x1234, payload, 3).encode(), B({0, 3, 0x12, 0x34, 9, 8, 7}));
    EXPECT_EQ(ACK(65535).encode(), B({0, 4, 0xff, 0xff}));
    EXPECT_EQ(ERR(1, "nf").encode(), B({0, 5, 0, 1, 'n', 'f', 0}));
    // 2 opcode bytes, plus "abc" and its zero (4), plus "octet" and its zero (6), give 12.
    EXPECT_EQ(RRQ("abc", "octet").encode().size(), 3u + 5u + 4u);
    // 2 opcode bytes, 2 code bytes, then "abc" and its zero (4), give 8.
    EXPECT_EQ(ERR(2, "abc").encode().size(), 3u + 5u);
}

TEST(TftpMessage, RoundTripsThroughTheParser) {
    std::vector<std::uint8_t> block(512);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 7);
    std::vector<std::unique_ptr<Message>> packets;
    packets.push_back(std::make_unique<RRQ>("1234_1234.Telvar_cfg", "octet"));
    packets.push_back(std::make_unique<WRQ>("f", "netascii"));
    packets.push_back(std::make_unique<DATA>(1, block.data(), block.size()));
    // A null payload of length 0 encodes as a bare 4-byte header and still round-trips.
    packets.push_back(std::make_unique<DATA>(65535, nullptr, 0));
    packets.push_back(std::make_unique<ACK>(256));
    packets.push_back(std::make_unique<ERR>(1, "File not found"));
    for (const auto& packet : packets) {
        Bytes wire = packet->encode();
        auto parsed = Parse(wire);
        ASSERT_TRUE(parsed) << packet->opcode;
        EXPECT_TRUE(parsed->valid);
        EXPECT_EQ(parsed->opcode, packet->opcode);
        EXPECT_EQ(parsed->encode(), wire);
    }
}

TEST(TftpMessage, ReadsFieldsOfReceivedPackets) {
    auto data = Parse(B({0, 3, 1, 2, 'x'}));
    ASSERT_TRUE(data);
    auto* d = dynamic_cast<DATA*>(data.get());
    ASSERT_TRUE(d);
    // The two block bytes read big-endian: 1 × 256 + 2 = 258.
    EXPECT_EQ(d->block, 258);
    EXPECT_EQ(d->data, B({'x'}));

    // Bytes after the message's zero, here 'z', are ignored.
    auto err = Parse(B({0, 5, 0, 2, 'n', 'o', 0, 'z'}));
    ASSERT_TRUE(err);
    auto* e = dynamic_cast<ERR*>(err.get());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->errorCode, 2);
    EXPECT_EQ(e->errorMessage, "no");

    // The mode may run to the end of the packet without a terminator.
    auto rrq = Parse(B({0, 1, 'f', 0, 'o', 'c'}));
    ASSERT_TRUE(rrq);
    auto* r = dynamic_cast<RRQ*>(rrq.get());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->fileName, "f");
    EXPECT_EQ(r->mode, "oc");
}

TEST(TftpMessage, RejectsMalformedPackets) {
    // The mode may lack its zero but may not be missing. An ACK must be exactly four bytes, an ERR
    // must end in a zero, and only opcodes 1 to 5 with a zero high byte are read.
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"empty", {}},
        {"three bytes", B({0, 4, 0})},
        {"opcode zero", B({0, 0, 0, 0})},
        {"opcode six", B({0, 6, 0, 1})},
        {"opcode high byte", B({1, 3, 0, 1})},
        {"ack of five bytes", B({0, 4, 0, 1, 0})},
        {"error without terminator", B({0, 5, 0, 1, 'a', 'b'})},
        {"error without message", B({0, 5, 0, 1})},
        {"request without name terminator", B({0, 1, 'a', 'b'})},
        {"request name terminator last", B({0, 1, 'a', 0})},
    };
    for (const auto& [name, bytes] : cases) {
        EXPECT_FALSE(Parse(bytes)) << name;
    }
    // A null buffer yields no message even with a nonzero length.
    EXPECT_FALSE(parseMessage(nullptr, 10));
}

// DATA may carry no payload, and ERR may carry an empty message: just the code and a lone zero.
TEST(TftpMessage, AcceptsShortestValidForms) {
    auto data = Parse(B({0, 3, 0, 1}));
    ASSERT_TRUE(data);
    EXPECT_TRUE(dynamic_cast<DATA&>(*data).data.empty());
    auto err = Parse(B({0, 5, 0, 0, 0}));
    ASSERT_TRUE(err);
    EXPECT_EQ(dynamic_cast<ERR&>(*err).errorMessage, "");
}

}  // namespace
}  // namespace Telvar::Util
