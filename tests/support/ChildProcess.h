// A program run as a child process by tests and benchmarks (our own executables, in.tftpd,
// openssl): pipes on its standard input and output, whole output lines kept, stopped by its own
// id when the object goes. Real-time waits poll in short steps under a deadline. Header only and
// free of the test framework, so the benchmark programs use it too. One thread per object.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "platform/Clock.h"

namespace Telvar::Test {

// Environment changes for a child: name -> value; the value Unset removes the variable.
using EnvironmentChanges = std::map<std::string, std::string>;
inline const std::string Unset = "\x01";

// Forks and runs args[0] (a path) with `in`, `out` and `err` as its standard handles (-1 keeps
// the parent's) and the environment changes applied; every handle in `parentEnds` is closed in
// the child. The child's id, or -1.
inline pid_t SpawnChild(const std::vector<std::string>& args, const EnvironmentChanges& environment,
                        int in, int out, int err, const std::vector<int>& parentEnds) {
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child != 0) return child;
    // A test that crashes must not leave its peers running: a broker or server left behind keeps
    // the test's output pipe open, and ctest would wait on it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    const int wanted[3] = {in, out, err};
    for (int target = 0; target < 3; ++target) {
        if (wanted[target] >= 0) dup2(wanted[target], target);
    }
    for (int fd : wanted) {
        if (fd > 2) ::close(fd);
    }
    for (int fd : parentEnds) ::close(fd);
    for (const auto& [name, value] : environment) {
        if (value == Unset) {
            unsetenv(name.c_str());
        } else {
            setenv(name.c_str(), value.c_str(), 1);
        }
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

// Writes all of text to a child's input pipe; false when the child has closed it (or gone). The
// calling thread holds SIGPIPE back meanwhile and takes the one the failed write raised, so a
// child that exits before it reads fails the check that follows instead of killing the test.
inline bool WriteToChild(int fd, const std::string& text) {
    if (fd < 0) return false;
    sigset_t pipeSignal, previous, pending;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigpending(&pending);
    const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    std::size_t done = 0;
    bool broken = false;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            broken = n < 0 && errno == EPIPE;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (broken && !alreadyPending) {
        const timespec now{};
        while (sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return done == text.size();
}

class ChildProcess {
public:
    ChildProcess() = default;
    explicit ChildProcess(const std::vector<std::string>& args,
                          const EnvironmentChanges& environment = {}) {
        start(args, environment);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { stop(); }

    // args[0] is the program's path. Standard error stays the test's own.
    bool start(const std::vector<std::string>& args, const EnvironmentChanges& environment = {}) {
        int in[2], out[2];
        if (pipe(in) != 0) return false;
        if (pipe(out) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return false;
        }
        pid = SpawnChild(args, environment, in[0], out[1], -1, {in[1], out[0]});
        if (pid < 0) return false;
        ::close(in[0]);
        ::close(out[1]);
        input = in[1];
        output = out[0];
        fcntl(output, F_SETFL, O_NONBLOCK);
        return true;
    }

    bool started() const { return pid > 0; }
    pid_t id() const { return pid; }

    // False when the child no longer reads its input.
    bool write(const std::string& text) { return WriteToChild(input, text); }

    // Hands the output pipe (blocking) to a caller that reads it on a thread of its own; lines
    // are then no longer collected here.
    int takeOutput() {
        const int fd = output;
        output = -1;
        if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return fd;
    }

    // Waits up to timeoutMs (real time) for an output line after the last one found that
    // contains needle.
    bool waitForLine(const std::string& needle, int timeoutMs = 5000) {
        return waitUntil(timeoutMs, [&] {
            for (; scanned < lines.size(); ++scanned) {
                if (lines[scanned].find(needle) != std::string::npos) {
                    ++scanned;
                    return true;
                }
            }
            return false;
        });
    }

    // Waits up to timeoutMs for any output line, old or new, that matches the pattern.
    bool waitForMatch(const std::string& pattern, int timeoutMs = 5000) {
        const std::regex re(pattern);
        std::size_t checked = 0;
        return waitUntil(timeoutMs, [&] {
            for (; checked < lines.size(); ++checked) {
                if (std::regex_search(lines[checked], re)) return true;
            }
            return false;
        });
    }

    // Takes whatever output has arrived into `lines`, without waiting (for callers that wait on
    // something else, such as an event loop, and look at the lines themselves).
    void collectOutput() { readAvailable(0); }

    // Whether a line matching the pattern has been printed by now.
    bool printed(const std::string& pattern) {
        readAvailable(0);
        const std::regex re(pattern);
        for (const auto& line : lines) {
            if (std::regex_search(line, re)) return true;
        }
        return false;
    }

    // SIGTERM, then up to timeoutMs for the child to end (SIGKILL after that). Its exit code;
    // -1 when it did not exit by itself in time or ended on a signal.
    int stop(int timeoutMs = 5000) {
        if (input >= 0) ::close(input);
        input = -1;
        int code = -1;
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            const bool ended =
                waitUntil(timeoutMs, [&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
            if (ended) {
                code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            } else {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
            }
            pid = -1;
        }
        readAvailable(0);
        if (output >= 0) ::close(output);
        output = -1;
        return code;
    }

    std::vector<std::string> lines;

private:
    // Reads output while waiting for `done`; false when the deadline passed first.
    template <typename Done>
    bool waitUntil(int timeoutMs, Done done) {
        const std::int64_t deadline =
            Platform::SystemMonotonicNanoseconds() + std::int64_t(timeoutMs) * 1000000;
        for (;;) {
            readAvailable(0);
            if (done()) return true;
            if (Platform::SystemMonotonicNanoseconds() >= deadline) return false;
            readAvailable(5);
        }
    }

    // Collects whole lines of what is available, waiting at most timeoutMs for the first bytes.
    void readAvailable(int timeoutMs) {
        if (output < 0) return;
        pollfd entry{output, POLLIN, 0};
        if (::poll(&entry, 1, timeoutMs) <= 0) return;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(output, buffer, sizeof buffer)) > 0) {
            partial.append(buffer, static_cast<std::size_t>(n));
        }
        std::size_t eol;
        while ((eol = partial.find('\n')) != std::string::npos) {
            lines.push_back(partial.substr(0, eol));
            partial.erase(0, eol + 1);
        }
    }

    pid_t pid = -1;
    int input = -1;
    int output = -1;
    std::string partial;
    std::size_t scanned = 0;
};

// A loopback port that was free a moment ago (type SOCK_DGRAM or SOCK_STREAM).
inline std::uint16_t FreeLoopbackPort(int type) {
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace Telvar::Test
