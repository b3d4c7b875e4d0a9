// The program's version, compiled in from the project version (major.minor.patch.build).
#pragma once

#include <cstdint>

namespace Telvar::Platform {

struct FileVersionInfo {
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    std::uint16_t build = 0;
    std::uint16_t revision = 0;
};

FileVersionInfo FileVersion();
const char* VersionText();

}  // namespace Telvar::Platform
