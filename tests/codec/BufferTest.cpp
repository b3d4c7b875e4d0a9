/*
 * Tests a byte buffer stored as blocks, each starting with a four-byte big-endian sequence number
 * counted from 1 and followed by up to 252 payload bytes. Writes fill the last block and open a
 * new one when it is full, while reads, seeks and mark/rewind move across block edges. The tests
 * check that size, position and block numbering stay consistent through truncation, copies, moves,
 * appended raw blocks and a size cap.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "codec/Buffer.h"

namespace pcg {
namespace {

// Values are i modulo 256 because the uint8_t counter wraps, so byte 300 reads back as 44.
std::vector<std::uint8_t> Sequence(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    std::iota(v.begin(), v.end(), std::uint8_t{0});
    return v;
}

TEST(Buffer, BlocksCarryTheirSequenceNumberAndHoldPayloadBytes) {
    Buffer b;
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(b.blockCount(), 0u);
    // 252 bytes exactly fill one block, so the next written byte must open a second block.
    ASSERT_TRUE(b.assign(Sequence(252)));
    EXPECT_EQ(b.blockCount(), 1u);
    ASSERT_TRUE(b.writeByte(0xAB));
    ASSERT_EQ(b.blockCount(), 2u);
    // The second block's first four bytes hold sequence number 2, big-endian, and its payload
    // starts at byte 4.
    const auto& second = b.block(1);
    EXPECT_EQ(second.bytes[0], 0);
    EXPECT_EQ(second.bytes[1], 0);
    EXPECT_EQ(second.bytes[2], 0);
    EXPECT_EQ(second.bytes[3], 2);
    EXPECT_EQ(second.bytes[4], 0xAB);
    EXPECT_EQ(b.block(0).bytes[3], 1);
    EXPECT_EQ(b.size(), 253u);
}

TEST(Buffer, ReadsAcrossBlocksWhetherWholeOrByteByByte) {
    const auto data = Sequence(700);
    Buffer b;
    ASSERT_TRUE(b.assign(data));
    // 700 bytes split as 252 + 252 + 196, so three blocks.
    EXPECT_EQ(b.blockCount(), 3u);
    std::vector<std::uint8_t> whole(700);
    ASSERT_TRUE(b.read(whole.data(), whole.size()));
    EXPECT_EQ(whole, data);
    EXPECT_EQ(b.readByte(), -1);
    EXPECT_FALSE(b.read(whole.data(), 1));

    b.seek(0);
    for (std::size_t i = 0; i < data.size(); ++i) {
        ASSERT_EQ(b.position(), i);
        ASSERT_EQ(b.readByte(), data[i]);
    }
    EXPECT_EQ(b.readByte(), -1);
    // Position 250 is two bytes before the first block edge, so readRest must cross into the
    // second and third blocks.
    b.seek(250);
    std::vector<std::uint8_t> rest;
    b.readRest(rest);
    EXPECT_EQ(rest, std::vector<std::uint8_t>(data.begin() + 250, data.end()));
    EXPECT_EQ(b.position(), b.size());
}

TEST(Buffer, SeekMarkRewindAndBoundaries) {
    Buffer b;
    ASSERT_TRUE(b.assign(Sequence(504)));  // two full blocks
    b.seek(504);
    EXPECT_EQ(b.position(), 504u);
    EXPECT_EQ(b.readByte(), -1);
    b.seek(10);
    b.seek(505);  // beyond the end: unchanged
    EXPECT_EQ(b.position(), 10u);
    // 251 is the last payload byte of the first block, so the two reads straddle the edge before
    // rewind returns to the mark.
    b.seek(251);
    b.mark();
    EXPECT_EQ(b.readByte(), 251);
    EXPECT_EQ(b.readByte(), 252 & 0xFF);
    b.rewind();
    EXPECT_EQ(b.position(), 251u);
    EXPECT_EQ(b.readByte(), 251);
}

TEST(Buffer, TruncateDropsTheTailAndKeepsWriting) {
    const auto data = Sequence(600);
    // Cut points sit on both sides of each block edge. After a cut at n, one written byte leaves n
    // / 252 + 1 blocks: n = 252 keeps one full block and the byte opens block 2.
    for (std::size_t n : {0u, 1u, 251u, 252u, 253u, 503u, 504u}) {
        Buffer b;
        ASSERT_TRUE(b.assign(data));
        b.truncate(n);
        EXPECT_EQ(b.size(), n) << n;
        EXPECT_EQ(b.position(), n) << n;
        EXPECT_EQ(b.bytes(), std::vector<std::uint8_t>(data.begin(), data.begin() + n));
        ASSERT_TRUE(b.writeByte(0xEE));
        EXPECT_EQ(b.byteAt(n), 0xEE);
        EXPECT_EQ(b.blockCount(), n / 252 + 1) << n;
        EXPECT_EQ(b.block(b.blockCount() - 1).bytes[3], b.blockCount()) << n;
    }
}

TEST(Buffer, CopyDuplicatesAndMoveEmptiesTheSource) {
    Buffer a;
    ASSERT_TRUE(a.assign(Sequence(300)));
    Buffer copy(a);
    EXPECT_EQ(copy.bytes(), a.bytes());
    copy.setByteAt(0, 99);
    EXPECT_EQ(a.byteAt(0), 0);
    Buffer moved(std::move(a));
    EXPECT_EQ(moved.size(), 300u);
    EXPECT_EQ(a.size(), 0u);  // NOLINT(bugprone-use-after-move): moved-from is empty
    Buffer assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.size(), 300u);
    EXPECT_EQ(moved.size(), 0u);  // NOLINT(bugprone-use-after-move)
}

TEST(Buffer, AppendedBlocksAreReadAsPayload) {
    Buffer source;
    ASSERT_TRUE(source.assign(Sequence(260)));
    Buffer target;
    for (std::size_t i = 0; i < source.blockCount(); ++i) target.appendBlock(source.block(i));
    EXPECT_EQ(target.bytes(), source.bytes());
    std::vector<std::uint8_t> all;
    target.readRest(all);
    EXPECT_EQ(all, Sequence(260));
}

TEST(Buffer, ShortBlockFollowedByAnotherCountsAsFull) {
    Buffer::Block a;
    // writePosition counts the four header bytes, so 14 gives the last block 10 payload bytes. The
    // earlier block counts as a full 252 because another follows, for 262 in all.
    a.writePosition = 10;
    Buffer::Block b;
    b.writePosition = 14;
    Buffer buffer;
    buffer.appendBlock(a);
    buffer.appendBlock(b);
    EXPECT_EQ(buffer.size(), 252u + 10u);
    std::vector<std::uint8_t> all;
    buffer.readRest(all);
    EXPECT_EQ(all.size(), buffer.size());
    EXPECT_EQ(buffer.readByte(), -1);
}

TEST(Buffer, MaximumSizeStopsWrites) {
    Buffer b;
    b.setMaximumSize(3);
    EXPECT_TRUE(b.write("ab", 2));
    EXPECT_TRUE(b.writeByte('c'));
    EXPECT_FALSE(b.writeByte('d'));
    EXPECT_FALSE(b.write("e", 1));
    EXPECT_EQ(b.size(), 3u);
}

}  // namespace
}  // namespace pcg
