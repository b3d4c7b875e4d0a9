/*
 * Reads monotonic time from a source held in an atomic function pointer, falling back to
 * CLOCK_MONOTONIC, so any thread may read while another installs a source.
 */
#include "platform/Clock.h"

#include <atomic>
#include <ctime>

namespace Telvar::Platform {

namespace {
std::atomic<ClockSource> installed{nullptr};
}

std::int64_t SystemMonotonicNanoseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole seconds are scaled to nanoseconds and the sub-second part is added: 2 s and 500 ns
    // give 2000000500.
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::int64_t MonotonicNanoseconds() {
    ClockSource source = installed.load(std::memory_order_acquire);
    return source ? source() : SystemMonotonicNanoseconds();
}

void SetClockSource(ClockSource source) {
    installed.store(source, std::memory_order_release);
}

}  // namespace Telvar::Platform
