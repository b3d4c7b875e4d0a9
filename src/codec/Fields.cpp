/*
 * Encodes and decodes tagged fields in a Buffer. Each field header carries an index and a wire
 * type, and arrays add an element type and a count. An integer is one byte 0..127, or a length
 * byte with bit 7 set followed by big-endian bytes. Every function threads a shared ok flag: once
 * it is false, puts write nothing and gets stop reading, so callers chain calls and test ok once.
 * Optional fields are read under mark/rewind.
 */
#include "codec/Fields.h"

namespace pcg {

namespace {

void putByte(Buffer& out, bool& ok, std::uint8_t b) {
    if (ok && !out.writeByte(b)) ok = false;
}

int takeByte(Buffer& in, bool& ok) {
    if (!ok) return -1;
    const int b = in.readByte();
    if (b < 0) ok = false;
    return b;
}

// Smallest n (1..8) such that v fits n bytes under the given rule.
int integerWidth(std::uint64_t v, bool signedRule) {
    // Example: 300 unsigned needs 2 bytes (300 < 65536); under the signed rule 200 needs 2 bytes,
    // because one signed byte reaches only 127, and a negative value cast to uint64 is measured as
    // its signed value.
    for (int n = 1; n < 8; ++n) {
        const int bits = 8 * n;
        if (!signedRule) {
            if (v < (std::uint64_t{1} << bits)) return n;
        } else {
            const auto s = static_cast<std::int64_t>(v);
            const std::int64_t limit = std::int64_t{1} << (bits - 1);
            if (s >= -limit && s < limit) return n;
        }
    }
    return 8;
}

template <typename T, typename Put>
void putValues(Buffer& out, bool& ok, int index, std::uint8_t type, const T* values, int count,
               Put put) {
    putFieldHeader(out, ok, index, type, count);
    // SingleValue means one value after a plain field header; any other count writes an array
    // header and that many elements.
    const int n = count == SingleValue ? 1 : count;
    for (int i = 0; ok && i < n; ++i) put(values[i]);
}

// Flips and subtracts the sign bit of a value of the given width: 0xFF with width 1 becomes 0x7F -
// 0x80, which wraps to all ones, that is -1.
std::uint64_t signExtend(std::uint64_t v, int bytes) {
    if (bytes >= 8) return v;
    const std::uint64_t sign = std::uint64_t{1} << (8 * bytes - 1);
    return (v ^ sign) - sign;
}

// Integer form with the width of its long form remembered (0 for the one-byte form), so type 2
// can sign-extend.
std::uint64_t getIntegerWidth(Buffer& in, bool& ok, int& width) {
    const int first = takeByte(in, ok);
    width = 0;
    if (!ok) return 0;
    // With bit 7 clear, the byte itself is the value 0..127; otherwise its low 7 bits give the
    // count of big-endian bytes that follow, 1 to 8, and any other count clears ok.
    if ((first & 0x80) == 0) return static_cast<std::uint64_t>(first);
    const int n = first & 0x7F;
    if (n < 1 || n > 8) {
        ok = false;
        return 0;
    }
    std::uint64_t v = 0;
    // takeByte failures are masked to 0 here and caught by the ok check after the loop.
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<std::uint64_t>(takeByte(in, ok) & 0xFF);
    if (!ok) return 0;
    width = n;
    return v;
}

// Reads one integer element of a wire type into its C++ width.
std::uint64_t getTyped(Buffer& in, bool& ok, std::uint8_t type) {
    int width = 0;
    std::uint64_t v = getIntegerWidth(in, ok, width);
    // Only TypeI32 is sign-extended, and only from the long form, since a one-byte form is always
    // 0..127.
    if (type == TypeI32 && width > 0) v = signExtend(v, width);
    return v;
}

template <typename T>
bool getScalar(Buffer& in, bool& ok, int index, std::uint8_t type, T& value, bool optional, T def) {
    const FieldHeader h = getFieldHeader(in, ok, index, type, optional, 0, false);
    // An absent optional field sets value to def when ok holds and returns false, as any error
    // also does; callers tell the two apart by ok.
    if (!h.present) {
        if (ok) value = def;
        return false;
    }
    T v{};
    if (type == TypeU8) {
        v = static_cast<T>(takeByte(in, ok));
    } else {
        v = static_cast<T>(getTyped(in, ok, type));
    }
    if (!ok) return false;
    value = v;
    return true;
}

template <typename T>
std::uint32_t getArray(Buffer& in, bool& ok, int index, std::uint8_t type, std::vector<T>& dst,
                       bool optional, T def, std::uint32_t maximum) {
    const FieldHeader h = getFieldHeader(in, ok, index, type, optional, maximum, true);
    if (!ok) return 0;
    // An absent optional array fills dst with maximum copies of def.
    if (!h.present) {
        dst.assign(maximum, def);
        return maximum;
    }
    // Every element takes at least one byte: a count beyond the remaining data cannot be real.
    if (static_cast<std::uint64_t>(h.count) > in.remaining()) {
        ok = false;
        return 0;
    }
    // Elements are decoded into a temporary, so dst changes only on success; U8 elements are raw
    // bytes read in one call.
    std::vector<T> values(static_cast<std::size_t>(h.count));
    if (type == TypeU8) {
        if (!in.read(values.data(), values.size())) ok = false;
    } else {
        for (auto& v : values) {
            v = static_cast<T>(getTyped(in, ok, type));
            if (!ok) break;
        }
    }
    if (!ok) return 0;
    dst = std::move(values);
    return static_cast<std::uint32_t>(dst.size());
}

}  // namespace

// Example: 300 unsigned is written 0x82 0x01 0x2C, a length byte 0x80|2 and then the big-endian
// bytes. A negative i32 such as -200 arrives sign-extended to 64 bits, so it never takes the
// one-byte form, and is written 0x82 0xFF 0x38.
void putInteger(Buffer& out, bool& ok, std::uint64_t value, bool signedRule) {
    if (value <= 127) {
        putByte(out, ok, static_cast<std::uint8_t>(value));
        return;
    }
    const int n = integerWidth(value, signedRule);
    putByte(out, ok, static_cast<std::uint8_t>(0x80 | n));
    for (int i = n - 1; i >= 0; --i) putByte(out, ok, static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint64_t getInteger(Buffer& in, bool& ok) {
    int width = 0;
    return getIntegerWidth(in, ok, width);
}

void putFieldHeader(Buffer& out, bool& ok, int index, std::uint8_t type, int count) {
    if (!ok) return;
    // An index outside 0..MaxFieldIndex, or a count below SingleValue, clears ok before anything
    // is written.
    if (index < 0 || static_cast<std::uint32_t>(index) > MaxFieldIndex || count < SingleValue) {
        ok = false;
        return;
    }
    const std::uint8_t t = count == SingleValue ? type : TypeArray;
    // Index 0..14 shares the first byte with the type nibble; 15..127 take the 0xF escape nibble
    // plus one byte, and larger indexes take two bytes with bit 7 set.
    if (index < 15) {
        putByte(out, ok, static_cast<std::uint8_t>((index << 4) | t));
    } else if (index < 128) {
        putByte(out, ok, static_cast<std::uint8_t>(0xF0 | t));
        putByte(out, ok, static_cast<std::uint8_t>(index));
    } else {
        putByte(out, ok, static_cast<std::uint8_t>(0xF0 | t));
        putByte(out, ok, static_cast<std::uint8_t>(0x80 | (index >> 8)));
        putByte(out, ok, static_cast<std::uint8_t>(index & 0xFF));
    }
    if (count == SingleValue) return;
    putByte(out, ok, type);
    // Counts below 128 take one byte; larger ones take four big-endian bytes with bit 7 of the
    // first set as the marker.
    if (count < 128) {
        putByte(out, ok, static_cast<std::uint8_t>(count));
    } else {
        const auto c = static_cast<std::uint32_t>(count);
        putByte(out, ok, static_cast<std::uint8_t>(0x80 | (c >> 24)));
        putByte(out, ok, static_cast<std::uint8_t>(c >> 16));
        putByte(out, ok, static_cast<std::uint8_t>(c >> 8));
        putByte(out, ok, static_cast<std::uint8_t>(c));
    }
}

void putU8(Buffer& out, bool& ok, int index, const std::uint8_t* bytes, int count) {
    putFieldHeader(out, ok, index, TypeU8, count);
    const std::size_t n = count == SingleValue ? 1 : static_cast<std::size_t>(count);
    if (ok && n > 0 && !out.write(bytes, n)) ok = false;
}

void putU16(Buffer& out, bool& ok, int index, const std::uint16_t* values, int count) {
    // U16 values are measured under the signed rule, so 128..32767 take two bytes after the length
    // byte and 32768..65535 take three.
    putValues(out, ok, index, TypeU16, values, count,
              [&](std::uint16_t v) { putInteger(out, ok, v, true); });
}

void putI32(Buffer& out, bool& ok, int index, const std::int32_t* values, int count) {
    putValues(out, ok, index, TypeI32, values, count, [&](std::int32_t v) {
        putInteger(out, ok, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)), true);
    });
}

void putU32(Buffer& out, bool& ok, int index, const std::uint32_t* values, int count) {
    putValues(out, ok, index, TypeU32, values, count,
              [&](std::uint32_t v) { putInteger(out, ok, v, false); });
}

void putString(Buffer& out, bool& ok, int index, const std::string* strings, int count) {
    putValues(out, ok, index, TypeString, strings, count, [&](const std::string& s) {
        const std::size_t n = s.size();
        // A string longer than MaxStringLength clears ok after its field header; lengths under 128
        // take one byte, longer ones two bytes with bit 7 set.
        if (n > MaxStringLength) {
            ok = false;
            return;
        }
        if (n < 128) {
            putByte(out, ok, static_cast<std::uint8_t>(n));
        } else {
            putByte(out, ok, static_cast<std::uint8_t>(0x80 | (n >> 8)));
            putByte(out, ok, static_cast<std::uint8_t>(n & 0xFF));
        }
        if (ok && n > 0 && !out.write(s.data(), n)) ok = false;
    });
}

void putTime(Buffer& out, bool& ok, int index, const Time* pairs, int count) {
    putValues(out, ok, index, TypeTime, pairs, count, [&](const Time& t) {
        putInteger(out, ok, t.seconds, false);
        putInteger(out, ok, t.secondWord, false);
    });
}

void putMessageHeader(Buffer& out, bool& ok, int index, int count) {
    putFieldHeader(out, ok, index, TypeMessage, count);
}

FieldHeader getFieldHeader(Buffer& in, bool& ok, int index, std::uint8_t type, bool optional,
                           std::uint32_t maximum, bool arrayExpected) {
    FieldHeader h;
    if (!ok) return h;
    if (optional) {
        // An optional field at the end of the data is absent; otherwise the position is marked so
        // that a field with another index can be put back.
        if (in.position() >= in.size()) return h;
        in.mark();
    }
    const int first = takeByte(in, ok);
    int got = first >> 4;
    std::uint8_t gotType = static_cast<std::uint8_t>(first & 0x0F);
    if (got == 15) {
        const int b = takeByte(in, ok);
        got = (b & 0x80) ? ((b & 0x7F) << 8) | takeByte(in, ok) : b;
    }
    if (gotType == TypeArray) {
        gotType = static_cast<std::uint8_t>(takeByte(in, ok));
        const int c = takeByte(in, ok);
        h.count = c;
        if (c & 0x80) {
            std::int64_t v = c & 0x7F;
            for (int i = 0; i < 3; ++i) v = (v << 8) | (takeByte(in, ok) & 0xFF);
            h.count = v;
        }
    }
    if (!ok) return h;
    // A different index means an absent optional field (read position restored, count set to
    // maximum), or for a required field a format error.
    if (got != index) {
        if (optional) {
            in.rewind();
            h.count = maximum;
        } else {
            ok = false;
        }
        return h;
    }
    // The right index with the wrong type, a count below zero where an array is expected, or a
    // count above a nonzero maximum is an error even for an optional field.
    if (gotType != type || (arrayExpected && h.count < 0) ||
        (maximum != 0 && h.count > static_cast<std::int64_t>(maximum))) {
        ok = false;
        return h;
    }
    h.present = true;
    return h;
}

bool getU8(Buffer& in, bool& ok, int index, std::uint8_t& value, bool optional, std::uint8_t def) {
    return getScalar(in, ok, index, TypeU8, value, optional, def);
}

bool getU16(Buffer& in, bool& ok, int index, std::uint16_t& value, bool optional,
            std::uint16_t def) {
    return getScalar(in, ok, index, TypeU16, value, optional, def);
}

bool getI32(Buffer& in, bool& ok, int index, std::int32_t& value, bool optional, std::int32_t def) {
    return getScalar(in, ok, index, TypeI32, value, optional, def);
}

bool getU32(Buffer& in, bool& ok, int index, std::uint32_t& value, bool optional,
            std::uint32_t def) {
    return getScalar(in, ok, index, TypeU32, value, optional, def);
}

bool getString(Buffer& in, bool& ok, int index, std::string& value, bool optional,
               const std::string& def) {
    const FieldHeader h = getFieldHeader(in, ok, index, TypeString, optional, 0, false);
    if (!h.present) {
        if (ok) value = def;
        return false;
    }
    std::size_t n = static_cast<std::size_t>(takeByte(in, ok));
    // The length uses the same one- or two-byte form as putString and is checked against
    // remaining() before the string is allocated.
    if (ok && (n & 0x80)) n = ((n & 0x7F) << 8) | static_cast<std::size_t>(takeByte(in, ok));
    if (!ok) return false;
    if (n > in.remaining()) {
        ok = false;
        return false;
    }
    std::string s(n, '\0');
    if (n > 0 && !in.read(s.data(), n)) {
        ok = false;
        return false;
    }
    value = std::move(s);
    return true;
}

bool getTime(Buffer& in, bool& ok, int index, Time& value, bool optional, const Time& def) {
    const FieldHeader h = getFieldHeader(in, ok, index, TypeTime, optional, 0, false);
    if (!h.present) {
        if (ok) value = def;
        return false;
    }
    Time t;
    t.seconds = getInteger(in, ok);
    t.secondWord = getInteger(in, ok);
    if (!ok) return false;
    value = t;
    return true;
}

bool getMessageHeader(Buffer& in, bool& ok, int index, bool optional) {
    return getFieldHeader(in, ok, index, TypeMessage, optional, 0, false).present;
}

std::uint32_t getU8Array(Buffer& in, bool& ok, int index, std::vector<std::uint8_t>& dst,
                         bool optional, std::uint8_t def, std::uint32_t maximum) {
    return getArray(in, ok, index, TypeU8, dst, optional, def, maximum);
}

std::uint32_t getU32Array(Buffer& in, bool& ok, int index, std::vector<std::uint32_t>& dst,
                          bool optional, std::uint32_t def, std::uint32_t maximum) {
    return getArray(in, ok, index, TypeU32, dst, optional, def, maximum);
}

std::int64_t getMessageArrayHeader(Buffer& in, bool& ok, int index, std::uint32_t maximum,
                                   bool optional) {
    const FieldHeader h = getFieldHeader(in, ok, index, TypeMessage, optional, maximum, true);
    // Returns the element count of a present message array, or -1 when it is absent or ok is
    // false; the messages themselves follow for the caller to read.
    return h.present ? h.count : -1;
}

}  // namespace pcg
