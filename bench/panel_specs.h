// Panel descriptions the benches share: a panel of the sample's kind grown to a given number of
// fully populated detector loops (127 points each) and zones.
#pragma once

#include <string>

#include "panel/db/ConfigDBWriter.h"

namespace Telvar::Bench {

inline Telvar::PanelDB::PanelSpec PanelWithLoops(const std::string& name, int number, int loops,
                                                 int zones) {
    using namespace Telvar::PanelDB;
    PanelSpec panel = SamplePanel(name, number);
    panel.devices.clear();
    for (int loop = 1; loop <= loops; ++loop) {
        DeviceSpec device{201, 20, loop, "Loop " + std::to_string(loop), 0, {}};
        for (int point = 1; point <= 127; ++point) {
            PointSpec spec;
            spec.name = "Device " + std::to_string(point);
            spec.number = point;
            spec.type = 1 + point % 5;
            device.points.push_back(spec);
        }
        panel.devices.push_back(device);
    }
    panel.zones.resize(zones, ZoneSpec{"Zone", 1, {}});
    return panel;
}

}  // namespace Telvar::Bench
