// Base64 in the standard alphabet with "=" padding. Re-entrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Telvar::Util {

std::string Base64Encode(const std::uint8_t* data, std::size_t size);
std::string Base64Encode(const std::vector<std::uint8_t>& bytes);

// False with empty bytes when the length is not a multiple of 4 or a character lies outside the
// alphabet (padding only at the end, at most two).
bool Base64Decode(std::string_view text, std::vector<std::uint8_t>& bytes);

}  // namespace Telvar::Util
