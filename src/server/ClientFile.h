// Reads the one value this system needs from the shared client file client.dat, which the maker's
// client application writes in the shared client folder: the database password from which the
// server-link access digest is derived. The client application holds the machine-wide lock
// "UpdatesDirectoryLock" while it rewrites the file, so the reader takes the same lock without
// waiting and gives up when it is held. Called on the router's loop thread; re-entrant.
#pragma once

#include <string>
#include <string_view>

namespace Telvar::Network {

class ClientFile {
public:
    static constexpr const char* FileName = "client.dat";
    static constexpr const char* LockName = "UpdatesDirectoryLock";
    // Longest first line accepted; the real file is a few hundred bytes.
    static constexpr std::size_t MaxLineLength = 64 * 1024;

    // The plain database password from <folder>/client.dat. The stored value is unprotected with
    // the entropy shared with the client application. Empty when the lock is held elsewhere, the
    // file is missing, its first line is not a JSON object, the member is absent, or the value
    // does not unprotect.
    static std::string ReadDatabasePassword(const std::string& folder, std::string_view entropy);

    // The entropy shared with the client application: the "clientFileEntropy" attribute of the
    // first "config" element of the program settings file <ProgramFiles>/Telvar/config.xml that
    // has one; empty when the file or the attribute is missing.
    static std::string ConfiguredEntropy();

    // The text of "DatabasePassword" in a first line (still protected); empty when absent or not
    // a scalar. Exposed for tests of hostile content.
    static std::string PasswordMember(std::string_view line);
};

}  // namespace Telvar::Network
