// Monotonic period timer on the replaceable clock. Owned by one thread, or guarded by its
// owner's lock. It never restarts by itself: the owner restarts it after acting.
//
// An event loop that checks its owners' stopwatches only when something is due installs a
// DeadlineSink for its thread: every stopwatch started on that thread then tells it the moment
// it will have expired, so the loop can sleep until then instead of polling.
#pragma once

#include <cstdint>

#include "platform/Clock.h"

namespace Telvar::Util {

class DeadlineSink {
public:
    virtual ~DeadlineSink() = default;
    // The first moment (monotonic nanoseconds) at which a stopwatch started now reads Expired.
    virtual void Due(std::int64_t deadline) = 0;
};

// The sink of the calling thread (nullptr: none); the loop that installs one removes it.
inline DeadlineSink*& ThreadDeadlineSink() {
    thread_local DeadlineSink* sink = nullptr;
    return sink;
}

class Stopwatch {
public:
    explicit Stopwatch(std::int64_t periodNanoseconds = 0) : period(periodNanoseconds) {}

    void Start() {
        start = Platform::MonotonicNanoseconds();
        running = true;
        Announce();
    }
    // Started as if one whole period had already passed.
    void StartExpired() {
        start = Platform::MonotonicNanoseconds() - period;
        running = true;
        Announce();
    }
    void Stop() { running = false; }
    bool Expired() const { return running && Platform::MonotonicNanoseconds() - start > period; }
    bool IsRunning() const { return running; }
    std::int64_t Period() const { return period; }
    void SetPeriod(std::int64_t periodNanoseconds) {
        period = periodNanoseconds;
        if (running) Announce();
    }
    std::int64_t ElapsedNanoseconds() const { return Platform::MonotonicNanoseconds() - start; }

private:
    void Announce() const {
        if (DeadlineSink* sink = ThreadDeadlineSink()) sink->Due(start + period + 1);
    }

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
