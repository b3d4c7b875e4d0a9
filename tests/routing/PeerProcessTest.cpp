// Two telvar-peer processes on loopback: one listening, one connecting. Their own clocks are
// real, so the wrong-password case waits out the first reconnection window. Each peer is a whole
// embedded server, so one can ask the other what a server is asked and print the answers.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "net/SocketAddress.h"
#include "platform/DataFolders.h"
#include "platform/Version.h"
#include "support/ChildProcess.h"
#include "support/TestEnv.h"

namespace {

// A telvar-peer process with the given options.
class PeerProcess : public Telvar::Test::ChildProcess {
public:
    explicit PeerProcess(std::vector<std::string> args) {
        args.insert(args.begin(), Telvar::Test::BinaryPath("bin/telvar-peer"));
        start(args);
    }
    bool waitFor(const std::string& pattern, int seconds) {
        return waitForMatch(pattern, seconds * 1000);
    }
};

std::string ListeningPort(PeerProcess& peer) {
    if (!peer.waitFor("\"event\": \"listening\"", 20)) return "";
    std::smatch m;
    for (const auto& line : peer.lines) {
        if (std::regex_search(line, m, std::regex("\"port\": ([0-9]+)"))) return m[1];
    }
    return "";
}

// What both peers printed, for a failure's message.
std::string Transcript(const PeerProcess& a, const PeerProcess& b) {
    std::string text = "\nA printed:\n";
    for (const auto& line : a.lines) text += "  " + line + "\n";
    text += "B printed:\n";
    for (const auto& line : b.lines) text += "  " + line + "\n";
    return text;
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
    EXPECT_TRUE(a.waitFor("\"event\": \"link\", \"route\": \"/B\", \"state\": \"up\"", 20))
        << Transcript(a, b);
    EXPECT_TRUE(b.waitFor("\"event\": \"link\", \"route\": \"/A\", \"state\": \"up\"", 20))
        << Transcript(a, b);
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
    // The report follows the first 10 s window, which starts up to 30 s after the start; the
    // generous deadline is for a loaded machine.
    EXPECT_TRUE(b.waitFor("B Is Unable To Communicate With IP Address 127.0.0.1", 90));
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
