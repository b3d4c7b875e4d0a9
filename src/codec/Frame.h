// Frames: a 16-byte header (total length, protocol number, routing offset, reserved; big-endian
// words), the encoded envelope, and the routing trailer naming source and destination.
// Routers re-address frames by replacing the trailer only; message bytes are never re-encoded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "codec/Buffer.h"
#include "codec/Message.h"

namespace pcg {

constexpr std::size_t FrameHeaderSize = 16;

// The frame trailer. Both fields are always written, even when empty.
class RoutingInfo : public Message {
public:
    using Message::Message;
    std::string source;
    std::string destination;
    void visitFields(FieldVisitor& v) override {
        v.str({0, "source"}, source);
        v.str({1, "destination"}, destination);
    }
};

// Header words; 0 when the frame is too short to hold them.
std::uint32_t readWord(const Buffer& frame, std::size_t offset);
bool writeWord(Buffer& frame, std::size_t offset, std::uint32_t value);
inline std::uint32_t frameTotalLength(const Buffer& f) {
    return readWord(f, 0);
}
inline std::uint32_t frameProtocol(const Buffer& f) {
    return readWord(f, 4);
}
inline std::uint32_t frameRoutingOffset(const Buffer& f) {
    return readWord(f, 8);
}

// Only on an empty frame: 16 zero bytes with the protocol number in bytes 4..7.
void writeFrameHeader(Buffer& frame, std::uint32_t protocol);
// Copies the trailer bytes into `out` (cleared first); nothing for an empty or trailer-less frame.
void extractTrailer(const Buffer& frame, Buffer& out);
// Puts `trailer` at the routing offset (or at the end when there is none yet) and fixes the
// total length. False, with the frame unchanged, for a frame shorter than its 16-byte header or a
// routing offset that points into the header.
bool replaceTrailer(Buffer& frame, const Buffer& trailer);
// Reads a frame's source and destination; false when there is no trailer or it does not decode.
bool readRouting(const Buffer& frame, RoutingInfo& routing);
// Re-addresses an encoded frame.
bool rewriteRouting(Buffer& frame, const std::string& source, const std::string& destination);

// Builds one frame: Envelope must have `type`, `id` and `createBody`; N is the protocol number.
// Not movable: the envelope points at the frame it builds.
template <typename Envelope, typename Routing, std::uint32_t N>
class TransmitBuffer {
public:
    TransmitBuffer(std::uint16_t type, std::uint32_t id) : message(&frame) {
        writeFrameHeader(frame, N);
        message.type = type;
        message.createBody(ok);
        message.id = id;
    }
    // Reply form: carries the request's id and starts from the request's routing.
    TransmitBuffer(std::uint16_t type, const Buffer& receivedFrame, const Envelope& received)
        : TransmitBuffer(type, received.id) {
        routing = std::make_unique<Buffer>();
        extractTrailer(receivedFrame, *routing);
        Routing info(routing.get());
        bool decoded = true;
        routing->seek(0);
        info.decode(decoded);
        if (decoded) {
            source = info.source;
            destination = info.destination;
        }
    }
    TransmitBuffer(const TransmitBuffer&) = delete;
    TransmitBuffer& operator=(const TransmitBuffer&) = delete;
    virtual ~TransmitBuffer() = default;

    void setSource(const std::string& text) {
        source = text;
        ensureRouting();
    }
    void setDestination(const std::string& text) {
        destination = text;
        ensureRouting();
    }

    // Encodes the envelope after the header and attaches the trailer. false when the body was
    // never created or a field does not encode.
    bool finish() {
        if (!ok) return false;
        // A second finish starts over: no trailer, no length until they are written again.
        frame.truncate(FrameHeaderSize);
        writeWord(frame, 0, 0);
        writeWord(frame, 8, 0);
        frame.seek(FrameHeaderSize);
        message.encode(ok);
        if (ok && routing) {
            routing->clear();
            Routing info(routing.get());
            info.source = source;
            info.destination = destination;
            info.encode(ok);
            ok = ok && replaceTrailer(frame, *routing);
        }
        return ok;
    }

    template <typename T>
    T* bodyAs() {
        return message.template bodyAs<T>();
    }

    std::string destination;
    std::string source;
    Buffer frame;
    Envelope message;
    bool ok = true;  // false once the type selects no body or encoding failed

private:
    void ensureRouting() {
        if (!routing) routing = std::make_unique<Buffer>();
    }
    std::unique_ptr<Buffer> routing;
};

// Decodes the envelope of a received frame (from offset 16). The trailer is read on demand.
template <typename Envelope, typename Routing, std::uint32_t N>
class ReceiveBuffer : public Envelope {
public:
    explicit ReceiveBuffer(Buffer& received) : Envelope(&received), frame(&received) {
        received.seek(FrameHeaderSize);
        if (received.size() < FrameHeaderSize) {
            ok = false;
            return;
        }
        this->decode(ok);
    }
    // The message ends exactly where the trailer starts (or at the frame's end without one).
    bool endsCleanly() const {
        const std::uint32_t routingOffset = frameRoutingOffset(*frame);
        const std::size_t end = routingOffset != 0 ? routingOffset : frame->size();
        return ok && frame->position() == end;
    }
    bool readRouting() { return pcg::readRouting(*frame, routing); }

    Buffer* frame;
    Routing routing;
    bool ok = true;
};

}  // namespace pcg
