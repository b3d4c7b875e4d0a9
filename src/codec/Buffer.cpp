/*
 * Implements the block-chained byte buffer. Writes append to the last block and open a new
 * numbered block when it fills; reads walk the blocks from readBlock, using each block's own
 * readPosition. Logical positions count 252 payload bytes per block, so position p lives in block
 * p / 252 at byte p % 252 + 4. mark, rewind and seek move only the read cursor, while truncate
 * drops trailing blocks. Copies duplicate every block; moves take the blocks and leave the source
 * empty.
 */
#include "codec/Buffer.h"

#include <algorithm>
#include <cstring>

namespace pcg {

Buffer::Buffer(const Buffer& other)
    : maximumSize(other.maximumSize),
      readBlock(other.readBlock),
      markBlock(other.markBlock),
      markOffset(other.markOffset) {
    // Each block is copied with its read and write positions, so the copy reads from where the
    // original stood.
    blocks.reserve(other.blocks.size());
    for (const auto& b : other.blocks) blocks.push_back(std::make_unique<Block>(*b));
}

Buffer& Buffer::operator=(const Buffer& other) {
    if (this != &other) {
        Buffer copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Buffer::Buffer(Buffer&& other) noexcept
    : maximumSize(other.maximumSize),
      blocks(std::move(other.blocks)),
      readBlock(other.readBlock),
      markBlock(other.markBlock),
      markOffset(other.markOffset) {
    // clear() leaves the source as an empty buffer with its cursors at the start; its maximumSize
    // is kept.
    other.clear();
}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
    if (this != &other) {
        maximumSize = other.maximumSize;
        blocks = std::move(other.blocks);
        readBlock = other.readBlock;
        markBlock = other.markBlock;
        markOffset = other.markOffset;
        other.clear();
    }
    return *this;
}

Buffer::Block& Buffer::newBlock() {
    auto block = std::make_unique<Block>();
    // Block numbers start at 1: the first block gets 1, the second 2, written big-endian into the
    // header bytes.
    const auto number = static_cast<std::uint32_t>(blocks.size() + 1);
    block->bytes[0] = static_cast<std::uint8_t>(number >> 24);
    block->bytes[1] = static_cast<std::uint8_t>(number >> 16);
    block->bytes[2] = static_cast<std::uint8_t>(number >> 8);
    block->bytes[3] = static_cast<std::uint8_t>(number);
    blocks.push_back(std::move(block));
    return *blocks.back();
}

bool Buffer::writeByte(std::uint8_t b) {
    if (maximumSize != 0 && size() >= maximumSize) return false;
    if (blocks.empty() || blocks.back()->writePosition == BlockSize) newBlock();
    Block& last = *blocks.back();
    last.bytes[last.writePosition++] = b;
    return true;
}

bool Buffer::write(const void* src, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(src);
    while (n > 0) {
        if (maximumSize != 0 && size() >= maximumSize) return false;
        if (blocks.empty() || blocks.back()->writePosition == BlockSize) newBlock();
        Block& last = *blocks.back();
        std::size_t chunk = std::min<std::size_t>(n, BlockSize - last.writePosition);
        // Limits the chunk to what the cap allows; the next pass then sees size() at the cap and
        // returns false, after the bytes that fit were already written.
        if (maximumSize != 0) chunk = std::min<std::size_t>(chunk, maximumSize - size());
        std::memcpy(last.bytes.data() + last.writePosition, p, chunk);
        last.writePosition += static_cast<std::uint32_t>(chunk);
        p += chunk;
        n -= chunk;
    }
    return true;
}

bool Buffer::assign(const std::vector<std::uint8_t>& bytes) {
    clear();
    return write(bytes.data(), bytes.size());
}

int Buffer::readByte() {
    while (readBlock < blocks.size()) {
        Block& b = *blocks[readBlock];
        if (b.readPosition < b.writePosition) return b.bytes[b.readPosition++];
        // Stops at the end of the data: it moves on only when the current block is full and
        // another follows, then starts the next block's readPosition at its payload.
        if (readBlock + 1 >= blocks.size() || b.writePosition < BlockSize) return -1;
        ++readBlock;
        blocks[readBlock]->readPosition = HeaderSize;
    }
    return -1;
}

bool Buffer::read(void* dst, std::size_t n) {
    // The whole request is checked against remaining() first, so a short buffer copies nothing.
    if (remaining() < n) return false;
    auto* p = static_cast<std::uint8_t*>(dst);
    while (n > 0) {
        Block& b = *blocks[readBlock];
        if (b.readPosition == b.writePosition) {
            if (readBlock + 1 >= blocks.size()) return false;
            ++readBlock;
            blocks[readBlock]->readPosition = HeaderSize;
            continue;
        }
        const std::size_t chunk = std::min<std::size_t>(n, b.writePosition - b.readPosition);
        std::memcpy(p, b.bytes.data() + b.readPosition, chunk);
        b.readPosition += static_cast<std::uint32_t>(chunk);
        p += chunk;
        n -= chunk;
    }
    return true;
}

void Buffer::readRest(std::vector<std::uint8_t>& bytes) {
    bytes.resize(remaining());
    read(bytes.data(), bytes.size());
}

std::size_t Buffer::size() const {
    if (blocks.empty()) return 0;
    // Example: three blocks with 10 bytes in the last give 2 * 252 + 10 = 514 bytes.
    return (blocks.size() - 1) * Payload + (blocks.back()->writePosition - HeaderSize);
}

std::size_t Buffer::position() const {
    if (blocks.empty()) return 0;
    return readBlock * Payload + (blocks[readBlock]->readPosition - HeaderSize);
}

void Buffer::seek(std::size_t p) {
    if (p > size() || blocks.empty()) return;
    // Example: p = 300 gives block 1 at offset 300 - 252 + 4 = 52; a p beyond size(), or any p on
    // an empty buffer, is ignored.
    std::size_t index = p / Payload;
    std::uint32_t offset = static_cast<std::uint32_t>(p % Payload + HeaderSize);
    // The end of a full last block is addressed as its own end, not as a block that is not there.
    if (index == blocks.size()) {
        --index;
        offset = BlockSize;
    }
    readBlock = index;
    blocks[index]->readPosition = offset;
}

void Buffer::mark() {
    markBlock = readBlock;
    // On an empty buffer the mark is the payload start of block 0, which rewind ignores until a
    // block exists.
    markOffset = blocks.empty() ? HeaderSize : blocks[readBlock]->readPosition;
}

void Buffer::rewind() {
    if (markBlock >= blocks.size()) return;
    readBlock = markBlock;
    blocks[readBlock]->readPosition = markOffset;
}

void Buffer::truncate(std::size_t n) {
    if (n >= size()) return;
    if (n == 0) {
        clear();
        return;
    }
    // Example: n = 504 gives index 2 and offset 4, so two full blocks are kept; n = 300 keeps two
    // blocks, with the second ending at 52.
    std::size_t index = n / Payload;
    std::uint32_t offset = static_cast<std::uint32_t>(n % Payload + HeaderSize);
    if (offset == HeaderSize) {  // n ends exactly at a block boundary: keep the full block
        --index;
        offset = BlockSize;
    }
    blocks.resize(index + 1);
    blocks.back()->writePosition = offset;
    // A mark in a dropped block falls back to the start, and seek(n) leaves the read position at
    // the new end, whatever it was before.
    if (markBlock > index) markBlock = 0, markOffset = HeaderSize;
    seek(n);
}

void Buffer::clear() {
    blocks.clear();
    readBlock = 0;
    markBlock = 0;
    markOffset = HeaderSize;
}

int Buffer::byteAt(std::size_t p) const {
    if (p >= size()) return -1;
    return blocks[p / Payload]->bytes[p % Payload + HeaderSize];
}

bool Buffer::setByteAt(std::size_t p, std::uint8_t b) {
    if (p >= size()) return false;
    blocks[p / Payload]->bytes[p % Payload + HeaderSize] = b;
    return true;
}

void Buffer::appendBlock(const Block& block) {
    // Logical positions count every block but the last as full; a short block that is followed
    // by another is taken as full so that positions and reads stay inside the blocks.
    if (!blocks.empty()) blocks.back()->writePosition = BlockSize;
    // The copied block keeps its sequence number bytes as given; its write position is clamped
    // into 4..256 and reading starts at its payload.
    auto copy = std::make_unique<Block>(block);
    copy->writePosition = std::clamp<std::uint32_t>(copy->writePosition, HeaderSize, BlockSize);
    copy->readPosition = HeaderSize;
    blocks.push_back(std::move(copy));
}

std::vector<std::uint8_t> Buffer::bytes() const {
    std::vector<std::uint8_t> out;
    out.reserve(size());
    for (const auto& b : blocks)
        out.insert(out.end(), b->bytes.begin() + HeaderSize, b->bytes.begin() + b->writePosition);
    return out;
}

}  // namespace pcg
