// "vigilonctl config" run as a process against the test's own ProgramData: the file it writes is
// read back with the service's reader and checked for permissions and protected secrets.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "app/LinkConfiguration.h"
#include "app/RunProcess.h"
#include "platform/DataFolders.h"
#include "server/SecretText.h"
#include "support/TestEnv.h"

namespace Telvar {
namespace {

using Telvar::Test::ProcessResult;
using Telvar::Test::RunProcess;

std::string Ctl() {
    return Telvar::Test::BinaryPath("bin/vigilonctl");
}

std::string ConfigPath() {
    return Platform::DataFolder(Platform::KindVigilonLink) + "/config.xml";
}

std::string FileText() {
    std::ifstream in(ConfigPath());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

ProcessResult Config(std::vector<std::string> words, const std::string& input = "") {
    words.insert(words.begin(), {Ctl(), "config"});
    return RunProcess(words, {}, input);
}

ProcessResult AddPanel(const std::string& address, const std::string& port) {
    return Config({"add-panel", "--address", address, "--ip", "127.0.0.1", "--port", port,
                   "--user-code", "7391", "--name", "Hall " + address});
}

struct ConfigCommand : ::testing::Test {
    void SetUp() override { std::remove(ConfigPath().c_str()); }
    void TearDown() override { std::remove(ConfigPath().c_str()); }
};

TEST_F(ConfigCommand, AddAndRemovePanelsInAnOwnerOnlyFileWithProtectedCodes) {
    ASSERT_EQ(AddPanel("QMX801234567", "5001").exitCode, 0);
    ASSERT_EQ(AddPanel("QMX800000002", "5002").exitCode, 0);
    struct stat info {};
    ASSERT_EQ(stat(ConfigPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(FileText().find("7391"), std::string::npos);

    LinkConfiguration read;
    ASSERT_TRUE(read.Load(ConfigPath()));
    ASSERT_EQ(read.panels.size(), 2u);
    EXPECT_EQ(read.panels[0].address, "QMX801234567");
    EXPECT_EQ(read.panels[0].ip, "127.0.0.1");
    EXPECT_EQ(read.panels[0].port, 5001);
    EXPECT_EQ(read.panels[0].userCode, "7391");
    EXPECT_EQ(read.panels[0].name, "Hall QMX801234567");

    const ProcessResult shown = Config({"show"});
    EXPECT_EQ(shown.exitCode, 0);
    EXPECT_NE(shown.out.find("/QMX800000002  127.0.0.1:5002"), std::string::npos) << shown.out;
    EXPECT_EQ(shown.out.find("7391"), std::string::npos);

    EXPECT_NE(AddPanel("QMX801234567", "5003").exitCode, 0);  // already configured
    ASSERT_EQ(Config({"remove-panel", "--address", "QMX801234567"}).exitCode, 0);
    EXPECT_NE(Config({"remove-panel", "--address", "QMX801234567"}).exitCode, 0);
    ASSERT_TRUE(read.Load(ConfigPath()));
    ASSERT_EQ(read.panels.size(), 1u);
    EXPECT_EQ(read.panels[0].address, "QMX800000002");
}

TEST_F(ConfigCommand, AccountPasswordComesFromStandardInputAndIsStoredProtected) {
    const ProcessResult result =
        Config({"set-account", "--user", "site-42"}, "correct horse battery\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::string text = FileText();
    EXPECT_EQ(text.find("site-42"), std::string::npos);
    EXPECT_EQ(text.find("correct horse"), std::string::npos);
    LinkConfiguration read;
    ASSERT_TRUE(read.Load(ConfigPath()));
    std::string user, password;
    ASSERT_TRUE(Network::SecretText::Unprotect(read.userName, user));
    ASSERT_TRUE(Network::SecretText::Unprotect(read.password, password));
    EXPECT_EQ(user, "site-42");
    EXPECT_EQ(password, "correct horse battery");

    // Panels already there are kept.
    ASSERT_EQ(AddPanel("QMX801234567", "5001").exitCode, 0);
    ASSERT_EQ(Config({"set-account", "--user", "site-43"}, "other").exitCode, 0);
    ASSERT_TRUE(read.Load(ConfigPath()));
    EXPECT_EQ(read.panels.size(), 1u);
    EXPECT_EQ(Config({"set-account", "--user", "site-44"}, "").exitCode, 2);
}

TEST_F(ConfigCommand, BadArgumentsAndUnreadableFilesChangeNothing) {
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"frobnicate"},
        {"add-panel", "--address", "A", "--ip", "h", "--port", "70000", "--user-code", "1"},
        {"add-panel", "--address", "A", "--ip", "h", "--port", "12x", "--user-code", "1"},
        {"add-panel", "--address", "A/B", "--ip", "h", "--port", "1", "--user-code", "1"},
        {"add-panel", "--address", "A", "--ip", "h", "--port", "1"},
        {"add-panel", "--address", "A", "--ip", "h", "--port", "1", "--user-code", "1", "--x"},
        {"remove-panel"},
        {"set-account", "--user", "u", "--password", "p"},
    };
    for (const auto& words : bad) {
        EXPECT_EQ(Config(words).exitCode, 2) << (words.empty() ? "" : words[0]);
    }
    std::ofstream(ConfigPath()) << "<link><panel";
    EXPECT_EQ(AddPanel("QMX801234567", "5001").exitCode, 1);
    EXPECT_EQ(Config({"show"}).exitCode, 1);
    EXPECT_EQ(FileText(), "<link><panel");
}

}  // namespace
}  // namespace Telvar
