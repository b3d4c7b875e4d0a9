// A lock shared between processes by name: flock on <runtime>/lock/telvar/<name>. Held by one
// owner at a time across the machine; released by Unlock, by destruction, or when the holding
// process ends. One object belongs to one thread.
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
    // be opened. Calling it while holding the lock returns true.
    bool TryLock();
    void Unlock();
    bool Held() const { return descriptor >= 0; }
    const std::string& Path() const { return path; }

private:
    std::string path;
    int descriptor = -1;
};

}  // namespace Telvar::Platform
