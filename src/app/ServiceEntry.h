// The process entry of vigilon-link: the command line ("-install", "-remove", "-debug", service
// mode without a switch) and the run routine with the 1 ms main loop.
#pragma once

#include <cstdio>

namespace Telvar {

// Handles the command line; messages go to out. Always returns 0, the process exit code.
int ServiceEntry(int argc, const char* const* argv, std::FILE* out = stdout);

// Builds the application, runs its main loop until a stop is requested (SIGTERM or SIGINT), and
// destroys it. Returns when the loop has ended or start-up failed.
void RunApplication();

}  // namespace Telvar
