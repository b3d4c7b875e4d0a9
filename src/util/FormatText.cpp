/*
 * Expands numbered placeholders in a pattern. FormatText copies plain characters and hands each
 * "{" to Placeholder, which reads the index and optional spec and asks the matching argument to
 * format itself. FormatArgument::Format visits the stored variant with a Converter that carries
 * the raw spec and its ParseSpec reduction, so each overload builds a printf format whose length
 * modifier and conversion come from the argument's own type. Printf and FormatDate write into a
 * stack buffer of ArgumentLimit plus one bytes, which caps every converted argument.
 */
#include "util/FormatText.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "util/Text.h"

namespace Telvar::Util {

namespace {

// Upper bound on the bytes one argument may produce; the buffers are one byte larger for the
// terminator.
constexpr std::size_t ArgumentLimit = 8192;
// Width and precision are each cut to four digits, so a spec cannot ask printf for padding beyond
// 9999.
constexpr std::size_t WidthDigitsLimit = 4;
constexpr const char* DefaultDatePattern = "%Y-%m-%d %H:%M:%S";

// A placeholder's spec reduced to what printf may safely be given: flags, width and precision
// from the spec, the length modifier of the argument's own type, and the spec's conversion
// letter only when it suits that type. A spec can then never make printf read the wrong type.
struct PrintfSpec {
    std::string numeric;  // flags, width, precision
    char letter = 0;      // the spec's own conversion letter, if any
};

std::size_t SkipDigits(std::string_view spec, std::size_t i) {
    std::size_t start = i;
    while (i < spec.size() && std::isdigit(static_cast<unsigned char>(spec[i])) &&
           i - start < WidthDigitsLimit) {
        ++i;
    }
    return i;
}

PrintfSpec ParseSpec(std::string_view spec) {
    PrintfSpec parsed;
    // Flags are skipped first; std::strchr also matches the terminator of its set, so the explicit
    // NUL check keeps a NUL in the spec from counting as a flag.
    std::size_t i = 0;
    while (i < spec.size() && std::strchr("-+ #0", spec[i]) && spec[i] != '\0') ++i;
    i = SkipDigits(spec, i);
    if (i < spec.size() && spec[i] == '.') i = SkipDigits(spec, i + 1);
    parsed.numeric = std::string(spec.substr(0, i));
    // The conversion letter is the spec's last character when that is a letter, and any text
    // between the numeric part and it is ignored; e.g. "08x" gives numeric "08" and letter 'x'.
    if (!spec.empty() && std::isalpha(static_cast<unsigned char>(spec.back()))) {
        parsed.letter = spec.back();
    }
    return parsed;
}

char Letter(const PrintfSpec& spec, const char* allowed, char fallback) {
    return (spec.letter && std::strchr(allowed, spec.letter)) ? spec.letter : fallback;
}

template <typename T>
std::string Printf(const std::string& format, T value) {
    char buffer[ArgumentLimit + 1];
    // snprintf reports the length it would have written, which may exceed the buffer, so the copy
    // below is clamped to ArgumentLimit.
    int length = std::snprintf(buffer, sizeof buffer, format.c_str(), value);
    if (length < 0) return {};
    return std::string(buffer,
                       std::min<std::size_t>(static_cast<std::size_t>(length), ArgumentLimit));
}

template <typename T>
std::string FormatInteger(const PrintfSpec& spec, T value, char fallback) {
    const char* modifier = "";
    if constexpr (std::is_same_v<T, long> || std::is_same_v<T, unsigned long>) modifier = "l";
    if constexpr (std::is_same_v<T, long long> || std::is_same_v<T, unsigned long long>)
        modifier = "ll";
    // Example: "{0:08x}" with int 255 builds "%08x" and gives "000000ff"; "{0:5s}" with an int
    // falls back to "%5d", since 's' is not an integer conversion.
    return Printf("%" + spec.numeric + modifier + Letter(spec, "diouxX", fallback), value);
}

std::string FormatString(const PrintfSpec& spec, const char* value) {
    if (!value) return {};
    // Without flags, width or precision the string is copied directly, cut at ArgumentLimit bytes.
    if (spec.numeric.empty()) return std::string(value, strnlen(value, ArgumentLimit));
    return Printf("%" + spec.numeric + "s", value);
}

std::string FormatDate(std::string_view spec, const DateTime& value) {
    std::tm fields = value.ToCalendar();
    std::string pattern = spec.empty() ? DefaultDatePattern : std::string(spec);
    char buffer[ArgumentLimit + 1];
    // strftime returns zero when the result does not fit, so an oversized date gives an empty
    // text.
    std::size_t length = std::strftime(buffer, sizeof buffer, pattern.c_str(), &fields);
    return std::string(buffer, length);
}

struct Converter {
    std::string_view raw;
    PrintfSpec spec;

