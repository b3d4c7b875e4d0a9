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

    // The same for a file too large to hold in memory at once: the text (line ends dropped,
    // trailer held back) goes to consume in pieces while the digest is fed, and the file is then
    // read once more for the digest's second copy. Only a true result means that what consume
    // got is the whole text and the trailer matches; on false consume may have got part of a
    // damaged text, which the caller drops. False as well when consume returns false, and when
    // the file is missing or larger than maxSize bytes.
    using Consume = std::function<bool(std::string_view piece)>;
    static bool ReadInPieces(const std::string& path, const Consume& consume, std::size_t maxSize);

    // Replaces the file with the sealed text in one step; false when the write failed.
    static bool Write(const std::string& path, std::string_view text);

    // The same for a text too large to hold in memory at once: print hands the text to emit in
    // pieces, and is called twice (the digest reads the text twice); both calls must hand over
    // the same text.
    using Emit = std::function<void(std::string_view piece)>;
    static bool Write(const std::string& path, const std::function<void(const Emit& emit)>& print);
};

}  // namespace Telvar::Network
