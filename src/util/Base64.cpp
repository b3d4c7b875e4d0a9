/*
 * Encodes bytes three at a time into four characters of the standard alphabet, padding a short
 * last group with '='. Decodes four characters at a time through a reverse table built at compile
 * time. Any decode failure leaves the output empty.
 */
#include "util/Base64.h"

#include <array>

namespace Telvar::Util {

namespace {

constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each byte value to its 6-bit digit, or -1 for characters outside the alphabet, '='
// included.
constexpr std::array<std::int8_t, 256> MakeReverse() {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(Alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}

constexpr auto Reverse = MakeReverse();

// Value of the four characters of one quantum, and how many of them are padding.
bool DecodeQuantum(std::string_view quad, bool last, std::uint32_t& value, int& padding) {
    value = 0;
    padding = 0;
    for (int i = 0; i < 4; ++i) {
        char c = quad[i];
        int digit = 0;
        if (c == '=') {
            // '=' is accepted only in the last quantum and only in positions 2 and 3, so "A==="
            // fails. Its digit counts as 0 so the shifts stay aligned.
            if (!last || i < 2) return false;
            ++padding;
        } else {
            if (padding > 0) return false;  // data after padding
            digit = Reverse[static_cast<unsigned char>(c)];
            if (digit < 0) return false;
        }
        value = (value << 6) | static_cast<std::uint32_t>(digit);
    }
    return true;
}

}  // namespace

std::string Base64Encode(const std::uint8_t* data, std::size_t size) {
    std::string text;
    // Each started group of three bytes yields four characters; for example, 4 bytes make 2 groups
    // and 8 characters.
    text.reserve((size + 2) / 3 * 4);
    for (std::size_t i = 0; i < size; i += 3) {
        std::size_t left = size - i;
        std::uint32_t value = static_cast<std::uint32_t>(data[i]) << 16;
        if (left > 1) value |= static_cast<std::uint32_t>(data[i + 1]) << 8;
        if (left > 2) value |= data[i + 2];
        text += Alphabet[(value >> 18) & 63];
        text += Alphabet[(value >> 12) & 63];
        // Example: the single byte 0x4D gives the digits 19 and 16, then two '=' signs: "TQ==".
        text += left > 1 ? Alphabet[(value >> 6) & 63] : '=';
        text += left > 2 ? Alphabet[value & 63] : '=';
    }
    return text;
}

std::string Base64Encode(const std::vector<std::uint8_t>& bytes) {
    return Base64Encode(bytes.data(), bytes.size());
}

bool Base64Decode(std::string_view text, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    // Only whole quanta are accepted, so "TQ=" fails at once.
    if (text.size() % 4 != 0) return false;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t value = 0;
        int padding = 0;
        if (!DecodeQuantum(text.substr(i, 4), i + 4 == text.size(), value, padding)) {
            bytes.clear();
            return false;
        }
        bytes.push_back(static_cast<std::uint8_t>(value >> 16));
        // One '=' yields two bytes from the quantum and two '=' yield one.
        if (padding < 2) bytes.push_back(static_cast<std::uint8_t>(value >> 8));
        if (padding < 1) bytes.push_back(static_cast<std::uint8_t>(value));
    }
    return true;
}

}  // namespace Telvar::Util
