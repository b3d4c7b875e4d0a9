/*
 * Tests a tagged field codec over Buffer against exact byte tables. Each field starts with a
 * header byte whose high nibble is the index, where 0xF means the index follows in its own byte or
 * bytes, and whose low nibble is the type. Integers 0 to 127 are one bare byte, and larger ones
 * are a 0x80|length byte followed by big-endian bytes. Every table row is encoded and compared,
 * decoded back with the buffer fully consumed, and decoded from each shorter prefix, which must
 * fail. The remaining tests cover bad headers, encoder limits, optional fields, absent arrays and
 * oversized counts.
 */
#include <gtest/gtest.h>

#include <functional>

#include "codec/Fields.h"

namespace pcg {
namespace {

using Bytes = std::vector<std::uint8_t>;

Buffer FromBytes(const Bytes& bytes) {
    Buffer b;
    b.assign(bytes);
    return b;
}

// One table row: put writes a field, bytes is its exact expected encoding, and check decodes it
// back. The same rows drive the encode, decode and truncation tests.
struct Case {
    const char* name;
    std::function<void(Buffer&, bool&)> put;
    Bytes bytes;
    // Decodes the bytes and checks the value; returns the decoder's ok.
    std::function<bool(Buffer&)> check;
};

// Decodes into a value-initialised T and compares only while the decoder kept ok, so a cut input
// reports failure through the return value rather than as a value mismatch.
template <typename T, typename Get>
std::function<bool(Buffer&)> Expect(T expected, Get get) {
    return [expected, get](Buffer& b) {
        bool ok = true;
        T value{};
        get(b, ok, value);
        if (ok) {
            EXPECT_EQ(value, expected);
        }
        return ok;
    };
}

// Adapts a getter taking buffer, ok, index and value to the three-argument shape Expect calls,
// with the field index fixed.
#define GET(fn, index) [](Buffer& b, bool& ok, auto& v) { fn(b, ok, index, v); }

std::string Text(std::size_t n) {
    return std::string(n, 'x');
}

// Builds the expected bytes for string rows: the header and length bytes followed by n 'x'
// characters.
Bytes StringBytes(Bytes prefix, std::size_t n) {
    prefix.insert(prefix.end(), n, 'x');
    return prefix;
}

const std::vector<Case>& Cases() {
    // For u32 200, header 0x03 is index 0 and type 3, then 0x81 announces one value byte, 0xC8. In
    // the signed and u16 rows a 0x00 byte leads whenever the top bit would be set, so i32 128 is
    // 0x82 0x00 0x80. Index 15 becomes 0xF3 0x0F, and index 128 becomes 0xF3 0x80 0x80, two bytes
    // with the top bit set. String lengths from 128 use that same two-byte form. The time
    // 1700000000 is the four bytes 0x6553F100 followed by 0 as a bare byte.
    static const std::vector<Case> cases = {
        {"u32 127",
         [](Buffer& b, bool& ok) { putU32(b, ok, 0, 127u); },
         {0x03, 0x7F},
         Expect<std::uint32_t>(127, GET(getU32, 0))},
        {"u32 128",
         [](Buffer& b, bool& ok) { putU32(b, ok, 0, 128u); },
         {0x03, 0x81, 0x80},
         Expect<std::uint32_t>(128, GET(getU32, 0))},
        {"u32 200",
         [](Buffer& b, bool& ok) { putU32(b, ok, 0, 200u); },
         {0x03, 0x81, 0xC8},
         Expect<std::uint32_t>(200, GET(getU32, 0))},
        {"u32 max",
         [](Buffer& b, bool& ok) { putU32(b, ok, 1, 0xFFFFFFFFu); },
         {0x13, 0x84, 0xFF, 0xFF, 0xFF, 0xFF},
         Expect<std::uint32_t>(0xFFFFFFFF, GET(getU32, 1))},
        {"i32 127",
         [](Buffer& b, bool& ok) { putI32(b, ok, 0, 127); },
         {0x02, 0x7F},
         Expect<std::int32_t>(127, GET(getI32, 0))},
        {"i32 128",
         [](Buffer& b, bool& ok) { putI32(b, ok, 0, 128); },
         {0x02, 0x82, 0x00, 0x80},
         Expect<std::int32_t>(128, GET(getI32, 0))},
        {"i32 -1",
         [](Buffer& b, bool& ok) { putI32(b, ok, 0, -1); },
         {0x02, 0x81, 0xFF},
         Expect<std::int32_t>(-1, GET(getI32, 0))},
        {"i32 -128",
         [](Buffer& b, bool& ok) { putI32(b, ok, 0, -128); },
         {0x02, 0x81, 0x80},
         Expect<std::int32_t>(-128, GET(getI32, 0))},
        {"i32 -200",
         [](Buffer& b, bool& ok) { putI32(b, ok, 0, -200); },
         {0x02, 0x82, 0xFF, 0x38},
         Expect<std::int32_t>(-200, GET(getI32, 0))},
        {"i32 min",
         [](Buffer& b, bool& ok) { putI32(b, ok, 0, INT32_MIN); },
         {0x02, 0x84, 0x80, 0x00, 0x00, 0x00},
         Expect<std::int32_t>(INT32_MIN, GET(getI32, 0))},
        {"u16 128",
         [](Buffer& b, bool& ok) { putU16(b, ok, 0, std::uint16_t{128}); },
         {0x01, 0x82, 0x00, 0x80},
         Expect<std::uint16_t>(128, GET(getU16, 0))},
        {"u16 200",
         [](Buffer& b, bool& ok) { putU16(b, ok, 0, std::uint16_t{200}); },
         {0x01, 0x82, 0x00, 0xC8},
         Expect<std::uint16_t>(200, GET(getU16, 0))},
        {"u16 65535",
         [](Buffer& b, bool& ok) { putU16(b, ok, 0, std::uint16_t{65535}); },
         {0x01, 0x83, 0x00, 0xFF, 0xFF},
         Expect<std::uint16_t>(65535, GET(getU16, 0))},
        {"u16 48",
         [](Buffer& b, bool& ok) { putU16(b, ok, 0, std::uint16_t{48}); },
         {0x01, 0x30},
         Expect<std::uint16_t>(48, GET(getU16, 0))},
        {"u8",
         [](Buffer& b, bool& ok) { putU8(b, ok, 7, std::uint8_t{0xFE}); },
         {0x70, 0xFE},
         Expect<std::uint8_t>(0xFE, GET(getU8, 7))},
        {"index 14",
         [](Buffer& b, bool& ok) { putU32(b, ok, 14, 1u); },
         {0xE3, 0x01},
         Expect<std::uint32_t>(1, GET(getU32, 14))},
        {"index 15",
         [](Buffer& b, bool& ok) { putU32(b, ok, 15, 1u); },
         {0xF3, 0x0F, 0x01},
         Expect<std::uint32_t>(1, GET(getU32, 15))},
        {"index 103",
         [](Buffer& b, bool& ok) { putU32(b, ok, 103, 32001u); },
         {0xF3, 0x67, 0x82, 0x7D, 0x01},
         Expect<std::uint32_t>(32001, GET(getU32, 103))},
        {"index 127",
         [](Buffer& b, bool& ok) { putU32(b, ok, 127, 1u); },
         {0xF3, 0x7F, 0x01},
         Expect<std::uint32_t>(1, GET(getU32, 127))},
        {"index 128",
         [](Buffer& b, bool& ok) { putU32(b, ok, 128, 1u); },
         {0xF3, 0x80, 0x80, 0x01},
         Expect<std::uint32_t>(1, GET(getU32, 128))},
        {"index 0x7FFF",
         [](Buffer& b, bool& ok) { putU32(b, ok, 0x7FFF, 1u); },
         {0xF3, 0xFF, 0xFF, 0x01},
         Expect<std::uint32_t>(1, GET(getU32, 0x7FFF))},
        {"empty string",
         [](Buffer& b, bool& ok) { putString(b, ok, 0, std::string()); },
         {0x09, 0x00},
         Expect<std::string>("", GET(getString, 0))},
        {"string 127", [](Buffer& b, bool& ok) { putString(b, ok, 1, Text(127)); },
         StringBytes({0x19, 0x7F}, 127), Expect<std::string>(Text(127), GET(getString, 1))},
        {"string 128", [](Buffer& b, bool& ok) { putString(b, ok, 1, Text(128)); },
         StringBytes({0x19, 0x80, 0x80}, 128), Expect<std::string>(Text(128), GET(getString, 1))},
        {"string 32767", [](Buffer& b, bool& ok) { putString(b, ok, 1, Text(32767)); },
         StringBytes({0x19, 0xFF, 0xFF}, 32767),
         Expect<std::string>(Text(32767), GET(getString, 1))},
        {"time",
         [](Buffer& b, bool& ok) { putTime(b, ok, 5, Time{1700000000, 0}); },
         {0x5A, 0x84, 0x65, 0x53, 0xF1, 0x00, 0x00},
         Expect(Time{1700000000, 0}, GET(getTime, 5))},
        {"nested header",
         [](Buffer& b, bool& ok) { putMessageHeader(b, ok, 2, SingleValue); },
         {0x2F},
         [](Buffer& b) {
             // 0x2F is index 2 with type 0xF and nothing after it. The check needs both a true
             // return and ok still set.
             bool ok = true;
             return getMessageHeader(b, ok, 2) && ok;
         }},
        {"empty struct array",
         [](Buffer& b, bool& ok) { putMessageHeader(b, ok, 16, 0); },
         {0xFE, 0x10, 0x0F, 0x00},
         [](Buffer& b) {
             // 0xFE 0x10 is extended index 16 with the array type, followed by element type 0x0F
             // and count 0, which the reader must return.
             bool ok = true;
             return getMessageArrayHeader(b, ok, 16, 1000) == 0 && ok;
         }},
        {"u32 array of 127",
         [](Buffer& b, bool& ok) {
             std::vector<std::uint32_t> v(127, 5);
             putU32(b, ok, 5, v.data(), 127);
         },
         [] {
             // 0x5E is index 5 with the array type, followed by element type 0x03 and count 0x7F.
             // Each element is then its bare byte 5, with no header per element.
             Bytes b{0x5E, 0x03, 0x7F};
             b.insert(b.end(), 127, 5);
             return b;
         }(),
         Expect(std::vector<std::uint32_t>(127, 5),
                [](Buffer& b, bool& ok, auto& v) { getU32Array(b, ok, 5, v, false, 0, 65536); })},
        {"byte array of 128",
         [](Buffer& b, bool& ok) {
             Bytes v(128, 0xAA);
             putU8(b, ok, 1, v.data(), 128);
         },
         [] {
             // A count of 128 does not fit one byte, so it takes four bytes with the top bit set:
             // 0x80 0x00 0x00 0x80.
             Bytes b{0x1E, 0x00, 0x80, 0x00, 0x00, 0x80};
             b.insert(b.end(), 128, 0xAA);
             return b;
         }(),
         Expect(Bytes(128, 0xAA),
                [](Buffer& b, bool& ok, auto& v) { getU8Array(b, ok, 1, v, false, 0, 0); })},
    };
    return cases;
}

TEST(Fields, EncodeGivesTheListedBytes) {
    for (const auto& c : Cases()) {
        Buffer b;
        bool ok = true;
        c.put(b, ok);
        EXPECT_TRUE(ok) << c.name;
        EXPECT_EQ(b.bytes(), c.bytes) << c.name;
    }
}

TEST(Fields, DecodeReadsTheValueAndStopsAtItsEnd) {
    for (const auto& c : Cases()) {
        Buffer b = FromBytes(c.bytes);
        EXPECT_TRUE(c.check(b)) << c.name;
        EXPECT_EQ(b.position(), b.size()) << c.name;
    }
}

// Each prefix shorter than the full encoding must fail. Expect skips the comparison then, so only
// the decoder's ok decides.
TEST(Fields, EveryTruncationFailsWithoutReadingPastTheData) {
    for (const auto& c : Cases()) {
        for (std::size_t n = 0; n < c.bytes.size(); ++n) {
            Buffer b = FromBytes(Bytes(c.bytes.begin(), c.bytes.begin() + n));
            EXPECT_FALSE(c.check(b)) << c.name << " cut at " << n;
        }
    }
}

TEST(Fields, SameBytesReadAsSignedOrUnsigned) {
    // These bytes are i32 -200 in the table, but read as u32 the two value bytes are zero-extended
    // to 0xFF38.
    Buffer b = FromBytes({0x03, 0x82, 0xFF, 0x38});
    bool ok = true;
    std::uint32_t u = 0;
    getU32(b, ok, 0, u);
    EXPECT_TRUE(ok);
    EXPECT_EQ(u, 0xFF38u);
}

TEST(Fields, BadHeadersAndLengthsFail) {
    struct Bad {
        const char* name;
        Bytes bytes;
    } bad[] = {
        {"integer length 0", {0x03, 0x80}},
        {"integer length 9", {0x03, 0x89, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"wrong index", {0x13, 0x01}},
        {"wrong type", {0x01, 0x01}},
        {"array where one value is expected is fine, but not a wrong element type",
         {0x0E, 0x01, 0x01, 0x05}},
    };
    // Each input is read as u32 at index 0: value lengths 0 and 9, header index 1, type 1, and an
    // array of type-1 elements must all clear ok.
    for (const auto& c : bad) {
        Buffer b = FromBytes(c.bytes);
        bool ok = true;
        std::uint32_t v = 7;
        getU32(b, ok, 0, v);
        EXPECT_FALSE(ok) << c.name;
    }
    // A single value given with an array count is read as one element.
    Buffer single = FromBytes({0x0E, 0x03, 0x01, 0x05});
    bool ok = true;
    std::uint32_t v = 0;
    getU32(single, ok, 0, v);
    EXPECT_TRUE(ok);
    EXPECT_EQ(v, 5u);
}

TEST(Fields, EncodersRefuseWhatTheWireCannotCarry) {
    Buffer b;
    bool ok = true;
    // 0x8000 is one past the largest two-byte index, and 32768 is one past the largest two-byte
    // string length. A count of -2 is refused as well.
    putU32(b, ok, 0x8000, 1u);
    EXPECT_FALSE(ok);
    ok = true;
    putString(b, ok, 0, Text(32768));
    EXPECT_FALSE(ok);
    ok = true;
    putU32(b, ok, 0, nullptr, -2);
    EXPECT_FALSE(ok);
    // Once ok is false nothing more is written.
    Buffer untouched;
    // ok is still false from the refused array, so this write must leave the buffer empty.
    putU32(untouched, ok, 0, 1u);
    EXPECT_EQ(untouched.size(), 0u);
}

TEST(Fields, OptionalFieldsAtTheEndOrFollowedByAnotherIndexAreAbsent) {
    Buffer end = FromBytes({});
    bool ok = true;
    std::uint32_t port = 0;
    // An optional field missing at the end returns false, keeps ok and stores the default 32001.
    EXPECT_FALSE(getU32(end, ok, 103, port, true, 32001));
    EXPECT_TRUE(ok);
    EXPECT_EQ(port, 32001u);

    Buffer other = FromBytes({0xF9, 0x68, 0x00});  // field 104, a string
    EXPECT_FALSE(getU32(other, ok, 103, port, true, 32001));
    EXPECT_TRUE(ok);
    // Meeting a different index leaves the position at 0, so the next read still finds field 104's
    // header.
    EXPECT_EQ(other.position(), 0u);
    std::string dns;
    EXPECT_TRUE(getString(other, ok, 104, dns, true));
    EXPECT_TRUE(ok);

    // Same index with another type is an error even for an optional field.
    Buffer typed = FromBytes({0xF9, 0x67, 0x00});
    // 0xF9 0x67 is index 103 with the string type, so a matching index with the wrong type clears
    // ok.
    EXPECT_FALSE(getU32(typed, ok, 103, port, true, 32001));
    EXPECT_FALSE(ok);

    // A mandatory field that is missing fails.
    ok = true;
    Buffer missing = FromBytes({});
    EXPECT_FALSE(getU32(missing, ok, 0, port));
    EXPECT_FALSE(ok);
}

TEST(Fields, AbsentOptionalArrayHoldsMaximumCopiesOfTheDefault) {
    Buffer b = FromBytes({});
    bool ok = true;
    std::vector<std::uint32_t> v{9};
    // The absent array replaces the earlier {9} with four copies of the default 7, and the call
    // returns 4.
    EXPECT_EQ(getU32Array(b, ok, 3, v, true, 7, 4), 4u);
    EXPECT_TRUE(ok);
    EXPECT_EQ(v, std::vector<std::uint32_t>(4, 7));
}

TEST(Fields, HugeCountsFailBeforeAllocating) {
    // 0x40000000 bytes announced, a handful present.
    Bytes bytes{0x1E, 0x00, 0xC0, 0x00, 0x00, 0x00};
    // 0xC0 0x00 0x00 0x00 without its top bit is 0x40000000, within the maximum passed, yet only
    // 14 bytes follow. The decoder must fail and leave data empty.
    bytes.resize(20, 0x11);
    Buffer b = FromBytes(bytes);
    bool ok = true;
    Bytes data;
    getU8Array(b, ok, 1, data, false, 0, 0x40000000);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(data.empty());

    // Count 0x81000000 without its top bit is 0x01000000, well above the maximum of 64 passed
    // here.
    Buffer over = FromBytes({0x5E, 0x03, 0x81, 0x00, 0x00, 0x00, 1});
    ok = true;
    std::vector<std::uint32_t> values;
    getU32Array(over, ok, 5, values, false, 0, 64);  // above the maximum
    EXPECT_FALSE(ok);

    // 0xFF 0xFF announces 32767 characters, but only one is present.
    Buffer text = FromBytes({0x09, 0xFF, 0xFF, 'a'});
    ok = true;
    std::string s;
    getString(text, ok, 0, s);
    EXPECT_FALSE(ok);
}

}  // namespace
}  // namespace pcg
