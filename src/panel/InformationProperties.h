// Turns the description of one object (a panel, module, point, zone, BACnet setting or server,
// as the panel routes publish them) into the flat list of labelled properties the cloud service
// shows. Keys and labels are part of what the cloud stores: they stay exactly as they are, odd
// spaces included. Pure functions; the local server route's cloud bridge calls them on its
// loop thread.
#pragma once

#include <string>
#include <vector>

#include "protocol/server/TelvarProtocol.h"

namespace Telvar::Panel {

struct PropertyItem {
    std::string key;
    std::string label;
    std::string value;
};

// The properties of `info` by its type, then one "StringData<number>:<flag>" item per free
// property. `sourcePath` is the frame's source path (a panel's serial number is its last part).
// Items with an empty key, label or value are left out.
std::vector<PropertyItem> InformationProperties(const TelvarProtocol::InformationStruct& info,
                                                const std::string& sourcePath);

}  // namespace Telvar::Panel
