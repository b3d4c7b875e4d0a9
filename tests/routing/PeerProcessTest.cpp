// Two telvar-peer processes on loopback: one listening, one connecting. Their own clocks are
// real, so the wrong-password case waits out the first reconnection window. Each peer is a whole
// embedded server, so one can ask the other what a server is asked and print the answers.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "net/SocketAddress.h"
#include "platform/Clock.h"
#include "platform/DataFolders.h"
#include "platform/Version.h"
#include "support/TestEnv.h"

namespace {

class PeerProcess {
public:
    explicit PeerProcess(std::vector<std::string> args) {
        args.insert(args.begin(), Telvar::Test::BinaryPath("bin/telvar-peer"));
        int fds[2];
        if (pipe(fds) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        out = fds[0];
        fcntl(out, F_SETFL, O_NONBLOCK);
    }
    ~PeerProcess() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) close(out);
    }
    // Waits (real time) for a line matching the pattern; true when one was printed.
    bool waitFor(const std::string& pattern, int seconds) {
        const std::regex re(pattern);
        const auto limit = Telvar::Platform::SystemMonotonicNanoseconds() + seconds * 1000000000LL;
        std::size_t checked = 0;
        while (true) {
            readAvailable();
            for (; checked < lines.size(); ++checked) {
                if (std::regex_search(lines[checked], re)) return true;
            }
            if (Telvar::Platform::SystemMonotonicNanoseconds() > limit) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    bool printed(const std::string& pattern) {
        readAvailable();
        const std::regex re(pattern);
        for (const auto& line : lines) {
            if (std::regex_search(line, re)) return true;
        }
        return false;
    }
    // SIGTERM, then the exit status (-1 when it did not stop within 5 s).
    int stop() {
        kill(pid, SIGTERM);
        const auto limit = Telvar::Platform::SystemMonotonicNanoseconds() + 5000000000LL;
        while (Telvar::Platform::SystemMonotonicNanoseconds() < limit) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                readAvailable();
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    std::vector<std::string> lines;

private:
    void readAvailable() {
        char buffer[4096];
        ssize_t n;
        while ((n = read(out, buffer, sizeof buffer)) > 0) {
            partial.append(buffer, std::size_t(n));
            for (auto pos = partial.find('\n'); pos != std::string::npos;
                 pos = partial.find('\n')) {
                lines.push_back(partial.substr(0, pos));
                partial.erase(0, pos + 1);
            }
        }
    }
    pid_t pid = -1;
    int out = -1;
    std::string partial;
};

std::string ListeningPort(PeerProcess& peer) {
    if (!peer.waitFor("\"event\": \"listening\"", 20)) return "";
    std::smatch m;
    for (const auto& line : peer.lines) {
        if (std::regex_search(line, m, std::regex("\"port\": ([0-9]+)"))) return m[1];
    }
    return "";
}

std::string Folder(const char* name) {
    return (Telvar::Test::TestRoot() / name).string();
}

}  // namespace

TEST(PeerProcesses, SamePasswordBringsTheLinkUpOnBoth) {
    PeerProcess a({"--name", "A", "--password", "pw", "--listen", "0", "--data", Folder("a")});
    const std::string port = ListeningPort(a);
    ASSERT_FALSE(port.empty());
    PeerProcess b({"--name", "B", "--password", "pw", "--connect", "127.0.0.1:" + port, "--data",
                   Folder("b")});
    EXPECT_TRUE(a.waitFor("\"event\": \"link\", \"route\": \"/B\", \"state\": \"up\"", 20));
    EXPECT_TRUE(b.waitFor("\"event\": \"link\", \"route\": \"/A\", \"state\": \"up\"", 20));
    EXPECT_EQ(b.stop(), 0);
    EXPECT_TRUE(b.printed("\"event\": \"stopped\""));
    EXPECT_EQ(a.stop(), 0);
}

TEST(PeerProcesses, DifferentPasswordsNeverBringTheLinkUp) {
    PeerProcess a({"--name", "A", "--password", "pw", "--listen", "0", "--data", Folder("a2")});
    const std::string port = ListeningPort(a);
    ASSERT_FALSE(port.empty());
    PeerProcess b({"--name", "B", "--password", "other", "--connect", "127.0.0.1:" + port, "--data",
                   Folder("b2")});
    // Servers raise no password trouble for links between servers; once the first window has
    // passed without a valid handshake, the link is reported unable to communicate.
    EXPECT_TRUE(b.waitFor("B Is Unable To Communicate With IP Address 127.0.0.1", 45));
    EXPECT_FALSE(a.printed("\"route\": \"/B\""));
    EXPECT_FALSE(b.printed("\"route\": \"/A\""));
    EXPECT_EQ(b.stop(), 0);
    EXPECT_EQ(a.stop(), 0);
}

// The frames are written as an operator would: destinations start with the sender's own name.
TEST(PeerProcesses, OnePeerAnswersWhatTheOtherSends) {
    PeerProcess a({"--name", "A", "--password", "pw", "--listen", "0", "--data", Folder("a3")});
    const std::string port = ListeningPort(a);
    ASSERT_FALSE(port.empty());
    const std::string requests = Folder("requests.jsonl");
    {
        std::ofstream out(requests);
        out << "# what the other server is\n"
            << R"({"protocol": 6, "source": "", "destination": "/B/A", "message": {"type": 58, "body": {}}})"
            << "\n\n"
            << R"({"protocol": 6, "source": "", "destination": "/B/A", "message": {"type": 9, "body": {}}})"
            << "\n"
            << R"({"protocol": 6, "source": "", "destination": "/B/A", "message": {"type": 4, "body": {"type": 5, "body": {}}}})"
            << "\n"
            << "not a frame\n";
    }
    PeerProcess b({"--name", "B", "--password", "pw", "--connect", "127.0.0.1:" + port, "--send",
                   requests, "--data", Folder("b3")});
    ASSERT_TRUE(b.waitFor("\"event\": \"sent\", \"line\": 5", 20));
    EXPECT_TRUE(b.waitFor("\"event\": \"error\", \"line\": 6", 5));

    const auto version = Telvar::Platform::FileVersion();
    // The version answer carries the first, second and fourth parts of the file version.
    EXPECT_TRUE(
        b.waitFor("\"route\": \"/A\".*\"type\": 59, .*\"major\": " + std::to_string(version.major) +
                      ", \"minor\": " + std::to_string(version.minor) +
                      ", \"build\": " + std::to_string(version.revision),
                  20));
    // The information answer describes the server A: its type, name, computer, addresses and
    // four-part version.
    std::string addresses;
    for (const auto& address : Telvar::Util::listLocalAddresses()) {
        if (!addresses.empty()) addresses += ", ";
        addresses += address.toString();
    }
    EXPECT_TRUE(b.waitFor(
        "\"type\": 10, .*\"type\": 29, \"objectId\": 16777218, \"name\": "
        "\"A\", \"body\": \\{\"computerName\": \"" +
            Telvar::Platform::ComputerName() + "\", \"addresses\": \"" + addresses +
            "\", \"hostText\": \"\", \"version\": \"" + Telvar::Platform::VersionText() + "\"",
        20));
    // A lists its routes: the link back to B.
    EXPECT_TRUE(
        b.waitFor("\"type\": 4, .*\"type\": 7, .*\"objectId\": 16777218, \"name\": "
                  "\"/B\", \"text\": \"B\"",
                  20));
    EXPECT_TRUE(a.printed("\"route\": \"/B\".*\"type\": 58"));
    // B took the answers to its own requests: A never hears back about them.
    EXPECT_EQ(b.stop(), 0);
    EXPECT_FALSE(a.printed("\"type\": 48, .*\"state\": 4"));
    EXPECT_EQ(a.stop(), 0);
}
