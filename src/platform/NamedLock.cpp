#include "platform/NamedLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

#include "platform/DataFolders.h"

namespace Telvar::Platform {

NamedLock::NamedLock(std::string name)
    : path(RuntimeFolder() + "/lock/telvar/" + std::move(name)) {}

NamedLock::~NamedLock() {
    Unlock();
}

bool NamedLock::TryLock() {
    if (descriptor >= 0) return true;
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    descriptor = fd;
    return true;
}

void NamedLock::Unlock() {
    if (descriptor < 0) return;
    flock(descriptor, LOCK_UN);
    close(descriptor);
    descriptor = -1;
}

}  // namespace Telvar::Platform
