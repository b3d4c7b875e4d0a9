/*
 * Tells whether a route type code is one of five fixed server kinds, by a linear search of a
 * constant table.
 */
#include "server/RoutingConfiguration.h"

#include <algorithm>
#include <array>

namespace Telvar::Network {

bool IsServerType(std::int32_t type) {
    static constexpr std::array<std::int32_t, 5> serverKinds = {0x1000002, 0x1000007, 0x1000009,
                                                                0x100000C, 0x100000E};
    return std::find(serverKinds.begin(), serverKinds.end(), type) != serverKinds.end();
}

}  // namespace Telvar::Network
