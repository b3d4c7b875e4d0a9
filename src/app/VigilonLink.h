// The application object of the service: owns every long-lived component and runs one pass of
// the main loop per Tick(). Created and destroyed by the run routine; every call comes from the
// main-loop thread.
#pragma once

#include <cstdint>
#include <string>

#include "util/Stopwatch.h"

namespace Telvar {

class VigilonLink {
public:
    static constexpr const char* ServiceName = "VigilonLink";
    static constexpr const char* DisplayName = "Vigilon Link";

    // Creates the service's data folder; throws std::filesystem::filesystem_error when it
    // cannot be made, which ends start-up.
    VigilonLink();
    virtual ~VigilonLink() = default;
    VigilonLink(const VigilonLink&) = delete;
    VigilonLink& operator=(const VigilonLink&) = delete;

    // One pass of the main loop; never blocks.
    void Tick();
    // Called when config.xml appeared or its last-write time changed.
    void LoadConfiguration();

    std::string configPath;
    Util::Stopwatch configWatch{Util::Seconds(1)};
    bool configSeen = false;
    // Last-write time of config.xml at its last load, in nanoseconds since 1970.
    std::int64_t configLastWrite = 0;
    // How often config.xml has been taken up since start.
    std::uint64_t configLoads = 0;

private:
    void CheckConfigurationFile();
};

// Last-write time of a file in nanoseconds since 1970; false when it cannot be read.
bool FileLastWriteTime(const std::string& path, std::int64_t& nanoseconds);

}  // namespace Telvar
