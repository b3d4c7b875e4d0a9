/*
 * Tests block framing of frames on a byte stream. EncodeFrameBlocks emits 256-byte blocks, each
 * opening with a 4-byte big-endian block number counted from 1 and carrying up to 252 payload
 * bytes. The payload is the frame, then a 32-byte SHA-256 digest, then zero padding. FrameDigest
 * computes that digest alone, and FrameAssembler turns arbitrary stream pieces back into frames or
 * error results. Feed drives the assembler as a socket reader would and tallies every result, so
 * the tests can check layout, block counts, reassembly at every split, and recovery after bad
 * digests, out-of-order blocks and refused lengths.
 */
#include <gtest/gtest.h>

#include <bearssl.h>

#include <cstdint>
#include <vector>

#include "routing/BlockFraming.h"

using Telvar::Network::EncodeFrameBlocks;
using Telvar::Network::FrameAssembler;
using Telvar::Network::FrameDigest;
using Result = Telvar::Network::FrameAssembler::Result;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A frame of the given total length: header with the length, then a counting pattern.
Bytes MakeFrame(std::uint32_t total) {
    // The total length goes big-endian over the first four pattern bytes because the assembler
    // reads the frame size from there. For example, total 300 gives 00 00 01 2C.
    Bytes frame(total);
    for (std::uint32_t i = 0; i < total; ++i) frame[i] = std::uint8_t(i * 7 + 3);
    frame[0] = std::uint8_t(total >> 24);
    frame[1] = std::uint8_t(total >> 16);
    frame[2] = std::uint8_t(total >> 8);
    frame[3] = std::uint8_t(total);
    return frame;
}

// A reference digest from BearSSL, independent of FrameDigest, used to check what the encoder
// emits.
Bytes Sha256(const Bytes& data) {
    br_sha256_context c;
    br_sha256_init(&c);
    br_sha256_update(&c, data.data(), data.size());
    Bytes out(32);
    br_sha256_out(&c, out.data());
    return out;
}

// Feeds the bytes in pieces of `chunk` bytes; returns the frames delivered and counts the rest.
struct FeedLog {
    std::vector<Bytes> frames;
    int mismatches = 0, outOfSequence = 0, tooLarge = 0, badLength = 0;
};

// Offers at most chunk bytes at a time. Inside a piece it keeps calling feed until every byte is
// used, because one call may stop after a frame or an error with input left over. frame() is read
// right after Frame is returned, before the next feed call.
FeedLog Feed(FrameAssembler& assembler, const Bytes& stream, std::size_t chunk) {
    FeedLog log;
    for (std::size_t offset = 0; offset < stream.size();) {
        std::size_t piece = std::min(chunk, stream.size() - offset);
        while (piece > 0) {
            std::size_t used = 0;
            switch (assembler.feed(stream.data() + offset, piece, used)) {
                case Result::Frame:
                    log.frames.push_back(assembler.frame());
                    break;
                case Result::DigestMismatch:
                    ++log.mismatches;
                    break;
                case Result::OutOfSequence:
                    ++log.outOfSequence;
                    break;
                case Result::TooLarge:
                    ++log.tooLarge;
                    break;
                case Result::BadLength:
                    ++log.badLength;
                    break;
                case Result::NeedMore:
                    break;
            }
            offset += used;
            piece -= used;
        }
    }
    return log;
}

}  // namespace

TEST(BlockFraming, ThirtyThreeByteFrameTravelsAsOneBlock) {
    const Bytes frame = {0x00, 0x00, 0x00, 0x21, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00,
                         0x1B, 0x00, 0x00, 0x00, 0x00, 0x01, 0x30, 0x13, 0x84, 0xFF, 0xFF,
                         0xFF, 0xFF, 0x2F, 0x01, 0x06, 0x09, 0x00, 0x19, 0x02, 0x2F, 0x2A};
    // 33 frame bytes plus 4 block-number bytes plus 32 digest bytes make 69, which fits in one
    // block. The block holds number 1, the frame at 4..36, the digest at 37..68 and 187 zeros. The
    // digest covers the block number as well as the frame.
    const Bytes blocks = EncodeFrameBlocks(frame.data(), frame.size());
    ASSERT_EQ(blocks.size(), 256u);
    Bytes hashed = {0, 0, 0, 1};
    hashed.insert(hashed.end(), frame.begin(), frame.end());
    const Bytes digest = Sha256(hashed);
    EXPECT_EQ(Bytes(blocks.begin(), blocks.begin() + 4), (Bytes{0, 0, 0, 1}));
    EXPECT_EQ(Bytes(blocks.begin() + 4, blocks.begin() + 37), frame);
    EXPECT_EQ(Bytes(blocks.begin() + 37, blocks.begin() + 69), digest);
    EXPECT_EQ(Bytes(blocks.begin() + 69, blocks.end()), Bytes(187, 0));
}

