// The integrity trailer of the server's own text files (settings.dat, its ".psv" companion and
// dbversion.dat): the text is followed by 64 upper-case hexadecimal digits of a SHA-256 digest
// computed over the text fed twice in a row. A file whose trailer does not match counts as absent,
// so a file edited by hand or cut short by a failing disk is ignored as a whole and replaced by
// the next save. Writers produce text without line ends, because readers drop them.
// Re-entrant; no state.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace Telvar::Network {

class CheckedTextFile {
public:
    static constexpr std::size_t TrailerLength = 64;

    // text followed by its trailer.
    static std::string Seal(std::string_view text);

    // The text before a valid trailer; false (and empty content) when the input is shorter than
    // the trailer, the trailer is not hexadecimal, or the digest differs.
    static bool Unseal(std::string_view sealed, std::string& content);

    // Reads the file (line ends dropped) and unseals it; false when missing, oversized or invalid.
    static bool Read(const std::string& path, std::string& content);

    // Replaces the file with the sealed text in one step; false when the write failed.
    static bool Write(const std::string& path, std::string_view text);

    // The same for a text too large to hold in memory at once: print hands the text to emit in
    // pieces, and is called twice (the digest reads the text twice); both calls must hand over
    // the same text.
    using Emit = std::function<void(std::string_view piece)>;
    static bool Write(const std::string& path, const std::function<void(const Emit& emit)>& print);
};

}  // namespace Telvar::Network
