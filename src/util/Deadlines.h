// The moments at which some stopwatch of one loop thread expires, for the loop that installs it
// as the thread's DeadlineSink (the embedded server's Run) and sleeps until the earliest. Each is
// served at most 1 ms late: a deadline within a millisecond after a known one shares it. A moment
// is kept while some stopwatch still waits for it, so one restarted before it expired (a panel's
// heartbeat silence, at every heartbeat) wakes nobody. Loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>

#include "util/Stopwatch.h"

namespace Telvar::Util {

class Deadlines : public DeadlineSink {
public:
    std::int64_t Due(std::int64_t deadline) override;
    void Withdraw(std::int64_t kept) override;
    // The earliest deadline after `now` (forgetting the passed ones); -1 when none.
    std::int64_t Next(std::int64_t now);
    std::size_t Count() const { return waiting.size(); }

    // Told of a deadline that has become the earliest.
    std::function<void(std::int64_t deadline)> onEarlier;
    // Told that the earliest deadline is no longer awaited, with the one now earliest (-1: none).
    std::function<void(std::int64_t withdrawn, std::int64_t next)> onEarliestWithdrawn;

private:
    std::map<std::int64_t, std::size_t> waiting;  // deadline -> stopwatches waiting for it
};

}  // namespace Telvar::Util
