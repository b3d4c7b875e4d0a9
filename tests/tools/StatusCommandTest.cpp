// "vigilonctl status" run as a process: without a service it gives up after 2 s; with
// "vigilon-link -debug" running on the test's folders it prints the service's answer.
#include <gtest/gtest.h>
#include <json/json.h>

#include "app/RunProcess.h"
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

}  // namespace
}  // namespace Telvar
