/*
 * Connects the program to systemd. InstallService writes a unit file only if none exists and, for
 * the machine's unit folder, reloads and enables it through systemctl spawned without a shell.
 * RemoveService stops, disables, deletes and reloads, in that order. RunServiceDispatcher installs
 * the signal handlers, reports status, calls the stored run routine on the caller's thread and
 * reports the end; SetRunFunction must come first or dispatch declines. The file-level state is
 * the atomic stop flag (written by the handler and RequestStop), the last reported state and the
 * run routine; KeepAlive keeps its own statics.
 */
#include "platform/ServiceHost.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/DataFolders.h"

extern char** environ;

namespace Telvar::Platform {

namespace {

constexpr const char* DefaultUnitFolder = "/etc/systemd/system";

// A lock-free atomic is what a signal handler may touch; the static_assert keeps the build from
// accepting one that needs a lock.
std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

ServiceState lastState = ServiceState::Stopped;
std::function<bool()> runFunction;

void OnStopSignal(int) {
    stopRequested.store(true);
}

bool UsesMachineUnitFolder() {
    // When TELVAR_SYSTEMD_DIR points elsewhere, the install and remove paths skip systemctl, so
    // the machine's systemd is not touched.
    return GetEnvironment("TELVAR_SYSTEMD_DIR").empty();
}

// Runs systemctl with fixed arguments (no shell); false when it is missing or fails.
bool Systemctl(std::initializer_list<const char*> arguments) {
    // argv[0] is "systemctl" and posix_spawnp searches PATH for it. The const_cast only satisfies
    // the char* array type that spawn takes.
    std::vector<char*> argv{const_cast<char*>("systemctl")};
    for (const char* argument : arguments) argv.push_back(const_cast<char*>(argument));
    argv.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawnp(&child, "systemctl", nullptr, nullptr, argv.data(), environ) != 0) {
        return false;
    }
    int status = 0;
    // Retries when a signal interrupts the wait, such as a stop signal arriving meanwhile.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    // Exiting through a signal or with a nonzero code both count as failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// systemd reads "\" and "\"" as escapes inside a quoted word, "%" as a specifier and "$" as a
// variable; an executable path containing any of them must still name exactly that file.
std::string QuoteForUnit(const std::string& path) {
    std::string quoted = "\"";
    for (char c : path) {
        // For example, the path /opt/a%b$c"d becomes "/opt/a%%b$$c\"d": the quote gets a
        // backslash, and % and $ are doubled.
        if (c == '\\' || c == '"') quoted += '\\';
        if (c == '%') quoted += '%';
        if (c == '$') quoted += '$';
        quoted += c;
    }
    return quoted + "\"";
}

bool WriteNewFile(const std::string& path, const std::string& text) {
    // O_EXCL makes an existing unit file a failure, so it is never overwritten. On a short write
    // or a failed close the partial file is removed.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = (close(fd) == 0) && ok;
    if (!ok) unlink(path.c_str());
    return ok;
}

const char* NotifyText(ServiceState state) {
    switch (state) {
        case ServiceState::StartPending:
            return "STATUS=Starting";
        case ServiceState::Running:
            // READY=1 ends the start phase that Type=notify waits for, and STOPPING=1 tells
            // systemd that the stop has begun.
            return "READY=1\nSTATUS=Running";
        case ServiceState::StopPending:
            return "STOPPING=1\nSTATUS=Stopping";
        case ServiceState::Stopped:
            return "STATUS=Stopped";
    }
    // Reached only for a value outside the four enumerators, and sends an empty notification.
    return "";
}

}  // namespace

std::string UnitFolder() {
    std::string folder = GetEnvironment("TELVAR_SYSTEMD_DIR");
    return folder.empty() ? DefaultUnitFolder : folder;
}

std::string UnitFilePath(const std::string& name) {
    return UnitFolder() + "/" + name + ".service";
}

std::string UnitFileText(const std::string& displayName, const std::string& executable) {
    // For example, with displayName "Gateway" and executable /opt/gw this gives
    // "ExecStart=\"/opt/gw\"" under [Service], with Type=notify, Restart=always and
    // WatchdogSec=30.
    return "[Unit]\nDescription=" + displayName +
           "\n\n[Service]\nType=notify\nExecStart=" + QuoteForUnit(executable) +
           // A gateway must come back whatever ended it; systemd never restarts a unit that an
           // operator stopped.
           "\nRestart=always\nWatchdogSec=" + std::to_string(WatchdogSeconds) +
           "\n\n[Install]\nWantedBy=multi-user.target\n";
}

bool InstallService(const std::string& name, const std::string& displayName) {
    const std::string executable = ExecutablePath();
    if (executable.empty()) return false;
    if (!WriteNewFile(UnitFilePath(name), UnitFileText(displayName, executable))) return false;
    if (UsesMachineUnitFolder()) {
        // The systemctl results are ignored, so installing reports success once the file is
        // written even if enabling fails.
        Systemctl({"daemon-reload"});
        Systemctl({"enable", name.c_str()});
    }
    return true;
}

bool RemoveService(const std::string& name) {
    const std::string path = UnitFilePath(name);
    std::error_code error;
    // With no unit file, nothing is stopped or disabled.
    if (!std::filesystem::is_regular_file(path, error)) return false;
    const bool machine = UsesMachineUnitFolder();
    if (machine) {
        Systemctl({"stop", name.c_str()});  // waits while the service is stopping
        Systemctl({"disable", name.c_str()});
    }
    // If deleting fails, the unit has already been stopped and disabled but the result is false.
    if (unlink(path.c_str()) != 0) return false;
    if (machine) Systemctl({"daemon-reload"});
    return true;
}

bool StartedByServiceManager() {
    return !GetEnvironment("NOTIFY_SOCKET").empty() || !GetEnvironment("INVOCATION_ID").empty();
}

void SetRunFunction(std::function<bool()> run) {
    runFunction = std::move(run);
}

DispatchResult RunServiceDispatcher(const std::string&) {
    // Outside systemd, or with no run routine set, nothing is reported and no handler is
    // installed, so the caller can run another way.
    if (!StartedByServiceManager() || !runFunction)
        return DispatchResult::NotStartedByServiceManager;
    InstallStopSignals();
    // Both states are sent back to back, so Running (READY=1) reaches systemd before the run
    // routine starts.
    ReportServiceStatus(ServiceState::StartPending);
    ReportServiceStatus(ServiceState::Running);
    const bool stopped = runFunction();
    // Stopped is reported whether the routine succeeded or failed; StopPending is not sent by this
    // function.
    ReportServiceStatus(ServiceState::Stopped);
    return stopped ? DispatchResult::Stopped : DispatchResult::Failed;
}

void KeepAlive() {
    // Read once: systemd sets the period in the environment of the process it starts.
    static const std::int64_t period = [] {
        std::uint64_t microseconds = 0;
        if (sd_watchdog_enabled(0, &microseconds) <= 0) return std::int64_t(0);
        return static_cast<std::int64_t>(microseconds) * 1000;
    }();
    static std::int64_t lastReport = 0;
    static bool reported = false;
    if (period <= 0) return;
    const std::int64_t now = MonotonicNanoseconds();
    // The first call always reports. With WatchdogSec=30 the period is 30,000,000,000 ns, so a
    // loop passing every second sends one report about every 15 seconds.
    if (reported && now - lastReport < period / 2) return;
    reported = true;
    lastReport = now;
    sd_notify(0, "WATCHDOG=1");
}

void ReportServiceStatus(ServiceState state) {
    lastState = state;
    // sd_notify does nothing when NOTIFY_SOCKET is unset; lastState is updated either way.
    sd_notify(0, NotifyText(state));
}

ServiceState LastReportedState() {
    return lastState;
}

void InstallStopSignals() {
    struct sigaction action {};
    // sa_flags stays 0, so no SA_RESTART: blocking calls interrupted by SIGTERM fail with EINTR,
    // which the loops in this code retry.
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

bool StopRequested() {
    return stopRequested.load();
}

void RequestStop() {
    stopRequested.store(true);
}

void ClearStopRequest() {
    stopRequested.store(false);
}

}  // namespace Telvar::Platform
