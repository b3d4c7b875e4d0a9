// The handful of server-protocol messages the routing core itself originates or inspects:
// handshake, final, heartbeat, routing state, signals and the signal request markers, built and
// read as the catalogue's own structs (TelvarProtocol), with its type codes and states. The
// frame-level readers (type, id, first field) look only at what they need, so the router never
// decodes a body it only passes on. Readers treat frames as untrusted and report failure instead of
// guessing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/Buffer.h"
#include "codec/Fields.h"
#include "protocol/server/TelvarProtocol.h"

namespace Telvar::Network {

// Where a frame comes from and where it goes (the routing trailer's two fields).
struct RoutingAddress {
    std::string source;
    std::string destination;
};

// The signal codes the routing core itself raises.
namespace SignalCode {
constexpr std::uint32_t Communication = 0x1000001;
constexpr std::uint32_t PasswordMismatch = 0x100000e;
constexpr std::uint32_t ProtocolVersion = 0x1000019;
}  // namespace SignalCode

// Header words; 0 when the frame is too short.
std::uint32_t FrameWord(const pcg::Buffer& frame, std::size_t offset);
inline std::uint32_t FrameProtocol(const pcg::Buffer& frame) {
    return FrameWord(frame, 4);
}
// The envelope's type code, or -1 when it does not decode.
int FrameType(const pcg::Buffer& frame);
// The envelope's type and id; false when they do not decode.
bool FrameTypeAndId(const pcg::Buffer& frame, int& type, std::uint32_t& id);

bool ReadRouting(const pcg::Buffer& frame, RoutingAddress& address);
bool WriteRouting(pcg::Buffer& frame, const RoutingAddress& address);

pcg::Buffer BuildInitial(std::uint32_t id, const TelvarProtocol::InitialStruct& m,
                         const RoutingAddress& a);
pcg::Buffer BuildFinal(std::uint32_t id, const RoutingAddress& a);
pcg::Buffer BuildHeartbeat(const pcg::Time& sentAt);
pcg::Buffer BuildRoutingState(std::uint32_t id, TelvarProtocol::RoutingStateStruct::State state,
                              const RoutingAddress& a);
pcg::Buffer BuildSignal(std::uint32_t id, const TelvarProtocol::SignalStruct& m,
                        const RoutingAddress& a);
pcg::Buffer BuildSignalClear(std::uint32_t id, std::uint16_t scope, std::uint32_t number,
                             const std::string& text, const RoutingAddress& a);
pcg::Buffer BuildSignalRequest(std::uint32_t id, std::uint16_t code, const RoutingAddress& a);
pcg::Buffer BuildSignalResponse(std::uint32_t id, std::uint16_t state, std::uint16_t fromPanel,
                                const RoutingAddress& a);

bool DecodeInitial(const pcg::Buffer& frame, TelvarProtocol::InitialStruct& m);
bool DecodeSignal(const pcg::Buffer& frame, TelvarProtocol::SignalStruct& m);
// The first u16 field of the body (routing state, signal response state, request code).
bool DecodeFirstU16(const pcg::Buffer& frame, int expectedType, std::uint16_t& value);

// Seconds since 1970 in the protocol's time form.
pcg::Time ProtocolTimeNow();

}  // namespace Telvar::Network
