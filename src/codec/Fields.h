// The tagged field codec: how one field of a struct becomes bytes and how it is read back.
// Every operation carries the shared success flag `ok`: it does nothing once ok is false and
// clears it on the first failure, so a caller encodes or decodes a whole struct and tests ok once.
//
// Decoders never trust the data: they stop at the end of the buffer, check counts against the
// caller's maximum and against the bytes that remain before allocating anything.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/Buffer.h"

namespace pcg {

// Wire type codes of a field header.
constexpr std::uint8_t TypeU8 = 0;
constexpr std::uint8_t TypeU16 = 1;
constexpr std::uint8_t TypeI32 = 2;
constexpr std::uint8_t TypeU32 = 3;
constexpr std::uint8_t TypeString = 9;
constexpr std::uint8_t TypeTime = 10;
constexpr std::uint8_t TypeArray = 14;
constexpr std::uint8_t TypeMessage = 15;

// A time value: seconds since 1970-01-01 UTC and a second word (0 in every message we build).
struct Time {
    std::uint64_t seconds = 0;
    std::uint64_t secondWord = 0;
    bool operator==(const Time&) const = default;
};

constexpr int SingleValue = -1;
constexpr std::size_t MaxStringLength = 0x7FFF;
constexpr std::uint32_t MaxFieldIndex = 0x7FFF;
constexpr std::uint32_t MaxArrayCount = 0x7FFFFFFF;

// Encoders. count = SingleValue writes one value without an array header; count >= 0 writes an
// array of that many elements taken from the pointer.
void putFieldHeader(Buffer& out, bool& ok, int index, std::uint8_t type, int count);
void putU8(Buffer& out, bool& ok, int index, const std::uint8_t* bytes, int count);
void putU16(Buffer& out, bool& ok, int index, const std::uint16_t* values, int count);
void putI32(Buffer& out, bool& ok, int index, const std::int32_t* values, int count);
void putU32(Buffer& out, bool& ok, int index, const std::uint32_t* values, int count);
void putString(Buffer& out, bool& ok, int index, const std::string* strings, int count);
void putTime(Buffer& out, bool& ok, int index, const Time* pairs, int count);
void putMessageHeader(Buffer& out, bool& ok, int index, int count);

// Single-value shorthands.
inline void putU8(Buffer& out, bool& ok, int index, std::uint8_t v) {
    putU8(out, ok, index, &v, SingleValue);
}
inline void putU16(Buffer& out, bool& ok, int index, std::uint16_t v) {
    putU16(out, ok, index, &v, SingleValue);
}
inline void putI32(Buffer& out, bool& ok, int index, std::int32_t v) {
    putI32(out, ok, index, &v, SingleValue);
}
inline void putU32(Buffer& out, bool& ok, int index, std::uint32_t v) {
    putU32(out, ok, index, &v, SingleValue);
}
inline void putString(Buffer& out, bool& ok, int index, const std::string& v) {
    putString(out, ok, index, &v, SingleValue);
}
inline void putTime(Buffer& out, bool& ok, int index, const Time& v) {
    putTime(out, ok, index, &v, SingleValue);
}

// Value forms without a header (also used by the header itself).
void putInteger(Buffer& out, bool& ok, std::uint64_t value, bool signedRule);
std::uint64_t getInteger(Buffer& in, bool& ok);

// The result of reading a field header.
struct FieldHeader {
    bool present = false;
    std::int64_t count = -1;  // -1: no array header
};

// Reads the header of field `index` of wire type `type`. An absent optional field is rewound
// (left unread); an absent mandatory field, a type mismatch or a count above a non-zero
// maximum fails.
FieldHeader getFieldHeader(Buffer& in, bool& ok, int index, std::uint8_t type, bool optional,
                           std::uint32_t maximum, bool arrayExpected);

// Single-value decoders: true when the field was present. An absent optional field stores def.
bool getU8(Buffer& in, bool& ok, int index, std::uint8_t& value, bool optional = false,
           std::uint8_t def = 0);
bool getU16(Buffer& in, bool& ok, int index, std::uint16_t& value, bool optional = false,
            std::uint16_t def = 0);
bool getI32(Buffer& in, bool& ok, int index, std::int32_t& value, bool optional = false,
            std::int32_t def = 0);
bool getU32(Buffer& in, bool& ok, int index, std::uint32_t& value, bool optional = false,
            std::uint32_t def = 0);
bool getString(Buffer& in, bool& ok, int index, std::string& value, bool optional = false,
               const std::string& def = {});
bool getTime(Buffer& in, bool& ok, int index, Time& value, bool optional = false,
             const Time& def = {});
bool getMessageHeader(Buffer& in, bool& ok, int index, bool optional = false);

// Array decoders: replace dst and return the element count (0 on failure). maximum 0 = none.
// An absent optional array holds `maximum` copies of def.
std::uint32_t getU8Array(Buffer& in, bool& ok, int index, std::vector<std::uint8_t>& dst,
                         bool optional, std::uint8_t def, std::uint32_t maximum);
std::uint32_t getU32Array(Buffer& in, bool& ok, int index, std::vector<std::uint32_t>& dst,
                          bool optional, std::uint32_t def, std::uint32_t maximum);
// Header of an array of nested structs; returns the element count (-1 when absent or failed).
std::int64_t getMessageArrayHeader(Buffer& in, bool& ok, int index, std::uint32_t maximum,
                                   bool optional = false);

}  // namespace pcg
