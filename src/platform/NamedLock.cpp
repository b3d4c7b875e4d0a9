/*
 * Implements the cross-process named lock. The constructor fixes the name, folder and path.
 * TryLock gets a descriptor for the lock folder from OpenFolder, which checks its owner and mode.
 * It then opens the lock file relative to that descriptor without following links, checks that it
 * is a regular file with an accepted owner, and takes a non-blocking exclusive flock. The kept
 * descriptor is the only state saying the lock is held; Unlock and the destructor release it and
 * reset the descriptor to -1.
 */
#include "platform/NamedLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/DataFolders.h"

namespace Telvar::Platform {

namespace {

// The runtime folder's "lock" child is shared by every program (1777 on Debian); it is only made
// when missing, as the system makes it.
bool EnsureSharedLockParent(const std::string& parent) {
    // mkdir's mode is masked by the umask, so chmod sets 1777 (sticky, writable by all) explicitly
    // on a folder made here. OpenFolder ignores the result and relies on the next mkdir and checks
    // to fail instead.
    if (mkdir(parent.c_str(), 0755) == 0) return chmod(parent.c_str(), 01777) == 0;
    return errno == EEXIST;
}

bool TrustedOwner(uid_t owner) {
    // Accepts root or the effective user of this process.
    return owner == 0 || owner == geteuid();
}

}  // namespace

NamedLock::NamedLock(std::string lockName)
    : name(std::move(lockName)),
      folder(RuntimeFolder() + "/lock/telvar"),
      path(folder + "/" + name) {}

NamedLock::~NamedLock() {
    Unlock();
}

int NamedLock::OpenFolder() {
    // Cuts the last component, giving "<runtime>/lock".
    const std::string parent = folder.substr(0, folder.rfind('/'));
    EnsureSharedLockParent(parent);
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        error = folder + ": cannot be created: " + std::strerror(errno);
        return -1;
    }
    // O_NOFOLLOW refuses a symbolic link as the last component, and O_DIRECTORY refuses anything
    // that is not a folder.
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = folder + ": cannot be opened (a link or not a folder?): " + std::strerror(errno);
        return -1;
    }
    struct stat info {};
    // 022 are the group and other write bits: a folder with mode 0755 passes, while 0775 or 0777
    // is refused.
    if (fstat(fd, &info) != 0 || !TrustedOwner(info.st_uid) || (info.st_mode & 022) != 0) {
        error = folder +
                ": refused: it must belong to root or to this service's user and be "
                "writable by its owner only";
        close(fd);
        return -1;
    }
    return fd;
}

bool NamedLock::TryLock() {
    // Calling it again while holding the lock keeps the same descriptor and takes nothing new.
    if (descriptor >= 0) return true;
    error.clear();
    const int folderFd = OpenFolder();
    if (folderFd < 0) return false;
    // Opening relative to the checked folder descriptor means a folder renamed or swapped after
    // the check cannot redirect the open. O_NONBLOCK keeps a planted FIFO from hanging the open.
    const int fd = openat(folderFd, name.c_str(),
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK, 0600);
    // Saved before close, which may overwrite errno.
    const int openError = errno;
    close(folderFd);
    if (fd < 0) {
        error = path + ": cannot be opened: " + std::strerror(openError);
        return false;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !TrustedOwner(info.st_uid)) {
        error = path + ": refused: not a regular file of root or this service's user";
        close(fd);
        return false;
    }
    // When another holder has the lock, it returns false with error left empty, which is how
    // callers tell contention from failure.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    descriptor = fd;
    return true;
}

void NamedLock::Unlock() {
    if (descriptor < 0) return;
    // Closing the last descriptor would release the lock too; the explicit unlock releases it even
    // if another descriptor shares the open file.
    flock(descriptor, LOCK_UN);
    close(descriptor);
    descriptor = -1;
}

}  // namespace Telvar::Platform
