/*
 * Writes each line as a UTC timestamp with microseconds, a space and the control-free text, to
 * standard error. An atomic flag, checked first, lets any thread switch logging off.
 */
#include "util/EventLog.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "util/Text.h"

namespace Telvar::Util {

namespace {

std::atomic<bool> enabled{true};
std::mutex writeLock;

}  // namespace

void EventLog(std::string_view text) {
    if (!enabled.load()) return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm fields{};
    gmtime_r(&now.tv_sec, &fields);
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%06dZ", fields.tm_year + 1900,
                  fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec,
                  int(now.tv_nsec / 1000));
    // Control characters from a peer (a panel name, say) must not forge or break lines.
    const std::string line = std::string(stamp) + " " + WithoutControls(text, " ") + "\n";
    // Only the write and flush are locked, and the line is already complete, so concurrent callers
    // never interleave within a line.
    std::lock_guard guard(writeLock);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void SetEventLogEnabled(bool on) {
    enabled.store(on);
}

bool EventLogEnabled() {
    return enabled.load();
}

}  // namespace Telvar::Util