TEST(BlockFraming, BlockCountsAndDigestCoverage) {
    struct Case {
        std::uint32_t total;
        std::size_t blocks;
    };
    // A block carries 252 payload bytes, and the frame plus its 32-byte digest sets the count.
    // 220+32=252 fits one block. 221+32=253 needs two. 504+32=536 needs three. 756+32=788 needs
    // four. 1000+32=1032 needs five.
    for (const Case& c : {Case{220, 1}, Case{221, 2}, Case{252, 2}, Case{504, 3}, Case{756, 4},
                          Case{16, 1}, Case{1000, 5}}) {
        SCOPED_TRACE(c.total);
        const Bytes frame = MakeFrame(c.total);
        const Bytes blocks = EncodeFrameBlocks(frame.data(), frame.size());
        ASSERT_EQ(blocks.size(), c.blocks * 256);
        for (std::size_t b = 0; b < c.blocks; ++b) {
            EXPECT_EQ(Telvar::Network::ReadBigEndian32(blocks.data() + b * 256), b + 1);
        }
        // The digest covers the first total + 4 * ceil(total / 252) bytes of the block stream.
        const std::size_t covered = c.total + 4 * ((c.total + 251) / 252);
        const Bytes expected = Sha256(Bytes(blocks.begin(), blocks.begin() + covered));
        const auto digest = FrameDigest(frame.data(), frame.size());
        EXPECT_EQ(Bytes(digest.begin(), digest.end()), expected);
    }
    // 220 + 32 fills one block exactly; 221 leaves one digest byte and 251 zeros for block 2.
    const Bytes frame221 = MakeFrame(221);
    const Bytes blocks221 = EncodeFrameBlocks(frame221.data(), frame221.size());
    const auto digest221 = FrameDigest(frame221.data(), frame221.size());
    // The digest's last byte lands right after block 2's number, at offset 256 + 4.
    EXPECT_EQ(blocks221[256 + 4], digest221[31]);
    EXPECT_EQ(Bytes(blocks221.begin() + 256 + 5, blocks221.end()), Bytes(251, 0));
}

TEST(BlockFraming, ReassemblesWholeByteByByteAndAtEverySplit) {
    Bytes stream;
    std::vector<Bytes> frames;
    // The frames are 33, 220, 221, 252, 504 and 600 bytes long. Chunks of 1, 255 and 257 bytes
    // split both frames and block boundaries, and every chunk size must yield the same frames in
    // order.
    for (std::uint32_t total : {33u, 220u, 221u, 252u, 504u, 600u}) {
        frames.push_back(MakeFrame(total));
        const Bytes blocks = EncodeFrameBlocks(frames.back().data(), total);
        stream.insert(stream.end(), blocks.begin(), blocks.end());
    }
    for (std::size_t chunk : {stream.size(), std::size_t(1), std::size_t(255), std::size_t(257)}) {
        FrameAssembler assembler;
        EXPECT_EQ(Feed(assembler, stream, chunk).frames, frames) << "chunk " << chunk;
    }
    // frames[4] is the 504-byte frame, which takes three blocks (768 bytes). It is cut at every
    // position and fed in two calls, so the assembler must keep its partial state between calls.
    const Bytes one = EncodeFrameBlocks(frames[4].data(), frames[4].size());
    for (std::size_t split = 1; split < one.size(); ++split) {
        FrameAssembler assembler;
        FeedLog log = Feed(assembler, Bytes(one.begin(), one.begin() + split), one.size());
        const FeedLog rest = Feed(assembler, Bytes(one.begin() + split, one.end()), one.size());
        log.frames.insert(log.frames.end(), rest.frames.begin(), rest.frames.end());
        ASSERT_EQ(log.frames, std::vector<Bytes>{frames[4]}) << "split " << split;
    }
}

