/*
 * Tests CheckedTextFile, which seals a text by appending a 64-hex-digit trailer computed from that
 * text and unseals it only when the trailer matches, together with the TextFile helpers it writes
 * and reads through. Seal and Unseal are checked on strings first, then on files. Write replaces
 * the file atomically, from a whole string or from a printer that emits pieces. Read and
 * ReadInPieces drop line ends before checking the trailer, so the whole-file reader and the
 * piecewise reader must agree. Each file test plants raw bytes with WriteRaw in a FreshFolder and
 * inspects the result with ReadRaw.
 */
#include "server/CheckedTextFile.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "TestFiles.h"
#include "server/TextFile.h"

namespace Telvar::Network {
namespace {

using Test::FreshFolder;
using Test::ReadRaw;
using Test::WriteRaw;

constexpr const char* DataDigest =
    "8FACF5BFCE3B01667CC6C304663DC4E9100EE9DC86775976C56EAE0566CF45A0";  // of "<data/><data/>"
constexpr const char* EmptyDigest =
    "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";

TEST(CheckedTextFile, SealAppendsDigestOfTextFedTwice) {
    // The trailer follows the text with no separator, so sealing the empty text yields the trailer
    // alone.
    EXPECT_EQ(CheckedTextFile::Seal("<data/>"), std::string("<data/>") + DataDigest);
    EXPECT_EQ(CheckedTextFile::Seal(""), EmptyDigest);
}

TEST(CheckedTextFile, UnsealAcceptsOnlyMatchingTrailers) {
    const std::string sealed = CheckedTextFile::Seal("<data/>");
    std::string lowerTrailer = sealed;
    // Starts at 7, the length of "<data/>", so only the trailer's digits are lowercased and the
    // text is left as it is.
    for (std::size_t i = 7; i < lowerTrailer.size(); ++i) {
        lowerTrailer[i] = static_cast<char>(std::tolower(lowerTrailer[i]));
    }
    // Each case pairs an input with whether Unseal accepts it and the content it must leave
    // behind.
    struct Case {
        std::string input;
        bool ok;
        std::string content;
    } cases[] = {
        {sealed, true, "<data/>"},
        {lowerTrailer, true, "<data/>"},  // hexadecimal pairs in either case
        {EmptyDigest, true, ""},
        {std::string(EmptyDigest).substr(1), false, ""},  // shorter than the trailer
        {"", false, ""},
        {"<dbta/>" + sealed.substr(7), false, ""},               // one byte of the text changed
        {sealed.substr(0, sealed.size() - 1) + "1", false, ""},  // last digit changed
        {"<data/>" + std::string(64, 'Z'), false, ""},           // not hexadecimal
        {"<data/>" + std::string(DataDigest) + "0", false, ""},  // trailer shifted by one
    };
    for (const Case& c : cases) {
        // Content starts as "stale" so each case shows Unseal overwrites it: with the text on
        // success and with an empty string on failure.
        std::string content = "stale";
        EXPECT_EQ(CheckedTextFile::Unseal(c.input, content), c.ok) << c.input;
        EXPECT_EQ(content, c.content) << c.input;
    }
}

TEST(CheckedTextFile, EveryTruncationAndEveryByteEditIsRejected) {
    const std::string sealed =
        CheckedTextFile::Seal("<data><local><Port>32001</Port></local></data>");
    std::string content;
    // Every proper prefix fails, from the empty string up to a seal missing only its last digit.
    for (std::size_t length = 0; length < sealed.size(); ++length) {
        EXPECT_FALSE(CheckedTextFile::Unseal(sealed.substr(0, length), content)) << length;
    }
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        std::string edited = sealed;
        // Each byte becomes '0', or '2' if it already was '0', so every position really changes.
        edited[i] = edited[i] == '0' ? '2' : '0';
        // Only edits that differ beyond letter case are expected to fail, because Unseal accepts
        // hexadecimal digits in either case.
        if (edited[i] != sealed[i] && std::tolower(edited[i]) != std::tolower(sealed[i])) {
            EXPECT_FALSE(CheckedTextFile::Unseal(edited, content)) << i;
        }
    }
}

TEST(CheckedTextFile, WriteReplacesTheFileAndReadDropsLineEnds) {
    const std::string folder = FreshFolder();
    const std::string path = folder + "/settings.dat";
    // Writing twice shows that Write replaces the file instead of appending to it.
    ASSERT_TRUE(CheckedTextFile::Write(path, "first"));
    ASSERT_TRUE(CheckedTextFile::Write(path, "<data/>"));
    std::string content;
    ASSERT_TRUE(CheckedTextFile::Read(path, content));
    EXPECT_EQ(content, "<data/>");
    // On disk the text and trailer sit together with no line end.
    EXPECT_EQ(ReadRaw(path), std::string("<data/>") + DataDigest);
    // No temporary file stays behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                            std::filesystem::directory_iterator()),
              1);
    // A file whose lines were broken (by an editor) still carries the same joined text.
    WriteRaw(path, std::string("<data/>\r\n") + std::string(DataDigest).substr(0, 30) + "\n" +
                       std::string(DataDigest).substr(30) + "\n");
    // Both the "\r\n" after the text and the "\n" breaks inside and after the trailer are dropped
    // before the trailer is checked.
    ASSERT_TRUE(CheckedTextFile::Read(path, content));
    EXPECT_EQ(content, "<data/>");
}

