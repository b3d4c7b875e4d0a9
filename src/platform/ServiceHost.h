// The service host on systemd: installs and removes the unit file, runs the service routine
// when systemd started the process, reports status through sd_notify, and turns SIGTERM and
// SIGINT into the stop request flag.
//
// Threads: the signal handler only writes the atomic stop flag; everything else runs on the
// thread that calls RunServiceDispatcher (or the console thread with "-debug").
#pragma once

#include <functional>
#include <string>

namespace Telvar::Platform {

enum class ServiceState { StartPending, Running, StopPending, Stopped };

// The unit folder: TELVAR_SYSTEMD_DIR when set and non-empty, else /etc/systemd/system.
std::string UnitFolder();
std::string UnitFilePath(const std::string& name);
// The unit file text for the executable (ExecStart quoted and escaped for systemd).
std::string UnitFileText(const std::string& displayName, const std::string& executable);

// Writes <unit folder>/<name>.service; false when it exists already or cannot be written. With
// the machine's own unit folder, systemd is then reloaded and the unit enabled.
bool InstallService(const std::string& name, const std::string& displayName);
// Stops and disables the unit (machine's unit folder only), deletes the unit file and reloads;
// false when there is no unit file or it cannot be deleted.
bool RemoveService(const std::string& name);

// True when systemd started this process (NOTIFY_SOCKET or INVOCATION_ID set).
bool StartedByServiceManager();

// Seconds without a watchdog report after which systemd restarts the service.
inline constexpr int WatchdogSeconds = 30;

// The run routine returns only after its main loop ended (it polls StopRequested()); false when
// it ended on a failure rather than on a stop request.
void SetRunFunction(std::function<bool()> run);

enum class DispatchResult { NotStartedByServiceManager, Stopped, Failed };

// Service mode: returns at once when systemd did not start the process; otherwise reports
// start pending and running, calls the run routine, and reports stopped.
DispatchResult RunServiceDispatcher(const std::string& name);

// Tells systemd's watchdog that the main loop is alive; called on every pass of the loop, it
// sends at most one report per half watchdog period, and nothing when no watchdog is set.
void KeepAlive();

// Sends the state to systemd (nothing outside systemd).
void ReportServiceStatus(ServiceState state);
ServiceState LastReportedState();

// SIGTERM and SIGINT set the stop flag; installing twice is harmless.
void InstallStopSignals();
bool StopRequested();
void RequestStop();
void ClearStopRequest();

}  // namespace Telvar::Platform
