/*
 * Implements the TextFile readers and writers. Every reader opens its file through
 * OpenRegularFile, which refuses anything but a regular file and, when asked, a file whose
 * reported size is over the limit. ReadJoinedLines gathers into one string the pieces that
 * ReadJoinedLinesInPieces hands on, while ReadFirstLine reads on its own, byte by byte. Both
 * writers pass straight to Platform::WriteFileAtomically.
 */
#include "net/TextFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/AtomicFile.h"

namespace Telvar::Network {

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePointer = std::unique_ptr<std::FILE, FileCloser>;

// Opens a regular file for reading; directories and devices are refused so that a hostile path
// cannot make a reader block or read without end.
FilePointer OpenRegularFile(const std::string& path, std::size_t maxSize, bool checkSize) {
    // The "e" in the mode is the glibc close-on-exec flag, so the handle does not pass into a
    // child process.
    FilePointer file(std::fopen(path.c_str(), "rbe"));
    if (!file) return nullptr;
    struct stat status {};
    if (fstat(fileno(file.get()), &status) != 0 || !S_ISREG(status.st_mode)) return nullptr;
    // ReadFirstLine passes checkSize false because it bounds the line it keeps, not the file.
    if (checkSize && static_cast<unsigned long long>(status.st_size) > maxSize) return nullptr;
    return file;
}

}  // namespace

bool TextFile::ReadJoinedLines(const std::string& path, std::string& text, std::size_t maxSize) {
    text.clear();
    const bool read = ReadJoinedLinesInPieces(
        path,
        [&text](std::string_view piece) {
            text.append(piece);
            return true;
        },
        maxSize);
    // A failed read leaves text empty rather than holding the pieces already taken.
    if (!read) text = std::string();
    return read;
}

bool TextFile::ReadJoinedLinesInPieces(const std::string& path, const PieceReader& take,
                                       std::size_t maxSize) {
    FilePointer file = OpenRegularFile(path, maxSize, true);
    if (!file) return false;
    std::vector<char> chunk(64 * 1024);
    std::string text;
    text.reserve(chunk.size() + 1);
    std::size_t total = 0;
    bool carriageReturn = false;  // the last byte read was a "\r" not yet handed on
    std::size_t got = 0;
    while ((got = std::fread(chunk.data(), 1, chunk.size(), file.get())) > 0) {
        // The file may grow between the size check and the read.
        total += got;
        if (total > maxSize) return false;
        text.clear();
        // Drops "\n" and "\r\n" but keeps a lone "\r", and carriageReturn carries a pending "\r"
        // across chunks: a\r\nb\rc\n yields ab\rc.
        for (std::size_t i = 0; i < got; ++i) {
            const char c = chunk[i];
            if (carriageReturn) {
                carriageReturn = false;
                if (c != '\n') text.push_back('\r');
            }
            if (c == '\n') continue;
            if (c == '\r') {
                carriageReturn = true;
                continue;
            }
            text.push_back(c);
        }
        // take is called only for non-empty pieces, so a chunk made only of line ends hands
        // nothing on.
        if (!text.empty() && !take(text)) return false;
    }
    if (std::ferror(file.get())) return false;
    // A "\r" that was the file's last byte ends no line and is handed on alone.
    return !carriageReturn || take("\r");
}

bool TextFile::ReadFirstLine(const std::string& path, std::string& line, std::size_t maxSize) {
    line.clear();
    FilePointer file = OpenRegularFile(path, maxSize, false);
    if (!file) return false;
    int c = 0;
    while ((c = std::fgetc(file.get())) != EOF) {
        if (c == '\n') break;
        // The limit counts bytes before a trailing "\r" is dropped: with maxSize 3, "abc\r\n"
        // fails on the "\r". An empty file succeeds with an empty line.
        if (line.size() >= maxSize) {
            line.clear();
            return false;
        }
        line.push_back(static_cast<char>(c));
    }
    if (std::ferror(file.get())) {
        line.clear();
        return false;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

bool TextFile::WriteAtomically(const std::string& path, std::string_view data, unsigned mode) {
    return Platform::WriteFileAtomically(path, data, mode);
}

bool TextFile::WriteAtomically(const std::string& path,
                               const std::function<bool(const PieceWriter& write)>& produce,
                               unsigned mode) {
    return Platform::WriteFileAtomically(path, produce, mode);
}

}  // namespace Telvar::Network
