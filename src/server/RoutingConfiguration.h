// One configured route of the embedded server: a link to another server of the product family or
// a fire-alarm panel. Entries live in the server's routing queue, are written to settings.dat and
// are turned into live routes at every routing change. The password is held in plain text only in
// memory; files keep it in the protected form.
#pragma once

#include <cstdint>
#include <string>

#include "net/SocketAddress.h"
#include "routing/Route.h"

namespace Telvar::Network {

struct RoutingConfiguration {
    std::int32_t type = 0;  // route type code (device-type table)
    std::string userName;   // empty for panels
    std::string password;   // for panels the panel's user code
    Util::SocketAddress address;
    std::string uriPrefix;          // "/" followed by the route name
    std::uint16_t defaultPort = 0;  // port when the stored entry gives none
    bool noOffline = false;
};

// Route types of outbound server links and of fire-alarm panels.
inline constexpr std::int32_t RouteTypeServerLink = 0x1000001;
inline constexpr std::int32_t RouteTypeServer = 0x1000002;
inline constexpr std::int32_t RouteTypeFirstPanel = 0x2000000;
inline constexpr std::int32_t RouteTypeLastPanel = 0x2000008;

// True for the type codes the device-type table marks as server kinds. Entries of these kinds in
// settings.dat are not kept, and a configuration naming one is always applied.
inline bool IsServerType(std::int32_t type) {
    return IsServerTypeCode(static_cast<std::uint32_t>(type));
}

}  // namespace Telvar::Network
