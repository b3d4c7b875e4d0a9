#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "platform/DataFolders.h"
#include "platform/NamedLock.h"
#include "platform/Random.h"
#include "platform/Version.h"
#include "support/TestEnv.h"

namespace Telvar::Platform {
namespace {

namespace fs = std::filesystem;

TEST(DataFolders, KindsResolveBelowProgramDataAndAreCreated) {
    const fs::path data = Telvar::Test::TestRoot() / "ProgramData";
    EXPECT_EQ(ProgramDataFolder(), data.string());
    EXPECT_EQ(DataFolder(KindVigilonLink), (data / "Telvar/Vigilon/Link").string());
    EXPECT_TRUE(fs::is_directory(data / "Telvar/Vigilon/Link"));
    EXPECT_EQ(DataFolder(KindClient), (data / "Telvar/TelvarNet/Client").string());
    EXPECT_EQ(DataFolder(KindVigilonLink), (data / "Telvar/Vigilon/Link").string());  // again
    for (int unknown : {-1, 2, 6, 8, 13, 1000}) {
        EXPECT_EQ(DataFolder(unknown), (data / "Telvar").string()) << unknown;
        EXPECT_STREQ(LookupApplicationKind(unknown).name, "Unknown");
    }
    EXPECT_STREQ(LookupApplicationKind(7).name, "VigilonLink");
}

TEST(DataFolders, DefaultsWhenVariablesAreUnsetOrEmpty) {
    const std::string saved = GetEnvironment("ProgramData");
    setenv("ProgramData", "", 1);
    EXPECT_EQ(ProgramDataFolder(), "/var/lib");
    setenv("ProgramData", saved.c_str(), 1);
    const std::string runtime = GetEnvironment("TELVAR_RUNTIME_DIR");
    unsetenv("TELVAR_RUNTIME_DIR");
    EXPECT_EQ(RuntimeFolder(), "/run");
    setenv("TELVAR_RUNTIME_DIR", runtime.c_str(), 1);
    EXPECT_EQ(RuntimeFolder(), runtime);
    EXPECT_EQ(GetEnvironment("VL_SURELY_UNSET_VARIABLE"), "");
}

TEST(DataFolders, UncreatableFolderThrows) {
    const fs::path file = Telvar::Test::TestRoot() / "plain-file";
    {
        std::FILE* f = std::fopen(file.c_str(), "w");
        std::fclose(f);
    }
    const std::string saved = GetEnvironment("ProgramData");
    setenv("ProgramData", file.c_str(), 1);
    EXPECT_THROW(DataFolder(KindVigilonLink), fs::filesystem_error);
    setenv("ProgramData", saved.c_str(), 1);
}

TEST(Environment, ComputerNamePrefersTheVariable) {
    setenv("COMPUTERNAME", "SITE-GW", 1);
    EXPECT_EQ(ComputerName(), "SITE-GW");
    unsetenv("COMPUTERNAME");
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(ComputerName(), host);
    EXPECT_FALSE(ExecutablePath().empty());
    FileVersionInfo version = FileVersion();
    EXPECT_EQ(std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                  std::to_string(version.build) + "." + std::to_string(version.revision),
              VersionText());
}

TEST(Random, BytesDiffer) {
    std::set<std::vector<std::uint8_t>> seen;
    for (int i = 0; i < 16; ++i) seen.insert(RandomBytes(16));
    EXPECT_EQ(seen.size(), 16u);
    EXPECT_TRUE(RandomBytes(0).empty());
}

// Whether another process can take the lock right now.
bool OtherProcessCanLock(const std::string& name) {
    pid_t child = fork();
    if (child == 0) {
        NamedLock lock(name);
        _exit(lock.TryLock() ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(NamedLock, ExcludesOtherProcessesUntilReleased) {
    NamedLock lock("UpdatesDirectoryLock");
    EXPECT_EQ(lock.Path(),
              GetEnvironment("TELVAR_RUNTIME_DIR") + "/lock/telvar/UpdatesDirectoryLock");
    ASSERT_TRUE(lock.TryLock());
    EXPECT_TRUE(lock.TryLock());
    EXPECT_FALSE(OtherProcessCanLock("UpdatesDirectoryLock"));
    EXPECT_TRUE(OtherProcessCanLock("AnotherLock"));
    lock.Unlock();
    EXPECT_FALSE(lock.Held());
    EXPECT_TRUE(OtherProcessCanLock("UpdatesDirectoryLock"));
    {
        NamedLock scoped("UpdatesDirectoryLock");
        ASSERT_TRUE(scoped.TryLock());
        NamedLock second("UpdatesDirectoryLock");
        EXPECT_FALSE(second.TryLock());  // a second open file in the same process is refused too
    }
    EXPECT_TRUE(OtherProcessCanLock("UpdatesDirectoryLock"));
}

}  // namespace
}  // namespace Telvar::Platform
