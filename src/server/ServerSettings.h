// The persisted settings of the embedded server: its own network settings, the identifier of the
// configuration last applied, the cloud account (protected form), the routing entries, and the
// route types of known routes by path. Kept in settings.dat and settings.dat.psv as checked text
// files; a file that is missing, damaged or edited by hand is ignored as a whole (defaults stay)
// and replaced at the next save.
//
// Owned by the embedded server and used on the router's loop thread only; it takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>

#include "net/SocketAddress.h"
#include "server/RoutingConfiguration.h"

namespace TelvarProtocol {
struct ServerConfigurationStruct;
struct AddressingStruct;
}  // namespace TelvarProtocol

namespace Telvar::Network {

class ServerSettings {
public:
    static constexpr std::uint16_t DefaultPort = 32001;
    // The configuration message carries at most this many routes; a file never yields more.
    static constexpr std::size_t MaxRoutes = 1024;

    // settingsPath: full path of settings.dat; its route types live in settingsPath + ".psv".
    explicit ServerSettings(std::string settingsPath = {});

    // settings.dat.psv, then settings.dat, into memory; marks network and routing as changed
    // (also when the files were absent). Only with persist.
    void LoadSettings();
    // Memory into settings.dat; false when the write failed (the next save tries again).
    bool SaveSettings() const;
    void LoadRouteNumbers();
    bool SaveRouteNumbers() const;

    // A configuration message into the settings; false (nothing changed) when it is not applied.
    bool ApplyServerConfiguration(const TelvarProtocol::ServerConfigurationStruct& msg);
    // The settings as a configuration message (plain secrets only inside the message).
    void ExportConfiguration(TelvarProtocol::ServerConfigurationStruct& msg) const;

    // The file contents without their trailers.
    std::string PrintSettings() const;
    bool ParseSettings(const std::string& text);
    std::string PrintRouteNumbers() const;
    void ParseRouteNumbers(std::string_view text);

    std::string RouteNumbersPath() const { return path + ".psv"; }

    Util::SocketAddress address{std::string(), DefaultPort};
    std::string subnetMask;
    std::string gateway;
    std::string dns1;
    std::string dns2;
    std::string uriPrefix;
    std::string deviceName;
    std::deque<RoutingConfiguration> routing;
    std::string cloudUserName;  // protected form
    std::string cloudPassword;  // protected form
    bool networkChanged = false;
    bool routingChanged = false;
    std::string path;
    std::string dbVersion;
    bool persist = true;
    std::map<std::string, std::int32_t> routeTypes;

private:
    bool ApplyAddressing(const TelvarProtocol::AddressingStruct& addressing);
};

}  // namespace Telvar::Network
