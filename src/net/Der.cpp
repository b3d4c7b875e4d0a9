/*
 * Builds DER encodings bottom-up: each function returns a fresh vector holding tag, length and
 * content. Compound values (Sequence, Set, ContextExplicit) take already encoded children,
 * concatenate them and wrap the result with Element. Integers, object identifiers, strings and
 * times shape their content bytes first and then pass through Element for the header.
 */
#include "net/Der.h"

#include <cstdio>
#include <ctime>

namespace Telvar::Util::Der {

namespace {

Bytes Concatenate(std::initializer_list<Bytes> items) {
    Bytes all;
    for (const auto& item : items) all.insert(all.end(), item.begin(), item.end());
    return all;
}

// Base-128 with the most significant group first and the high bit set on every group but the last:
// 300 gives 0x82 0x2C. Ten groups cover all 64 bits.
void AppendBase128(Bytes& out, std::uint64_t value) {
    std::uint8_t groups[10];
    int count = 0;
    do {
        groups[count++] = static_cast<std::uint8_t>(value & 0x7F);
        value >>= 7;
    } while (value);
    while (count > 1) out.push_back(static_cast<std::uint8_t>(groups[--count] | 0x80));
    out.push_back(groups[0]);
}

}  // namespace

Bytes Element(std::uint8_t tag, const Bytes& content) {
    Bytes out{tag};
    std::size_t size = content.size();
    // Lengths below 128 take one byte; longer ones take 0x80 plus the count of length bytes, then
    // the length big-endian: 300 gives 0x82 0x01 0x2C.
    if (size < 0x80) {
        out.push_back(static_cast<std::uint8_t>(size));
    } else {
        std::uint8_t digits[8];
        int count = 0;
        for (; size; size >>= 8) digits[count++] = static_cast<std::uint8_t>(size & 0xFF);
        out.push_back(static_cast<std::uint8_t>(0x80 | count));
        while (count) out.push_back(digits[--count]);
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes Sequence(std::initializer_list<Bytes> items) {
    return Element(0x30, Concatenate(items));
}

Bytes Set(std::initializer_list<Bytes> items) {
    return Element(0x31, Concatenate(items));
}

Bytes Integer(const std::uint8_t* bigEndian, std::size_t size) {
    // At least one byte is kept, so zero encodes as 02 01 00.
    while (size > 1 && bigEndian[0] == 0) {
        ++bigEndian;
        --size;
    }
    Bytes content;
    // A leading zero keeps the value non-negative: the single byte 0x80 encodes as 02 02 00 80; an
    // empty input also gives 02 01 00.
    if (size == 0 || (bigEndian[0] & 0x80)) content.push_back(0);
    content.insert(content.end(), bigEndian, bigEndian + size);
    return Element(0x02, content);
}

Bytes Integer(std::uint64_t value) {
    std::uint8_t digits[8];
    // All eight bytes big-endian; the other overload then drops the leading zeros, so 5 becomes 02
    // 01 05.
    for (int i = 7; i >= 0; --i, value >>= 8) digits[i] = static_cast<std::uint8_t>(value & 0xFF);
    return Integer(digits, sizeof digits);
}

Bytes ObjectId(const std::string& dotted) {
    std::vector<std::uint64_t> arcs;
    std::uint64_t current = 0;
    for (char c : dotted) {
        if (c == '.') {
            arcs.push_back(current);
            current = 0;
        } else {
            // Characters are not checked; anything but digits and dots yields wrong arcs.
            current = current * 10 + static_cast<std::uint64_t>(c - '0');
        }
    }
    arcs.push_back(current);
    Bytes content;
    // The first two arcs share one value: "1.2.840" gives 42, then 840 as 0x86 0x48.
    if (arcs.size() >= 2) AppendBase128(content, arcs[0] * 40 + arcs[1]);
    for (std::size_t i = 2; i < arcs.size(); ++i) AppendBase128(content, arcs[i]);
    return Element(0x06, content);
}

Bytes Null() {
    return {0x05, 0x00};
}

Bytes BitString(const Bytes& content) {
    // The first content byte counts unused bits in the last byte; always zero here.
    Bytes bits{0};
    bits.insert(bits.end(), content.begin(), content.end());
    return Element(0x03, bits);
}

Bytes OctetString(const Bytes& content) {
    return Element(0x04, content);
}

Bytes DirectoryString(const std::string& text) {
    // The PrintableString character set; a single other character switches the whole text to
    // UTF8String.
    auto printable = [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               std::string(" '()+,-./:=?").find(static_cast<char>(c)) != std::string::npos;
    };
    bool allPrintable = true;
    for (unsigned char c : text) allPrintable = allPrintable && printable(c);
    return Element(allPrintable ? 0x13 : 0x0C, Bytes(text.begin(), text.end()));
}

Bytes Time(std::int64_t secondsSinceEpoch) {
    std::time_t seconds = static_cast<std::time_t>(secondsSinceEpoch);
    std::tm fields{};
    gmtime_r(&seconds, &fields);
    int year = fields.tm_year + 1900;
    char text[32];
    // UTCTime "YYMMDDHHMMSSZ" (13 characters) covers only 1950 to 2049; other years use
    // GeneralizedTime with four digits (15 characters).
    if (year >= 1950 && year < 2050) {
        std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02dZ", year % 100, fields.tm_mon + 1,
                      fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
        return Element(0x17, Bytes(text, text + 13));
    }
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", year, fields.tm_mon + 1,
                  fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
    return Element(0x18, Bytes(text, text + 15));
}

Bytes ContextExplicit(int number, const Bytes& content) {
    // Context-specific constructed tag; only numbers 0 to 31 fit in the low bits.
    return Element(static_cast<std::uint8_t>(0xA0 | number), content);
}

}  // namespace Telvar::Util::Der
