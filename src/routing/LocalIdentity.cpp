/*
 * Gives the local route type of an application kind from a fixed table, formats the program
 * version as four dotted numbers, and lists the local addresses.
 */
#include "routing/LocalIdentity.h"

#include "net/SocketAddress.h"
#include "platform/Version.h"
#include "util/FormatText.h"

namespace Telvar::Network {

namespace {

struct KindType {
    int kind;
    std::uint32_t type;
};
constexpr KindType LocalRouteTypes[] = {{1, 0x1000001}, {3, 0x1000002}, {6, 0x1000007},
                                        {7, 0x1000008}, {9, 0x1000009}, {10, 0x100000c},
                                        {11, 0x100000e}};

}  // namespace

std::uint32_t LocalRouteType(int kind) {
    // Searches the table row by row; a kind that is not in it gives 0.
    for (const KindType& row : LocalRouteTypes) {
        if (row.kind == kind) return row.type;
    }
    return 0;
}

std::string ProgramVersionText() {
    const auto v = Platform::FileVersion();
    return Util::FormatText("{0}.{1}.{2}.{3}", {unsigned(v.major), unsigned(v.minor),
                                                unsigned(v.build), unsigned(v.revision)});
}

std::string LocalAddressListText() {
    // The result is empty when there are no local addresses, and the separator goes only between
    // entries.
    std::string text;
    for (const Util::SocketAddress& address : Util::listLocalAddresses()) {
        if (!text.empty()) text += ", ";
        text += address.toString();
    }
    return text;
}

}  // namespace Telvar::Network
