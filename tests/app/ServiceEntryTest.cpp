// vigilon-link run as a process, with the folders the test main gives every test process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/RunProcess.h"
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

TEST(ServiceEntry, UnknownSwitchesPrintTheUsage) {
    for (const char* argument : {"-bogus", "-INSTAL", "--install", "-debugx"}) {
        auto result = RunProcess({Link(), argument});
        EXPECT_EQ(result.exitCode, 0) << argument;
        EXPECT_EQ(result.out, UsageText) << argument;
    }
}

TEST(ServiceEntry, ServiceModeOutsideSystemdExitsSilently) {
    for (std::vector<std::string> args :
         {std::vector<std::string>{Link()}, {Link(), "install"}, {Link(), "-"}, {Link(), ""}}) {
        auto result = RunProcess(args);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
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
    EXPECT_NE(unit.find("Restart=on-failure\n"), std::string::npos);
    EXPECT_NE(unit.find("WantedBy=multi-user.target\n"), std::string::npos);

    auto second = RunProcess({Link(), "-install"});
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_EQ(second.out, InstallFailed);
    EXPECT_EQ(ReadFile(UnitFile()), unit);

    auto removed = RunProcess({Link(), "-REMOVE"});
    EXPECT_EQ(removed.exitCode, 0);
    EXPECT_EQ(removed.out, "");
    EXPECT_FALSE(fs::exists(UnitFile()));

    auto again = RunProcess({Link(), "-remove"});
    EXPECT_EQ(again.exitCode, 0);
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

TEST(ServiceEntry, DebugEndsWhenTheDataFolderCannotBeMade) {
    const fs::path file = Telvar::Test::TestRoot() / "not-a-folder";
    std::ofstream(file) << "x";
    auto result = RunProcess({Link(), "-debug"}, {{"ProgramData", file.string()}});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.err.find("Vigilon Link:"), std::string::npos);
}

}  // namespace
}  // namespace Telvar
