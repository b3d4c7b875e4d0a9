// Runs our executables as child processes for tests: with extra environment settings, a text on
// standard input, and standard output and error captured. Real-time waits poll with short
// sleeps under a generous deadline.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "support/ChildProcess.h"

namespace Telvar::Test {

struct ProcessResult {
    int exitCode = -1;  // -1 when it did not exit normally
    std::string out;
    std::string err;
};

class ChildRun {
public:
    ChildRun(const std::vector<std::string>& args, const EnvironmentChanges& env = {}) {
        int in[2], out[2], err[2];
        if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return;
        pid = SpawnChild(args, env, in[0], out[1], err[1], {in[1], out[0], err[0]});
        close(in[0]);
        close(out[1]);
        close(err[1]);
        input = in[1];
        output = out[0];
        errors = err[0];
    }
    ~ChildRun() {
        if (pid > 0 && !exited) {
            kill(pid, SIGKILL);
            Wait(5000);
        }
        for (int fd : {input, output, errors}) {
            if (fd >= 0) close(fd);
        }
    }
    ChildRun(const ChildRun&) = delete;
    ChildRun& operator=(const ChildRun&) = delete;

    bool Started() const { return pid > 0; }
    pid_t Pid() const { return pid; }
    // A child that has closed its input (or exited) leaves the rest unwritten.
    void Write(const std::string& text) {
        if (input >= 0 && !WriteToChild(input, text)) CloseInput();
    }
    void CloseInput() {
        if (input >= 0) close(input);
        input = -1;
    }
    // Stops reading the child's standard error: its next write there finds no reader.
    void CloseErrors() {
        if (errors >= 0) close(errors);
        errors = -1;
    }
    void Signal(int number) {
        if (pid > 0 && !exited) kill(pid, number);
    }
    // Reads output until the child exits or the deadline passes; false on timeout.
    bool Wait(int timeoutMs) {
        const std::int64_t deadline =
            Platform::SystemMonotonicNanoseconds() + std::int64_t(timeoutMs) * 1000000;
        while (!exited) {
            Drain(5);
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                exited = true;
                result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            if (Platform::SystemMonotonicNanoseconds() > deadline) return false;
        }
        Drain(0);
        return true;
    }
    // Reads what is available now, waiting at most timeoutMs for the first bytes.
    void Drain(int timeoutMs) {
        pollfd entries[2] = {{output, POLLIN, 0}, {errors, POLLIN, 0}};
        if (poll(entries, 2, timeoutMs) <= 0) return;
        ReadInto(output, result.out);
        ReadInto(errors, result.err);
    }
    const ProcessResult& Result() const { return result; }

private:
    static void ReadInto(int fd, std::string& text) {
        for (;;) {
            pollfd entry{fd, POLLIN, 0};
            if (poll(&entry, 1, 0) <= 0 || !(entry.revents & (POLLIN | POLLHUP))) return;
            char buffer[4096];
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) return;
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }

    pid_t pid = -1;
    bool exited = false;
    int input = -1, output = -1, errors = -1;
    ProcessResult result;
};

// Runs to the end (10 s at most) with the given standard input.
inline ProcessResult RunProcess(const std::vector<std::string>& args,
                                const EnvironmentChanges& env = {}, const std::string& input = "") {
    ChildRun child(args, env);
    child.Write(input);
    child.CloseInput();
    if (!child.Wait(10000)) return {};
    return child.Result();
}

}  // namespace Telvar::Test
