// "vigilonctl frame" run as a process, through files in the test's own folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "SampleFrames.h"
#include "support/TestEnv.h"

namespace ProtocolTest {
namespace {

namespace fs = std::filesystem;
using pcg::Bytes;

// exitCode stays -1 when the process did not exit normally.
struct CtlResult {
    int exitCode = -1;
    Bytes out;
    std::string err;
};

// A missing file reads as empty.
Bytes ReadFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Every call reuses the same three files in TestRoot, so calls must run one after another. Stdout
// and stderr are read back after the shell returns.
CtlResult Ctl(const std::string& args, const Bytes& input) {
    const fs::path dir = Telvar::Test::TestRoot();
    const fs::path in = dir / "frame.in", out = dir / "frame.out", err = dir / "frame.err";
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(input.data()),
               static_cast<std::streamsize>(input.size()));
    const std::string command = Telvar::Test::BinaryPath("bin/vigilonctl") + " frame " + args +
                                " <" + in.string() + " >" + out.string() + " 2>" + err.string();
    CtlResult r;
    const int status = std::system(command.c_str());
    // std::system returns a wait status, which the WIF macros take apart.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadFile(out);
    const Bytes e = ReadFile(err);
    r.err.assign(e.begin(), e.end());
    return r;
}

Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

class FrameCommand : public ::testing::Test {
protected:
    // Skipped rather than failed when the tool is absent.
    void SetUp() override {
        if (!fs::exists(Telvar::Test::BinaryPath("bin/vigilonctl")))
            GTEST_SKIP() << "vigilonctl is not built";
    }
};

// Must match WorkedJson and WorkedFrame in RoundTripTest, which check the same frame in process.
const std::string WorkedJson =
    R"({"protocol": 6, "source": "", "destination": "/*", "message": {"type": 48, "id": 4294967295, "body": {"state": 6, "text": ""}}})";

TEST_F(FrameCommand, EncodesAndDecodesTheWorkedFrame) {
    const CtlResult encoded = Ctl("encode", Text(WorkedJson));
    ASSERT_EQ(encoded.exitCode, 0) << encoded.err;
    EXPECT_EQ(encoded.out,
              (Bytes{0x00, 0x00, 0x00, 0x21, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00,
                     0x1B, 0x00, 0x00, 0x00, 0x00, 0x01, 0x30, 0x13, 0x84, 0xFF, 0xFF,
                     0xFF, 0xFF, 0x2F, 0x01, 0x06, 0x09, 0x00, 0x19, 0x02, 0x2F, 0x2A}));
    const CtlResult decoded = Ctl("decode", encoded.out);
    ASSERT_EQ(decoded.exitCode, 0) << decoded.err;
    // Decoding adds a trailing newline.
    EXPECT_EQ(decoded.out, Text(WorkedJson + "\n"));
}

TEST_F(FrameCommand, CloudFramesRoundTrip) {
    for (const auto& sample : SampleFrames(pcg::ProtocolKind::Cloud)) {
        // --show-secrets keeps secret fields in the JSON so it can be encoded back to the same
        // bytes.
        const CtlResult decoded = Ctl("decode --cloud --show-secrets", sample.bytes);
        ASSERT_EQ(decoded.exitCode, 0) << sample.name << decoded.err;
        const CtlResult encoded = Ctl("encode --cloud", decoded.out);
        ASSERT_EQ(encoded.exitCode, 0) << sample.name << encoded.err;
        EXPECT_EQ(encoded.out, sample.bytes) << sample.name;
    }
}

TEST_F(FrameCommand, FailuresSayWhyAndExitNonZero) {
    // Twenty zero bytes do not make a valid frame, and nothing is written to stdout.
    const CtlResult shortFrame = Ctl("decode", Bytes(20, 0));
    EXPECT_NE(shortFrame.exitCode, 0);
    EXPECT_TRUE(shortFrame.out.empty());
    EXPECT_NE(shortFrame.err.find("not a valid frame"), std::string::npos) << shortFrame.err;

    // A server frame given to the cloud decoder is refused, and the error names its protocol
    // number.
    const CtlResult wrongProtocol =
        Ctl("decode --cloud", SampleFrames(pcg::ProtocolKind::Server)[0].bytes);
    EXPECT_NE(wrongProtocol.exitCode, 0);
    EXPECT_NE(wrongProtocol.err.find("protocol number 6"), std::string::npos) << wrongProtocol.err;

    // Cut-off JSON fails without output.
    const CtlResult badJson = Ctl("encode", Text("{\"protocol\": 6"));
    EXPECT_NE(badJson.exitCode, 0);
    EXPECT_TRUE(badJson.out.empty());

    // An unknown subcommand exits with 2.
    const CtlResult usage = Ctl("explode", {});
    EXPECT_EQ(usage.exitCode, 2);
}

}  // namespace
}  // namespace ProtocolTest
