/*
 * Reads and writes the big-endian words of the 16-byte frame header and moves the routing trailer
 * in and out of a frame. extractTrailer copies the bytes from the routing offset up to the smaller
 * of the total length and the buffer size. replaceTrailer cuts the frame at that offset, or
 * appends at the end and records the new offset, and then rewrites the total length. readRouting
 * and rewriteRouting pair these with RoutingInfo to decode or encode source and destination
 * without touching the message bytes.
 */
#include "codec/Frame.h"

#include <algorithm>

namespace pcg {

// Most significant byte first, so bytes 00 00 01 02 give 258; the result is 0 when fewer than four
// bytes follow offset.
std::uint32_t readWord(const Buffer& frame, std::size_t offset) {
    if (frame.size() < offset + 4) return 0;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i)
        v = (v << 8) | static_cast<std::uint32_t>(frame.byteAt(offset + i));
    return v;
}

bool writeWord(Buffer& frame, std::size_t offset, std::uint32_t value) {
    if (frame.size() < offset + 4) return false;
    for (std::size_t i = 0; i < 4; ++i)
        frame.setByteAt(offset + i, static_cast<std::uint8_t>(value >> (8 * (3 - i))));
    return true;
}

void writeFrameHeader(Buffer& frame, std::uint32_t protocol) {
    if (frame.size() != 0) return;
    const std::uint8_t zeros[FrameHeaderSize] = {};
    frame.write(zeros, sizeof zeros);
    writeWord(frame, 4, protocol);
}

void extractTrailer(const Buffer& frame, Buffer& out) {
    out.clear();
    if (frame.size() < FrameHeaderSize) return;
    const std::size_t offset = frameRoutingOffset(frame);
    const std::size_t end = std::min<std::size_t>(frameTotalLength(frame), frame.size());
    // A trailer inside the header is a damaged frame, not a trailer.
    if (offset < FrameHeaderSize || offset >= end) return;
    for (std::size_t p = offset; p < end; ++p)
        out.writeByte(static_cast<std::uint8_t>(frame.byteAt(p)));
}

bool replaceTrailer(Buffer& frame, const Buffer& trailer) {
    if (frame.size() < FrameHeaderSize) return false;
    std::size_t offset = frameRoutingOffset(frame);
    // Cutting at an offset inside the header would destroy the header itself.
    if (offset != 0 && offset < FrameHeaderSize) return false;
    // When there is no offset yet (0) or it lies past the end, the trailer goes at the end, and
    // that position becomes the offset. For example, a 40-byte frame with a 10-byte trailer gets
    // offset 40 and total length 50.
    if (offset != 0 && offset <= frame.size()) {
        frame.truncate(offset);
    } else {
        offset = frame.size();
        writeWord(frame, 8, static_cast<std::uint32_t>(offset));
    }
    writeWord(frame, 0, static_cast<std::uint32_t>(offset + trailer.size()));
    const auto bytes = trailer.bytes();
    frame.write(bytes.data(), bytes.size());
    return true;
}

bool readRouting(const Buffer& frame, RoutingInfo& routing) {
    Buffer trailer;
    extractTrailer(frame, trailer);
    if (trailer.size() == 0) return false;
    RoutingInfo info(&trailer);
    bool ok = true;
    info.decode(ok);
    if (!ok) return false;
    routing.source = std::move(info.source);
    routing.destination = std::move(info.destination);
    return true;
}

bool rewriteRouting(Buffer& frame, const std::string& source, const std::string& destination) {
    if (frame.size() < FrameHeaderSize) return false;
    Buffer trailer;
    RoutingInfo info(&trailer);
    info.source = source;
    info.destination = destination;
    bool ok = true;
    info.encode(ok);
    return ok && replaceTrailer(frame, trailer);
}

}  // namespace pcg
