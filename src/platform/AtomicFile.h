// Writes a whole file in one step, so that a crash or a failure never leaves half a file under its
// name: the bytes go to a temporary file of a fresh random name next to the target (so the final
// step stays within one file system), are flushed to disk, and the temporary is then renamed over
// the target (or linked to it, where an existing file must win) and the folder flushed. On any
// failure the temporary is removed and the old file stays as it was. Stray temporaries of a crash
// are named <target>.<six random letters or digits>. Re-entrant; the caller's thread does the disk
// work.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace Telvar::Platform {

// Hands one piece of the file to the temporary; false once the file has failed (further pieces
// are then dropped).
using FilePieceWriter = std::function<bool(std::string_view piece)>;
// Calls write for each piece in order; returns false to give the file up.
using FileProducer = std::function<bool(const FilePieceWriter& write)>;

enum class ExistingFile {
    Replace,  // the new file takes the name (rename)
    Keep,     // a file already under the name stays and wins (link); the call still succeeds
};

// The file gets exactly the permission bits in mode (the umask does not apply). True when path
// now names the complete file: the one just written, or with ExistingFile::Keep the one that was
// already there. A failed flush of the folder after the rename is not reported: the new file is
// already in place then.
bool WriteFileAtomically(const std::string& path, const FileProducer& produce, unsigned mode,
                         ExistingFile existing = ExistingFile::Replace);
bool WriteFileAtomically(const std::string& path, std::string_view content, unsigned mode,
                         ExistingFile existing = ExistingFile::Replace);

}  // namespace Telvar::Platform
