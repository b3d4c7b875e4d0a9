// A clock that tests move by hand. Installing it replaces the monotonic clock for the whole test
// process; destroying it restores the system clock. Reads are atomic, so threads may read it.
#pragma once

#include <cstdint>

namespace Telvar::Test {

class ManualClock {
public:
    explicit ManualClock(std::int64_t startNanoseconds = 1'000'000'000'000LL);
    ~ManualClock();
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    void Advance(std::int64_t nanoseconds);
    void AdvanceMs(std::int64_t milliseconds) { Advance(milliseconds * 1'000'000LL); }
    void AdvanceSeconds(std::int64_t seconds) { Advance(seconds * 1'000'000'000LL); }
    std::int64_t Now() const;
};

}  // namespace Telvar::Test
