// A second, unprivileged local user for tests that look at the program from another account's
// side: when the tests run as root, "nobody" (65534) plays the other user, through setpriv for
// whole programs and through a forked child for a few calls. Without root there is no second
// user and those tests are skipped.
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace Telvar::Test {

inline constexpr uid_t OtherUid = 65534;
inline constexpr const char* SetprivPath = "/usr/bin/setpriv";

inline bool CanActAsOtherUser() {
    return geteuid() == 0 && access(SetprivPath, X_OK) == 0;
}

// The command line that runs args as the other user.
inline std::vector<std::string> AsOtherUser(std::vector<std::string> args) {
    const std::string id = std::to_string(OtherUid);
    args.insert(args.begin(),
                {SetprivPath, "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
    return args;
}

// Runs work in a child process as the other user; its result is the child's.
inline bool RunAsOtherUser(const std::function<bool()>& work) {
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(OtherUid) != 0 || setuid(OtherUid) != 0) {
            _exit(2);
        }
        _exit(work() ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Makes a folder that belongs to the other user, reachable from the test's root (which mkdtemp
// made owner-only); false when it cannot be given away.
inline bool MakeFolderOfOtherUser(const std::filesystem::path& root,
                                  const std::filesystem::path& folder) {
    std::filesystem::permissions(root, std::filesystem::perms(0755));
    std::filesystem::create_directories(folder);
    return chown(folder.c_str(), OtherUid, OtherUid) == 0;
}

}  // namespace Telvar::Test
