// telvar-peer: a server of the product family of another kind than the link (its own route has
// type 0x1000002), for tests and for operators who want to see server links work. It runs a
// complete embedded server: --listen accepts inbound links, each --connect becomes a server-link
// routing entry of the configuration it applies to itself, and --send FILE sends the frames
// given as JSON lines from its own server route. It answers what other servers ask of a server
// and prints one JSON line per frame that reaches it, per link change, per inbound connection and
// per frame it sends.
// SIGTERM or SIGINT stop it cleanly.
//
//   telvar-peer --name NAME (--password PASSWORD | --password-file FILE)
//               [--listen PORT] [--connect HOST:PORT]... [--send FILE] [--data FOLDER]
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PeerOutput.h"
#include "SendFile.h"
#include "net/SocketAddress.h"
#include "platform/DataFolders.h"
#include "protocol/server/TelvarProtocol.h"
#include "server/EmbeddedServer.h"
#include "server/LocalServerRoute.h"
#include "util/Text.h"

namespace {

constexpr int PeerKind = 3;
constexpr std::uint32_t ServerLinkType = 0x1000002;

std::atomic<bool> stopRequested{false};

void OnStop(int) {
    stopRequested = true;
}

struct Options {
    std::string name;
    std::string password;
    bool hasPassword = false;
    int listenPort = -1;
    std::vector<std::pair<std::string, std::uint16_t>> connects;
    std::string sendFile;
    std::string dataFolder;
};

int Usage(const std::string& problem) {
    std::fprintf(stderr,
                 "telvar-peer: %s\nusage: telvar-peer --name NAME (--password PASSWORD | "
                 "--password-file FILE) [--listen PORT] [--connect HOST:PORT]... [--send FILE] "
                 "[--data FOLDER]\n",
                 problem.c_str());
    return 2;
}

bool ParsePort(const std::string& text, std::uint16_t& port) {
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long value = std::stoul(text);
    if (value > 65535) return false;
    port = std::uint16_t(value);
    return true;
}

bool ReadPasswordFile(const std::string& path, std::string& password) {
    std::ifstream in(path);
    if (!in) return false;
    std::getline(in, password);
    return true;
}

// Returns an empty text when the options are usable, else the problem.
std::string Parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return "missing value after " + arg;
        const std::string value = argv[++i];
        if (arg == "--name") {
            options.name = value[0] == '/' ? value : "/" + value;
        } else if (arg == "--password") {
            options.password = value;
            options.hasPassword = true;
        } else if (arg == "--password-file") {
            if (!ReadPasswordFile(value, options.password)) return "cannot read " + value;
            options.hasPassword = true;
        } else if (arg == "--listen") {
            std::uint16_t port = 0;
            if (!ParsePort(value, port)) return "bad port " + value;
            options.listenPort = port;
        } else if (arg == "--connect") {
            const auto colon = value.rfind(':');
            std::uint16_t port = 0;
            if (colon == std::string::npos || colon == 0 ||
                !ParsePort(value.substr(colon + 1), port) || port == 0)
                return "expected HOST:PORT, got " + value;
            options.connects.emplace_back(value.substr(0, colon), port);
        } else if (arg == "--send") {
            options.sendFile = value;
        } else if (arg == "--data") {
            options.dataFolder = value;
        } else {
            return "unknown option " + arg;
        }
    }
    if (options.name.size() < 2 || options.name.find('/', 1) != std::string::npos)
        return "--name must be one name without '/'";
    if (!options.hasPassword) return "a password is needed";
    return "";
}

