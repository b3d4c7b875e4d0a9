/*
 * Counts, for each deadline, how many stopwatches wait for it. Due adds a deadline or joins an
 * existing one, and Withdraw drops one waiter and erases the entry when none remain. Next discards
 * passed entries and reports the earliest that is left.
 */
#include "util/Deadlines.h"

namespace Telvar::Util {

std::int64_t Deadlines::Due(std::int64_t deadline) {
    auto it = waiting.lower_bound(deadline);
    // A request joins a known deadline at most 1 ms later, so it may be served up to 1 ms late.
    if (it != waiting.end() && it->first - deadline <= Milliseconds(1)) {
        ++it->second;
        return it->first;
    }
    it = waiting.emplace_hint(it, deadline, 1);
    if (onEarlier && it == waiting.begin()) onEarlier(deadline);
    return deadline;
}

void Deadlines::Withdraw(std::int64_t kept) {
    auto it = waiting.find(kept);
    // A passed deadline was forgotten when the loop served it.
    if (it == waiting.end() || --it->second > 0) return;
    const bool earliest = it == waiting.begin();
    it = waiting.erase(it);
    if (earliest && onEarliestWithdrawn) {
        onEarliestWithdrawn(kept, waiting.empty() ? -1 : waiting.begin()->first);
    }
}

std::int64_t Deadlines::Next(std::int64_t now) {
    while (!waiting.empty() && waiting.begin()->first <= now) waiting.erase(waiting.begin());
    return waiting.empty() ? -1 : waiting.begin()->first;
}

}  // namespace Telvar::Util
