// A lock shared between processes by name: flock on <runtime>/lock/telvar/<name>. Held by one
// owner at a time across the machine; released by Unlock, by destruction, or when the holding
// process ends. One object belongs to one thread.
//
// The lock folder sits below a world-writable place (/run/lock): a folder that another user made
// first, or a name planted there, could point a root service at any file or starve it of the
// lock. So the folder must belong to root or to this process's user and be writable by its owner
// only, and the lock file is opened relative to it without following links, owner-only.
#pragma once

#include <string>

namespace Telvar::Platform {

class NamedLock {
public:
    explicit NamedLock(std::string name);
    ~NamedLock();
    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;

    // Takes the lock without waiting; false when another holder has it or the lock file cannot
    // be opened safely (Error() then says why). Calling it while holding the lock returns true.
    bool TryLock();
    void Unlock();
    bool Held() const { return descriptor >= 0; }
    const std::string& Path() const { return path; }
    // Why the last TryLock could not open the lock file; empty when it could.
    const std::string& Error() const { return error; }

private:
    // Opens (creating on demand) the lock folder after checking its owner and mode; -1 and
    // error set when it is missing, a link, or not ours.
    int OpenFolder();

    std::string name;
    std::string folder;
    std::string path;
    std::string error;
    int descriptor = -1;
};

}  // namespace Telvar::Platform
