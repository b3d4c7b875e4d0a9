// "vigilonctl protect" run as a process; the test process shares its ProgramData (and so its
// machine secret) with the child, so it can open what the tool printed.
#include <gtest/gtest.h>

#include <fstream>

#include "app/RunProcess.h"
#include "platform/MachineIdentity.h"
#include "support/TestEnv.h"
#include "util/Base64.h"
#include "util/DataProtection.h"

namespace Telvar {
namespace {

using Telvar::Test::RunProcess;
using Util::DataProtection;

// The vigilonctl binary built for this test run.
std::string Ctl() {
    return Telvar::Test::BinaryPath("bin/vigilonctl");
}

// Turns text into bytes for comparison with what Unprotect returns.
std::vector<std::uint8_t> Bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// The printed text without its line end.
std::string Protected(const Telvar::Test::ProcessResult& result) {
    // Checks the run succeeded and ended with '\n'. Empty output returns "" instead of calling
    // substr with size() - 1, which would wrap around on an empty string.
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_FALSE(result.out.empty());
    EXPECT_EQ(result.out.back(), '\n');
    return result.out.empty() ? "" : result.out.substr(0, result.out.size() - 1);
}

// The same secret protected twice must give different texts. Input with or without a line end both
// open to "s3cret".
TEST(ProtectCommand, PrintsAFreshVersionedBlobEachTime) {
    std::string first = Protected(RunProcess({Ctl(), "protect"}, {}, "s3cret\n"));
    std::string second = Protected(RunProcess({Ctl(), "protect"}, {}, "s3cret"));
    EXPECT_NE(first, second);
    std::vector<std::uint8_t> blob;
    ASSERT_TRUE(Util::Base64Decode(first, blob));
    ASSERT_GE(blob.size(), 4u);
    // The decoded blob starts with the four bytes "VLP1".
    EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), "VLP1");
    // Both texts open in this process because it shares the child's machine secret.
    for (const auto& text : {first, second}) {
        std::vector<std::uint8_t> plain;
        ASSERT_TRUE(DataProtection::Unprotect(text, plain));
        EXPECT_EQ(plain, Bytes("s3cret"));
    }
}

// The hex "00A1ff", in mixed case, becomes the bytes 00 A1 FF. Without them Unprotect fails; with
// them it succeeds. The "\r\n" line end is dropped from "pw".
TEST(ProtectCommand, EntropyIsBoundIntoTheText) {
    std::string text =
        Protected(RunProcess({Ctl(), "protect", "--entropy", "00A1ff"}, {}, "pw\r\n"));
    std::vector<std::uint8_t> plain;
    EXPECT_FALSE(DataProtection::Unprotect(text, plain));
    ASSERT_TRUE(DataProtection::Unprotect(text, plain, {0x00, 0xA1, 0xFF}));
    EXPECT_EQ(plain, Bytes("pw"));
}

TEST(ProtectCommand, AnotherMachineSecretCannotOpenIt) {
    std::string text = Protected(RunProcess({Ctl(), "protect"}, {}, "pw"));
    // The new secret has the expected 32 bytes, so the failure below comes from a different key,
    // not from a damaged file.
    std::ofstream(Platform::MachineSecretPath(), std::ios::binary | std::ios::trunc)
        << std::string(32, '\x5a');
    std::vector<std::uint8_t> plain;
    EXPECT_FALSE(DataProtection::Unprotect(text, plain));
}

// Refused: --entropy with no value, an odd digit count, non-hex digits, or a secret given as an
// argument. Each must print nothing to standard output.
TEST(ProtectCommand, RefusesBadArgumentsAndEmptyInput) {
    const std::vector<std::vector<std::string>> bad = {
        {Ctl(), "protect", "--entropy"},
        {Ctl(), "protect", "--entropy", "ABC"},
        {Ctl(), "protect", "--entropy", "zz"},
        {Ctl(), "protect", "secret-on-command-line"},
    };
    for (const auto& args : bad) {
        auto result = RunProcess(args, {}, "pw");
        EXPECT_NE(result.exitCode, 0);
        EXPECT_EQ(result.out, "");
    }
    // Input that is empty once its line end is removed has nothing to protect.
    for (const char* input : {"", "\n", "\r\n"}) {
        auto result = RunProcess({Ctl(), "protect"}, {}, input);
        EXPECT_NE(result.exitCode, 0);
        EXPECT_EQ(result.out, "");
    }
    // 70000 bytes of input is refused, again with no output.
    auto huge = RunProcess({Ctl(), "protect"}, {}, std::string(70000, 'x'));
    EXPECT_NE(huge.exitCode, 0);
    EXPECT_EQ(huge.out, "");
}

}  // namespace
}  // namespace Telvar
