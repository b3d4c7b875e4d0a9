// Monotonic period timer on the replaceable clock. Owned by one thread, or guarded by its
// owner's lock. It never restarts by itself: the owner restarts it after acting.
#pragma once

#include <cstdint>

#include "platform/Clock.h"

namespace Telvar::Util {

class Stopwatch {
public:
    explicit Stopwatch(std::int64_t periodNanoseconds = 0) : period(periodNanoseconds) {}

    void Start() {
        start = Platform::MonotonicNanoseconds();
        running = true;
    }
    // Started as if one whole period had already passed.
    void StartExpired() {
        start = Platform::MonotonicNanoseconds() - period;
        running = true;
    }
    void Stop() { running = false; }
    bool Expired() const { return running && Platform::MonotonicNanoseconds() - start > period; }
    bool IsRunning() const { return running; }
    std::int64_t Period() const { return period; }
    void SetPeriod(std::int64_t periodNanoseconds) { period = periodNanoseconds; }
    std::int64_t ElapsedNanoseconds() const { return Platform::MonotonicNanoseconds() - start; }

private:
    bool running = false;
    std::int64_t start = 0;
    std::int64_t period = 0;
};

constexpr std::int64_t Milliseconds(std::int64_t ms) {
    return ms * 1000000LL;
}
constexpr std::int64_t Seconds(std::int64_t s) {
    return s * 1000000000LL;
}

}  // namespace Telvar::Util
