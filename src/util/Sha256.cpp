/*
 * Thin wrapper over a BearSSL SHA-256 context: the constructor and Reset initialise it, Add feeds
 * bytes, and the free functions hash one buffer and optionally base64 the 32-byte digest.
 */
#include "util/Sha256.h"

#include "util/Base64.h"

namespace Telvar::Util {

Sha256::Sha256() {
    Reset();
}

void Sha256::Add(const void* data, std::size_t size) {
    // Zero-length input is skipped without calling the library.
    if (size > 0) br_sha256_update(&context, data, size);
}

std::array<std::uint8_t, 32> Sha256::Digest() {
    std::array<std::uint8_t, 32> digest{};
    br_sha256_out(&context, digest.data());
    return digest;
}

void Sha256::Reset() {
    br_sha256_init(&context);
}

std::array<std::uint8_t, 32> Sha256Digest(const void* data, std::size_t size) {
    Sha256 hash;
    hash.Add(data, size);
    return hash.Digest();
}

std::string Sha256Base64(const void* data, std::size_t size) {
    auto digest = Sha256Digest(data, size);
    return Base64Encode(digest.data(), digest.size());
}

}  // namespace Telvar::Util
