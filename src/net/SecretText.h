// Secrets kept in files (cloud account, routing passwords, panel user codes) are stored in the
// machine-bound protected form. These wrappers work on text and wipe every plain-text copy they
// make. Re-entrant.
#pragma once

#include <string>
#include <string_view>

namespace Telvar::Network {

class SecretText {
public:
    // Protected form of plain (empty extra entropy); empty for empty input or on failure.
    static std::string Protect(std::string_view plain, std::string_view entropy = {});

    // Plain text of a protected text; false (plain empty) when it does not unprotect, which
    // includes an empty text.
    static bool Unprotect(std::string_view text, std::string& plain, std::string_view entropy = {});
};

}  // namespace Telvar::Network
