#include "routing/Messages.h"

#include <algorithm>
#include <cstdint>
#include <ctime>

#include "codec/Frame.h"
#include "protocol/server/TelvarProtocol.h"

namespace Telvar::Network {

namespace TP = TelvarProtocol;

namespace {

// The envelope's type and id are its first two fields; a prefix this long always holds them.
constexpr std::size_t TypeAndIdPrefix = 64;

// The message bytes (from offset 16 to the trailer, at most `limit` of them), positioned at the
// start. Decoding from a copy keeps a malformed body from being read into the trailer.
bool CopyMessage(const pcg::Buffer& frame, pcg::Buffer& out, std::size_t limit = SIZE_MAX) {
    const std::uint32_t total = FrameWord(frame, 0);
    const std::uint32_t routing = FrameWord(frame, 8);
    std::size_t end = routing >= pcg::FrameHeaderSize ? routing : total;
    if (end > frame.size()) end = frame.size();
    if (end < pcg::FrameHeaderSize) return false;
    if (end - pcg::FrameHeaderSize > limit) end = pcg::FrameHeaderSize + limit;
    out.clear();
    // A block's payload at a time: every block but the last holds Payload bytes.
    for (std::size_t p = pcg::FrameHeaderSize; p < end;) {
        const pcg::Buffer::Block& block = frame.block(p / pcg::Buffer::Payload);
        const std::size_t offset = p % pcg::Buffer::Payload;
        const std::size_t n = std::min(end - p, pcg::Buffer::Payload - offset);
        if (!out.write(block.bytes.data() + pcg::Buffer::HeaderSize + offset, n)) return false;
        p += n;
    }
    out.seek(0);
    return true;
}

// Builds a frame of the catalogue's message type; `fill` sets the body. An empty buffer when
// the message does not encode.
template <typename Body, typename Fill>
pcg::Buffer Build(std::uint16_t type, std::uint32_t id, const RoutingAddress& a, Fill fill) {
    TP::TransmitBuffer message(type, id);
    Body* body = message.bodyAs<Body>();
    if (!message.ok || !body) return pcg::Buffer();
    fill(*body);
    message.setSource(a.source);
    message.setDestination(a.destination);
    if (!message.finish()) return pcg::Buffer();
    return std::move(message.frame);
}

// Builds a frame whose body is a copy of `value`; the body keeps its binding to the frame.
template <typename Body>
pcg::Buffer BuildFrom(std::uint16_t type, std::uint32_t id, const Body& value,
                      const RoutingAddress& a) {
    return Build<Body>(type, id, a, [&](Body& body) {
        pcg::Buffer* input = body.input;
        pcg::Buffer* output = body.output;
        body = value;
        body.bind(input, output);
    });
}

// Decodes the body of a received frame of the expected type into `out`, a value of its own
// (bound to no buffer).
template <typename Body>
bool Decode(const pcg::Buffer& frame, int expectedType, Body& out) {
    if (FrameProtocol(frame) != TP::ProtocolNumber || FrameType(frame) != expectedType)
        return false;
    pcg::Buffer message;
    if (!CopyMessage(frame, message)) return false;
    TP::ProtocolMessage envelope(&message);
    bool ok = true;
    envelope.decode(ok);
    const Body* body = ok ? envelope.bodyAs<Body>() : nullptr;
    if (!body) return false;
    out = *body;
    out.bind(nullptr, nullptr);
    return true;
}

}  // namespace

std::uint32_t FrameWord(const pcg::Buffer& frame, std::size_t offset) {
    return pcg::readWord(frame, offset);
}

bool FrameTypeAndId(const pcg::Buffer& frame, int& type, std::uint32_t& id) {
    pcg::Buffer message;
    if (!CopyMessage(frame, message, TypeAndIdPrefix)) return false;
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

pcg::Buffer BuildInitial(std::uint32_t id, const TP::InitialStruct& m, const RoutingAddress& a) {
    return BuildFrom(TP::InitialType, id, m, a);
}

pcg::Buffer BuildFinal(std::uint32_t id, const RoutingAddress& a) {
    return Build<TP::FinalStruct>(TP::FinalType, id, a, [](TP::FinalStruct&) {});
}

pcg::Buffer BuildHeartbeat(const pcg::Time& sentAt) {
    return Build<TP::HeartbeatStruct>(TP::HeartbeatType, TP::NoSequence, RoutingAddress{},
                                      [&](TP::HeartbeatStruct& body) { body.sentAt = sentAt; });
}

pcg::Buffer BuildRoutingState(std::uint32_t id, TP::RoutingStateStruct::State state,
                              const RoutingAddress& a) {
    return Build<TP::RoutingStateStruct>(TP::RoutingStateType, id, a,
                                         [&](TP::RoutingStateStruct& body) { body.state = state; });
}

pcg::Buffer BuildSignal(std::uint32_t id, const TP::SignalStruct& m, const RoutingAddress& a) {
    return BuildFrom(TP::SignalType, id, m, a);
}

pcg::Buffer BuildSignalClear(std::uint32_t id, std::uint16_t scope, std::uint32_t number,
                             const std::string& text, const RoutingAddress& a) {
    return Build<TP::SignalClearStruct>(TP::SignalClearType, id, a,
                                        [&](TP::SignalClearStruct& body) {
                                            body.scope = scope;
                                            body.number = number;
                                            body.text = text;
                                        });
}

pcg::Buffer BuildSignalRequest(std::uint32_t id, std::uint16_t code, const RoutingAddress& a) {
    return Build<TP::SignalRequestStruct>(TP::SignalRequestType, id, a,
                                          [&](TP::SignalRequestStruct& body) { body.code = code; });
}

pcg::Buffer BuildSignalResponse(std::uint32_t id, std::uint16_t state, std::uint16_t fromPanel,
                                const RoutingAddress& a) {
    return Build<TP::SignalResponseStruct>(TP::SignalResponseType, id, a,
                                           [&](TP::SignalResponseStruct& body) {
                                               body.state = state;
                                               body.fromPanel = fromPanel;
                                           });
}

bool DecodeInitial(const pcg::Buffer& frame, TP::InitialStruct& m) {
    return Decode(frame, TP::InitialType, m);
}

bool DecodeSignal(const pcg::Buffer& frame, TP::SignalStruct& m) {
    return Decode(frame, TP::SignalType, m);
}

// Only the first field is read: the rest of these bodies is not needed, and a body whose later
// fields are damaged still yields its state.
bool DecodeFirstU16(const pcg::Buffer& frame, int expectedType, std::uint16_t& value) {
    if (FrameProtocol(frame) != TP::ProtocolNumber || FrameType(frame) != expectedType)
        return false;
    pcg::Buffer message;
    if (!CopyMessage(frame, message)) return false;
    bool ok = true;
    std::uint16_t type = 0;
    std::uint32_t id = 0;
    pcg::getU16(message, ok, 0, type);
    pcg::getU32(message, ok, 1, id);
    pcg::getMessageHeader(message, ok, 2);
    pcg::getU16(message, ok, 0, value);
    return ok;
}

pcg::Time ProtocolTimeNow() {
    pcg::Time t;
    t.seconds = std::uint64_t(std::time(nullptr));
    return t;
}

}  // namespace Telvar::Network
