// Paths for tests: the process's own temporary root (ProgramData, ProgramFiles, runtime and unit
// folders live below it), and the build and source trees for running our executables.
#pragma once

#include <filesystem>
#include <string>

namespace Telvar::Test {

std::filesystem::path TestRoot();
std::string BinaryPath(const std::string& relative);  // e.g. "bin/vigilonctl"
std::string SourcePath(const std::string& relative);

}  // namespace Telvar::Test