    std::string operator()(int v) const { return FormatInteger(spec, v, 'd'); }
    std::string operator()(long v) const { return FormatInteger(spec, v, 'd'); }
    std::string operator()(long long v) const { return FormatInteger(spec, v, 'd'); }
    std::string operator()(unsigned int v) const { return FormatInteger(spec, v, 'u'); }
    std::string operator()(unsigned long v) const { return FormatInteger(spec, v, 'u'); }
    std::string operator()(unsigned long long v) const { return FormatInteger(spec, v, 'u'); }
    // A uint8_t is widened to unsigned int so it prints as a number, not as a character.
    std::string operator()(std::uint8_t v) const {
        return FormatInteger(spec, static_cast<unsigned int>(v), 'u');
    }
    // Float goes through the double overload, matching the promotion printf expects for variadic
    // arguments.
    std::string operator()(float v) const { return (*this)(static_cast<double>(v)); }
    std::string operator()(double v) const {
        return Printf("%" + spec.numeric + Letter(spec, "fFeEgGaA", 'f'), v);
    }
    std::string operator()(long double v) const {
        return Printf("%" + spec.numeric + "L" + Letter(spec, "fFeEgGaA", 'f'), v);
    }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(const std::string& v) const { return FormatString(spec, v.c_str()); }
    std::string operator()(const std::u16string& v) const {
        return FormatString(spec, WideToUtf8(v).c_str());
    }
    std::string operator()(const char* v) const { return FormatString(spec, v); }
    // Dates take the raw spec as an strftime pattern, not the printf reduction.
    std::string operator()(const DateTime& v) const { return FormatDate(raw, v); }
};

// Reads one placeholder starting after its "{"; appends its text and returns the position after
// it.
std::size_t Placeholder(std::string_view pattern, std::size_t i,
                        std::initializer_list<FormatArgument> arguments, std::string& out) {
    std::string digits;
    while (i < pattern.size()) {
        const char c = pattern[i];
        if (std::isdigit(static_cast<unsigned char>(c))) {
            digits.push_back(c);
            ++i;
            continue;
        }
        std::string_view spec;
        // A "{" right after the opening brace writes a literal "{", so "{{" yields "{".
        if (c == '{') {
            out.push_back('{');
            return i + 1;
        }
        if (c == ':') {
            std::size_t close = pattern.find('}', i + 1);
            // A ":" with no closing brace after it consumes the rest of the pattern.
            if (close == std::string_view::npos) return pattern.size();
            spec = pattern.substr(i + 1, close - i - 1);
            i = close;
        } else if (c != '}') {
            return i + 1;  // not a placeholder: dropped with the character
        }
        // An empty or oversized index, or one past the arguments, gives an empty text.
        if (!digits.empty() && digits.size() < 10) {
            // Fewer than ten digits keep the value below 10^9, so std::stoul cannot throw; e.g.
            // "{2}" with two arguments writes nothing.
            std::size_t index = std::stoul(digits);
            if (index < arguments.size()) out += arguments.begin()[index].Format(spec);
        }
        return i + 1;
    }
    return i;
}

}  // namespace

std::string FormatArgument::Format(std::string_view spec) const {
    return std::visit(Converter{spec, ParseSpec(spec)}, value);
}

std::string FormatText(std::string_view pattern, std::initializer_list<FormatArgument> arguments) {
    std::string out;
    // Reserves the pattern's size plus about 16 bytes per argument to limit reallocations while
    // appending.
    out.reserve(pattern.size() + 16 * arguments.size());
    std::size_t i = 0;
    while (i < pattern.size()) {
        const char c = pattern[i];
        if (c == '{') {
            i = Placeholder(pattern, i + 1, arguments, out);
        } else if (c == '}') {
            // A lone closing brace is dropped; the character after it is taken as it stands.
            if (i + 1 < pattern.size()) out.push_back(pattern[i + 1]);
            i += 2;
        } else {
            out.push_back(c);
            ++i;
        }
    }
    return out;
}

}  // namespace Telvar::Util
