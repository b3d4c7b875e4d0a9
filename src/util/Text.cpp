/*
 * Converts between UTF-8 and UTF-16 one code unit at a time, accepting only one- to three-byte
 * sequences, and offers case, whitespace and control-character filters, zeroing of secrets, and
 * joining and splitting of slash-separated component paths. TitleCase lower-cases each run of
 * letters and either replaces it from a small abbreviation table or capitalises its first letter.
 */
#include "util/Text.h"

#include <cctype>
#include <cstdio>

namespace Telvar::Util {

namespace {

struct TitleException {
    const char* word;
    const char* title;
};

// Matched against whole lower-cased letter runs, so "dc" becomes "DC" but "dcs" becomes "Dcs".
constexpr TitleException TitleExceptions[] = {
    {"classa", "Class A"}, {"dact", "DACT"}, {"dc", "DC"},
    {"ip", "IP"},          {"pc", "PC"},     {"slc", "SLC"},
};

bool IsContinuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Length of the sequence led by c: 1, 2 or 3; 0 for anything this decoder does not accept.
int SequenceLength(unsigned char c) {
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) return 2;
    if ((c & 0xF0) == 0xE0) return 3;
    return 0;
}

std::string TitleWord(std::string word) {
    for (const auto& row : TitleExceptions) {
        if (word == row.word) return row.title;
    }
    // A run always holds at least one letter, so word[0] exists.
    word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    return word;
}

bool IsLetter(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

std::u16string Utf8ToWide(std::string_view text) {
    std::u16string wide;
    wide.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const int length = SequenceLength(lead);
        // One bad or truncated sequence replaces the whole result, not just that character.
        if (length == 0 || i + length > text.size()) return u"malformed utf8";
        // Payload bits of the lead: e.g. 0xC3 0xA9 starts from 0x03, then (0x03 << 6) | 0x29 gives
        // 0xE9.
        char32_t unit = length == 1 ? lead : (length == 2 ? lead & 0x1F : lead & 0x0F);
        for (int k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if (!IsContinuation(next)) return u"malformed utf8";
            unit = (unit << 6) | (next & 0x3F);
        }
        wide.push_back(static_cast<char16_t>(unit));
        i += length;
    }
    return wide;
}

std::string WideToUtf8(std::u16string_view text) {
    std::string narrow;
    narrow.reserve(text.size());
    for (char16_t unit : text) {
        // Example: 0x41 stays one byte, 0xE9 becomes 0xC3 0xA9, and 0x20AC becomes 0xE2 0x82 0xAC.
        if (unit < 0x80) {
            narrow.push_back(static_cast<char>(unit));
        } else if (unit < 0x800) {
            narrow.push_back(static_cast<char>(0xC0 | (unit >> 6)));
            narrow.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
        } else {
            narrow.push_back(static_cast<char>(0xE0 | (unit >> 12)));
            narrow.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
            narrow.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
        }
    }
    return narrow;
}

std::string ToLower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

std::string RemoveWhitespace(std::string_view text) {
    std::string kept;
    for (char c : text) {
        if (!std::isspace(static_cast<unsigned char>(c))) kept.push_back(c);
    }
    return kept;
}

std::string TitleCase(std::string_view text) {
    std::string result;
    std::size_t i = 0;
    while (i < text.size()) {
        // The text is split into alternating runs of letters and non-letters, and only letter runs
        // are changed; e.g. "dc-power" gives "DC-Power".
        std::size_t end = i;
        const bool letters = IsLetter(text[i]);
        while (end < text.size() && IsLetter(text[end]) == letters) ++end;
        std::string_view run = text.substr(i, end - i);
        result += letters ? TitleWord(ToLower(run)) : std::string(run);
        i = end;
    }
    return result;
}

std::u16string NumberToWide(int value, bool hex) {
    // Sixteen bytes hold any 32-bit int in decimal or hex with its sign and terminator.
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, hex ? "%X" : "%d", value);
    return Utf8ToWide(buffer);
}

std::u16string NumberToWide(unsigned int value, bool hex) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, hex ? "%X" : "%u", value);
    return Utf8ToWide(buffer);
}

void Wipe(std::string& text) {
    // Writing through a volatile pointer keeps the compiler from dropping the zeroing as dead
    // stores before clear.
    volatile char* data = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) data[i] = 0;
    text.clear();
}

std::string JoinPath(const std::string& a, const std::string& b) {
    // An empty b returns a unchanged, and a root a avoids a doubled slash: JoinPath("/", "x")
    // gives "/x".
    if (b.empty()) return a;
    if (a == "/") return "/" + b;
    return a + "/" + b;
}

std::vector<std::string> SplitPath(std::string_view path) {
    std::vector<std::string> parts;
    if (path.empty() || path == "/") return parts;
    std::size_t slash = path.find('/');
    // Each part is the text after a slash up to the next one, so "/a//b" gives {"a", "", "b"} and
    // any text before the first slash is not included.
    while (slash != std::string_view::npos) {
        std::size_t next = path.find('/', slash + 1);
        std::size_t end = next == std::string_view::npos ? path.size() : next;
        parts.emplace_back(path.substr(slash + 1, end - slash - 1));
        slash = next;
    }
    return parts;
}

std::string PathTail(std::string_view path) {
    std::size_t first = path.find('/');
    // Paths with fewer than two slashes, such as "/a", have no tail and give "/".
    if (first == std::string_view::npos) return "/";
    std::size_t second = path.find('/', first + 1);
    if (second == std::string_view::npos) return "/";
    return std::string(path.substr(second));
}

std::string WithoutControls(std::string_view text, std::string_view replacement) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // A C1 control is the UTF-8 pair 0xC2 followed by 0x80 to 0x9F; both bytes are replaced by
        // a single replacement.
        const bool c1 = c == 0xC2 && i + 1 < text.size() &&
                        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (c < 0x20 || c == 0x7F || c1) {
            out += replacement;
            if (c1) ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace Telvar::Util
