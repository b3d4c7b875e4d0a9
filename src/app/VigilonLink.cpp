#include "app/VigilonLink.h"

#include <sys/stat.h>

#include <cstdio>

#include "platform/DataFolders.h"
#include "util/FormatText.h"

namespace Telvar {

bool FileLastWriteTime(const std::string& path, std::int64_t& nanoseconds) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return false;
    nanoseconds =
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
    return true;
}

VigilonLink::VigilonLink()
    : configPath(Util::FormatText(
          "{0}/{1}", {Platform::DataFolder(Platform::KindVigilonLink), "config.xml"})) {
    configWatch.Start();
}

void VigilonLink::Tick() {
    if (configWatch.Expired()) {
        CheckConfigurationFile();
        configWatch.Start();
    }
}

// A missing file keeps the configuration in force; a failed read of the time is retried at the
// next expiry; a rewrite with an identical last-write time is not taken up.
void VigilonLink::CheckConfigurationFile() {
    std::int64_t lastWrite = 0;
    if (!FileLastWriteTime(configPath, lastWrite)) return;
    if (configSeen && lastWrite == configLastWrite) return;
    LoadConfiguration();
    configLastWrite = lastWrite;
    configSeen = true;
}

void VigilonLink::LoadConfiguration() {
    ++configLoads;
    std::fprintf(stderr, "Vigilon Link: configuration file %s changed\n", configPath.c_str());
}

}  // namespace Telvar
