#include "routing/Messages.h"

#include <ctime>

#include "codec/Frame.h"

namespace Telvar::Network {

namespace {

// Starts a frame: header, then the envelope's type, id and body header.
pcg::Buffer Begin(int type, std::uint32_t id, bool& ok) {
    pcg::Buffer frame;
    pcg::writeFrameHeader(frame, kServerProtocol);
    frame.seek(pcg::FrameHeaderSize);
    pcg::putU16(frame, ok, 0, std::uint16_t(type));
    pcg::putU32(frame, ok, 1, id);
    pcg::putMessageHeader(frame, ok, 2, pcg::SingleValue);
    return frame;
}

pcg::Buffer Finish(pcg::Buffer& frame, bool ok, const RoutingAddress* a) {
    if (!ok) return pcg::Buffer();
    if (a) WriteRouting(frame, *a);
    return std::move(frame);
}

// The message bytes (from offset 16 to the trailer), positioned at the start.
bool CopyMessage(const pcg::Buffer& frame, pcg::Buffer& out) {
    const std::uint32_t total = FrameWord(frame, 0);
    const std::uint32_t routing = FrameWord(frame, 8);
    std::size_t end = routing >= pcg::FrameHeaderSize ? routing : total;
    if (end > frame.size()) end = frame.size();
    out.clear();
    for (std::size_t p = pcg::FrameHeaderSize; p < end; ++p) {
        if (!out.writeByte(std::uint8_t(frame.byteAt(p)))) return false;
    }
    out.seek(0);
    return end >= pcg::FrameHeaderSize;
}

// Opens the body of a received frame of the expected type.
bool OpenBody(const pcg::Buffer& frame, int expectedType, pcg::Buffer& message, bool& ok) {
    if (FrameProtocol(frame) != kServerProtocol || !CopyMessage(frame, message)) return false;
    std::uint16_t type = 0;
    std::uint32_t id = 0;
    pcg::getU16(message, ok, 0, type);
    pcg::getU32(message, ok, 1, id);
    pcg::getMessageHeader(message, ok, 2);
    return ok && type == expectedType;
}

}  // namespace

std::uint32_t FrameWord(const pcg::Buffer& frame, std::size_t offset) {
    return pcg::readWord(frame, offset);
}

bool FrameTypeAndId(const pcg::Buffer& frame, int& type, std::uint32_t& id) {
    pcg::Buffer message;
    if (!CopyMessage(frame, message)) return false;
    bool ok = true;
    std::uint16_t code = 0;
    pcg::getU16(message, ok, 0, code);
    pcg::getU32(message, ok, 1, id);
    type = code;
    return ok;
}

int FrameType(const pcg::Buffer& frame) {
    int type = -1;
    std::uint32_t id = 0;
    return FrameTypeAndId(frame, type, id) ? type : -1;
}

bool ReadRouting(const pcg::Buffer& frame, RoutingAddress& address) {
    pcg::RoutingInfo info;
    if (!pcg::readRouting(frame, info)) return false;
    address.source = info.source;
    address.destination = info.destination;
    return true;
}

bool WriteRouting(pcg::Buffer& frame, const RoutingAddress& address) {
    return pcg::rewriteRouting(frame, address.source, address.destination);
}

pcg::Buffer BuildInitial(std::uint32_t id, const InitialMessage& m, const RoutingAddress& a) {
    bool ok = true;
    pcg::Buffer frame = Begin(MessageType::Initial, id, ok);
    pcg::putString(frame, ok, 0, m.name);
    pcg::putU32(frame, ok, 1, m.typeCode);
    pcg::putString(frame, ok, 2, m.displayName);
    pcg::putU8(frame, ok, 3, m.accessDigest.data(), int(m.accessDigest.size()));
    pcg::putU8(frame, ok, 4, m.flags);
    return Finish(frame, ok, &a);
}

pcg::Buffer BuildFinal(std::uint32_t id, const RoutingAddress& a) {
    bool ok = true;
    pcg::Buffer frame = Begin(MessageType::Final, id, ok);
    return Finish(frame, ok, &a);
}

pcg::Buffer BuildHeartbeat(const pcg::Time& sentAt) {
    bool ok = true;
    pcg::Buffer frame = Begin(MessageType::Heartbeat, kUnsequenced, ok);
    pcg::putTime(frame, ok, 0, sentAt);
    const RoutingAddress none;
    return Finish(frame, ok, &none);
}

pcg::Buffer BuildRoutingState(std::uint32_t id, std::uint16_t state, const RoutingAddress& a) {
    bool ok = true;
    pcg::Buffer frame = Begin(MessageType::RoutingState, id, ok);
    pcg::putU16(frame, ok, 0, state);
    return Finish(frame, ok, &a);
}

pcg::Buffer BuildSignal(std::uint32_t id, const SignalMessage& m, const RoutingAddress& a) {
    bool ok = true;
    pcg::Buffer frame = Begin(MessageType::Signal, id, ok);
    pcg::putU32(frame, ok, 0, m.routeNumber);
    pcg::putString(frame, ok, 1, m.sourceName);
    pcg::putU32(frame, ok, 2, m.code);
    pcg::putString(frame, ok, 3, m.detail);
    pcg::putString(frame, ok, 4, m.text);
    pcg::putTime(frame, ok, 5, m.time);
    pcg::putU8(frame, ok, 6, m.active);
    pcg::putU8(frame, ok, 7, m.flag);
    return Finish(frame, ok, &a);
}

pcg::Buffer BuildSignalClear(std::uint32_t id, std::uint16_t scope, std::uint32_t number,
                             const std::string& text, const RoutingAddress& a) {
    bool ok = true;
    pcg::Buffer frame = Begin(MessageType::SignalClear, id, ok);
    pcg::putU16(frame, ok, 0, scope);
    pcg::putU32(frame, ok, 1, number);
    pcg::putString(frame, ok, 2, text);
    return Finish(frame, ok, &a);
}

pcg::Buffer BuildSignalRequest(std::uint32_t id, std::uint16_t code, const RoutingAddress& a) {
    bool ok = true;
    pcg::Buffer frame = Begin(MessageType::SignalRequest, id, ok);
    pcg::putU16(frame, ok, 0, code);
    return Finish(frame, ok, &a);
}

pcg::Buffer BuildSignalResponse(std::uint32_t id, std::uint16_t state, std::uint16_t fromPanel,
                                const RoutingAddress& a) {
    bool ok = true;
    pcg::Buffer frame = Begin(MessageType::SignalResponse, id, ok);
    pcg::putU16(frame, ok, 0, state);
    pcg::putU16(frame, ok, 1, fromPanel);
    return Finish(frame, ok, &a);
}

bool DecodeInitial(const pcg::Buffer& frame, InitialMessage& m) {
    pcg::Buffer message;
    bool ok = true;
    if (!OpenBody(frame, MessageType::Initial, message, ok)) return false;
    pcg::getString(message, ok, 0, m.name);
    pcg::getU32(message, ok, 1, m.typeCode);
    pcg::getString(message, ok, 2, m.displayName);
    pcg::getU8Array(message, ok, 3, m.accessDigest, false, 0, 32);
    pcg::getU8(message, ok, 4, m.flags);
    return ok;
}

bool DecodeSignal(const pcg::Buffer& frame, SignalMessage& m) {
    pcg::Buffer message;
    bool ok = true;
    if (!OpenBody(frame, MessageType::Signal, message, ok)) return false;
    pcg::getU32(message, ok, 0, m.routeNumber);
    pcg::getString(message, ok, 1, m.sourceName);
    pcg::getU32(message, ok, 2, m.code);
    pcg::getString(message, ok, 3, m.detail);
    pcg::getString(message, ok, 4, m.text);
    pcg::getTime(message, ok, 5, m.time);
    pcg::getU8(message, ok, 6, m.active);
    pcg::getU8(message, ok, 7, m.flag);
    return ok;
}

bool DecodeFirstU16(const pcg::Buffer& frame, int expectedType, std::uint16_t& value) {
    pcg::Buffer message;
    bool ok = true;
    if (!OpenBody(frame, expectedType, message, ok)) return false;
    pcg::getU16(message, ok, 0, value);
    return ok;
}

pcg::Time ProtocolTimeNow() {
    pcg::Time t;
    t.seconds = std::uint64_t(std::time(nullptr));
    return t;
}

}  // namespace Telvar::Network
