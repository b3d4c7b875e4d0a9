// vigilon-link run as a process, with the folders the test main gives every test process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "app/OtherUser.h"
#include "app/RunProcess.h"
#include "app/ServiceEntry.h"
#include "platform/Clock.h"
#include "support/TestEnv.h"

namespace Telvar {
namespace {

namespace fs = std::filesystem;
using Telvar::Test::RunProcess;

const char* const UsageText =
    "Invalid arguments:\n-install    to install the service\n-remove     to remove the service\n";
const char* const InstallFailed =
    "Service installation failed. Verify this user has administrator rights.\n";
const char* const RemoveFailed =
    "Service removal failed. Verify this user has administrator rights.\n";

std::string Link() {
    return Telvar::Test::BinaryPath("bin/vigilon-link");
}

fs::path UnitFile() {
    return Telvar::Test::TestRoot() / "systemd" / "VigilonLink.service";
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ServiceEntry, UnknownSwitchesPrintTheUsageAndFail) {
    for (const char* argument : {"-bogus", "-INSTAL", "--install", "-debugx"}) {
        auto result = RunProcess({Link(), argument});
        EXPECT_EQ(result.exitCode, 2) << argument;
        EXPECT_EQ(result.out, UsageText) << argument;
    }
}

// Started by hand, the service mode has nothing to do: the user learns how to run it.
TEST(ServiceEntry, ServiceModeOutsideSystemdSaysHowToRunAndFails) {
    for (std::vector<std::string> args :
         {std::vector<std::string>{Link()}, {Link(), "install"}, {Link(), "-"}, {Link(), ""}}) {
        auto result = RunProcess(args);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find("-debug"), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("-install"), std::string::npos) << result.err;
    }
    EXPECT_FALSE(fs::exists(UnitFile()));
}

TEST(ServiceEntry, InstallWritesTheUnitOnceAndRemoveDeletesIt) {
    auto first = RunProcess({Link(), "-Install"});
    EXPECT_EQ(first.exitCode, 0);
    EXPECT_EQ(first.out, "");
    const std::string unit = ReadFile(UnitFile());
    EXPECT_NE(unit.find("Description=Vigilon Link\n"), std::string::npos);
    EXPECT_NE(unit.find("Type=notify\n"), std::string::npos);
    EXPECT_NE(unit.find("ExecStart=\"" + fs::canonical(Link()).string() + "\"\n"),
              std::string::npos);
    // Whatever ended it (a failure, a hung loop the watchdog caught), the gateway comes back.
    EXPECT_NE(unit.find("Restart=always\n"), std::string::npos);
    EXPECT_NE(unit.find("WatchdogSec=30\n"), std::string::npos);
    EXPECT_NE(unit.find("WantedBy=multi-user.target\n"), std::string::npos);

    auto second = RunProcess({Link(), "-install"});
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_EQ(second.out, InstallFailed);
    EXPECT_EQ(ReadFile(UnitFile()), unit);

    auto removed = RunProcess({Link(), "-REMOVE"});
    EXPECT_EQ(removed.exitCode, 0);
    EXPECT_EQ(removed.out, "");
    EXPECT_FALSE(fs::exists(UnitFile()));

    auto again = RunProcess({Link(), "-remove"});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_EQ(again.out, RemoveFailed);
}

TEST(ServiceEntry, InstallFailsWhenTheUnitFolderIsMissing) {
    auto result =
        RunProcess({Link(), "-install"},
                   {{"TELVAR_SYSTEMD_DIR", (Telvar::Test::TestRoot() / "no/such").string()}});
    EXPECT_EQ(result.out, InstallFailed);
}

// Polls a condition under a generous real-time deadline.
template <typename Condition>
bool Eventually(Condition condition, int timeoutMs = 10000) {
    const std::int64_t deadline =
        Platform::SystemMonotonicNanoseconds() + std::int64_t(timeoutMs) * 1000000;
    while (!condition()) {
        if (Platform::SystemMonotonicNanoseconds() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST(ServiceEntry, DebugRunsUntilSigtermAndStopsWithinOneSecond) {
    const fs::path folder = Telvar::Test::TestRoot() / "ProgramData/Telvar/Vigilon/Link";
    for (int signal : {SIGTERM, SIGINT}) {
        Telvar::Test::ChildRun child({Link(), "-debug"});
        ASSERT_TRUE(child.Started());
        ASSERT_TRUE(Eventually([&] { return fs::is_directory(folder); }));
        // config.xml appearing is taken up by the 1 s watch.
        std::ofstream(folder / "config.xml") << "<link/>";
        ASSERT_TRUE(Eventually([&] {
            child.Drain(5);
            return child.Result().err.find("config.xml changed") != std::string::npos;
        }));
        const std::int64_t start = Platform::SystemMonotonicNanoseconds();
        child.Signal(signal);
        ASSERT_TRUE(child.Wait(5000));
        EXPECT_LT(Platform::SystemMonotonicNanoseconds() - start, 1000000000LL);
        EXPECT_EQ(child.Result().exitCode, 0);
        EXPECT_EQ(child.Result().out, "");
        fs::remove(folder / "config.xml");
    }
}

// The gateway logs to standard error. A reader that goes away (a console closed, the end of a
// pipe) must not stop it: writes there then fail, as on the service's first platform.
TEST(ServiceEntry, KeepsRunningWhenNothingReadsItsLog) {
    const std::string ctl = Telvar::Test::BinaryPath("bin/vigilonctl");
    ASSERT_EQ(RunProcess({ctl, "config", "add-panel", "--address", "QMX801234568", "--ip",
                          "127.0.0.1", "--port", "1", "--user-code", "1234"})
                  .exitCode,
              0);
    Telvar::Test::ChildRun child({Link(), "-debug"});
    ASSERT_TRUE(child.Started());
    child.CloseErrors();
    // The panel is listed once the configuration is in force, and its loading is logged first.
    ASSERT_TRUE(Eventually([&] {
        const auto status = RunProcess({ctl, "status", "--json"});
        return status.out.find("/QMX801234568") != std::string::npos;
    }));
    child.Signal(SIGTERM);
    ASSERT_TRUE(child.Wait(5000));
    EXPECT_EQ(child.Result().exitCode, 0);
    fs::remove(Telvar::Test::TestRoot() / "ProgramData/Telvar/Vigilon/Link/config.xml");
}

// A failure that ends the run is a failure to the service manager too, which then restarts it.
TEST(ServiceEntry, DebugEndsWithAFailureCodeWhenTheDataFolderCannotBeMade) {
    const fs::path file = Telvar::Test::TestRoot() / "not-a-folder";
    std::ofstream(file) << "x";
    auto result = RunProcess({Link(), "-debug"}, {{"ProgramData", file.string()}});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("Vigilon Link: stopped by a failure"), std::string::npos)
        << result.err;
}

TEST(ServiceEntry, AnExceptionThatLeavesTheLoopIsAFailure) {
    int passes = 0;
    EXPECT_FALSE(RunGuarded([&] {
        while (true) {
            if (++passes == 3) throw std::runtime_error("loop broke");
        }
    }));
    EXPECT_EQ(passes, 3);
    EXPECT_FALSE(RunGuarded([] { throw 42; }));
    EXPECT_TRUE(RunGuarded([] {}));
}

// The process holds user codes and the cloud password: no core file, no memory reads by other
// processes of its user. /proc shows the files of a process that is not dumpable as root's.
TEST(ServiceEntry, TheRunningServiceCannotBeDumped) {
    std::vector<std::string> args{Link(), "-debug"};
    Telvar::Test::EnvironmentChanges environment;
    uid_t runAs = getuid();
    if (Telvar::Test::CanActAsOtherUser()) {
        const fs::path home = Telvar::Test::TestRoot() / "other";
        for (const char* sub : {"ProgramData", "ProgramFiles", "run"}) {
            ASSERT_TRUE(Telvar::Test::MakeFolderOfOtherUser(Telvar::Test::TestRoot(), home / sub));
            environment[sub == std::string("run") ? "TELVAR_RUNTIME_DIR" : sub] =
                (home / sub).string();
        }
        ASSERT_TRUE(Telvar::Test::MakeFolderOfOtherUser(Telvar::Test::TestRoot(), home));
        args = Telvar::Test::AsOtherUser(args);
        runAs = Telvar::Test::OtherUid;
    }
    if (runAs == 0) GTEST_SKIP() << "needs a user other than root";
    Telvar::Test::ChildRun child(args, environment);
    ASSERT_TRUE(child.Started());
    const std::string proc = "/proc/" + std::to_string(child.Pid());
    // The service turns dumping off before it builds anything, its data folder included.
    const fs::path programData = environment.count("ProgramData")
                                     ? fs::path(environment["ProgramData"])
                                     : Telvar::Test::TestRoot() / "ProgramData";
    ASSERT_TRUE(Eventually([&] {
        child.Drain(5);
        return fs::is_directory(programData / "Telvar/Vigilon/Link");
    })) << child.Result().err;
    struct stat info {};
    ASSERT_EQ(stat((proc + "/status").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    child.Signal(SIGTERM);
    EXPECT_TRUE(child.Wait(5000));
}

}  // namespace
}  // namespace Telvar
