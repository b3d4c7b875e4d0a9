// The JSON form of messages and frames, derived from the same field declarations as the wire
// form. Operators read captures with it and build frames by hand (vigilonctl frame); tests and
// the fuzz targets use it to compare decoded messages.
//
// Layout: {"protocol": 6, "source": "", "destination": "/*", "message": {...}}. Fields appear in
// wire order under their declared names (unnamed ones as "f<index>"); union structs nest their
// body as "body"; byte arrays are hex strings; time values are [seconds, second word]. Secret
// fields print as "<hidden>" unless asked otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codec/Frame.h"
#include "codec/Message.h"

namespace Json {
class Value;
}

namespace pcg {

using Bytes = std::vector<std::uint8_t>;

// `text` as a JSON string literal, escaped as every string of the frame form is.
std::string jsonQuoted(const std::string& text);

// The message's fields as one JSON object on one line.
std::string messageToJson(Message& message, bool showSecrets = false);
// Fills a message from a JSON object; unknown keys, wrong kinds and out-of-range numbers are
// errors; a missing key leaves the field at its initial value.
// `path` prefixes the field names in error texts ("message.body.state ...").
bool messageFromJson(const Json::Value& object, Message& message, std::string& error,
                     const std::string& path = "");

enum class ProtocolKind { Server, Cloud };

std::uint32_t protocolNumber(ProtocolKind kind);
std::unique_ptr<UnionMessage> makeEnvelope(ProtocolKind kind);

// A whole frame read strictly: header words consistent with the bytes, the envelope ending
// exactly at the trailer and the trailer exactly at the end.
struct DecodedFrame {
    std::unique_ptr<UnionMessage> envelope;
    bool hasTrailer = false;
    RoutingInfo routing;
};
bool decodeFrame(ProtocolKind kind, const Bytes& bytes, DecodedFrame& frame, std::string& error);
// Encodes an envelope (and, when hasTrailer, the routing) into frame bytes.
bool encodeFrame(ProtocolKind kind, DecodedFrame& frame, Bytes& bytes);

bool frameToJson(ProtocolKind kind, const Bytes& bytes, std::string& json, std::string& error,
                 bool showSecrets = false);
bool frameFromJson(ProtocolKind kind, const std::string& json, Bytes& bytes, std::string& error);

// The fuzz property: when `bytes` decode as a frame, re-encoding gives a frame that decodes to the
// same message, re-encodes to itself, and survives a trip through JSON unchanged. false (with a
// description) when any of that breaks; true for bytes that do not decode.
bool checkFrameRoundTrip(ProtocolKind kind, const std::uint8_t* data, std::size_t size,
                         std::string& problem);

}  // namespace pcg
