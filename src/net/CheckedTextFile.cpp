/*
 * Seals text by appending 64 hexadecimal digits of a SHA-256 digest taken over the text fed twice,
 * and checks that trailer on reading, either whole in memory or streamed in pieces. Reads go
 * through TextFile's line-joined readers and writes through its atomic replace, so the trailer is
 * the last 64 characters of the joined text. The streamed read holds back the last 64 bytes it has
 * seen in case they are the trailer, then reads the file again to feed the digest's second copy;
 * the streamed write calls print twice for the same reason.
 */
#include "net/CheckedTextFile.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "net/TextFile.h"
#include "util/Sha256.h"

namespace Telvar::Network {

namespace {

using Digest = std::array<std::uint8_t, 32>;

// The text goes into the digest twice in a row ("ab" is hashed as "abab"); Seal, Unseal and both
// streamed paths must all keep this order.
Digest DigestOf(std::string_view text) {
    Util::Sha256 hasher;
    hasher.Add(text.data(), text.size());
    hasher.Add(text.data(), text.size());
    return hasher.Digest();
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Expects at least 64 characters; every caller passes exactly TrailerLength of them. Lower-case
// digits are accepted too, although TrailerOf writes upper case.
bool ParseTrailer(std::string_view trailer, Digest& digest) {
    for (std::size_t i = 0; i < digest.size(); ++i) {
        int high = HexValue(trailer[2 * i]);
        int low = HexValue(trailer[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        digest[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return true;
}

std::string TrailerOf(const Digest& digest) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string trailer;
    trailer.reserve(2 * digest.size());
    for (std::uint8_t byte : digest) {
        // High nibble first: the byte 0x3A becomes "3A".
        trailer.push_back(digits[byte >> 4]);
        trailer.push_back(digits[byte & 0x0f]);
    }
    return trailer;
}

}  // namespace

std::string CheckedTextFile::Seal(std::string_view text) {
    std::string sealed;
    sealed.reserve(text.size() + TrailerLength);
    sealed.append(text);
    sealed += TrailerOf(DigestOf(text));
    return sealed;
}

bool CheckedTextFile::Unseal(std::string_view sealed, std::string& content) {
    content.clear();
    // Exactly 64 characters is accepted and checked as an empty text followed by its trailer.
    if (sealed.size() < TrailerLength) return false;
    std::string_view text = sealed.substr(0, sealed.size() - TrailerLength);
    Digest stored{};
    if (!ParseTrailer(sealed.substr(text.size()), stored)) return false;
    if (stored != DigestOf(text)) return false;
    content.assign(text);
    return true;
}

bool CheckedTextFile::Read(const std::string& path, std::string& content) {
    content.clear();
    std::string sealed;
    if (!TextFile::ReadJoinedLines(path, sealed)) return false;
    return Unseal(sealed, content);
}

bool CheckedTextFile::ReadInPieces(const std::string& path, const Consume& consume,
                                   std::size_t maxSize) {
    Util::Sha256 hasher;
    std::string held;  // the last bytes read, which may be the trailer
    std::size_t textLength = 0;
    bool read = TextFile::ReadJoinedLinesInPieces(
        path,
        [&](std::string_view piece) {
            held.append(piece);
            // While 64 bytes or fewer are held, all of them may still be the trailer, so nothing
            // is passed on.
            if (held.size() <= TrailerLength) return true;
            // With 100 bytes held, the first 36 go to the digest and to consume and the last 64
            // stay held.
            const std::size_t ready = held.size() - TrailerLength;
            hasher.Add(held.data(), ready);
            textLength += ready;
            if (!consume(std::string_view(held.data(), ready))) return false;
            held.erase(0, ready);
            return true;
        },
        maxSize);
    Digest stored{};
    // A file shorter than the trailer leaves fewer than 64 bytes held and fails here.
    if (!read || held.size() != TrailerLength || !ParseTrailer(held, stored)) return false;
    // The second copy of the text, up to the trailer; a file changed in between fails the digest.
    std::size_t remaining = textLength;
    read = TextFile::ReadJoinedLinesInPieces(
        path,
        [&](std::string_view piece) {
            // Only the first textLength bytes are hashed, so the trailer stays out of the digest;
            // remaining above zero afterwards means the file got shorter.
            const std::size_t used = std::min(piece.size(), remaining);
            hasher.Add(piece.data(), used);
            remaining -= used;
            return true;
        },
        maxSize);
    return read && remaining == 0 && hasher.Digest() == stored;
}

bool CheckedTextFile::Write(const std::string& path, std::string_view text) {
    return TextFile::WriteAtomically(path, Seal(text));
}

bool CheckedTextFile::Write(const std::string& path,
                            const std::function<void(const Emit& emit)>& print) {
    return TextFile::WriteAtomically(path, [&print](const TextFile::PieceWriter& write) {
        Util::Sha256 hasher;
        bool written = true;
        print([&](std::string_view piece) {
            hasher.Add(piece.data(), piece.size());
            // Once a write fails, write is no longer called, though print runs to its end and
            // keeps feeding the digest.
            written = written && write(piece);
        });
        if (!written) return false;
        // The second pass only feeds the digest; nothing more is written until the trailer.
        print([&hasher](std::string_view piece) { hasher.Add(piece.data(), piece.size()); });
        return write(TrailerOf(hasher.Digest()));
    });
}

}  // namespace Telvar::Network