// A text handed over in pieces (empty ones included) makes the same file as the whole text; a
// writer that gives up leaves the old file and no temporary one.
TEST(CheckedTextFile, WriteInPiecesMakesTheSameFileAndGivingUpKeepsTheOld) {
    const std::string folder = FreshFolder();
    const std::string path = folder + "/dbversion.dat";
    std::string text;
    // About 20000 entries of roughly 30 bytes each, so the text spans many pieces and internal
    // buffers.
    for (int n = 0; n < 20000; ++n) text += "<cachedURI>/P" + std::to_string(n) + "</cachedURI>";
    int prints = 0;
    ASSERT_TRUE(CheckedTextFile::Write(path, [&](const CheckedTextFile::Emit& emit) {
        ++prints;
        emit("");
        // 4093-byte pieces leave a shorter last piece; substr clamps it at the end of the text.
        for (std::size_t at = 0; at < text.size(); at += 4093) {
            emit(std::string_view(text).substr(at, 4093));
        }
    }));
    // Write calls the printer twice for one file, so the printer must emit the same text on each
    // call for the file to match Seal(text).
    EXPECT_EQ(prints, 2);
    EXPECT_EQ(ReadRaw(path), CheckedTextFile::Seal(text));

    // The writer stores one piece and then reports failure, so WriteAtomically must give up.
    EXPECT_FALSE(TextFile::WriteAtomically(
        path, [](const TextFile::PieceWriter& write) { return write("partial") && false; }));
    EXPECT_EQ(ReadRaw(path), CheckedTextFile::Seal(text));
    // One entry means the original file remains and the abandoned temporary file is gone.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                            std::filesystem::directory_iterator()),
              1);
}

TEST(CheckedTextFile, MissingOversizedAndNonRegularFilesCountAsAbsent) {
    const std::string folder = FreshFolder();
    std::string content;
    EXPECT_FALSE(CheckedTextFile::Read(folder + "/missing.dat", content));
    EXPECT_FALSE(CheckedTextFile::Read(folder, content));  // a folder
    const std::string big = folder + "/big.dat";
    // MaxSize bytes of text plus the trailer push the file past the size limit.
    WriteRaw(big, CheckedTextFile::Seal(std::string(TextFile::MaxSize, 'x')));
    EXPECT_FALSE(CheckedTextFile::Read(big, content));
    // A failed read leaves the content empty.
    EXPECT_TRUE(content.empty());
}

