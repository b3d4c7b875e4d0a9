// A child process for interop tests (in.tftpd, panel-sim): started with a pipe on its standard
// input and output, killed by its own id when the test ends.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/Clock.h"

namespace Telvar::Test {

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { stop(); }

    bool start(const std::vector<std::string>& args) {
        int in[2], out[2];
        if (pipe(in) != 0) return false;
        if (pipe(out) != 0) return false;
        pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            std::vector<char*> argv;
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        input = in[1];
        output = out[0];
        fcntl(output, F_SETFL, O_NONBLOCK);
        return true;
    }

    void write(const std::string& text) {
        if (input >= 0 && ::write(input, text.data(), text.size()) < 0) return;
    }

    // Waits up to timeoutMs (real time) for a whole line of output containing needle; lines read
    // on the way are kept in lines.
    bool waitForLine(const std::string& needle, int timeoutMs = 5000) {
        for (std::size_t i = scanned; i < lines.size(); ++i) {
            if (lines[i].find(needle) != std::string::npos) {
                scanned = i + 1;
                return true;
            }
        }
        scanned = lines.size();
        const std::int64_t deadline =
            Platform::SystemMonotonicNanoseconds() + std::int64_t(timeoutMs) * 1000000;
        while (Platform::SystemMonotonicNanoseconds() < deadline) {
            pollfd entry{output, POLLIN, 0};
            ::poll(&entry, 1, 5);
            char buffer[4096];
            ssize_t n = ::read(output, buffer, sizeof buffer);
            if (n > 0) partial.append(buffer, static_cast<std::size_t>(n));
            std::size_t eol;
            while ((eol = partial.find('\n')) != std::string::npos) {
                lines.push_back(partial.substr(0, eol));
                partial.erase(0, eol + 1);
            }
            for (; scanned < lines.size(); ++scanned) {
                if (lines[scanned].find(needle) != std::string::npos) {
                    ++scanned;
                    return true;
                }
            }
        }
        return false;
    }

    void stop() {
        if (input >= 0) ::close(input);
        if (output >= 0) ::close(output);
        input = output = -1;
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
            pid = -1;
        }
    }

    pid_t id() const { return pid; }
    std::vector<std::string> lines;

private:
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
