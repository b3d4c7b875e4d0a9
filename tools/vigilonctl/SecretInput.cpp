/*
 * Reads secret lines for vigilonctl and explains protection failures. A HiddenInput object lives
 * for the whole read, so echo is off while the line is typed and is restored when ReadSecretLine
 * returns. ProtectionFailure falls back to a fixed text when the machine reports no problem.
 */
#include "SecretInput.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "platform/MachineIdentity.h"
#include "util/Text.h"

namespace Vigilonctl {
namespace {

// Turns terminal echo off while the secret is typed; restores it on destruction.
class HiddenInput {
public:
    explicit HiddenInput(const char* prompt) {
        // With a pipe, or attributes that cannot be read, echo is left alone and no prompt is
        // shown. active stays false, so the destructor does nothing.
        if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved) != 0) return;
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        active = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        std::fputs(prompt, stderr);
    }
    ~HiddenInput() {
        if (!active) return;
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        // The user's Enter was not echoed, so the newline is written here.
        std::fputs("\n", stderr);
    }
    HiddenInput(const HiddenInput&) = delete;
    HiddenInput& operator=(const HiddenInput&) = delete;

private:
    termios saved{};
    bool active = false;
};

}  // namespace

bool ReadSecretLine(const char* prompt, std::size_t maxSize, std::string& secret) {
    HiddenInput hidden(prompt);
    int c = 0;
    while ((c = std::getchar()) != EOF && c != '\n') {
        // The size is checked before each push, so with maxSize 256 the 257th character wipes the
        // secret and fails.
        if (secret.size() == maxSize) {
            Telvar::Util::Wipe(secret);
            return false;
        }
        secret.push_back(static_cast<char>(c));
    }
    // A CRLF line end leaves '\r' behind, so it is dropped.
    if (!secret.empty() && secret.back() == '\r') secret.pop_back();
    return !secret.empty();
}

std::string ProtectionFailure() {
    const std::string problem = Telvar::Platform::MachineSecretProblem();
    return problem.empty() ? "the machine secret is not available" : problem;
}

}  // namespace Vigilonctl
