// "vigilonctl config" run as a process against the test's own ProgramData: the file it writes is
// read back with the service's reader and checked for permissions and protected secrets.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/LinkConfiguration.h"
#include "app/RunProcess.h"
#include "platform/DataFolders.h"
#include "platform/MachineIdentity.h"
#include "server/SecretText.h"
#include "support/TestEnv.h"
#include "util/Base64.h"

namespace Telvar {
namespace {

using Telvar::Test::ProcessResult;
using Telvar::Test::RunProcess;

// The vigilonctl binary built for this test run.
std::string Ctl() {
    return Telvar::Test::BinaryPath("bin/vigilonctl");
}

// The same file the tool writes, because the child process runs on the test's own ProgramData.
std::string ConfigPath() {
    return Platform::DataFolder(Platform::KindVigilonLink) + "/config.xml";
}

// Raw file text. It is searched for secrets written in clear and compared byte for byte to show
// that a failed command left the file alone.
std::string FileText() {
    std::ifstream in(ConfigPath());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Puts the binary and the "config" subcommand in front of the words; input becomes the child's
// standard input. The words are taken by value so the insert changes only this copy.
ProcessResult Config(std::vector<std::string> words, const std::string& input = "") {
    words.insert(words.begin(), {Ctl(), "config"});
    return RunProcess(words, {}, input);
}

// Each panel gets user code 7391. The tests then search for that string to prove it never appears
// in clear in the file or in show's output.
ProcessResult AddPanel(const std::string& address, const std::string& port) {
    return Config({"add-panel", "--address", address, "--ip", "127.0.0.1", "--port", port,
                   "--user-code", "7391", "--name", "Hall " + address});
}

// Deletes the configuration before and after each test, so every test starts with no file and
// leaves none behind.
struct ConfigCommand : ::testing::Test {
    void SetUp() override { std::remove(ConfigPath().c_str()); }
    void TearDown() override { std::remove(ConfigPath().c_str()); }
};

// Two panels are added. The test then checks the file's mode, that the code is protected, what the
// service's reader gets back, what show prints, and how duplicate adds and repeated removes are
// handled.
TEST_F(ConfigCommand, AddAndRemovePanelsInAnOwnerOnlyFileWithProtectedCodes) {
    ASSERT_EQ(AddPanel("QMX801234567", "5001").exitCode, 0);
    ASSERT_EQ(AddPanel("QMX800000002", "5002").exitCode, 0);
    struct stat info {};
    ASSERT_EQ(stat(ConfigPath().c_str(), &info), 0);
    // Only the owner's read and write bits may be set.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // 7391 is absent from the raw text, but Load returns it below, so the code is stored in
    // protected form and opened on reading.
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
    // show prints one line per panel as "/address", two spaces, then "ip:port", with the user code
    // left out.
    EXPECT_NE(shown.out.find("/QMX800000002  127.0.0.1:5002"), std::string::npos) << shown.out;
    EXPECT_EQ(shown.out.find("7391"), std::string::npos);

    // Adding an address that already exists fails. Removing the same panel a second time also
    // fails, because it is no longer there.
    EXPECT_NE(AddPanel("QMX801234567", "5003").exitCode, 0);  // already configured
    ASSERT_EQ(Config({"remove-panel", "--address", "QMX801234567"}).exitCode, 0);
    EXPECT_NE(Config({"remove-panel", "--address", "QMX801234567"}).exitCode, 0);
    ASSERT_TRUE(read.Load(ConfigPath()));
    ASSERT_EQ(read.panels.size(), 1u);
    EXPECT_EQ(read.panels[0].address, "QMX800000002");
}

// set-account takes the password only from standard input and drops the line end ("correct horse
// battery" is stored). The user name is protected too, so neither string appears in the file.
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
    // A password without a line end is accepted, and the rewrite keeps the panel that was already
    // there.
    ASSERT_EQ(Config({"set-account", "--user", "site-43"}, "other").exitCode, 0);
    ASSERT_TRUE(read.Load(ConfigPath()));
    EXPECT_EQ(read.panels.size(), 1u);
    // Empty input gives no password, and that is refused with the argument-error exit code 2.
    EXPECT_EQ(Config({"set-account", "--user", "site-44"}, "").exitCode, 2);
}

// Argument errors end with exit 2, and a file that cannot be read ends with exit 1. In both cases
// nothing is written.
TEST_F(ConfigCommand, BadArgumentsAndUnreadableFilesChangeNothing) {
    // Refused because: port is above 65535 or not a number, the address contains '/', no user code
    // is given while standard input is empty, an option is unknown, remove-panel has no address,
    // or a password is given on the command line.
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
    // Truncated XML. Both add-panel and show must fail with exit 1 and leave these bytes
    // unchanged.
    std::ofstream(ConfigPath()) << "<link><panel";
    EXPECT_EQ(AddPanel("QMX801234567", "5001").exitCode, 1);
    EXPECT_EQ(Config({"show"}).exitCode, 1);
    EXPECT_EQ(FileText(), "<link><panel");
}

// Each refused option says which value is wrong and why.
TEST_F(ConfigCommand, OptionErrorsNameTheValueAndWhy) {
    // The base has no --port, so each case adds its own port word, or none at all.
    const std::vector<std::string> panel = {"add-panel", "--address", "A", "--ip", "h"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> words = panel;
        words.insert(words.end(), more.begin(), more.end());
        return words;
    };
    // said only has to appear somewhere in the tool's standard error.
    const struct {
        std::vector<std::string> words;
        std::string said;
    } cases[] = {
        {with({"--port", "99999"}), "--port '99999': a port is a number from 1 to 65535"},
        {with({"--port", "0"}), "--port '0': a port is a number from 1 to 65535"},
        {with({"--port", "12x"}), "--port '12x': a port is a number from 1 to 65535"},
        {with({"--port", "1", "--user-code", ""}), "--user-code '': must not be empty"},
        {with({"--port", "1", "--name", std::string(300, 'n')}), "at most 256 characters"},
        {with({"--port", "1", "--colour", "red"}), "unknown option '--colour'"},
        {with({"--port"}), "--port needs a value"},
        {with({}), "--port is required"},
        {{"add-panel", "--address", "A/B", "--ip", "h", "--port", "1"},
         "--address 'A/B': a panel address is one name, without '/' or '*'"},
        {{"add-panel", "--address", "A", "--ip", "", "--port", "1"}, "--ip '': must not be empty"},
        {{"add-panel", "--address", "A", "--ip", "h\tx", "--port", "1"},
         "--ip 'h?x': no control characters"},
        {{"remove-panel", "--address", "*"}, "--address '*': a panel address is one name"},
        {{"remove-panel"}, "--address is required"},
        {{"set-account", "--user", ""}, "--user '': must not be empty"},
        {{"set-account", "--user", "u", "--password", "p"}, "unknown option '--password'"},
    };
    for (const auto& c : cases) {
        // "1234\n" on standard input means a missing --user-code is never the cause of these
        // failures.
        const ProcessResult result = Config(c.words, "1234\n");
        EXPECT_EQ(result.exitCode, 2) << c.said;
        EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
    }
    // No refused command may create the file.
    EXPECT_FALSE(std::filesystem::exists(ConfigPath()));
    // "ABC" has an odd number of hex digits.
    const ProcessResult entropy = RunProcess({Ctl(), "protect", "--entropy", "ABC"}, {}, "x\n");
    EXPECT_EQ(entropy.exitCode, 2);
    EXPECT_NE(entropy.err.find("--entropy 'ABC': the entropy is an even number of hexadecimal"),
              std::string::npos)
        << entropy.err;
    // status also refuses unknown options with exit 2.
    const ProcessResult status = RunProcess({Ctl(), "status", "--yaml"});
    EXPECT_EQ(status.exitCode, 2);
    EXPECT_NE(status.err.find("unknown option '--yaml'"), std::string::npos) << status.err;
}

// The user code lets its holder silence or reset the panel: it need not go on the command line.
TEST_F(ConfigCommand, WithoutTheOptionTheUserCodeIsReadFromStandardInput) {
    // No --user-code is given, so the code is read from standard input, line end dropped, and
    // stored protected.
    const ProcessResult added =
        Config({"add-panel", "--address", "QMX801234567", "--ip", "127.0.0.1", "--port", "5001"},
               "7391\n");
    ASSERT_EQ(added.exitCode, 0) << added.err;
    LinkConfiguration read;
    ASSERT_TRUE(read.Load(ConfigPath()));
    ASSERT_EQ(read.panels.size(), 1u);
    EXPECT_EQ(read.panels[0].userCode, "7391");
    EXPECT_EQ(FileText().find("7391"), std::string::npos);

    // With empty standard input there is no code. The add is refused and the one existing panel
    // stays.
    const ProcessResult none = Config(
        {"add-panel", "--address", "QMX800000002", "--ip", "127.0.0.1", "--port", "5002"}, "");
    EXPECT_EQ(none.exitCode, 2);
    EXPECT_NE(none.err.find("no user code given"), std::string::npos) << none.err;
    ASSERT_TRUE(read.Load(ConfigPath()));
    EXPECT_EQ(read.panels.size(), 1u);
}

// A user code that cannot be protected (the machine secret is damaged) would be written empty
// and lost: the file is left as it was and the reason is given.
TEST_F(ConfigCommand, NothingIsWrittenWhenAUserCodeCannotBeProtected) {
    // A good file is written first. Then the machine secret is cut to 8 bytes; the error reports
    // that length against the 32 expected.
    ASSERT_EQ(AddPanel("QMX801234567", "5001").exitCode, 0);
    const std::string before = FileText();
    std::ofstream(Platform::MachineSecretPath(), std::ios::binary | std::ios::trunc)
        << std::string(8, 'k');
    const ProcessResult added = AddPanel("QMX800000002", "5002");
    EXPECT_EQ(added.exitCode, 1);
    EXPECT_NE(added.err.find("is damaged (8 bytes, 32 expected)"), std::string::npos) << added.err;
    // The failed add must leave the earlier file byte for byte.
    EXPECT_EQ(FileText(), before);
    // show still succeeds, marking the stored code as unopenable and warning about the secret.
    const ProcessResult shown = Config({"show"});
    EXPECT_NE(shown.out.find("user code (cannot be opened here)"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("Warning: machine secret"), std::string::npos) << shown.out;
    // protect depends on the same secret and fails with exit 1.
    const ProcessResult protect = RunProcess({Ctl(), "protect"}, {}, "secret\n");
    EXPECT_EQ(protect.exitCode, 1);
    EXPECT_NE(protect.err.find("is damaged"), std::string::npos) << protect.err;
    // Removes the damaged secret so it does not carry over into later tests.
    std::remove(Platform::MachineSecretPath().c_str());
}

// A stored code that does not open here (another machine's file) is kept as it is when the file
// is rewritten, never replaced by an empty one.
TEST_F(ConfigCommand, AStoredCodeThatDoesNotOpenHereSurvivesARewrite) {
    // Flipping the last bit keeps the text valid Base64 but stops it opening with this machine's
    // secret.
    std::vector<std::uint8_t> blob;
    ASSERT_TRUE(Util::Base64Decode(Network::SecretText::Protect("2468"), blob));
    blob.back() ^= 1;
    const std::string foreign = Util::Base64Encode(blob);
    std::ofstream(ConfigPath()) << "<link><panel ip=\"10.0.0.1\" port=\"3000\" address=\"OLD\" "
                                   "userCode=\""
                                << foreign << "\"/></link>";
    // Adding a panel rewrites the file; the foreign userCode must come back exactly as it was
    // written.
    ASSERT_EQ(AddPanel("QMX801234567", "5001").exitCode, 0);
    EXPECT_NE(FileText().find("userCode=\"" + foreign + "\""), std::string::npos) << FileText();
}

}  // namespace
}  // namespace Telvar
