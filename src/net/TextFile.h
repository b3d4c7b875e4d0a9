// Bounded reads and crash-safe writes of the small text files the embedded server and the
// application keep (settings, route types, database versions, the link configuration, the shared
// client file). Files are outside input: every read is bounded by a size limit checked before
// anything is allocated. Writes never leave half a file behind: the text goes to a temporary file
// in the same folder, is flushed to disk and then renamed over the old file. Re-entrant.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/AtomicFile.h"

namespace Telvar::Network {

class TextFile {
public:
    // Largest file any of these readers accepts. Real files are a few kilobytes; a route table of
    // the largest configuration the protocol can carry stays far below this.
    static constexpr std::size_t MaxSize = 8 * 1024 * 1024;

    // The whole file with its line ends ("\n" or "\r\n") dropped and the lines joined. False when
    // the file cannot be opened, is not a regular file or is larger than maxSize.
    static bool ReadJoinedLines(const std::string& path, std::string& text,
                                std::size_t maxSize = MaxSize);
    // The same handed to take in pieces of up to 64 KiB as the file is read, so that a file
    // larger than any one text held in memory can be read. A "\r" ending a piece is held back
    // until the next byte shows whether it ends a line. Stops with false as soon as take returns
    // false; what was taken before a failure is then incomplete.
    using PieceReader = std::function<bool(std::string_view piece)>;
    static bool ReadJoinedLinesInPieces(const std::string& path, const PieceReader& take,
                                        std::size_t maxSize);

    // The first line without its line end. False when the file cannot be opened or the line is
    // longer than maxSize.
    static bool ReadFirstLine(const std::string& path, std::string& line,
                              std::size_t maxSize = MaxSize);

    // Replaces the file with data as one step (Platform::WriteFileAtomically). The file gets the
    // given permission bits. False on any failure; the old file then stays as it was.
    static bool WriteAtomically(const std::string& path, std::string_view data,
                                unsigned mode = 0600);
    // The same with the data handed over in pieces.
    using PieceWriter = Platform::FilePieceWriter;
    static bool WriteAtomically(const std::string& path,
                                const std::function<bool(const PieceWriter& write)>& produce,
                                unsigned mode = 0600);
};

}  // namespace Telvar::Network
