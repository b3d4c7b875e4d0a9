// The process entry of vigilon-link: the command line ("-install", "-remove", "-debug", service
// mode without a switch) and the run routine with the 1 ms main loop. Runs on the process's main
// thread; the stop signals only set the platform's stop flag.
#pragma once

#include <cstdio>
#include <functional>

namespace Telvar {

// Exit codes of the process.
inline constexpr int ExitSuccess = 0;
inline constexpr int ExitFailure = 1;  // the service died, or install/remove failed
inline constexpr int ExitUsage = 2;    // nothing to do: the command line was not understood

// Handles the command line; messages go to out, the hint for a start by hand to err. Returns the
// process exit code.
int ServiceEntry(int argc, const char* const* argv, std::FILE* out = stdout,
                 std::FILE* err = stderr);

// Builds the application, runs its main loop until a stop is requested (SIGTERM or SIGINT), and
// destroys it. True when the loop ended on a stop request; false when start-up failed or the loop
// died of an exception.
bool RunApplication();

// Runs body; an exception that leaves it is written to standard error and gives false, so the
// process ends with a failure code and the service manager brings the gateway back.
bool RunGuarded(const std::function<void()>& body);

}  // namespace Telvar
