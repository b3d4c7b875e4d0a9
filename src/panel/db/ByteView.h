// Bounds-checked little-endian reads over bytes that came from a panel file. Every read checks
// the offset against the view first, so a truncated or hostile record yields 0 or empty text
// instead of reading past its end. A view never owns its bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace Telvar::PanelDB {

using ByteView = std::span<const std::uint8_t>;

inline std::uint8_t ReadU8(ByteView bytes, std::size_t offset) {
    return offset < bytes.size() ? bytes[offset] : 0;
}

inline std::uint16_t ReadU16(ByteView bytes, std::size_t offset) {
    if (offset > bytes.size() || bytes.size() - offset < 2) return 0;
    return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

inline std::uint32_t ReadU32(ByteView bytes, std::size_t offset) {
    if (offset > bytes.size() || bytes.size() - offset < 4) return 0;
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | bytes[offset + i];
    return value;
}

inline std::uint64_t ReadU64(ByteView bytes, std::size_t offset) {
    if (offset > bytes.size() || bytes.size() - offset < 8) return 0;
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[offset + i];
    return value;
}

// A zero-terminated text inside a fixed area of at most maxLength bytes; the area is clipped to
// the view, and a text without its terminator ends at the area's end.
inline std::string ReadText(ByteView bytes, std::size_t offset, std::size_t maxLength) {
    if (offset >= bytes.size()) return {};
    std::size_t end = offset + std::min(maxLength, bytes.size() - offset);
    std::size_t n = offset;
    while (n < end && bytes[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(bytes.data() + offset), n - offset);
}

// The part of a view from offset on with at most length bytes; empty when offset is outside.
inline ByteView SubView(ByteView bytes, std::size_t offset, std::size_t length) {
    if (offset >= bytes.size()) return {};
    return bytes.subspan(offset, std::min(length, bytes.size() - offset));
}

}  // namespace Telvar::PanelDB
