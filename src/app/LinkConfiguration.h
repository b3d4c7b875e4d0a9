// The link configuration file config.xml: which fire-alarm panels this service reaches and under
// which cloud account it talks to the cloud. The configuration tool writes it; the application
// reads it at start and whenever its last-write time changes, and turns it into a complete server
// configuration message for the embedded server. The cloud account stays in its protected form
// here; plain text exists only inside the message built for the embedded server.
//
// Owned by the application and used on the main-loop thread only (the operator tool uses its own
// instance to write the file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace TelvarProtocol {
struct ServerConfigurationStruct;
}

namespace Telvar::Network {
class EmbeddedServer;
}

namespace Telvar {

struct PanelEntry {
    std::string ip;  // dotted IPv4 or host name
    std::int32_t port = 0;
    std::string address;   // route name below the server
    std::string userCode;  // plain text in memory
    std::string name;      // display name, kept only
    // The stored user code when it is protected but does not open on this machine (another
    // machine's file, a damaged machine secret); userCode is then empty. Kept so that rewriting
    // the file does not lose it, and never sent to the panel.
    std::string protectedUserCode;

    bool UserCodeUnreadable() const { return !protectedUserCode.empty(); }
};

class LinkConfiguration {
public:
    static constexpr const char* FileName = "config.xml";
    static constexpr const char* ServiceName = "VigilonLink";
    static constexpr std::int32_t PanelRouteType = 0x2000000;
    // The configuration message carries at most this many routes.
    static constexpr std::size_t MaxPanels = 1024;

    // Reads the file. False when it cannot be read, does not parse or its root is not "link";
    // the members then keep the values of the previous load.
    bool Load(const std::string& path);
    bool Parse(std::string_view text);

    // The file as the configuration tool writes it (panel user codes in protected form); false
    // when a user code cannot be protected (the machine secret is not available), since the file
    // would otherwise lose it.
    bool Print(std::string& text) const;
    // Replaces the file in one step (temporary file, fsync, rename); false on failure, and
    // without touching the file when Print fails.
    bool Save(const std::string& path) const;

    // Addresses of the panels whose stored user code does not open on this machine.
    std::vector<std::string> UnreadableUserCodes() const;

    // A fresh configuration message for the embedded server: a new random identifier, the
    // service's own addressing, one panel route per entry whose user code is readable, and the
    // cloud account in plain text only when both parts unprotect on this machine.
    void BuildServerConfiguration(TelvarProtocol::ServerConfigurationStruct& msg) const;

    // What the application does on every (re)load of config.xml: reads the file (a failed read
    // keeps the previous values), builds the message and hands it to the embedded server. The
    // plain secrets in the message are wiped afterwards.
    void LoadAndApply(const std::string& path, Network::EmbeddedServer& server);

    std::string linkName;
    std::string userName;  // protected form
    std::string password;  // protected form
    std::vector<PanelEntry> panels;
};

}  // namespace Telvar
