// telvar-peer: a small server of the product family built from the routing core, for tests and
// for operators who want to see a server link work. It runs a router with its own embedded server
// route, accepts inbound links with --listen, opens an outbound link per --connect, and prints one
// JSON line per frame that reaches it and per link change. SIGTERM or SIGINT stop it cleanly.
//
//   telvar-peer --name NAME (--password PASSWORD | --password-file FILE)
//               [--listen PORT] [--connect HOST:PORT]... [--data FOLDER]
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PeerServer.h"
#include "platform/DataFolders.h"
#include "routing/ActiveRoute.h"

namespace {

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
    std::string dataFolder;
};

int Usage(const std::string& problem) {
    std::fprintf(stderr,
                 "telvar-peer: %s\nusage: telvar-peer --name NAME (--password PASSWORD | "
                 "--password-file FILE) [--listen PORT] [--connect HOST:PORT]... [--data FOLDER]\n",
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
                !ParsePort(value.substr(colon + 1), port))
                return "expected HOST:PORT, got " + value;
            options.connects.emplace_back(value.substr(0, colon), port);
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

}  // namespace

int main(int argc, char** argv) {
    Options options;
    const std::string problem = Parse(argc, argv, options);
    if (!problem.empty()) return Usage(problem);
    if (options.dataFolder.empty()) {
        options.dataFolder = Telvar::Platform::DataFolder(7) + "/telvar-peer" + options.name;
    }
    std::error_code error;
    std::filesystem::create_directories(options.dataFolder, error);
    if (error) return Usage("cannot create " + options.dataFolder);

    struct sigaction action {};
    action.sa_handler = OnStop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    TelvarPeer::PeerServer server(options.password, options.dataFolder);
    if (!server.ensureIdentity()) return Usage("cannot create the TLS identity");
    {
        Telvar::Network::Router router(&server, nullptr);
        server.setRouter(&router);
        router.setLocalRoute(new TelvarPeer::PrintingRoute(router, options.listenPort >= 0));
        router.setName(options.name);
        router.setDisplayName(options.name.substr(1));
        if (options.listenPort >= 0) {
            if (!router.listen(std::uint16_t(options.listenPort))) {
                return Usage("cannot listen on port " + std::to_string(options.listenPort));
            }
            TelvarPeer::PrintLine("{\"event\": \"listening\", \"port\": " +
                                  std::to_string(router.listeningPort()) + "}");
        }
        for (const auto& [host, port] : options.connects) {
            Telvar::Util::SocketAddress address(host, port);
            while (!address.resolveStep())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (address.ip == 0) return Usage("cannot resolve " + host);
            server.addOutbound(address);
            router.addRoute(new Telvar::Network::ActiveRoute(0x1000008, "", address, router, ""));
        }
        while (!stopRequested) {
            router.tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    TelvarPeer::PrintLine("{\"event\": \"stopped\"}");
    return 0;
}
