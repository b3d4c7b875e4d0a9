/*
 * Keeps the manual time in one process-wide atomic and installs a function reading it as the
 * platform clock source; the destructor installs nullptr instead, and a second ManualClock would
 * share the same value.
 */
#include "support/ManualClock.h"

#include <atomic>

#include "platform/Clock.h"

namespace Telvar::Test {

namespace {
std::atomic<std::int64_t> manualNow{0};
std::int64_t ReadManual() {
    return manualNow.load(std::memory_order_acquire);
}
}  // namespace

ManualClock::ManualClock(std::int64_t startNanoseconds) {
    // Stored before the source is installed, so the first read through it already sees the start
    // value.
    manualNow.store(startNanoseconds);
    Platform::SetClockSource(&ReadManual);
}

ManualClock::~ManualClock() {
    Platform::SetClockSource(nullptr);
}

void ManualClock::Advance(std::int64_t nanoseconds) {
    manualNow.fetch_add(nanoseconds);
}

std::int64_t ManualClock::Now() const {
    return manualNow.load();
}

}  // namespace Telvar::Test
