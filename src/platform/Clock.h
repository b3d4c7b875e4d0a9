// The one monotonic clock that every timer of the system reads (stopwatches, link supervision,
// retry windows). Production reads CLOCK_MONOTONIC; tests install a manual source and move time
// forward instead of sleeping. Safe to call from any thread.
#pragma once

#include <cstdint>

namespace Telvar::Platform {

// A clock source returns monotonic nanoseconds.
using ClockSource = std::int64_t (*)();

// Nanoseconds from the installed source (CLOCK_MONOTONIC unless replaced).
std::int64_t MonotonicNanoseconds();

// Installs a replacement source; nullptr restores the system clock.
void SetClockSource(ClockSource source);

// Nanoseconds of CLOCK_MONOTONIC, whatever source is installed (for waits on real time).
std::int64_t SystemMonotonicNanoseconds();

}  // namespace Telvar::Platform
