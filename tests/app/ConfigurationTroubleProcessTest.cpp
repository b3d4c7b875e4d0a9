// vigilon-link run as a process with problems only an operator can fix: a damaged machine secret
// and a panel user code that does not open on this machine. Both must show in the event log and
// in "vigilonctl status"; the secret file is never replaced and the unreadable code never reaches
// a panel.
#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "app/RunProcess.h"
#include "platform/Clock.h"
#include "platform/DataFolders.h"
#include "platform/MachineIdentity.h"
#include "server/SecretText.h"
#include "support/TestEnv.h"
#include "util/Base64.h"

namespace Telvar {
namespace {

using Telvar::Test::ChildRun;
using Telvar::Test::ProcessResult;
using Telvar::Test::RunProcess;

std::string ConfigPath() {
    return Platform::DataFolder(Platform::KindVigilonLink) + "/config.xml";
}

// Asks the service until the answer satisfies the condition (or a generous deadline passes).
template <typename Condition>
bool StatusEventually(Json::Value& status, Condition condition) {
    const std::int64_t deadline = Platform::SystemMonotonicNanoseconds() + 30'000'000'000LL;
    while (Platform::SystemMonotonicNanoseconds() < deadline) {
        const ProcessResult result =
            RunProcess({Telvar::Test::BinaryPath("bin/vigilonctl"), "status", "--json"});
        Json::CharReaderBuilder reader;
        std::string errors;
        std::istringstream in(result.out);
        if (result.exitCode == 0 && Json::parseFromStream(reader, in, &status, &errors) &&
            condition(status)) {
            return true;
        }
    }
    return false;
}

struct ConfigurationTrouble : ::testing::Test {
    void TearDown() override {
        std::remove(ConfigPath().c_str());
        std::remove(Platform::MachineSecretPath().c_str());
    }
    // Started by each test once it has prepared the files.
    ChildRun& Start() {
        service = std::make_unique<ChildRun>(
            std::vector<std::string>{Telvar::Test::BinaryPath("bin/vigilon-link"), "-debug"});
        return *service;
    }
    std::unique_ptr<ChildRun> service;
};

TEST_F(ConfigurationTrouble, ADamagedMachineSecretIsReportedAndLeftAlone) {
    std::filesystem::create_directories(Platform::ProgramDataFolder() + "/Telvar");
    std::ofstream(Platform::MachineSecretPath(), std::ios::binary) << "short";
    ChildRun& service = Start();
    ASSERT_TRUE(service.Started());
    Json::Value status;
    const std::string attribute = "configurationTrouble_machine.key";
    ASSERT_TRUE(StatusEventually(status, [&](const Json::Value& s) {
        return s["link"]["troubles"].isMember(attribute);
    })) << status.toStyledString();
    const std::string text = status["link"]["troubles"][attribute].asString();
    EXPECT_NE(text.find("is damaged (5 bytes, 32 expected)"), std::string::npos) << text;
    service.Drain(50);
    EXPECT_NE(service.Result().err.find("configuration trouble: machine secret"), std::string::npos)
        << service.Result().err;
    std::ifstream in(Platform::MachineSecretPath(), std::ios::binary);
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "short");

    // Once the operator deletes it, a new secret is made and the trouble clears.
    std::remove(Platform::MachineSecretPath().c_str());
    ASSERT_FALSE(Network::SecretText::Protect("x").empty());
    ASSERT_TRUE(StatusEventually(
        status, [&](const Json::Value& s) { return !s["link"]["troubles"].isMember(attribute); }));
    service.Signal(SIGTERM);
    EXPECT_TRUE(service.Wait(5000));
    EXPECT_NE(service.Result().err.find("configuration trouble cleared: machine secret"),
              std::string::npos);
}

TEST_F(ConfigurationTrouble, AUserCodeThatDoesNotOpenHereIsATroubleNotALoginCode) {
    // A code protected elsewhere: the protected form, but it opens on no machine here.
    std::vector<std::uint8_t> blob;
    ASSERT_TRUE(Util::Base64Decode(Network::SecretText::Protect("2468"), blob));
    blob.back() ^= 1;
    std::ofstream(ConfigPath())
        << "<link><config name=\"site\"/>"
           "<panel ip=\"127.0.0.1\" port=\"1\" address=\"FOREIGN\" userCode=\""
        << Util::Base64Encode(blob)
        << "\"/><panel ip=\"127.0.0.1\" port=\"1\" address=\"PLAIN\" "
           "userCode=\"1234\"/></link>";
    ChildRun& service = Start();
    ASSERT_TRUE(service.Started());
    Json::Value status;
    const std::string attribute = "configurationTrouble__FOREIGN";
    ASSERT_TRUE(StatusEventually(status, [&](const Json::Value& s) {
        return s["link"]["troubles"].isMember(attribute) && s["panels"].size() == 1u;
    })) << status.toStyledString();
    // Only the panel whose code is known gets a route: the other is never sent the blob.
    EXPECT_EQ(status["panels"][0]["address"].asString(), "/PLAIN");
    EXPECT_NE(status["link"]["troubles"][attribute].asString().find("panel /FOREIGN"),
              std::string::npos);
    service.Signal(SIGTERM);
    EXPECT_TRUE(service.Wait(5000));
    EXPECT_NE(service.Result().err.find("configuration trouble: panel /FOREIGN"), std::string::npos)
        << service.Result().err;
}

}  // namespace
}  // namespace Telvar
