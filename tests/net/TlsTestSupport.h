// Helpers for the TLS tests: identities in temporary folders, openssl as a real peer, and a loop
// that drives handshakes by polling.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "NetTestSupport.h"
#include "net/CertificateStore.h"
#include "net/PeerKeyStore.h"
#include "net/SSLSocket.h"
#include "support/TestEnv.h"

namespace Telvar::Test {

inline std::filesystem::path TestFolder(const std::string& name) {
    auto folder = TestRoot() / name;
    std::filesystem::create_directories(folder);
    return folder;
}

inline bool HaveOpenssl() {
    return std::system("openssl version >/dev/null 2>&1") == 0;
}

// Runs a shell command and returns its exit code; output (both streams) goes to `output`.
inline int RunShell(const std::string& command, std::string* output = nullptr) {
    std::string full = command + " 2>&1";
    FILE* pipe = popen(full.c_str(), "r");
    if (!pipe) return -1;
    std::string text;
    std::array<char, 4096> buffer;
    std::size_t got;
    while ((got = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        text.append(buffer.data(), got);
    int status = pclose(pipe);
    if (output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A program run in the background with its output in a file; stopped when the object goes.
class Child {
public:
    Child(const std::string& command, const std::filesystem::path& outputFile)
        : output(outputFile) {
        pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            execl("/bin/sh", "sh", "-c", (command + " >" + outputFile.string() + " 2>&1").c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Child() { stop(); }
    void stop() {
        if (pid <= 0) return;
        kill(-pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    // Waits (polling) for the program to end; its exit code, or -1.
    int wait(int milliseconds = 10000) {
        int status = 0;
        bool ended = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, milliseconds);
        if (!ended) return -1;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string text() const { return ReadText(output); }

private:
    pid_t pid = -1;
    std::filesystem::path output;
};

inline std::uint16_t FreePort() {
    Util::Socket probe(Util::Socket::Tcp);
    probe.listen(0);
    return probe.localAddress().port;
}

// Connects client (made non-blocking) to listener over loopback and accepts the connection into
// target: both ends are then connected, their handshakes not yet begun.
inline bool ConnectOverLoopback(Util::SSLSocket& listener, Util::SSLSocket& client,
                                Util::SSLSocket& target, int milliseconds = 5000) {
    client.setBlocking(false);
    const Util::SocketAddress to(Loopback(), listener.localAddress().port);
    return WaitFor(
               [&] {
                   client.connect(to);
                   return listener.acceptTls(target);
               },
               milliseconds) &&
           WaitFor(
               [&] {
                   client.connect(to);
                   return client.state() == Util::Socket::Connected;
               },
               milliseconds);
}

// Polls both ends until each has completed its handshake or one has failed.
inline bool DriveHandshake(Util::SSLSocket& a, Util::SSLSocket* b, int milliseconds = 10000) {
    return WaitFor(
        [&] {
            a.isReadable();
            if (b) b->isReadable();
            bool failed = a.state() != Util::Socket::Connected ||
                          (b && b->state() != Util::Socket::Connected);
            return failed || (a.handshakeDone() && (!b || b->handshakeDone()));
        },
        milliseconds);
}

// An identity (certificate and key files) and a peer-key store in their own folder.
struct Identity {
    explicit Identity(const std::string& name, bool generate = true)
        : folder(TestFolder(name)),
          certificates(name, (folder / "settings.dat").string()),
          peerKeys((folder / "settings.dat").string()) {
        if (generate) certificates.ensure();
    }
    std::filesystem::path folder;
    Util::CertificateStore certificates;
    Util::PeerKeyStore peerKeys;
};

// Modulus of a PEM certificate as openssl prints it (upper-case hexadecimal).
inline std::string OpensslModulus(const std::filesystem::path& certificate) {
    std::string out;
    RunShell("openssl x509 -noout -modulus -in " + certificate.string(), &out);
    auto at = out.find("Modulus=");
    if (at == std::string::npos) return "";
    auto end = out.find('\n', at);
    return out.substr(at + 8, end - at - 8);
}

inline std::string Hex(const std::uint8_t* data, std::size_t size) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

}  // namespace Telvar::Test
