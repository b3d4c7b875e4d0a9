// The block form of a server-protocol frame on a link: the frame, its SHA-256 digest and zero
// padding, cut into 256-byte blocks (4-byte big-endian block number, 252 payload bytes). This
// engine does no I/O: the transport feeds it received bytes and writes the blocks it produces, so
// tests can drive it from memory. One assembler belongs to one connection, on its loop thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Telvar::Network {

constexpr std::size_t kBlockSize = 256;
constexpr std::size_t kBlockPayload = 252;
constexpr std::size_t kDigestSize = 32;
constexpr std::size_t kFrameHeaderSize = 16;

// The largest frame a link accepts. The biggest messages the system exchanges (a server
// configuration with its routing list, panel information with property lists) stay far below
// it; a header announcing more closes the connection instead of growing memory.
constexpr std::uint32_t kMaxFrameSize = 16u * 1024u * 1024u;
// Before a peer has identified itself only its InitialStruct may arrive: two names of at most
// 32767 bytes each and a 32-byte digest.
constexpr std::uint32_t kMaxPendingFrameSize = 70u * 1024u;

using Digest = std::array<std::uint8_t, kDigestSize>;

// SHA-256 over the block bytes that carry the frame: every block wholly inside the frame with its
// number, and the number and frame bytes of the block holding the last frame byte.
Digest FrameDigest(const std::uint8_t* frame, std::size_t total);

// The whole block stream of one frame: frame bytes, digest, zero padding, numbered blocks.
std::vector<std::uint8_t> EncodeFrameBlocks(const std::uint8_t* frame, std::size_t total);

// Reads the big-endian u32 at p.
inline std::uint32_t ReadBigEndian32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}

class FrameAssembler {
public:
    enum class Result {
        NeedMore,        // the block (or part of one) was taken; no frame yet
        Frame,           // a complete frame with a matching digest is in frame()
        DigestMismatch,  // a complete frame whose digest did not match was dropped
        OutOfSequence,   // a block with the wrong number dropped the frame being assembled
        BadLength,       // a header announcing less than a frame header dropped the frame
        TooLarge,        // a header announced more than the limit: the connection must close
    };

    explicit FrameAssembler(std::uint32_t maxFrameSize = kMaxFrameSize) : limit(maxFrameSize) {}

    // Takes bytes up to the end of the current block; `used` tells how many were consumed. Call
    // again with the rest while `used` < size.
    Result feed(const std::uint8_t* data, std::size_t size, std::size_t& used);

    // The last complete frame (valid after Result::Frame until the next feed).
    std::vector<std::uint8_t>& frame() { return completed; }

    void setLimit(std::uint32_t maxFrameSize) { limit = maxFrameSize; }
    // Bytes still missing from the block being received.
    std::size_t roomInBlock() const { return kBlockSize - fill; }
    void reset();

private:
    Result takeBlock();

    std::uint32_t limit;
    std::array<std::uint8_t, kBlockSize> staging{};
    std::size_t fill = 0;
    std::uint32_t expectedBlock = 1;
    std::uint32_t total = 0;
    std::vector<std::uint8_t> assembly;  // payload bytes of the accepted blocks
    std::vector<std::uint8_t> completed;
};

}  // namespace Telvar::Network