TEST(TextFile, FirstLineIsBoundedAndLineEndDropped) {
    const std::string folder = FreshFolder();
    const std::string path = folder + "/client.dat";
    // Only the first line is read, with its "\r\n" removed.
    WriteRaw(path, "{\"a\":1}\r\nsecond line\n");
    std::string line;
    ASSERT_TRUE(TextFile::ReadFirstLine(path, line));
    EXPECT_EQ(line, "{\"a\":1}");
    WriteRaw(path, std::string(100, 'x'));
    // The line is 100 bytes with no line end: a limit of 99 rejects it and a limit of 100 accepts
    // it, so the limit counts the line's own bytes.
    EXPECT_FALSE(TextFile::ReadFirstLine(path, line, 99));
    EXPECT_TRUE(TextFile::ReadFirstLine(path, line, 100));
    EXPECT_FALSE(TextFile::ReadFirstLine(folder + "/missing", line));
}

TEST(TextFile, FailedWriteKeepsTheOldFile) {
    const std::string folder = FreshFolder();
    const std::string path = folder + "/settings.dat";
    ASSERT_TRUE(TextFile::WriteAtomically(path, "old"));
    // A target whose parent folder is missing cannot be created.
    EXPECT_FALSE(TextFile::WriteAtomically(folder + "/no/such/folder/file", "new"));
    std::filesystem::create_directory(folder + "/occupied");
    // The temporary file cannot be renamed onto an existing folder.
    EXPECT_FALSE(TextFile::WriteAtomically(folder + "/occupied", "new"));  // rename onto a folder
    EXPECT_EQ(ReadRaw(path), "old");
    // The written file is readable and writable by its owner only.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The pieces read drop the same line ends as the whole-file reader, also where a "\r\n" is split
// between two reads, and the trailer may be split by them too.
TEST(CheckedTextFile, PiecesDropTheLineEndsTheWholeFileReaderDrops) {
    const std::string path = FreshFolder() + "/checked.dat";
    std::string text;
    // More than 150,000 bytes, so the file needs several reads of 65536 bytes each.
    for (int n = 0; text.size() < 150'000; ++n)
        text += "<cachedURI>/p" + std::to_string(n) + "</cachedURI>";
    // A carriage return without a following line feed is kept as text and is part of what gets
    // sealed.
    text[1000] = '\r';  // a carriage return without a line feed is text
    const std::string sealed = CheckedTextFile::Seal(text);
    auto withBreaks = [&](const std::vector<std::size_t>& at, const std::string& lineEnd) {
        std::string out = sealed;
        // Insertions run from the back so that each earlier position still refers to the unchanged
        // sealed string.
        for (auto it = at.rbegin(); it != at.rend(); ++it) out.insert(*it, lineEnd);
        return out;
    };
    const std::vector<std::string> files = {
        sealed,
        withBreaks({65535, 100'000}, "\r\n"),  // "\r" ends the first read, "\n" begins the next
        withBreaks({65536, sealed.size() - 10}, "\n"),
        withBreaks({1, 2, 3, sealed.size() - 64, sealed.size() - 1}, "\r\n"),
        withBreaks({sealed.size()}, "\r\n"),
    };
    for (std::size_t i = 0; i < files.size(); ++i) {
        WriteRaw(path, files[i]);
        std::string whole;
        ASSERT_TRUE(CheckedTextFile::Read(path, whole)) << i;
        std::string pieces;
        // The 1 MiB limit is well above the file's size.
        ASSERT_TRUE(CheckedTextFile::ReadInPieces(
            path,
            [&pieces](std::string_view piece) {
                pieces.append(piece);
                return true;
            },
            1u << 20))
            << i;
        EXPECT_EQ(pieces, text) << i;
        EXPECT_EQ(whole, text) << i;
    }
    // A trailing lone "\r" is not a line end, so it lands after the trailer and the check fails.
    WriteRaw(path, sealed + "\r");  // a last "\r" stays and spoils the trailer
    EXPECT_FALSE(CheckedTextFile::ReadInPieces(
        path, [](std::string_view) { return true; }, 1u << 20));
    WriteRaw(path, sealed);
    // A limit one byte below the file's size rejects the file before any trailer check.
    EXPECT_FALSE(CheckedTextFile::ReadInPieces(
        path, [](std::string_view) { return true; }, sealed.size() - 1));
    // A callback that returns false stops the read, and ReadInPieces then reports failure.
    EXPECT_FALSE(CheckedTextFile::ReadInPieces(
        path, [](std::string_view) { return false; }, 1u << 20));
}

}  // namespace
}  // namespace Telvar::Network
