/*
 * Checks where VigilonLink keeps its configuration file and how Tick drives a watch on it. The
 * watch expires once per second on the manual clock. On expiry it compares the file's last-write
 * time with configLastWrite and loads only when that time changed, counting loads in configLoads.
 * A missing file leaves configSeen and configLastWrite as they were.
 */
#include "app/VigilonLink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/ManualClock.h"
#include "support/TestEnv.h"

namespace Telvar {
namespace {

namespace fs = std::filesystem;

// Sets both access and modification time to whole seconds, so the value the watch compares is
// fixed by the test.
void SetLastWrite(const std::string& path, std::int64_t seconds) {
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

TEST(VigilonLink, ConfigPathIsInTheServiceDataFolder) {
    VigilonLink link;
    EXPECT_EQ(link.configPath,
              (Telvar::Test::TestRoot() / "ProgramData/Telvar/Vigilon/Link/config.xml").string());
    EXPECT_TRUE(fs::is_directory(fs::path(link.configPath).parent_path()));
    EXPECT_FALSE(link.configSeen);
    EXPECT_EQ(link.configLastWrite, 0);
}

TEST(VigilonLink, WatchTakesUpNewAndChangedFilesOncePerSecond) {
    Telvar::Test::ManualClock clock;
    VigilonLink link;
    link.Tick();
    clock.AdvanceSeconds(2);
    link.Tick();  // no file yet: nothing to load, the watch restarts
    EXPECT_EQ(link.configLoads, 0u);

    std::ofstream(link.configPath) << "<link/>";
    SetLastWrite(link.configPath, 1000);
    clock.AdvanceMs(1000);
    link.Tick();  // exactly one period: not yet expired
    EXPECT_EQ(link.configLoads, 0u);
    clock.AdvanceMs(1);
    link.Tick();
    EXPECT_EQ(link.configLoads, 1u);
    EXPECT_TRUE(link.configSeen);
    // Held in nanoseconds: 1000 s gives 1000 × 1000000000.
    EXPECT_EQ(link.configLastWrite, 1000LL * 1000000000LL);

    // Rewritten with the same last-write time: not reloaded.
    std::ofstream(link.configPath) << "<link name=\"x\"/>";
    SetLastWrite(link.configPath, 1000);
    clock.AdvanceMs(1001);
    link.Tick();
    EXPECT_EQ(link.configLoads, 1u);

    // Touched: reloaded at the next expiry, not before.
    SetLastWrite(link.configPath, 2000);
    clock.AdvanceMs(500);
    link.Tick();
    EXPECT_EQ(link.configLoads, 1u);
    clock.AdvanceMs(600);
    link.Tick();
    EXPECT_EQ(link.configLoads, 2u);

    // Deleted: the running configuration stays.
    fs::remove(link.configPath);
    clock.AdvanceMs(1001);
    link.Tick();
    EXPECT_EQ(link.configLoads, 2u);
    EXPECT_TRUE(link.configSeen);
    EXPECT_EQ(link.configLastWrite, 2000LL * 1000000000LL);
}

}  // namespace
}  // namespace Telvar
