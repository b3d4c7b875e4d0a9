#include "app/ServiceEntry.h"

#include <chrono>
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

void RunAsService() {
    Platform::SetRunFunction(RunApplication);
    Platform::RunServiceDispatcher(VigilonLink::ServiceName);
}

void RunInConsole() {
    Platform::InstallStopSignals();
    RunApplication();
}

}  // namespace

void RunApplication() {
    try {
        VigilonLink application;
        application.Start();
        while (!Platform::StopRequested()) {
            application.Tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        Platform::ReportServiceStatus(Platform::ServiceState::StopPending);
    } catch (const std::exception& error) {
        // Only platform failures (a data folder that cannot be made) get here: start-up ends.
        std::fprintf(stderr, "Vigilon Link: %s\n", error.what());
    }
}

int ServiceEntry(int argc, const char* const* argv, std::FILE* out) {
    const std::string argument = argc > 1 ? Util::ToLower(argv[1]) : std::string();
    if (argument.size() < 2 || argument[0] != '-') {
        RunAsService();
    } else if (argument == "-install") {
        if (!Platform::InstallService(VigilonLink::ServiceName, VigilonLink::DisplayName)) {
            PrintLine(out,
                      "Service installation failed. Verify this user has administrator rights.");
        }
    } else if (argument == "-remove") {
        if (!Platform::RemoveService(VigilonLink::ServiceName)) {
            PrintLine(out, "Service removal failed. Verify this user has administrator rights.");
        }
    } else if (argument == "-debug") {
        RunInConsole();
    } else {
        PrintUsage(out);
    }
    return 0;
}

}  // namespace Telvar
