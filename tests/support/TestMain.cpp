// Test entry point: every test process gets fresh ProgramData, ProgramFiles and runtime folders,
// so tests never touch the machine's real folders and may run in parallel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/TestEnv.h"

namespace Telvar::Test {

namespace {
// A function-local static that TestRoot and main share; it stays empty until main sets it.
std::filesystem::path& Root() {
    static std::filesystem::path root;
    return root;
}
}  // namespace

std::filesystem::path TestRoot() {
    return Root();
}

std::string BinaryPath(const std::string& relative) {
    return std::string(VL_BINARY_DIR) + "/" + relative;
}

std::string SourcePath(const std::string& relative) {
    return std::string(VL_SOURCE_DIR) + "/" + relative;
}

}  // namespace Telvar::Test

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    // mkdtemp replaces the trailing XXXXXX in place with a unique name, so parallel test processes
    // each get their own folder.
    std::string pattern = (fs::temp_directory_path() / "vl-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return 2;
    Telvar::Test::Root() = pattern;
    const fs::path root = pattern;
    for (const char* sub : {"ProgramData", "ProgramFiles", "run", "systemd"}) {
        fs::create_directories(root / sub);
    }
    // Set before any test runs, so every test and every child it spawns inherits these folders.
    setenv("ProgramData", (root / "ProgramData").c_str(), 1);
    setenv("ProgramFiles", (root / "ProgramFiles").c_str(), 1);
    setenv("TELVAR_RUNTIME_DIR", (root / "run").c_str(), 1);
    setenv("TELVAR_SYSTEMD_DIR", (root / "systemd").c_str(), 1);
    // Removed so that programs the tests spawn do not inherit these values from the environment
    // the tests were started in.
    unsetenv("NOTIFY_SOCKET");
    unsetenv("INVOCATION_ID");

    testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    std::error_code ignored;
    // Removal errors are ignored so cleanup cannot change the result; setting VL_KEEP_TEST_FOLDERS
    // leaves the folders behind.
    if (!std::getenv("VL_KEEP_TEST_FOLDERS")) fs::remove_all(root, ignored);
    return result;
}
