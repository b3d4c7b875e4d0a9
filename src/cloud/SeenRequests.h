// The cloud requests a connector has carried out in the last 10 minutes, so that one seen again
// (a resend whose acknowledgement was lost, or a copy replayed onto the gateway's queue) is not
// carried out twice. A request is known by its sender, its frame id and the digest of the whole
// frame. Bounded: past MaxEntries the oldest is forgotten first. Owned by the cloud connector and
// used on its loop thread only; times come from the replaceable clock. No locks.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <unordered_set>

#include "util/Stopwatch.h"

namespace Telvar::Cloud {

class SeenRequests {
public:
    static constexpr std::int64_t Window = Util::Seconds(600);
    static constexpr std::size_t MaxEntries = 4096;

    // True the first time this request is offered within the window; it is then remembered.
    bool FirstSight(const std::string& sender, std::uint32_t id,
                    std::span<const std::uint8_t> frame);
    std::size_t size() const { return order.size(); }

private:
    struct Entry {
        std::int64_t at;
        std::string key;
    };
    void Forget(std::int64_t now);

    std::deque<Entry> order;  // oldest first
    std::unordered_set<std::string> keys;
};

}  // namespace Telvar::Cloud
