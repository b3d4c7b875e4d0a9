/*
 * Copies the text into byte vectors, passes them to DataProtection to protect or unprotect, and
 * zero-fills the byte copy of the plain text before returning.
 */
#include "net/SecretText.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "util/DataProtection.h"

namespace Telvar::Network {

namespace {

std::vector<std::uint8_t> Bytes(std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Zero-fills before clearing because clear alone leaves the old bytes in the vector's storage.
void Wipe(std::vector<std::uint8_t>& bytes) {
    std::fill(bytes.begin(), bytes.end(), 0);
    bytes.clear();
}

}  // namespace

std::string SecretText::Protect(std::string_view plain, std::string_view entropy) {
    std::vector<std::uint8_t> bytes = Bytes(plain);
    std::string text = Util::DataProtection::Protect(bytes, Bytes(entropy));
    Wipe(bytes);
    return text;
}

bool SecretText::Unprotect(std::string_view text, std::string& plain, std::string_view entropy) {
    plain.clear();
    // An empty text is refused before DataProtection sees it, leaving plain cleared.
    if (text.empty()) return false;
    std::vector<std::uint8_t> bytes;
    if (!Util::DataProtection::Unprotect(text, bytes, Bytes(entropy))) return false;
    plain.assign(bytes.begin(), bytes.end());
    Wipe(bytes);
    return true;
}

}  // namespace Telvar::Network
