// Time of one full TLS handshake (RSA-2048): our client to our listener over loopback, our
// client to openssl s_server, and, for comparison, openssl's own s_time against s_server.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <regex>

#include "net/CertificateStore.h"
#include "net/PeerKeyStore.h"
#include "net_support.h"

namespace {

using namespace Telvar;
using Util::SSLSocket;

// Holds a certificate store and a peer key store for one name, both on name.dat in the private
// folder. The constructor calls ensure() and then reads the certificate and its private key, so
// both are loaded before any socket is built on them.
struct Identity {
    explicit Identity(const std::string& name)
        : certificates(name, (Bench::PrivateFolder() / (name + ".dat")).string()),
          peerKeys((Bench::PrivateFolder() / (name + ".dat")).string()) {
        certificates.ensure();
        certificates.readCertificate();
        certificates.readPrivateKey();
    }
    Util::CertificateStore certificates;
    Util::PeerKeyStore peerKeys;
};

// Drives both ends by calling isReadable until both report handshakeDone or the client leaves
// Connected, within Poll's default 10 s. The final handshakeDone check turns a dropped or
// timed-out connection into a failure.
bool Handshake(SSLSocket& client, SSLSocket* server) {
    return Bench::Poll([&] {
               client.isReadable();
               // server is null when the other end is an external process (s_server), and then
               // only the client is driven.
               if (server) server->isReadable();
               if (client.state() != Util::Socket::Connected) return true;
               return client.handshakeDone() && (!server || server->handshakeDone());
           }) &&
           client.handshakeDone();
}

// A fresh client and accept target are built in each iteration, so each one times connect, accept
// and a full handshake. The listener and both identities are made once, outside the loop.
void BM_HandshakeOwnClientToOwnListener(benchmark::State& state) {
    Identity serverSide("bench-server"), clientSide("bench-client");
    SSLSocket listener(&serverSide.certificates, &serverSide.peerKeys);
    if (!listener.listen(0)) return state.SkipWithError("listen failed");
    auto to = Bench::LoopbackPort(listener.localAddress().port);
    for (auto _ : state) {
        SSLSocket client(&clientSide.certificates, &clientSide.peerKeys);
        SSLSocket target(&serverSide.certificates, nullptr, SSLSocket::AcceptTarget{});
        client.connect(to);
        // The listener is polled until acceptTls hands the incoming connection to target.
        Bench::Poll([&] { return listener.acceptTls(target); });
        if (!Handshake(client, &target)) return state.SkipWithError("handshake failed");
    }
}
BENCHMARK(BM_HandshakeOwnClientToOwnListener)->Unit(benchmark::kMillisecond)->UseRealTime();

// Creates a throwaway RSA-2048 certificate with openssl req, then starts openssl s_server on a
// free loopback port. ready is set only once a plain TCP connect to that port succeeds. The
// destructor ends the server's whole process group.
struct OpensslServer {
    OpensslServer() {
        auto folder = Bench::PrivateFolder();
        key = (folder / "s_server.key").string();
        cert = (folder / "s_server.pem").string();
        std::string make =
            "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=peer -keyout " + key +
            " -out " + cert + " >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0) return;
        Util::Socket probe(Util::Socket::Tcp);
        probe.listen(0);
        // Listening on port 0 makes the kernel pick a free port; the probe is closed so that
        // s_server can bind the same port.
        port = probe.localAddress().port;
        probe.close(false);
        std::string log = (folder / "s_server.out").string();
        pid = fork();
        if (pid == 0) {
            // The child leads a new process group, so kill(-pid) in the destructor reaches the
            // openssl process that the shell execs into.
            setpgid(0, 0);
            std::string run = "exec openssl s_server -rev -accept " + std::to_string(port) +
                              " -cert " + cert + " -key " + key + " >" + log + " 2>&1";
            execl("/bin/sh", "sh", "-c", run.c_str(), static_cast<char*>(nullptr));
            // This line runs only if execl fails; _exit leaves the parent's copied atexit handlers
            // and stdio buffers alone.
            _exit(127);
        }
        Util::Socket check(Util::Socket::Tcp);
        ready = Bench::Poll([&] {
            // Each poll closes the check socket first, so every round is a fresh connect attempt.
            check.close(true);
            return check.connect(Bench::LoopbackPort(port)) &&
                   check.state() == Util::Socket::Connected;
        });
        check.close(false);  // s_server serves one connection at a time
    }
    ~OpensslServer() {
        if (pid > 0) {
            // A negative pid sends SIGTERM to every process in the group, and waitpid then reaps
            // the child.
            kill(-pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    std::string key, cert;
    std::uint16_t port = 0;
    pid_t pid = -1;
    bool ready = false;
};

void BM_HandshakeOwnClientToOpensslServer(benchmark::State& state) {
    OpensslServer server;
    if (!server.ready) return state.SkipWithError("openssl s_server did not start");
    Identity clientSide("bench-client");
    for (auto _ : state) {
        SSLSocket client(&clientSide.certificates, &clientSide.peerKeys);
        // The socket is non-blocking, so connect is called repeatedly inside Poll until the state
        // leaves Connecting.
        client.setBlocking(false);
        auto to = Bench::LoopbackPort(server.port);
        Bench::Poll([&] {
            client.connect(to);
            return client.state() != Util::Socket::Connecting;
        });
        if (!Handshake(client, nullptr)) {
            // The TLS error code goes into the skip message, so a failed run shows why.
            std::string why = "handshake failed: TLS error " + std::to_string(client.tlsError());
            return state.SkipWithError(why.c_str());
        }
    }
}
BENCHMARK(BM_HandshakeOwnClientToOpensslServer)->Unit(benchmark::kMillisecond)->UseRealTime();

// openssl s_time: new connections (full handshakes) per second against s_server.
void BM_OpensslSTimeAgainstSServer(benchmark::State& state) {
    OpensslServer server;
    if (!server.ready) return state.SkipWithError("openssl s_server did not start");
    double perSecond = 0;
    for (auto _ : state) {
        std::string command =
            "openssl s_time -new -time 3 -connect 127.0.0.1:" + std::to_string(server.port) +
            " 2>/dev/null";
        FILE* pipe = popen(command.c_str(), "r");
        std::string out;
        char buffer[512];
        while (pipe && fgets(buffer, sizeof buffer, pipe)) out += buffer;
        if (pipe) pclose(pipe);
        std::smatch match;
        // Takes the connection count and the seconds from the s_time output. For example, "1200
        // connections in 3.00s" gives 400 handshakes per second and 2.5 ms per handshake.
        if (std::regex_search(out, match, std::regex(R"((\d+) connections in ([\d.]+)s)"))) {
            perSecond = std::stod(match[1]) / std::stod(match[2]);
        }
    }
    state.counters["handshakes_per_s"] = perSecond;
    // If no line matched, perSecond stays 0, and this also reports 0 instead of dividing by it.
    state.counters["ms_per_handshake"] = perSecond > 0 ? 1000.0 / perSecond : 0;
}
BENCHMARK(BM_OpensslSTimeAgainstSServer)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