// Resolves a host name to its dotted IPv4 form, so the routing entry matches the address the
// link reports once the peer has told its name.
bool Resolve(const std::string& host, std::uint16_t port, std::string& dotted) {
    Telvar::Util::SocketAddress address(host, port);
    while (!address.resolveStep()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (address.ip == 0) return false;
    dotted = Telvar::Util::SocketAddress(address.ip, port).toString();
    const auto colon = dotted.find(':');
    if (colon != std::string::npos) dotted.erase(colon);
    return true;
}

// The configuration this peer applies to itself: its name, and a server link per --connect.
// Every start gets a new identifier, so the configuration always replaces a stored one.
bool BuildConfiguration(const Options& options, TelvarProtocol::ServerConfigurationStruct& msg,
                        std::string& problem) {
    msg.number = 1;
    msg.identifier = "telvar-peer " + std::to_string(std::time(nullptr));
    msg.addressing.port = options.listenPort > 0 ? std::uint32_t(options.listenPort) : 0;
    msg.addressing.deviceName = options.name.substr(1);
    msg.addressing.uriPrefix = options.name;
    for (const auto& [host, port] : options.connects) {
        TelvarProtocol::RoutingListStruct link;
        link.routeType = ServerLinkType;
        link.port = port;
        if (!Resolve(host, port, link.host)) {
            problem = "cannot resolve " + host;
            return false;
        }
        msg.routes.push_back(std::move(link));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    const std::string problem = Parse(argc, argv, options);
    if (!problem.empty()) return Usage(problem);
    if (options.dataFolder.empty()) {
        options.dataFolder = Telvar::Platform::MakerDataFolder() + "/telvar-peer" + options.name;
    }
    TelvarPeer::SendFile sendFile;
    std::string sendProblem;
    if (!options.sendFile.empty() && !sendFile.load(options.sendFile, sendProblem)) {
        return Usage(sendProblem);
    }
    TelvarProtocol::ServerConfigurationStruct configuration;
    std::string configurationProblem;
    if (!BuildConfiguration(options, configuration, configurationProblem)) {
        return Usage(configurationProblem);
    }

    struct sigaction action {};
    action.sa_handler = OnStop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    Telvar::Network::EmbeddedServer::Setup setup;
    setup.kind = PeerKind;
    setup.acceptConnections = options.listenPort >= 0;
    setup.dataFolder = options.dataFolder;
    setup.listenPort = options.listenPort > 0 ? std::uint16_t(options.listenPort) : 0;
    setup.readPassword = [password = options.password] { return password; };
    Telvar::Util::Wipe(options.password);
    {
        // Declared before the server, so it outlives the router thread that calls it.
        TelvarPeer::PeerTap tap;
        std::unique_ptr<Telvar::Network::EmbeddedServer> server;
        try {
            server = std::make_unique<Telvar::Network::EmbeddedServer>(std::move(setup));
        } catch (const std::exception& error) {
            return Usage(std::string("cannot start: ") + error.what());
        }
        Telvar::Network::Router& router = server->GetRouter();
        LocalServerRoute* own = server->LocalRoute();
        tap.setRouter(router);
        own->frameArrived.Add(&tap, &TelvarPeer::PeerTap::onFrame);
        server->Start();
        server->ApplyConfiguration(configuration);
        if (options.listenPort >= 0) {
            if (router.listeningPort() == 0 ||
                (options.listenPort > 0 && router.listeningPort() != options.listenPort)) {
                router.listen(std::uint16_t(options.listenPort));
            }
            const std::uint16_t port = router.listeningPort();
            if (port == 0) {
                return Usage("cannot listen on port " + std::to_string(options.listenPort));
            }
            TelvarPeer::PrintLine("{\"event\": \"listening\", \"port\": " + std::to_string(port) +
                                  "}");
        }
        std::size_t acceptedSoFar = 0;
        while (!stopRequested) {
            server->Tick();
            // Every inbound connection, identified or not, so that a caller can count attempts.
            if (router.acceptedCount() != acceptedSoFar) {
                acceptedSoFar = router.acceptedCount();
                TelvarPeer::PrintLine(
                    "{\"event\": \"accepted\", \"count\": " + std::to_string(acceptedSoFar) + "}");
            }
            sendFile.step(router, *own, tap);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    TelvarPeer::PrintLine("{\"event\": \"stopped\"}");
    return 0;
}
