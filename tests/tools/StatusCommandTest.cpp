// "vigilonctl status" run as a process: without a service it gives up after 2 s; with
// "vigilon-link -debug" running on the test's folders it prints the service's answer.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/IpcCom.h"
#include "app/OtherUser.h"
#include "app/RunProcess.h"
#include "app/VigilonLink.h"
#include "platform/Clock.h"
#include "platform/DataFolders.h"
#include "support/TestEnv.h"

namespace Telvar {
namespace {

using Telvar::Test::ChildRun;
using Telvar::Test::ProcessResult;
using Telvar::Test::RunProcess;

std::string Ctl() {
    return Telvar::Test::BinaryPath("bin/vigilonctl");
}

TEST(StatusCommand, WithoutTheServiceSaysSoAfterTwoSeconds) {
    const std::int64_t start = Platform::SystemMonotonicNanoseconds();
    const ProcessResult result = RunProcess({Ctl(), "status"});
    const std::int64_t elapsed = Platform::SystemMonotonicNanoseconds() - start;
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("not running"), std::string::npos) << result.err;
    EXPECT_GE(elapsed, 1'900'000'000);
    EXPECT_EQ(RunProcess({Ctl(), "status", "--yaml"}).exitCode, 2);
}

TEST(StatusCommand, AsksTheRunningServiceAndListsItsPanels) {
    const std::string config = Platform::DataFolder(Platform::KindVigilonLink) + "/config.xml";
    std::remove(config.c_str());
    ASSERT_EQ(RunProcess({Ctl(), "config", "add-panel", "--address", "QMX801234567", "--ip",
                          "127.0.0.1", "--port", "1", "--user-code", "1234"})
                  .exitCode,
              0);
    ChildRun service({Telvar::Test::BinaryPath("bin/vigilon-link"), "-debug"});
    ASSERT_TRUE(service.Started());
    Json::Value status;
    bool listed = false;
    for (int attempt = 0; attempt < 10 && !listed; ++attempt) {
        const ProcessResult result = RunProcess({Ctl(), "status", "--json"});
        if (result.exitCode != 0) continue;
        Json::CharReaderBuilder reader;
        std::string errors;
        std::istringstream in(result.out);
        ASSERT_TRUE(Json::parseFromStream(reader, in, &status, &errors)) << result.out;
        listed = status["panels"].size() == 1;
    }
    ASSERT_TRUE(listed) << status.toStyledString();
    EXPECT_TRUE(status["link"]["address"].isString());
    EXPECT_TRUE(status["link"]["alternateHostname"].isString());
    EXPECT_TRUE(status["link"]["brokerHost"].isString());
    EXPECT_EQ(status["link"]["refusedMessages"].asUInt64(), 0u);
    // Neither is a trouble.
    EXPECT_FALSE(status["link"]["troubles"].isMember("brokerHost"));
    EXPECT_FALSE(status["link"]["troubles"].isMember("refusedMessages"));
    EXPECT_TRUE(status["link"]["troubles"].isObject());
    EXPECT_EQ(status["panels"][0]["address"].asString(), "/QMX801234567");
    // Nothing listens on port 1.
    EXPECT_EQ(status["panels"][0]["connectionTrouble"].asString(),
              "Unable to Communicate with Panel");

    const ProcessResult text = RunProcess({Ctl(), "status"});
    EXPECT_EQ(text.exitCode, 0);
    EXPECT_NE(text.out.find("/QMX801234567  Unable to Communicate with Panel"), std::string::npos)
        << text.out;
    service.Signal(SIGTERM);
    EXPECT_TRUE(service.Wait(5000));
    std::remove(config.c_str());
}

// Parses vigilonctl's JSON output; false when it is not JSON.
bool ParseJson(const std::string& text, Json::Value& value) {
    Json::CharReaderBuilder reader;
    std::string errors;
    std::istringstream in(text);
    return Json::parseFromStream(reader, in, &value, &errors);
}

// The configuration allows 1,024 panels; an answer listing all of them in trouble is far larger
// than one datagram may be.
TEST(StatusCommand, AnAnswerForAThousandPanelsInTroubleArrivesWhole) {
    const std::string config = Platform::DataFolder(Platform::KindVigilonLink) + "/config.xml";
    std::string text = "<link><config name=\"site\"/>";
    for (int i = 0; i < 1024; ++i) {
        char address[32];
        std::snprintf(address, sizeof address, "QMX80%07d", i);
        // Nothing listens on port 1: every panel is unable to communicate.
        text += std::string("<panel ip=\"127.0.0.1\" port=\"1\" address=\"") + address +
                "\" userCode=\"1234\"/>";
    }
    std::ofstream(config) << text << "</link>";
    ChildRun service({Telvar::Test::BinaryPath("bin/vigilon-link"), "-debug"});
    ASSERT_TRUE(service.Started());
    Json::Value status;
    bool complete = false;
    const std::int64_t deadline = Platform::SystemMonotonicNanoseconds() + 120'000'000'000LL;
    while (!complete && Platform::SystemMonotonicNanoseconds() < deadline) {
        // While the service builds a thousand routes (slow under the sanitizers) it may miss
        // the 2 s; an answer that never arrives fails at the deadline.
        const ProcessResult result = RunProcess({Ctl(), "status", "--json"});
        if (result.exitCode != 0) continue;
        ASSERT_TRUE(ParseJson(result.out, status)) << result.out.substr(0, 200);
        complete = status["panels"].size() == 1024u;
        for (const Json::Value& panel : status["panels"]) {
            complete = complete && !panel["connectionTrouble"].asString().empty();
        }
    }
    ASSERT_TRUE(complete) << status["panels"].size();
    EXPECT_EQ(status["panels"][0]["address"].asString(), "/QMX800000000");
    EXPECT_EQ(status["panels"][1023]["address"].asString(), "/QMX800001023");
    service.Signal(SIGTERM);
    // Closing a thousand routes takes a while under the sanitizers.
    EXPECT_TRUE(service.Wait(120000));
    // The server's own settings now hold 1,024 routes: later tests start from a clean folder.
    std::filesystem::remove_all(Platform::DataFolder(Platform::KindVigilonLink));
}

// Any local user can write into vigilonctl's end of the channel: an answer from a user other than
// the service's is never believed.
TEST(StatusCommand, AnswersFromAnotherUserAreNotBelieved) {
    if (!Telvar::Test::CanActAsOtherUser()) GTEST_SKIP() << "needs root to act as another user";
    const std::string clientEnd = Util::IpcComBase::MailslotPath("VigilonLink_client");
    pid_t forger = fork();
    if (forger == 0) {
        if (setgid(Telvar::Test::OtherUid) != 0 || setuid(Telvar::Test::OtherUid) != 0) _exit(2);
        const std::string forged =
            "<response method=\"Status\"><link address=\"forged\" alternateHostname=\"\"/>"
            "<panel address=\"/FORGED\" connectionTrouble=\"\"/></response>";
        const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        clientEnd.copy(address.sun_path, sizeof address.sun_path - 1);
        // Keeps answering for longer than vigilonctl waits.
        for (int i = 0; i < 4000; ++i) {
            sendto(fd, forged.c_str(), forged.size() + 1, MSG_DONTWAIT,
                   reinterpret_cast<sockaddr*>(&address), sizeof address);
            usleep(1000);
        }
        _exit(0);
    }
    ASSERT_GT(forger, 0);
    const ProcessResult result = RunProcess({Ctl(), "status"});
    kill(forger, SIGKILL);
    waitpid(forger, nullptr, 0);
    EXPECT_EQ(result.exitCode, 1) << result.out;
    EXPECT_EQ(result.out.find("FORGED"), std::string::npos) << result.out;
    EXPECT_NE(result.err.find("not running"), std::string::npos) << result.err;
}

// Texts in an answer come from panels, peers and the cloud: whatever they hold, no control
// character reaches the operator's terminal. The test answers in the service's place.
TEST(StatusCommand, ControlCharactersInAnAnswerNeverReachTheTerminal) {
    Util::IpcComServer service(VigilonLink::ServiceName);
    const std::string hostile =
        "A\x1b]0;owned\x07"
        "B\xc2\x9b"
        "2JC\r\nD";
    const std::string answer = "<response method=\"Status\"><link address=\"" + hostile +
                               "\" alternateHostname=\"\" brokerHost=\"" + hostile +
                               "\" refusedMessages=\"12\" configurationTrouble=\"" + hostile +
                               "\"/><panel address=\"/" + hostile + "\" connectionTrouble=\"" +
                               hostile + "\"/></response>";
    service.onMessage = [&](const std::string&) { service.Send(answer); };
    for (const bool json : {false, true}) {
        std::vector<std::string> args{Ctl(), "status"};
        if (json) args.push_back("--json");
        ChildRun ctl(args);
        ASSERT_TRUE(ctl.Started());
        const std::int64_t deadline = Platform::SystemMonotonicNanoseconds() + 10'000'000'000LL;
        while (!ctl.Wait(5) && Platform::SystemMonotonicNanoseconds() < deadline) service.Poll();
        const ProcessResult& result = ctl.Result();
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_NE(result.out.find("A]0;owned"), std::string::npos) << result.out;
        std::size_t lines = 0;
        for (const char c : result.out) {
            const auto byte = static_cast<unsigned char>(c);
            lines += c == '\n';
            EXPECT_TRUE(c == '\n' || (byte >= 0x20 && byte != 0x7F)) << int(byte);
        }
        EXPECT_EQ(result.out.find("\xc2\x9b"), std::string::npos);
        EXPECT_EQ(lines, json ? 1u : 7u) << result.out;
        EXPECT_NE(result.out.find(json ? "\"refusedMessages\":12" : "Refused messages: 12"),
                  std::string::npos)
            << result.out;
    }
}

}  // namespace
}  // namespace Telvar
