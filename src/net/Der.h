// A small DER writer: each function returns one complete encoding (tag, length, content), so a
// structure is written as nested calls. Enough for certificates and keys; re-entrant.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace Telvar::Util::Der {

using Bytes = std::vector<std::uint8_t>;

Bytes Element(std::uint8_t tag, const Bytes& content);
Bytes Sequence(std::initializer_list<Bytes> items);
Bytes Set(std::initializer_list<Bytes> items);
// A non-negative integer from big-endian bytes (leading zeros dropped, a zero byte added when
// the top bit is set).
Bytes Integer(const std::uint8_t* bigEndian, std::size_t size);
Bytes Integer(std::uint64_t value);
// Dotted object identifier, such as "1.2.840.113549.1.1.11".
Bytes ObjectId(const std::string& dotted);
Bytes Null();
Bytes BitString(const Bytes& content);  // no unused bits
Bytes OctetString(const Bytes& content);
// PrintableString when every character allows it, else UTF8String.
Bytes DirectoryString(const std::string& text);
// UTCTime up to 2049, GeneralizedTime from 2050 on.
Bytes Time(std::int64_t secondsSinceEpoch);
Bytes ContextExplicit(int number, const Bytes& content);

}  // namespace Telvar::Util::Der
