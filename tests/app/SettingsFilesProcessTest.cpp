// vigilon-link run as a process on an empty data folder: the server's TLS identity and settings
// files appear as the embedded server writes them, and a damaged settings file is written again
// at the next configuration.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/RunProcess.h"
#include "platform/Clock.h"
#include "server/CheckedTextFile.h"
#include "support/TestEnv.h"

namespace Telvar {
namespace {

namespace fs = std::filesystem;

// Polls (real time) until the condition holds or 10 s have passed.
template <typename Condition>
bool Eventually(Condition condition) {
    const std::int64_t deadline = Platform::SystemMonotonicNanoseconds() + 10'000'000'000LL;
    while (!condition()) {
        if (Platform::SystemMonotonicNanoseconds() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string ValidSettings(const fs::path& file) {
    std::string content;
    return Network::CheckedTextFile::Read(file.string(), content) ? content : std::string();
}

TEST(SettingsFiles, IdentityAndSettingsAreWrittenAndADamagedFileIsReplaced) {
    const fs::path folder = Telvar::Test::TestRoot() / "ProgramData/Telvar/Vigilon/Link";
    const fs::path settings = folder / "settings.dat";
    Telvar::Test::ChildRun service({Telvar::Test::BinaryPath("bin/vigilon-link"), "-debug"});
    ASSERT_TRUE(service.Started());

    // The server's identity is made before anything else, readable by other TLS tools.
    ASSERT_TRUE(Eventually([&] {
        return fs::exists(folder / "settings.pem") && fs::exists(folder / "settings.dat.prv");
    }));
    const std::string certificate = (folder / "settings.pem").string();
    Telvar::Test::ChildRun x509(
        {"/usr/bin/openssl", "x509", "-in", certificate, "-noout", "-subject"});
    ASSERT_TRUE(x509.Wait(10000));
    EXPECT_EQ(x509.Result().exitCode, 0);
    EXPECT_NE(x509.Result().out.find("CN = serverlocal"), std::string::npos) << x509.Result().out;
    EXPECT_NE(x509.Result().out.find("RIRediv"), std::string::npos) << x509.Result().out;

    std::ofstream(folder / "config.xml")
        << "<link><config name=\"Site\"/><panel ip=\"192.0.2.77\" port=\"3000\" "
           "address=\"North\" userCode=\"2468\" name=\"Hall\"/></link>";
    std::string content;
    ASSERT_TRUE(Eventually([&] {
        content = ValidSettings(settings);
        return content.find("<uriPrefix>/North</uriPrefix>") != std::string::npos;
    }));
    EXPECT_NE(content.find("<Type>33554432</Type>"), std::string::npos);
    EXPECT_NE(content.find("<uriPrefix>/VigilonLink</uriPrefix>"), std::string::npos);
    EXPECT_EQ(content.find("2468"), std::string::npos) << "the user code is stored protected";

    // One byte changed: the file no longer verifies; touching config.xml writes a valid one.
    std::string raw;
    {
        std::ifstream in(settings, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        raw = text.str();
    }
    const auto at = raw.find("North");
    ASSERT_NE(at, std::string::npos);
    raw[at] = 'S';
    std::ofstream(settings, std::ios::binary | std::ios::trunc) << raw;
    ASSERT_EQ(ValidSettings(settings), "");
    fs::last_write_time(folder / "config.xml",
                        fs::last_write_time(folder / "config.xml") + std::chrono::seconds(5));
    ASSERT_TRUE(Eventually([&] {
        return ValidSettings(settings).find("<uriPrefix>/North</uriPrefix>") != std::string::npos;
    }));

    service.Signal(SIGTERM);
    ASSERT_TRUE(service.Wait(5000));
    EXPECT_EQ(service.Result().exitCode, 0);
}

}  // namespace
}  // namespace Telvar
