// The two files a simulated panel serves over TFTP: its binary configuration database and the
// device-detail table. Built from a small description of the panel unless files are given.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace PanelSim {

struct SimPoint {
    int number = 0;
    int type = 0;  // point type byte; 0 means no point
    std::string name;
    int zone = 0;  // zone the point maps to, 0 for none
};

struct SimDevice {
    int recordType = 201;  // a record type with point entries
    int deviceType = 3;
    int deviceNumber = 1;
    std::vector<SimPoint> points;
};

struct SimZone {
    std::string name;
    int type = 0;
};

struct SimPanel {
    std::string model;
    std::string name;
    int panelNumber = 1;
    std::uint32_t ip = 0;  // first octet in the most significant byte
    std::uint16_t port = 0;
    std::vector<SimZone> zones;
    std::vector<SimDevice> devices;
};

// A panel with a loop of detectors, a zone input card, a relay card and four zones.
SimPanel DefaultPanel(const std::string& name, std::uint16_t port);

// The configuration database in the single-panel form (32-bit length, then records).
std::vector<std::uint8_t> BuildConfigFile(const SimPanel& panel);
// The device-detail table: a header line, then one row of 29 columns per point.
std::string BuildDeviceTable(const SimPanel& panel);

}  // namespace PanelSim
