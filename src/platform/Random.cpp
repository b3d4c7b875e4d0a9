/*
 * Fills buffers from getrandom, looping because a call may return fewer bytes than asked.
 * Interrupted calls are retried and any other failure throws; the vector overload allocates and
 * delegates.
 */
#include "platform/Random.h"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace Telvar::Platform {

void RandomBytes(void* out, std::size_t size) {
    auto* bytes = static_cast<std::uint8_t*>(out);
    std::size_t done = 0;
    while (done < size) {
        // Flags 0 read the urandom source. The call blocks only before the pool is first
        // initialised and may return a short count for large requests.
        ssize_t got = getrandom(bytes + done, size - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            // Without randomness no nonce or key may be produced: a platform failure.
            throw std::runtime_error("getrandom failed");
        }
        done += static_cast<std::size_t>(got);
    }
}

std::vector<std::uint8_t> RandomBytes(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    RandomBytes(bytes.data(), bytes.size());
    return bytes;
}

}  // namespace Telvar::Platform
