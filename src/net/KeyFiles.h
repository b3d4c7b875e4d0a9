// Small helpers for the identity and key files: the extension rule shared by the certificate,
// key and peer-key files, and PEM text. Re-entrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Telvar::Util {

// The path with the extension of its last component replaced by `extension` (".pem"), or with
// `extension` appended when the last component has none (or ends in the dot).
std::string ReplaceExtension(const std::string& path, const std::string& extension);

struct PemBlock {
    std::string name;  // "CERTIFICATE"
    std::vector<std::uint8_t> der;
};

// Decodes up to maxBlocks PEM blocks; white space (carriage returns included) inside a block is
// ignored. Text outside blocks is skipped. A broken block ends the decoding.
std::vector<PemBlock> DecodePem(std::string_view text, std::size_t maxBlocks);

// One PEM block: header line, base64 in 64-character lines, footer line, each ending in "\n".
std::string EncodePem(const std::string& name, const std::vector<std::uint8_t>& der);

// Reads at most maxBytes from the start of a file; false when it cannot be opened.
bool ReadFilePrefix(const std::string& path, std::size_t maxBytes, std::string& content);

// Replaces the file in one step: a temporary file in the same folder is written, flushed to disk
// and renamed over it, then the folder is flushed. The file gets the given permission bits. False
// on any failure; the old file then stays as it was.
bool WriteWholeFile(const std::string& path, std::string_view content, unsigned mode = 0644);

// The same with the content handed over in pieces, for a file too large to build in memory
// first: produce calls write for each piece in order (write returns false once the file has
// failed) and returns false to give the file up.
using PieceWriter = std::function<bool(std::string_view piece)>;
bool WriteWholeFileInPieces(const std::string& path,
                            const std::function<bool(const PieceWriter& write)>& produce,
                            unsigned mode = 0644);

}  // namespace Telvar::Util
