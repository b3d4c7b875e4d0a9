// What this gateway says about itself to peers and to the cloud: the route type of its own
// endpoint, the program version and its local addresses. Used by the local server route and the
// cloud connector; re-entrant.
#pragma once

#include <cstdint>
#include <string>

namespace Telvar::Network {

// Route type of the local endpoint of an application kind (0 for unknown kinds).
std::uint32_t LocalRouteType(int kind);
// The program's version as four dotted numbers, most significant first.
std::string ProgramVersionText();
// The local IPv4 addresses joined with ", ".
std::string LocalAddressListText();

}  // namespace Telvar::Network
