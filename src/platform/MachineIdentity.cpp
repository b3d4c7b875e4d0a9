/*
 * Produces the two machine-bound inputs for protecting stored secrets: a text built from identity
 * files, and a 32-byte random secret kept in a file. LoadMachineSecret classifies the file through
 * ReadSecret. Only when the file is absent does it make the folder and write a fresh secret
 * through CreateSecret, which never replaces a file, and then read the file back, so a racing
 * creator's secret is the one used. MachineSecretProblem runs the same ReadSecret, discards the
 * bytes, and turns a damaged or unreadable state into operator text. No state is kept between
 * calls.
 */
#include "platform/MachineIdentity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/AtomicFile.h"
#include "platform/DataFolders.h"
#include "platform/Random.h"

namespace Telvar::Platform {

namespace {

// The order is fixed: MachineCharacteristicText appends values in this order, so reordering the
// list changes the text produced for the same machine.
constexpr const char* IdentitySources[] = {
    "/etc/machine-id",
    "/sys/class/dmi/id/product_uuid",
    "/sys/class/dmi/id/board_serial",
    "/sys/class/dmi/id/product_serial",
};

// First line of a small identity file; empty when unreadable (DMI serials need root).
std::string ReadIdentity(const char* path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return {};
    // Caps each value at 256 bytes, so an unexpectedly large first line cannot bloat the combined
    // text.
    if (line.size() > 256) line.resize(256);
    return line;
}

enum class SecretState { Usable, Missing, Damaged, Unreadable };

// Reads exactly 32 bytes; a longer file is as damaged as a shorter one (it is not ours).
SecretState ReadSecret(const std::string& path, MachineSecretBytes& secret, std::string& why) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        why = std::strerror(error);
        return error == ENOENT ? SecretState::Missing : SecretState::Unreadable;
    }
    // One byte larger than the secret, so a file of 33 or more bytes is found to be too long
    // without reading the rest.
    std::uint8_t buffer[sizeof(MachineSecretBytes) + 1];
    std::size_t done = 0;
    bool failed = false;
    // read may return fewer bytes than asked, so it loops. EINTR is retried, 0 means end of file,
    // and any other negative result marks the read as failed.
    while (done < sizeof buffer) {
        ssize_t got = read(fd, buffer + done, sizeof buffer - done);
        if (got < 0 && errno == EINTR) continue;
        failed = got < 0;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    close(fd);
    // Only exactly 32 bytes read without error are copied out. For example, a 31-byte file gives
    // Damaged with "31 bytes", and a 40-byte file stops at 33 and gives "more than 32 bytes".
    const bool whole = !failed && done == secret.size();
    if (whole) std::memcpy(secret.data(), buffer, secret.size());
    // Wipes the local copy of the key material before any return, whatever the outcome.
    std::memset(buffer, 0, sizeof buffer);
    if (whole) return SecretState::Usable;
    if (failed) {
        why = "read error";
        return SecretState::Unreadable;
    }
    why = done > secret.size() ? "more than 32 bytes" : std::to_string(done) + " bytes";
    return SecretState::Damaged;
}

// Writes a fresh secret and puts it in place without replacing an existing file: the first creator
// wins and everybody reads its secret.
bool CreateSecret(const std::string& path) {
    MachineSecretBytes fresh{};
    // RandomBytes throws when getrandom fails, and the exception passes out through
    // LoadMachineSecret.
    RandomBytes(fresh.data(), fresh.size());
    const bool ok = WriteFileAtomically(
        path, std::string_view(reinterpret_cast<const char*>(fresh.data()), fresh.size()), 0600,
        ExistingFile::Keep);
    // Wipes the fresh key from memory once it is written or refused.
    fresh.fill(0);
    return ok;
}

}  // namespace

std::string MachineCharacteristicText() {
    std::string text;
    for (const char* source : IdentitySources) {
        std::string value = ReadIdentity(source);
        // Unreadable or empty sources are skipped. For example, a machine with only
        // /etc/machine-id readable yields "<id>|\n".
        if (!value.empty()) text += value + "|\n";
    }
    return text;
}

std::string MachineSecretPath() {
    return ProgramDataFolder() + "/Telvar/machine.key";
}

bool LoadMachineSecret(MachineSecretBytes& secret) {
    const std::string path = MachineSecretPath();
    std::string why;
    const SecretState state = ReadSecret(path, secret, why);
    if (state == SecretState::Usable) return true;
    // A damaged or unreadable file is left untouched and reported as failure, so the operator
    // decides through MachineSecretProblem.
    if (state != SecretState::Missing) return false;
    std::error_code error;
    // Succeeds without error when the folder already exists.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    if (error || !CreateSecret(path)) return false;
    // Reads back instead of using the freshly made bytes: if another process created the file
    // first, its secret is the one in place.
    return ReadSecret(path, secret, why) == SecretState::Usable;
}

std::string MachineSecretProblem() {
    const std::string path = MachineSecretPath();
    MachineSecretBytes secret{};
    std::string why;
    const SecretState state = ReadSecret(path, secret, why);
    // The bytes are only needed to classify the file, so they are wiped at once.
    secret.fill(0);
    switch (state) {
        case SecretState::Usable:
        case SecretState::Missing:
            return {};
        case SecretState::Damaged:
            return "machine secret " + path + " is damaged (" + why +
                   ", 32 expected): protected settings can be neither read nor written; restore "
                   "the file from a backup, or delete it so that a new one is made and enter "
                   "every protected setting again";
        case SecretState::Unreadable:
            return "machine secret " + path + " cannot be read (" + why +
                   "): protected settings can be neither read nor written";
    }
    // Reached only for a value outside the four enumerators.
    return {};
}

}  // namespace Telvar::Platform