TEST(BlockFraming, AlteredDigestIsDroppedAndTheStreamStaysUsable) {
    const Bytes frame = MakeFrame(300);
    Bytes stream = EncodeFrameBlocks(frame.data(), frame.size());
    // Block 1 carries 252 frame bytes, so block 2 holds the remaining 48 after its 4-byte number.
    // The digest starts at 256 + 4 + 48. The altered copy yields one mismatch, and the intact copy
    // right after it is still delivered.
    stream[256 + 4 + (300 - 252)] ^= 0x01;  // first digest byte, in block 2
    const Bytes good = EncodeFrameBlocks(frame.data(), frame.size());
    stream.insert(stream.end(), good.begin(), good.end());
    FrameAssembler assembler;
    const FeedLog log = Feed(assembler, stream, 100);
    EXPECT_EQ(log.mismatches, 1);
    EXPECT_EQ(log.frames, std::vector<Bytes>{frame});
}

TEST(BlockFraming, OutOfSequenceBlockRestartsAssembly) {
    const Bytes frame = MakeFrame(400);  // two blocks
    const Bytes blocks = EncodeFrameBlocks(frame.data(), frame.size());
    // A fresh assembler expects block number 1, so a stream opening with block 2 is out of
    // sequence.
    Bytes stream(blocks.begin() + 256, blocks.end());           // block 2 while 1 is expected
    stream.insert(stream.end(), blocks.begin(), blocks.end());  // then a whole frame
    stream.insert(stream.end(), blocks.begin(), blocks.begin() + 256);  // block 1, then
    stream.insert(stream.end(), blocks.begin(), blocks.end());  // block 1 again: out of order
    FrameAssembler assembler;
    const FeedLog log = Feed(assembler, stream, 256);
    // The lone block 2, the repeated block 1, and the block 2 that follows it.
    EXPECT_EQ(log.outOfSequence, 3);
    EXPECT_EQ(log.frames, std::vector<Bytes>{frame});
    // After three out-of-sequence results, a fresh pair of blocks is again assembled into the
    // frame.
    const FeedLog recovered = Feed(assembler, blocks, 256);
    EXPECT_EQ(recovered.frames, std::vector<Bytes>{frame}) << "the stream recovers";
}

TEST(BlockFraming, HeaderBeyondTheLimitIsRefusedBeforeGrowing) {
    Bytes frame = MakeFrame(64);
    // With 0x7F as the top length byte, the announced size exceeds the default limit. Only one
    // TooLarge result is expected for the whole encoding.
    frame[0] = 0x7F;  // announces about 2 GiB
    const Bytes blocks = EncodeFrameBlocks(frame.data(), frame.size());
    FrameAssembler assembler;
    EXPECT_EQ(Feed(assembler, blocks, 256).tooLarge, 1);

    FrameAssembler pending(Telvar::Network::kMaxPendingFrameSize);
    const Bytes big = MakeFrame(Telvar::Network::kMaxPendingFrameSize + 1);
    const Bytes bigBlocks = EncodeFrameBlocks(big.data(), big.size());
    // The assembler is given kMaxPendingFrameSize as its limit and only the first block of a frame
    // one byte longer. Refusal must therefore come from the header alone, before the rest arrives.
    EXPECT_EQ(Feed(pending, Bytes(bigBlocks.begin(), bigBlocks.begin() + 256), 256).tooLarge, 1);

    Bytes tiny = MakeFrame(20);
    // The frame is still encoded as 20 bytes, but its header announces 3, which gives BadLength
    // rather than TooLarge.
    tiny[3] = 3;  // shorter than a frame header
    const Bytes tinyBlocks = EncodeFrameBlocks(tiny.data(), tiny.size());
    FrameAssembler other;
    EXPECT_EQ(Feed(other, tinyBlocks, 256).badLength, 1);
}
