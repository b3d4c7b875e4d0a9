// Text conversions and the helpers for component paths ("/a/b") and plain-text secrets.
// Narrow strings are UTF-8; wide strings are UTF-16. Re-entrant.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Telvar::Util {

// One-, two- and three-byte sequences become one unit each. Anything else (a stray or missing
// continuation byte, a four-byte sequence, an invalid lead) gives the text "malformed utf8".
std::u16string Utf8ToWide(std::string_view text);
// Each unit becomes one, two or three bytes; surrogates are encoded one by one.
std::string WideToUtf8(std::u16string_view text);

std::string ToLower(std::string_view text);
std::string RemoveWhitespace(std::string_view text);
// Runs of letters lower-cased and capitalised, except the known abbreviations ("dc" -> "DC").
std::string TitleCase(std::string_view text);

std::u16string NumberToWide(int value, bool hex = false);
std::u16string NumberToWide(unsigned int value, bool hex = false);

// The text with every control character (C0, DEL, and C1 in its UTF-8 form) replaced by
// replacement, so that text from outside can neither forge nor break a line on a terminal or in
// a log.
std::string WithoutControls(std::string_view text, std::string_view replacement);

// Overwrites the characters with zero bytes, then empties the string.
void Wipe(std::string& text);

// Component paths: JoinPath("/a", "b") == "/a/b"; SplitPath("/a/b") == {"a", "b"};
// PathTail("/a/b/c") == "/b/c".
std::string JoinPath(const std::string& a, const std::string& b);
std::vector<std::string> SplitPath(std::string_view path);
std::string PathTail(std::string_view path);

}  // namespace Telvar::Util
