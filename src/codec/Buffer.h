// Growable byte store made of fixed 256-byte blocks. Each block carries its 1-based sequence
// number big-endian in bytes 0..3 and 252 payload bytes; the block transport sends these blocks
// as they are, so the layout is part of the wire form and must not change.
//
// A buffer owns its blocks and is used by one thread at a time (its owner's).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pcg {

class Buffer {
public:
    static constexpr std::size_t BlockSize = 256;
    static constexpr std::size_t HeaderSize = 4;
    static constexpr std::size_t Payload = BlockSize - HeaderSize;

    struct Block {
        std::array<std::uint8_t, BlockSize> bytes{};
        std::uint32_t writePosition = HeaderSize;  // HeaderSize..BlockSize
        std::uint32_t readPosition = HeaderSize;   // HeaderSize..BlockSize
    };

    Buffer() = default;
    Buffer(const Buffer& other);
    Buffer& operator=(const Buffer& other);
    Buffer(Buffer&& other) noexcept;
    Buffer& operator=(Buffer&& other) noexcept;
    virtual ~Buffer() = default;

    // 0 = no limit. Every buffer of this system uses 0; kept for callers that want a cap.
    void setMaximumSize(std::uint64_t bytes) { maximumSize = bytes; }

    bool writeByte(std::uint8_t b);
    bool write(const void* src, std::size_t n);
    bool assign(const std::vector<std::uint8_t>& bytes);

    int readByte();
    bool read(void* dst, std::size_t n);
    void readRest(std::vector<std::uint8_t>& bytes);

    std::size_t size() const;
    std::size_t position() const;
    std::size_t remaining() const { return size() - position(); }
    void seek(std::size_t p);
    void mark();
    void rewind();
    void truncate(std::size_t n);
    void clear();

    // Random access that leaves the read position alone (frame header words).
    int byteAt(std::size_t p) const;
    bool setByteAt(std::size_t p, std::uint8_t b);

    // Block access for the transport: whole blocks, sequence numbers included. Every block but
    // the last holds 252 payload bytes.
    std::size_t blockCount() const { return blocks.size(); }
    const Block& block(std::size_t i) const { return *blocks[i]; }
    void appendBlock(const Block& block);

    // Convenience for tests and tools: every payload byte, independent of the read position.
    std::vector<std::uint8_t> bytes() const;

private:
    Block& newBlock();

    std::uint64_t maximumSize = 0;
    std::vector<std::unique_ptr<Block>> blocks;
    std::size_t readBlock = 0;
    std::size_t markBlock = 0;
    std::uint32_t markOffset = HeaderSize;
};

}  // namespace pcg
