#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "platform/Random.h"

namespace Telvar::Platform {

namespace {

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Without this the rename itself may be lost in a power cut even though the file's bytes are safe.
void SyncFolderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Fills the open temporary; false on any failure of the producer, a write or the flush.
bool FillTemporary(int fd, const FileProducer& produce, unsigned mode) {
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return false;
    bool written = true;
    const FilePieceWriter write = [fd, &written](std::string_view piece) {
        written = written && WriteAll(fd, piece);
        return written;
    };
    return produce(write) && written && ::fsync(fd) == 0;
}

bool PutInPlace(const std::string& temporary, const std::string& path, ExistingFile existing) {
    if (existing == ExistingFile::Replace) return std::rename(temporary.c_str(), path.c_str()) == 0;
    // link() never replaces: whoever links first wins, and a later writer takes that file.
    return ::link(temporary.c_str(), path.c_str()) == 0 || errno == EEXIST;
}

// Creates <path>.<six random letters or digits>, as mkostemp would: a name that
// was free, opened exclusively, readable by the owner only until the mode is set. It calls open
// itself because thread checkers follow open, not mkostemp: a descriptor number another thread
// used and closed would otherwise look like that thread's descriptor.
int CreateTemporary(const std::string& path, std::string& temporary) {
    static constexpr char kCharacters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::uint8_t random[6];
        RandomBytes(random, sizeof random);
        temporary = path + ".";
        for (std::uint8_t r : random) temporary += kCharacters[r % (sizeof kCharacters - 1)];
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

}  // namespace

bool WriteFileAtomically(const std::string& path, const FileProducer& produce, unsigned mode,
                         ExistingFile existing) {
    std::string temporary;
    const int fd = CreateTemporary(path, temporary);
    if (fd < 0) return false;
    bool ok = FillTemporary(fd, produce, mode);
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = PutInPlace(temporary, path, existing);
    // A linked file keeps its second name until it is removed here.
    if (!ok || existing == ExistingFile::Keep) ::unlink(temporary.c_str());
    if (!ok) return false;
    SyncFolderOf(path);
    return true;
}

bool WriteFileAtomically(const std::string& path, std::string_view content, unsigned mode,
                         ExistingFile existing) {
    return WriteFileAtomically(
        path, [content](const FilePieceWriter& write) { return write(content); }, mode, existing);
}

}  // namespace Telvar::Platform
