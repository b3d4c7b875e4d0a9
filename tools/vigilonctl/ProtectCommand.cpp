// "vigilonctl protect": turns a secret into the protected text that config.xml and the settings
// files keep, bound to this machine. The secret is read from standard input only, so it never
// shows in the process list or the shell history.
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "Commands.h"
#include "util/DataProtection.h"
#include "util/Text.h"

namespace Vigilonctl {
namespace {

constexpr std::size_t MaxSecretSize = 64 * 1024;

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

// Turns terminal echo off while the secret is typed; restores it on destruction.
class HiddenInput {
public:
    HiddenInput() {
        if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved) != 0) return;
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        active = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        std::fputs("Secret: ", stderr);
    }
    ~HiddenInput() {
        if (!active) return;
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputs("\n", stderr);
    }

private:
    termios saved{};
    bool active = false;
};

// Reads the secret: everything up to the end of input or the first line end, whichever comes
// first; false when it is empty or too long.
bool ReadSecret(std::string& secret) {
    HiddenInput hidden;
    int c = 0;
    while ((c = std::getchar()) != EOF && c != '\n') {
        if (secret.size() == MaxSecretSize) return false;
        secret.push_back(static_cast<char>(c));
    }
    if (!secret.empty() && secret.back() == '\r') secret.pop_back();
    return !secret.empty();
}

int Protect(const Arguments& arguments) {
    std::vector<std::uint8_t> entropy;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "--entropy" && i + 1 < arguments.size() &&
            ParseHex(arguments[i + 1], entropy)) {
            ++i;
            continue;
        }
        std::fprintf(stderr, "usage: vigilonctl protect [--entropy HEX] < secret\n");
        return 2;
    }
    std::string secret;
    if (!ReadSecret(secret)) {
        Telvar::Util::Wipe(secret);
        std::fprintf(stderr,
                     "vigilonctl protect: no secret on standard input (or longer than %zu bytes)\n",
                     MaxSecretSize);
        return 1;
    }
    std::vector<std::uint8_t> plain(secret.begin(), secret.end());
    Telvar::Util::Wipe(secret);
    std::string text = Telvar::Util::DataProtection::Protect(plain, entropy);
    std::fill(plain.begin(), plain.end(), 0);
    if (text.empty()) {
        std::fprintf(stderr, "vigilonctl protect: the machine secret is not available\n");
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
