// Random bytes from the kernel's generator (getrandom), for nonces, keys and identifiers.
// Re-entrant; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Telvar::Platform {

// Fills the buffer; the kernel generator blocks only until it is first seeded at boot.
void RandomBytes(void* out, std::size_t size);
std::vector<std::uint8_t> RandomBytes(std::size_t size);

}  // namespace Telvar::Platform
