// The cloud envelope: the payload of one MQTT PUBLISH between the gateway and the cloud service,
// carrying one chunk of a cloud frame or the acknowledgement of one. Plain values, no I/O; used
// by the chunk sender and receiver on the cloud link's loop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Telvar::Cloud {

struct Envelope {
    enum Kind : std::uint8_t { Data = 1, Acknowledgement = 6 };
    static constexpr std::size_t MaxSize = 32768;
    static constexpr std::size_t FixedSize = 14;  // kind, sender length and three numbers
    static constexpr std::size_t MaxSenderLength = 255;

    std::uint8_t kind = Data;
    std::string_view sender;
    std::uint32_t messageNumber = 0;
    std::uint32_t chunkCount = 0;
    std::uint32_t chunkIndex = 0;
    std::span<const std::uint8_t> data;  // the chunk bytes; empty in acknowledgements

    // The envelope bytes (little-endian numbers); empty when the sender name or the size is past
    // its bound, so that such an envelope is never published.
    std::vector<std::uint8_t> encode() const;
};

// Reads an envelope whose sender and data point into `payload`. False for an empty payload, one
// shorter than its fields or longer than MaxSize, and for a sender that cannot be answered (empty,
// or not a valid topic name: it holds an MQTT wildcard or a NUL).
bool DecodeEnvelope(std::span<const std::uint8_t> payload, Envelope& out);

}  // namespace Telvar::Cloud
