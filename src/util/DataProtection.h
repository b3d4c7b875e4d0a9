// Machine-bound protection of stored secrets. A protected text is the base64 of
// "VLP1" + 12-byte nonce + AES-256-GCM ciphertext + 16-byte tag, under a key derived from the
// machine secret, the machine fingerprint and the caller's extra entropy; it opens only on the
// machine (and with the machine secret) that made it. Re-entrant; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Telvar::Util {

class DataProtection {
public:
    // SHA-256 (base64) of the machine characteristic text; computed once per process. Empty
    // when no characteristic could be read.
    static std::string MachineFingerprint();

    // Empty text for empty plain input, or when the machine secret is unavailable.
    static std::string Protect(const std::vector<std::uint8_t>& plain,
                               const std::vector<std::uint8_t>& entropy = {});

    // False (plain empty) on bad base64, a wrong magic, a short blob, or a tag mismatch (another
    // machine, secret or entropy, or a tampered text).
    static bool Unprotect(std::string_view text, std::vector<std::uint8_t>& plain,
                          const std::vector<std::uint8_t>& entropy = {});

    // Whether the text has the form of a protected text (base64, the magic, room for a nonce and
    // a tag), whether or not it opens here. A secret in this form that does not open is never a
    // plain secret.
    static bool LooksProtected(std::string_view text);
};

}  // namespace Telvar::Util
