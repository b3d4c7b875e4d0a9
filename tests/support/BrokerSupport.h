// A real mosquitto broker for cloud tests: a test CA and a server certificate for "localhost"
// made with openssl, a password file made with mosquitto_passwd, a TLS listener and a plain one on
// free loopback ports. Started and stopped by the test; everything lives in a fresh folder. Also a
// helper that runs an event loop on the test thread until a condition holds.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "net/Socket.h"
#include "platform/Clock.h"
#include "platform/EventLoop.h"
#include "support/ChildProcess.h"
#include "support/TestEnv.h"
#include "util/Base64.h"
#include "util/Sha256.h"

namespace Telvar::Test {

inline int Shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// The broker password a gateway derives from its password setting: it must be in the broker's
// password file for the gateway to log in.
inline std::string DerivedBrokerPassword(const std::string& setting) {
    const auto digest = Util::Sha256Digest(setting.data(), setting.size());
    return Util::Base64Encode(digest.data(), digest.size()).substr(0, 12);
}

inline std::uint16_t FreeLoopbackPort() {
    Util::Socket probe(Util::Socket::Tcp);
    probe.listen(0);
    return probe.localAddress().port;
}

// Makes a CA (ca.pem, ca.key) in `folder` and, when serverName is not empty, a server key and
// certificate for that name signed by it (server.key, server.pem).
inline bool MakeCertificates(const std::filesystem::path& folder, const std::string& serverName) {
    std::filesystem::create_directories(folder);
    const std::string f = folder.string();
    if (Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=TestCA -keyout " + f +
              "/ca.key -out " + f + "/ca.pem") != 0) {
        return false;
    }
    if (serverName.empty()) return true;
    std::ofstream(folder / "ext.cnf") << "subjectAltName=DNS:" << serverName << "\n";
    return Shell("openssl req -newkey rsa:2048 -nodes -subj /CN=" + serverName + " -keyout " + f +
                 "/server.key -out " + f + "/server.csr") == 0 &&
           Shell("openssl x509 -req -days 2 -in " + f + "/server.csr -CA " + f + "/ca.pem -CAkey " +
                 f + "/ca.key -CAcreateserial -extfile " + f + "/ext.cnf -out " + f +
                 "/server.pem") == 0;
}

class Broker {
public:
    static constexpr const char* User = "gateway";
    static constexpr const char* Password = "broker-secret";

    explicit Broker(const std::string& name, const std::string& serverName = "localhost")
        : folder(FreshFolder(name)) {
        ready = MakeCertificates(folder, serverName) &&
                Shell("mosquitto_passwd -b -c " + (folder / "passwd").string() + " " + User + " " +
                      Password) == 0;
        port = FreeLoopbackPort();
        do plainPort = FreeLoopbackPort();
        while (plainPort == port);
        // The plain listener comes first: the TLS lines below belong to the listener before them.
        std::ofstream(folder / "mosquitto.conf")
            << "user root\nper_listener_settings false\nallow_anonymous false\n"
            << "password_file " << (folder / "passwd").string() << "\n"
            << "log_dest file " << (folder / "log").string() << "\nlog_type all\n"
            << "listener " << plainPort << " 127.0.0.1\n"
            << "listener " << port << " 127.0.0.1\n"
            << "cafile " << (folder / "ca.pem").string() << "\n"
            << "certfile " << (folder / "server.pem").string() << "\n"
            << "keyfile " << (folder / "server.key").string() << "\n";
        ready = ready && start();
    }

    bool start() {
        process = std::make_unique<ChildProcess>();
        if (!process->start({"/usr/sbin/mosquitto", "-c", (folder / "mosquitto.conf").string()})) {
            return false;
        }
        // Ready once the listener takes a TCP connection.
        const std::int64_t deadline = Platform::SystemMonotonicNanoseconds() + 10'000'000'000LL;
        while (Platform::SystemMonotonicNanoseconds() < deadline) {
            Util::Socket probe(Util::Socket::Tcp);
            if (probe.connect(Util::SocketAddress("127.0.0.1", port)) &&
                probe.state() == Util::Socket::Connected) {
                return true;
            }
            usleep(20000);
        }
        return false;
    }
    void stop() { process.reset(); }

    std::string log() const {
        std::ifstream in(folder / "log");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string host() const { return "localhost:" + std::to_string(port); }
    // The listener without TLS, for clients that speak plain TCP.
    std::string plainHost() const { return "localhost:" + std::to_string(plainPort); }
    std::filesystem::path caFile() const { return folder / "ca.pem"; }

    // Each broker gets its own folder, so repeated runs in one process never read an old log.
    static std::filesystem::path FreshFolder(const std::string& name) {
        static int made = 0;
        return TestRoot() / ("broker-" + name + "-" + std::to_string(++made));
    }

    std::filesystem::path folder;
    std::uint16_t port = 0;
    std::uint16_t plainPort = 0;
    bool ready = false;

private:
    std::unique_ptr<ChildProcess> process;
};

// The broker accounts of the cloud road: the gateway's, with the password it derives from its
// password setting, the cloud service's, and one with no tie to the site (the broker grants it
// what it grants the others, as a broker without an access list would). The broker is
// restarted to read them.
constexpr const char* CloudUser = "cloud";
constexpr const char* CloudPassword = "cloud-secret";
constexpr const char* IntruderUser = "intruder";
constexpr const char* IntruderPassword = "intruder-secret";

inline bool AddCloudAccounts(Broker& broker, const std::string& gatewaySetting) {
    const std::string passwd = (broker.folder / "passwd").string();
    if (Shell("mosquitto_passwd -b " + passwd + " " + Broker::User + " " +
              DerivedBrokerPassword(gatewaySetting)) != 0 ||
        Shell("mosquitto_passwd -b " + passwd + " " + CloudUser + " " + CloudPassword) != 0 ||
        Shell("mosquitto_passwd -b " + passwd + " " + IntruderUser + " " + IntruderPassword) != 0) {
        return false;
    }
    broker.stop();
    return broker.start();
}

// Starts the cloud-sim process as the cloud service on `host` (the broker's TLS listener),
// accepting one account and giving it `clientId`; true once it is connected to the broker.
inline bool StartCloudSim(ChildProcess& sim, const Broker& broker, const std::string& host,
                          const std::string& accountUser, const std::string& accountPassword,
                          const std::string& clientId) {
    std::ofstream(broker.folder / "cloud-password") << CloudPassword << "\n";
    std::ofstream(broker.folder / "account-password") << accountPassword << "\n";
    return sim.start({BinaryPath("bin/cloud-sim"), "--broker", host, "--ca-file",
                      broker.caFile().string(), "--identity",
                      (broker.folder / "sim-identity").string(), "--user", CloudUser,
                      "--password-file", (broker.folder / "cloud-password").string(),
                      "--account-user", accountUser, "--account-password-file",
                      (broker.folder / "account-password").string(), "--client-id", clientId}) &&
           sim.waitForLine("\"event\": \"connected\"", 20000);
}

// Runs loop passes on this thread until done() or 20 s of real time.
inline bool RunUntil(Platform::EventLoop& loop, const std::function<bool()>& done,
                     int timeoutMs = 20000) {
    const std::int64_t deadline =
        Platform::SystemMonotonicNanoseconds() + std::int64_t{timeoutMs} * 1'000'000;
    while (!done()) {
        if (Platform::SystemMonotonicNanoseconds() > deadline) return false;
        loop.RunOnce(10'000'000);
    }
    return true;
}

}  // namespace Telvar::Test
