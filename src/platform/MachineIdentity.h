// The machine's own identity for protecting stored secrets: a text of hardware and installation
// identifiers, and a random secret kept in <ProgramData>/Telvar/machine.key (mode 0600).
// Re-entrant; the secret file is read on every call, so a replaced file takes effect at once.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace Telvar::Platform {

using MachineSecretBytes = std::array<std::uint8_t, 32>;

// The contents of /etc/machine-id and the DMI identity files that exist, each followed by "|",
// one line per source.
std::string MachineCharacteristicText();

// Path of the secret file below the current ProgramData folder.
std::string MachineSecretPath();

// Reads the secret, creating it on first use. Two processes racing to create it end up with the
// same secret: the file appears whole under its name or not at all, and never replaces an
// existing one. False when it can be neither read nor created.
//
// A file that exists but holds another size than 32 bytes is damaged: it is never replaced here,
// since data protected with the key it once held would be lost without a word.
// MachineSecretProblem() says what is wrong and what the operator can do.
bool LoadMachineSecret(MachineSecretBytes& secret);

// Empty while the secret file is usable or simply not made yet; otherwise one line for the
// operator: the file, what is wrong with it, and how to repair it.
std::string MachineSecretProblem();

}  // namespace Telvar::Platform
