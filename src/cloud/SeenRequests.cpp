/*
 * Remembers each request for the window under a key built from the sender, the frame id and a
 * SHA-256 digest of the frame. The set answers repeats, and the deque keeps arrival order so that
 * the oldest entries expire or are dropped first.
 */
#include "cloud/SeenRequests.h"

#include "platform/Clock.h"
#include "util/Sha256.h"

namespace Telvar::Cloud {

void SeenRequests::Forget(std::int64_t now) {
    while (!order.empty() && (now - order.front().at > Window || order.size() > MaxEntries)) {
        keys.erase(order.front().key);
        order.pop_front();
    }
}

bool SeenRequests::FirstSight(const std::string& sender, std::uint32_t id,
                              std::span<const std::uint8_t> frame) {
    const std::int64_t now = Platform::MonotonicNanoseconds();
    Forget(now);
    const auto digest = Util::Sha256Digest(frame.data(), frame.size());
    // The sender's length leads, so no two (sender, id) pairs share a key.
    std::string key = std::to_string(sender.size()) + ":" + sender;
    key.append(reinterpret_cast<const char*>(&id), sizeof id);
    key.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    if (!keys.insert(key).second) return false;
    order.push_back({now, std::move(key)});
    // Pruning again after the insert keeps the count at MaxEntries at most.
    Forget(now);
    return true;
}

}  // namespace Telvar::Cloud
