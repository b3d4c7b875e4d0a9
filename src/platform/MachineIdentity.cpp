#include "platform/MachineIdentity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/DataFolders.h"
#include "platform/Random.h"

namespace Telvar::Platform {

namespace {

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
    if (line.size() > 256) line.resize(256);
    return line;
}

bool ReadSecret(const std::string& path, MachineSecretBytes& secret) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < secret.size()) {
        ssize_t got = read(fd, secret.data() + done, secret.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    close(fd);
    return done == secret.size();
}

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t put = write(fd, data, size);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return fsync(fd) == 0;
}

// Writes a fresh secret to a private temporary file and links it into place; link() refuses to
// replace an existing file, so the first creator wins and everybody reads its secret.
bool CreateSecret(const std::string& path) {
    std::string temporary = path + ".XXXXXX";
    int fd = mkstemp(temporary.data());
    if (fd < 0) return false;
    MachineSecretBytes fresh{};
    RandomBytes(fresh.data(), fresh.size());
    bool ok = fchmod(fd, 0600) == 0 && WriteAll(fd, fresh.data(), fresh.size());
    close(fd);
    fresh.fill(0);
    if (ok && link(temporary.c_str(), path.c_str()) != 0 && errno != EEXIST) ok = false;
    unlink(temporary.c_str());
    return ok;
}

}  // namespace

std::string MachineCharacteristicText() {
    std::string text;
    for (const char* source : IdentitySources) {
        std::string value = ReadIdentity(source);
        if (!value.empty()) text += value + "|\n";
    }
    return text;
}

std::string MachineSecretPath() {
    return ProgramDataFolder() + "/Telvar/machine.key";
}

bool LoadMachineSecret(MachineSecretBytes& secret) {
    const std::string path = MachineSecretPath();
    if (ReadSecret(path, secret)) return true;
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    if (error || !CreateSecret(path)) return false;
    return ReadSecret(path, secret);
}

}  // namespace Telvar::Platform
