#include "platform/AtomicFile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>

#include "app/OtherUser.h"
#include "support/TestEnv.h"

namespace Telvar::Platform {
namespace {

namespace fs = std::filesystem;

fs::path FreshFolder(const std::string& name) {
    const fs::path folder = Telvar::Test::TestRoot() / "atomic" / name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

std::string ReadRaw(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::set<std::string> Names(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

unsigned ModeOf(const fs::path& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return 07777;
    return info.st_mode & 07777;
}

// Lowers the process's file size limit so that writes past it fail with EFBIG (the signal that
// would end the process is ignored meanwhile); both are restored afterwards.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved);
        previous = signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = saved;
        lowered.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, previous);
    }

private:
    rlimit saved{};
    sighandler_t previous = SIG_DFL;
};

std::string PatternText(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return text;
}

// Every way a write can fail, from making the temporary to putting it in place: the call says
// so, the old file keeps its bytes and mode, and no temporary stays in the folder.
TEST(AtomicFile, AFailedWriteLeavesTheOldFileAndNoTemporary) {
    struct Case {
        const char* name;
        bool needsOtherUser;
        // Tries the write in folder, whose "settings.dat" holds "old"; true when it failed.
        std::function<bool(const fs::path& folder)> failsIn;
    };
    const Case cases[] = {
        {"the writer gives up after a piece", false,
         [](const fs::path& folder) {
             return !WriteFileAtomically(
                 (folder / "settings.dat").string(),
                 [](const FilePieceWriter& write) { return write("partial") && false; }, 0600);
         }},
        {"a write fails half way", false,
         [](const fs::path& folder) {
             FileSizeLimit limit(4096);
             bool laterPieceRefused = false;
             const bool written =
                 WriteFileAtomically((folder / "settings.dat").string(),
                                     [&laterPieceRefused](const FilePieceWriter& write) {
                                         const std::string piece = PatternText(3000);
                                         for (int n = 0; n < 4; ++n) write(piece);
                                         laterPieceRefused = !write("x");
                                         return true;
                                     },
                                     0600);
             return !written && laterPieceRefused;
         }},
        {"the target is a folder", false,
         [](const fs::path& folder) {
             fs::create_directory(folder / "occupied");
             return !WriteFileAtomically((folder / "occupied").string(), "new", 0600);
         }},
        {"the folder is missing", false,
         [](const fs::path& folder) {
             return !WriteFileAtomically((folder / "missing" / "settings.dat").string(), "new",
                                         0600);
         }},
        {"the folder is not writable", true,
         [](const fs::path& folder) {
             fs::permissions(folder, fs::perms(0755));
             return Telvar::Test::RunAsOtherUser([&folder] {
                 return !WriteFileAtomically((folder / "settings.dat").string(), "new", 0644);
             });
         }},
    };
    for (const Case& c : cases) {
        if (c.needsOtherUser && !Telvar::Test::CanActAsOtherUser()) continue;
        const fs::path folder = FreshFolder("failed");
        if (c.needsOtherUser) fs::permissions(Telvar::Test::TestRoot(), fs::perms(0755));
        const fs::path path = folder / "settings.dat";
        ASSERT_TRUE(WriteFileAtomically(path.string(), "old", 0640)) << c.name;
        EXPECT_TRUE(c.failsIn(folder)) << c.name;
        std::set<std::string> names = Names(folder);
        names.erase("occupied");
        EXPECT_EQ(names, std::set<std::string>{"settings.dat"}) << c.name;
        EXPECT_EQ(ReadRaw(path), "old") << c.name;
        EXPECT_EQ(ModeOf(path), 0640u) << c.name;
    }
}

// The file gets exactly the bits asked for, whatever the umask and whatever the old file had.
TEST(AtomicFile, TheFileGetsTheModeAskedFor) {
    const fs::path path = FreshFolder("mode") / "key.bin";
    const mode_t savedMask = umask(077);
    for (const unsigned mode : {0644u, 0600u, 0640u, 0444u}) {
        EXPECT_TRUE(WriteFileAtomically(path.string(), "k", mode)) << std::oct << mode;
        EXPECT_EQ(ModeOf(path), mode) << std::oct << mode;
    }
    umask(savedMask);
    EXPECT_EQ(Names(path.parent_path()), std::set<std::string>{"key.bin"});
}

// Pieces of any size, empty ones included and with every byte value, make the same file as the
// whole content written at once.
TEST(AtomicFile, PiecesMakeTheSameBytesAsTheWhole) {
    const fs::path folder = FreshFolder("pieces");
    const std::string content = PatternText(200'000);
    ASSERT_TRUE(WriteFileAtomically((folder / "whole").string(), content, 0600));
    for (const std::size_t pieceSize : {std::size_t{1}, std::size_t{4093}, std::size_t{65536}}) {
        const fs::path path = folder / ("in" + std::to_string(pieceSize));
        std::size_t calls = 0;
        ASSERT_TRUE(WriteFileAtomically(
            path.string(),
            [&](const FilePieceWriter& write) {
                for (std::size_t at = 0; at < content.size(); at += pieceSize) {
                    ++calls;
                    if (!write("") || !write(std::string_view(content).substr(at, pieceSize)))
                        return false;
                }
                return true;
            },
            0600));
        EXPECT_EQ(calls, (content.size() + pieceSize - 1) / pieceSize);
        EXPECT_EQ(ReadRaw(path), ReadRaw(folder / "whole")) << pieceSize;
    }
    EXPECT_EQ(ReadRaw(folder / "whole"), content);
    EXPECT_EQ(Names(folder).size(), 4u);  // no temporaries beside the files
}

// With ExistingFile::Keep a file already under the name wins: it is neither replaced nor touched,
// and the call still succeeds so that the caller reads the winner's file.
TEST(AtomicFile, KeepLeavesAnExistingFileAndCreatesAMissingOne) {
    const fs::path folder = FreshFolder("keep");
    const fs::path path = folder / "machine.key";
    ASSERT_TRUE(WriteFileAtomically(path.string(), "first", 0600, ExistingFile::Keep));
    EXPECT_EQ(ReadRaw(path), "first");
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_TRUE(WriteFileAtomically(path.string(), "second", 0644, ExistingFile::Keep));
    EXPECT_EQ(ReadRaw(path), "first");
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(fs::hard_link_count(path), 1u);
    EXPECT_EQ(Names(folder), std::set<std::string>{"machine.key"});
    EXPECT_FALSE(WriteFileAtomically((folder / "none" / "machine.key").string(), "x", 0600,
                                     ExistingFile::Keep));
}

}  // namespace
}  // namespace Telvar::Platform
