// Reading a secret (a password, a panel user code, a text to protect) for vigilonctl: from the
// terminal with echo off after a prompt, or from standard input when it is a pipe, so a secret
// never shows in the process list or the shell history. Main thread only.
#pragma once

#include <cstddef>
#include <string>

namespace Vigilonctl {

// Reads up to the first line end or the end of input (a trailing carriage return dropped); false
// when the result is empty or longer than maxSize. prompt is shown on standard error only when
// standard input is a terminal.
bool ReadSecretLine(const char* prompt, std::size_t maxSize, std::string& secret);

// One line for standard error when protecting a secret failed: what is wrong with the machine
// secret, or that it is not available.
std::string ProtectionFailure();

}  // namespace Vigilonctl
