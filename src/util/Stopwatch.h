// Monotonic period timer on the replaceable clock. Owned by one thread, or guarded by its
// owner's lock. It never restarts by itself: the owner restarts it after acting.
//
// An event loop that checks its owners' stopwatches only when something is due installs a
// DeadlineSink for its thread: every stopwatch started on that thread then tells it the moment
// it will have expired, so the loop can sleep until then instead of polling, and takes that
// moment back when it is restarted, stopped or destroyed first (on the same thread), so the loop
// does not wake for a moment nobody waits for any more.
#pragma once

#include <cstdint>

#include "platform/Clock.h"

namespace Telvar::Util {

class DeadlineSink {
public:
    virtual ~DeadlineSink() = default;
    // The first moment (monotonic nanoseconds) at which a stopwatch started now reads Expired.
    // Returns the moment the sink keeps for it (a known one up to 1 ms later may serve).
    virtual std::int64_t Due(std::int64_t deadline) = 0;
    // A stopwatch no longer waits for `kept`, a moment Due returned to it.
    virtual void Withdraw(std::int64_t kept) = 0;
};

// The sink of the calling thread (nullptr: none); the loop that installs one removes it.
inline DeadlineSink*& ThreadDeadlineSink() {
    thread_local DeadlineSink* sink = nullptr;
    return sink;
}

class Stopwatch {
public:
    explicit Stopwatch(std::int64_t periodNanoseconds = 0) : period(periodNanoseconds) {}
    // A copy of a running stopwatch waits for the same moment, on its own account.
    Stopwatch(const Stopwatch& other)
        : running(other.running), start(other.start), period(other.period) {
        if (running) Announce();
    }
    Stopwatch& operator=(const Stopwatch& other) {
        if (this == &other) return *this;
        Withdraw();
        running = other.running;
        start = other.start;
        period = other.period;
        if (running) Announce();
        return *this;
    }
    ~Stopwatch() { Withdraw(); }

    void Start() { Begin(Platform::MonotonicNanoseconds()); }
    // Started as if one whole period had already passed.
    void StartExpired() { Begin(Platform::MonotonicNanoseconds() - period); }
    void Stop() {
        Withdraw();
        running = false;
    }
    bool Expired() const { return running && Platform::MonotonicNanoseconds() - start > period; }
    bool IsRunning() const { return running; }
    std::int64_t Period() const { return period; }
    void SetPeriod(std::int64_t periodNanoseconds) {
        period = periodNanoseconds;
        if (running) Begin(start);
    }
    std::int64_t ElapsedNanoseconds() const { return Platform::MonotonicNanoseconds() - start; }

private:
    void Begin(std::int64_t from) {
        Withdraw();
        start = from;
        running = true;
        Announce();
    }
    void Announce() {
        sink = ThreadDeadlineSink();
        if (sink) kept = sink->Due(start + period + 1);
    }
    // Only the sink it announced to, and only from that sink's thread while it is installed: a
    // sink of another thread never heard of this moment.
    void Withdraw() {
        if (sink && sink == ThreadDeadlineSink()) sink->Withdraw(kept);
        sink = nullptr;
    }

    DeadlineSink* sink = nullptr;  // the sink that keeps `kept` for this stopwatch
    std::int64_t kept = 0;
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
