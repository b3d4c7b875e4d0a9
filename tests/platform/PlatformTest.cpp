/*
 * Checks the platform helpers: data and runtime folders taken from environment variables with
 * fixed defaults, the computer name, version text, random bytes, and NamedLock, both across
 * processes and against lock folders another user could have prepared. The tests change
 * process-wide environment variables and put them back, so later tests still see what the test
 * environment set. ProgramData is expected to point below TestRoot(). Lock exclusion is observed
 * from forked children, each opening its own NamedLock.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>

#include "app/OtherUser.h"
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
    // DataFolder creates the folder as it resolves it. Asking a second time, below, must not fail
    // on the existing folder.
    EXPECT_TRUE(fs::is_directory(data / "Telvar/Vigilon/Link"));
    EXPECT_EQ(DataFolder(KindClient), (data / "Telvar/TelvarNet/Client").string());
    EXPECT_EQ(DataFolder(KindVigilonLink), (data / "Telvar/Vigilon/Link").string());  // again
    // Any kind without an entry falls back to the bare Telvar folder and the name "Unknown".
    for (int unknown : {-1, 2, 6, 8, 13, 1000}) {
        EXPECT_EQ(DataFolder(unknown), (data / "Telvar").string()) << unknown;
        EXPECT_STREQ(LookupApplicationKind(unknown).name, "Unknown");
    }
    EXPECT_STREQ(LookupApplicationKind(7).name, "VigilonLink");
}

TEST(DataFolders, DefaultsWhenVariablesAreUnsetOrEmpty) {
    // Saved and restored because the other tests rely on its value.
    const std::string saved = GetEnvironment("ProgramData");
    setenv("ProgramData", "", 1);
    // An empty value counts as unset and gives the default.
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
        // An empty regular file, so no folder can be created below it.
        std::FILE* f = std::fopen(file.c_str(), "w");
        std::fclose(f);
    }
    const std::string saved = GetEnvironment("ProgramData");
    setenv("ProgramData", file.c_str(), 1);
    // The failure surfaces as an exception, not as a returned path.
    EXPECT_THROW(DataFolder(KindVigilonLink), fs::filesystem_error);
    setenv("ProgramData", saved.c_str(), 1);
}

TEST(Environment, ComputerNamePrefersTheVariable) {
    setenv("COMPUTERNAME", "SITE-GW", 1);
    EXPECT_EQ(ComputerName(), "SITE-GW");
    unsetenv("COMPUTERNAME");
    char host[256] = {};
    // One byte is held back so the buffer stays terminated even if the name is cut short.
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(ComputerName(), host);
    EXPECT_FALSE(ExecutablePath().empty());
    FileVersionInfo version = FileVersion();
    // VersionText must be the four fields of FileVersion joined by dots.
    EXPECT_EQ(std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                  std::to_string(version.build) + "." + std::to_string(version.revision),
              VersionText());
}

TEST(Random, BytesDiffer) {
    std::set<std::vector<std::uint8_t>> seen;
    // Sixteen draws of 16 bytes are all expected to differ; a chance collision is negligible.
    for (int i = 0; i < 16; ++i) seen.insert(RandomBytes(16));
    EXPECT_EQ(seen.size(), 16u);
    EXPECT_TRUE(RandomBytes(0).empty());
}

// Whether another process can take the lock right now.
bool OtherProcessCanLock(const std::string& name) {
    // The child opens its own NamedLock, so exclusion is tested between processes. _exit leaves
    // without running the parent's test teardown, and a crashed child counts as not locking.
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
    // Locking again through the same object still succeeds.
    EXPECT_TRUE(lock.TryLock());
    EXPECT_FALSE(OtherProcessCanLock("UpdatesDirectoryLock"));
    // Locks with other names are independent.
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
    // Leaving the block released the scoped lock.
    EXPECT_TRUE(OtherProcessCanLock("UpdatesDirectoryLock"));
}

// Points the runtime folder at a fresh place for one case; restored on destruction.
class RuntimeFolderCase {
public:
    // Each case gets its own emptied root. Its lock folder is made writable by all with the sticky
    // bit, like a shared runtime folder, and the destructor puts the old variable back.
    explicit RuntimeFolderCase(const std::string& name)
        : saved(GetEnvironment("TELVAR_RUNTIME_DIR")),
          root(Telvar::Test::TestRoot() / ("lockcase-" + name)) {
        fs::remove_all(root);
        fs::create_directories(root / "lock");
        fs::permissions(root / "lock", fs::perms(01777));
        setenv("TELVAR_RUNTIME_DIR", root.c_str(), 1);
    }
    ~RuntimeFolderCase() { setenv("TELVAR_RUNTIME_DIR", saved.c_str(), 1); }
    // Folder is where NamedLock keeps its files; Outside is a place nothing may create or open.
    fs::path Folder() const { return root / "lock/telvar"; }
    fs::path Outside() const { return root / "outside"; }

private:
    std::string saved;
    fs::path root;
};

// Below the world-writable lock folder, another user may have made the service's folder or
// planted names in it before the service first runs: the lock then fails with a clear reason,
// and nothing outside is created or opened.
TEST(NamedLock, RefusesAFolderOrFileThatSomebodyElseCouldHavePrepared) {
    // Each case sets up one trap and returns false when it cannot run here.
    const struct {
        const char* name;
        std::function<bool(const RuntimeFolderCase&)> prepare;
    } cases[] = {
        {"folder-link",
         [](const RuntimeFolderCase& c) {
             fs::create_directories(c.Outside());
             fs::create_directory_symlink(c.Outside(), c.Folder());
             return true;
         }},
        {"folder-writable-by-all",
         [](const RuntimeFolderCase& c) {
             fs::create_directories(c.Folder());
             fs::permissions(c.Folder(), fs::perms(0777));
             return true;
         }},
        {"file-link",
         [](const RuntimeFolderCase& c) {
             fs::create_directories(c.Folder());
             fs::create_directories(c.Outside());
             fs::create_symlink(c.Outside() / "target", c.Folder() / "UpdatesDirectoryLock");
             return true;
         }},
        {"folder-of-another-user",
         [](const RuntimeFolderCase& c) {
             if (geteuid() != 0) return false;
             // The other user must be able to pass through the test root to reach the lock folder.
             fs::permissions(Telvar::Test::TestRoot(), fs::perms(0755));
             return Telvar::Test::RunAsOtherUser(
                 [&] { return mkdir(c.Folder().c_str(), 0755) == 0; });
         }},
    };
    for (const auto& c : cases) {
        RuntimeFolderCase runtime(c.name);
        if (!c.prepare(runtime)) continue;  // no second user without root
        NamedLock lock("UpdatesDirectoryLock");
        EXPECT_FALSE(lock.TryLock()) << c.name;
        // The error must name the refused folder.
        EXPECT_NE(lock.Error().find(runtime.Folder().string()), std::string::npos)
            << c.name << ": " << lock.Error();
        // Neither the link's target nor a lock file in the linked folder may appear.
        EXPECT_FALSE(fs::exists(runtime.Outside() / "target")) << c.name;
        EXPECT_FALSE(fs::exists(runtime.Outside() / "UpdatesDirectoryLock")) << c.name;
    }
}

TEST(NamedLock, MakesAnOwnerOnlyFileInAFolderOnlyItsOwnerWrites) {
    RuntimeFolderCase runtime("fresh");
    NamedLock lock("UpdatesDirectoryLock");
    ASSERT_TRUE(lock.TryLock()) << lock.Error();
    EXPECT_EQ(lock.Error(), "");
    struct stat info {};
    ASSERT_EQ(stat(lock.Path().c_str(), &info), 0);
    // The lock file is readable and writable by its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // lstat is used so that a link in place of the folder would not pass as a directory. The
    // folder must be unwritable by group and others and owned by the effective user.
    ASSERT_EQ(lstat(runtime.Folder().c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 022, 0u);
    EXPECT_EQ(info.st_uid, geteuid());
}

}  // namespace
}  // namespace Telvar::Platform
