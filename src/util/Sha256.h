// SHA-256 (BearSSL). A Sha256 object belongs to one thread; the free functions are re-entrant.
#pragma once

#include <bearssl.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Telvar::Util {

class Sha256 {
public:
    Sha256();
    void Add(const void* data, std::size_t size);
    // Digest of everything added so far; more data may be added afterwards.
    std::array<std::uint8_t, 32> Digest();
    void Reset();

private:
    br_sha256_context context;
};

std::array<std::uint8_t, 32> Sha256Digest(const void* data, std::size_t size);
// The digest in base64 (44 characters).
std::string Sha256Base64(const void* data, std::size_t size);

}  // namespace Telvar::Util
