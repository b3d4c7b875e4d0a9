/*
 * Encodes and decodes the cloud envelope: a kind byte, a one-byte sender length, the sender bytes,
 * three little-endian 32-bit numbers and then the chunk data. Decoding copies nothing, because the
 * sender and the data point into the caller's payload.
 */
#include "cloud/Envelope.h"

#include <cstring>

#include "cloud/MqttEngine.h"

namespace Telvar::Cloud {

namespace {

void PutU32(std::uint8_t* out, std::uint32_t v) {
    // Least significant byte first: 0x01020304 is written as 04 03 02 01.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t GetU32(const std::uint8_t* in) {
    return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
           static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

}  // namespace

std::vector<std::uint8_t> Envelope::encode() const {
    // For example, a 2-byte sender with 100 data bytes gives 14 + 2 + 100 = 116 bytes.
    const std::size_t size = FixedSize + sender.size() + data.size();
    // The sender length is stored in one byte, which is why senders longer than 255 bytes are
    // refused.
    if (sender.size() > MaxSenderLength || size > MaxSize) return {};
    std::vector<std::uint8_t> out(size);
    out[0] = kind;
    out[1] = static_cast<std::uint8_t>(sender.size());
    std::memcpy(out.data() + 2, sender.data(), sender.size());
    std::uint8_t* p = out.data() + 2 + sender.size();
    PutU32(p, messageNumber);
    PutU32(p + 4, chunkCount);
    PutU32(p + 8, chunkIndex);
    if (!data.empty()) std::memcpy(p + 12, data.data(), data.size());
    return out;
}

bool DecodeEnvelope(std::span<const std::uint8_t> payload, Envelope& out) {
    if (payload.size() < Envelope::FixedSize || payload.size() > Envelope::MaxSize) return false;
    const std::size_t length = payload[1];
    // The declared sender length must fit inside the payload before the three numbers after it are
    // read.
    if (payload.size() < Envelope::FixedSize + length) return false;
    out.kind = payload[0];
    out.sender = {reinterpret_cast<const char*>(payload.data() + 2), length};
    if (!ValidTopicName(out.sender)) return false;
    const std::uint8_t* p = payload.data() + 2 + length;
    out.messageNumber = GetU32(p);
    out.chunkCount = GetU32(p + 4);
    out.chunkIndex = GetU32(p + 8);
    // Whatever follows the numbers is the data; it is empty when the payload ends there.
    out.data = payload.subspan(Envelope::FixedSize + length);
    return true;
}

}  // namespace Telvar::Cloud
