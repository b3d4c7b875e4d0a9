/*
 * Cuts a frame into numbered 256-byte blocks that carry the frame, its digest and padding, and
 * FrameAssembler puts them back together one whole block at a time. feed stages bytes until a
 * block is full. takeBlock then checks the block number, reads the announced length from block 1
 * and appends payloads until the frame and its digest are in. It then compares the digest and
 * hands the frame over with a swap.
 */
#include "routing/BlockFraming.h"

#include <bearssl.h>

#include <algorithm>
#include <cstring>

namespace Telvar::Network {

namespace {

void PutBigEndian32(std::uint8_t* p, std::uint32_t value) {
    p[0] = std::uint8_t(value >> 24);
    p[1] = std::uint8_t(value >> 16);
    p[2] = std::uint8_t(value >> 8);
    p[3] = std::uint8_t(value);
}

}  // namespace

Digest FrameDigest(const std::uint8_t* frame, std::size_t total) {
    br_sha256_context hasher;
    br_sha256_init(&hasher);
    std::uint32_t number = 1;
    // Numbering starts at 1, as the encoded blocks do, so a receiver that hashes its joined
    // payloads gets the same digest. A total of 300 hashes number 1 with 252 bytes, then number 2
    // with 48 bytes.
    for (std::size_t offset = 0; offset < total; offset += kBlockPayload, ++number) {
        std::uint8_t numberBytes[4];
        PutBigEndian32(numberBytes, number);
        br_sha256_update(&hasher, numberBytes, sizeof numberBytes);
        br_sha256_update(&hasher, frame + offset, std::min(kBlockPayload, total - offset));
    }
    Digest digest;
    br_sha256_out(&hasher, digest.data());
    return digest;
}

std::vector<std::uint8_t> EncodeFrameBlocks(const std::uint8_t* frame, std::size_t total) {
    // Example: a total of 300 gives a payload of 332 and 2 blocks, 512 bytes in all. Block 2 holds
    // frame bytes 252 to 299, then the 32 digest bytes, then the zeros left by the initial fill.
    const std::size_t payload = total + kDigestSize;
    const std::size_t blocks = (payload + kBlockPayload - 1) / kBlockPayload;
    std::vector<std::uint8_t> out(blocks * kBlockSize, 0);
    const Digest digest = FrameDigest(frame, total);
    for (std::size_t b = 0; b < blocks; ++b) {
        std::uint8_t* block = out.data() + b * kBlockSize;
        PutBigEndian32(block, std::uint32_t(b + 1));
        for (std::size_t i = 0; i < kBlockPayload; ++i) {
            const std::size_t p = b * kBlockPayload + i;
            if (p < total) {
                block[4 + i] = frame[p];
            } else if (p < payload) {
                block[4 + i] = digest[p - total];
            } else {
                break;
            }
        }
    }
    return out;
}

void FrameAssembler::reset() {
    fill = 0;
    expectedBlock = 1;
    total = 0;
    assembly.clear();
}

FrameAssembler::Result FrameAssembler::feed(const std::uint8_t* data, std::size_t size,
                                            std::size_t& used) {
    // Takes no bytes past the current block, so takeBlock only ever sees one whole block.
    used = std::min(size, kBlockSize - fill);
    std::memcpy(staging.data() + fill, data, used);
    fill += used;
    if (fill < kBlockSize) return Result::NeedMore;
    fill = 0;
    return takeBlock();
}

FrameAssembler::Result FrameAssembler::takeBlock() {
    const std::uint32_t number = ReadBigEndian32(staging.data());
    const std::uint32_t expected = expectedBlock++;
    // A wrong number drops the partial frame and waits for a new block 1.
    if (number != expected) {
        assembly.clear();
        expectedBlock = 1;
        total = 0;
        return Result::OutOfSequence;
    }
    if (number == 1) {
        // The first four payload bytes are the frame's total length, which is checked against the
        // limit before any memory is reserved.
        total = ReadBigEndian32(staging.data() + 4);
        if (total > limit) {
            reset();
            return Result::TooLarge;
        }
        if (total < kFrameHeaderSize) {
            reset();
            return Result::BadLength;
        }
        // Memory grows with what actually arrives, not with what the header announces.
        assembly.reserve(std::min<std::size_t>(std::size_t(total) + kDigestSize, 64 * 1024));
    }
    assembly.insert(assembly.end(), staging.begin() + 4, staging.end());
    // Padding is appended as well, but the frame is complete as soon as total plus the 32 digest
    // bytes have arrived.
    if (assembly.size() < std::size_t(total) + kDigestSize) return Result::NeedMore;

    const Digest computed = FrameDigest(assembly.data(), total);
    const bool match = std::equal(computed.begin(), computed.end(), assembly.begin() + total);
    // The digest and padding are cut off and the state is reset for the next frame, whether or not
    // the digest matched.
    assembly.resize(total);
    completed.swap(assembly);
    assembly.clear();
    expectedBlock = 1;
    total = 0;
    return match ? Result::Frame : Result::DigestMismatch;
}

}  // namespace Telvar::Network
