// The program's own identity material: a fresh RSA-2048 key and a self-signed SHA-256
// certificate built with a small DER writer, plus the 728-byte key image kept (protected) in the
// ".prv" file. Re-entrant.
#pragma once

#include <bearssl.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace Telvar::Util {

// An RSA private key in CRT form whose components live inside the 728-byte key image:
// bit length (LE u32) at 0, component lengths (LE u64) at 16, 32, 48, 64, 80, and p, q, dp, dq,
// iq (128 bytes each, big-endian) at 88, 216, 344, 472, 600.
class RsaKeyImage {
public:
    static constexpr std::size_t ImageSize = 728;
    static constexpr std::size_t ComponentSize = 128;

    // Builds the image from a key (components left-padded to 128 bytes). False when a component
    // is longer than 128 bytes.
    bool assign(const br_rsa_private_key& key);
    // Reads an image; false unless it is exactly 728 bytes with lengths of 1..128 bytes.
    bool parse(const std::vector<std::uint8_t>& image);

    const br_rsa_private_key& key() const { return view; }
    const std::array<std::uint8_t, ImageSize>& bytes() const { return data; }

    RsaKeyImage() = default;
    RsaKeyImage(const RsaKeyImage& other) { *this = other; }
    RsaKeyImage& operator=(const RsaKeyImage& other);

private:
    void bindView();
    std::array<std::uint8_t, ImageSize> data{};
    br_rsa_private_key view{};
};

// Generates an RSA-2048 key with exponent 65537 from the kernel's random generator.
bool GenerateRsaKey(RsaKeyImage& key);

// Modulus (big-endian, no leading zeros) and public exponent of a private key.
bool RsaPublicKey(const br_rsa_private_key& key, std::vector<std::uint8_t>& modulus,
                  std::uint32_t& exponent);

// A self-signed X.509 v3 certificate (no extensions) with subject and issuer
// "CN=<commonName>, T=<title>", a random serial, sha256WithRSAEncryption, valid over the given
// UTC times. Empty on failure.
std::vector<std::uint8_t> BuildSelfSignedCertificate(const br_rsa_private_key& key,
                                                     const std::string& commonName,
                                                     const std::string& title,
                                                     std::time_t notBefore, std::time_t notAfter);

// The same UTC date and time in the year 2099 (29 February becomes 28 February).
std::time_t SameMomentIn2099(std::time_t now);

}  // namespace Telvar::Util
