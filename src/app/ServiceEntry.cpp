#include "app/ServiceEntry.h"

#include <sys/prctl.h>

#include <chrono>
#include <csignal>
#include <exception>
#include <string>
#include <thread>

#include "app/VigilonLink.h"
#include "platform/ServiceHost.h"
#include "util/Text.h"

namespace Telvar {

namespace {

void PrintLine(std::FILE* out, const char* line) {
    std::fprintf(out, "%s\n", line);
    std::fflush(out);
}

void PrintUsage(std::FILE* out) {
    PrintLine(out, "Invalid arguments:");
    PrintLine(out, "-install    to install the service");
    PrintLine(out, "-remove     to remove the service");
}

// Started by hand, the service mode has nothing to do: say how the program is meant to run.
void PrintStartHint(std::FILE* err) {
    PrintLine(err, "vigilon-link runs as a system service started by systemd.");
    PrintLine(err, "  vigilon-link -debug      run in the foreground until Ctrl+C");
    PrintLine(err, "  vigilon-link -install    install the systemd service (as root)");
    PrintLine(err, "  vigilon-link -remove     stop and remove the systemd service");
}

// The process holds panel user codes and the cloud password in memory: no core file, and no
// other process of the same user may read its memory.
void ProtectProcessMemory() {
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

// A log reader that goes away (a closed console, the end of a pipe) must not end the gateway: a
// write there fails and the run goes on. Sockets already send without the signal.
void IgnoreBrokenPipes() {
    signal(SIGPIPE, SIG_IGN);
}

int RunAsService(std::FILE* err) {
    Platform::SetRunFunction(RunApplication);
    switch (Platform::RunServiceDispatcher(VigilonLink::ServiceName)) {
        case Platform::DispatchResult::NotStartedByServiceManager:
            PrintStartHint(err);
            return ExitUsage;
        case Platform::DispatchResult::Stopped:
            return ExitSuccess;
        case Platform::DispatchResult::Failed:
            return ExitFailure;
    }
    return ExitFailure;
}

int RunInConsole() {
    Platform::InstallStopSignals();
    return RunApplication() ? ExitSuccess : ExitFailure;
}

}  // namespace

bool RunGuarded(const std::function<void()>& body) {
    try {
        body();
        return true;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Vigilon Link: stopped by a failure: %s\n", error.what());
    } catch (...) {
        std::fprintf(stderr, "Vigilon Link: stopped by an unknown failure\n");
    }
    std::fflush(stderr);
    return false;
}

bool RunApplication() {
    ProtectProcessMemory();
    IgnoreBrokenPipes();
    return RunGuarded([] {
        VigilonLink application;
        application.Start();
        application.Run([] { return Platform::StopRequested(); });
        Platform::ReportServiceStatus(Platform::ServiceState::StopPending);
    });
}

int ServiceEntry(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
    const std::string argument = argc > 1 ? Util::ToLower(argv[1]) : std::string();
    if (argument.size() < 2 || argument[0] != '-') return RunAsService(err);
    if (argument == "-install") {
        if (Platform::InstallService(VigilonLink::ServiceName, VigilonLink::DisplayName)) {
            return ExitSuccess;
        }
        PrintLine(out, "Service installation failed. Verify this user has administrator rights.");
        return ExitFailure;
    }
    if (argument == "-remove") {
        if (Platform::RemoveService(VigilonLink::ServiceName)) return ExitSuccess;
        PrintLine(out, "Service removal failed. Verify this user has administrator rights.");
        return ExitFailure;
    }
    if (argument == "-debug") return RunInConsole();
    PrintUsage(out);
    return ExitUsage;
}

}  // namespace Telvar
