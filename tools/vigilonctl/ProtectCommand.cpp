// "vigilonctl protect": turns a secret into the protected text that config.xml and the settings
// files keep, bound to this machine. The secret is read from standard input only, so it never
// shows in the process list or the shell history.
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "Commands.h"
#include "SecretInput.h"
#include "util/DataProtection.h"
#include "util/Text.h"

namespace Vigilonctl {
namespace {

// Passed to ReadSecretLine as its limit, so a line longer than 64 KiB makes reading fail and
// nothing is protected.
constexpr std::size_t MaxSecretSize = 64 * 1024;

// Two hexadecimal digits make one byte, so "0aFF" gives {0x0a, 0xff}. An odd length or any non-hex
// digit returns false, and empty text gives no bytes and true.
bool ParseHex(const std::string& text, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    if (text.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        if (!std::isxdigit(static_cast<unsigned char>(text[i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
            return false;
        }
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return true;
}

int Protect(const Arguments& arguments) {
    std::vector<std::uint8_t> entropy;
    std::string problem;
    // Each --entropy takes the next word as its value, and reading stops at the first problem.
    // ParseHex clears its output first, so when --entropy is repeated the last value wins.
    for (std::size_t i = 0; i < arguments.size() && problem.empty(); ++i) {
        if (arguments[i] != "--entropy") {
            problem = "unknown option '" + arguments[i] + "'";
        } else if (i + 1 >= arguments.size()) {
            problem = "--entropy needs a value";
        } else if (!ParseHex(arguments[++i], entropy)) {
            problem = "--entropy '" + arguments[i] +
                      "': the entropy is an even number of hexadecimal digits";
        }
    }
    if (!problem.empty()) {
        // The argument text is echoed back to the user, so control characters are replaced before
        // they reach the terminal.
        std::fprintf(stderr, "vigilonctl protect: %s\n",
                     Telvar::Util::WithoutControls(problem, "?").c_str());
        std::fprintf(stderr, "usage: vigilonctl protect [--entropy HEX] < secret\n");
        return 2;
    }
    std::string secret;
    if (!ReadSecretLine("Secret: ", MaxSecretSize, secret)) {
        Telvar::Util::Wipe(secret);
        std::fprintf(stderr,
                     "vigilonctl protect: no secret on standard input (or longer than %zu bytes)\n",
                     MaxSecretSize);
        return 1;
    }
    // The secret is copied into bytes and the string is wiped at once. The byte copy is then
    // zeroed right after Protect, so the plain secret lives no longer than needed.
    std::vector<std::uint8_t> plain(secret.begin(), secret.end());
    Telvar::Util::Wipe(secret);
    std::string text = Telvar::Util::DataProtection::Protect(plain, entropy);
    std::fill(plain.begin(), plain.end(), 0);
    // An empty result means protection failed, and ProtectionFailure explains why.
    if (text.empty()) {
        std::fprintf(stderr, "vigilonctl protect: %s\n", ProtectionFailure().c_str());
        return 1;
    }
    std::printf("%s\n", text.c_str());
    return 0;
}

const CommandRegistration registration(
    "protect",
    "protect [--entropy HEX]   read a secret from standard input, print its protected text",
    Protect);

}  // namespace
}  // namespace Vigilonctl
