// vigilon-link in service mode under a stand-in for systemd: a datagram socket named by
// NOTIFY_SOCKET receives the status reports.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <fstream>

#include "app/RunProcess.h"
#include "support/TestEnv.h"

namespace Telvar {
namespace {

class NotifySocket {
public:
    NotifySocket() {
        path = (Telvar::Test::TestRoot() / "notify.sock").string();
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) return;
        path.copy(address.sun_path, path.size());
        bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~NotifySocket() {
        close(fd);
        std::filesystem::remove(path);
    }
    // Every report received within the time limit, until one contains the needle.
    bool WaitFor(const std::string& needle, int timeoutMs = 10000) {
        for (int waited = 0; waited < timeoutMs; waited += 10) {
            pollfd entry{fd, POLLIN, 0};
            if (poll(&entry, 1, 10) <= 0) continue;
            char buffer[512];
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) continue;
            reports.emplace_back(buffer, static_cast<std::size_t>(n));
            if (reports.back().find(needle) != std::string::npos) return true;
        }
        return false;
    }

    std::string path;
    bool bound = false;
    std::vector<std::string> reports;

private:
    int fd = -1;
};

TEST(ServiceNotify, ReportsStartRunningStoppingAndStopped) {
    NotifySocket systemd;
    ASSERT_TRUE(systemd.bound);
    Telvar::Test::ChildRun service({Telvar::Test::BinaryPath("bin/vigilon-link")},
                                   {{"NOTIFY_SOCKET", systemd.path}});
    ASSERT_TRUE(systemd.WaitFor("READY=1"));
    ASSERT_EQ(systemd.reports.size(), 2u);
    EXPECT_EQ(systemd.reports[0], "STATUS=Starting");
    // Running is reported before the application is built; its data folder follows shortly.
    const auto folder = Telvar::Test::TestRoot() / "ProgramData/Telvar/Vigilon/Link";
    for (int waited = 0; waited < 10000 && !std::filesystem::is_directory(folder); waited += 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    service.Signal(SIGTERM);
    ASSERT_TRUE(systemd.WaitFor("STATUS=Stopped"));
    ASSERT_TRUE(service.Wait(5000));
    EXPECT_EQ(service.Result().exitCode, 0);
    ASSERT_EQ(systemd.reports.size(), 4u);
    EXPECT_NE(systemd.reports[2].find("STOPPING=1"), std::string::npos);
}

// With a watchdog set by systemd, the main loop reports that it lives, at about half the period.
TEST(ServiceNotify, TheMainLoopFeedsTheWatchdog) {
    NotifySocket systemd;
    ASSERT_TRUE(systemd.bound);
    Telvar::Test::ChildRun service({Telvar::Test::BinaryPath("bin/vigilon-link")},
                                   {{"NOTIFY_SOCKET", systemd.path}, {"WATCHDOG_USEC", "200000"}});
    ASSERT_TRUE(systemd.WaitFor("READY=1"));
    for (int beat = 0; beat < 3; ++beat) ASSERT_TRUE(systemd.WaitFor("WATCHDOG=1"));
    service.Signal(SIGTERM);
    ASSERT_TRUE(service.Wait(5000));
    EXPECT_EQ(service.Result().exitCode, 0);
}

TEST(ServiceNotify, NoWatchdogReportsWithoutAWatchdog) {
    NotifySocket systemd;
    ASSERT_TRUE(systemd.bound);
    Telvar::Test::ChildRun service({Telvar::Test::BinaryPath("bin/vigilon-link")},
                                   {{"NOTIFY_SOCKET", systemd.path}});
    ASSERT_TRUE(systemd.WaitFor("READY=1"));
    EXPECT_FALSE(systemd.WaitFor("WATCHDOG=1", 500));
    service.Signal(SIGTERM);
    ASSERT_TRUE(service.Wait(5000));
}

// A run that dies ends the process with a failure code, so systemd sees a failure.
TEST(ServiceNotify, ARunThatFailsEndsWithAFailureCode) {
    NotifySocket systemd;
    ASSERT_TRUE(systemd.bound);
    const auto file = Telvar::Test::TestRoot() / "not-a-folder";
    std::ofstream(file) << "x";
    Telvar::Test::ChildRun service(
        {Telvar::Test::BinaryPath("bin/vigilon-link")},
        {{"NOTIFY_SOCKET", systemd.path}, {"ProgramData", file.string()}});
    ASSERT_TRUE(systemd.WaitFor("STATUS=Stopped"));
    ASSERT_TRUE(service.Wait(5000));
    EXPECT_EQ(service.Result().exitCode, 1);
}

}  // namespace
}  // namespace Telvar
