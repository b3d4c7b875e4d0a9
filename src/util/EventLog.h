// One line per operator-relevant event (a panel connected or lost, a download, a signal raised,
// a command answered) on standard error, where the console shows it in debug mode and the
// journal keeps it under the service manager. Lines never carry secrets: callers pass names,
// addresses and codes only. Each line starts with the UTC time to the microsecond. Any thread
// may log; lines are written whole, one at a time.
#pragma once

#include <string_view>

namespace Telvar::Util {

void EventLog(std::string_view text);
// Tests and tools switch the lines off (on by default).
void SetEventLogEnabled(bool enabled);
bool EventLogEnabled();

}  // namespace Telvar::Util
