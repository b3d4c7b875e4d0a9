// Small helpers for the identity and key files: the extension rule shared by the certificate,
// key and peer-key files, and PEM text. Re-entrant.
#pragma once

#include <cstddef>
#include <cstdint>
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

}  // namespace Telvar::Util
