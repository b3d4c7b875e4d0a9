// Writes valid panel files from a plain description: the "Telvar_cfg" record stream (single
// panel or a network of panels) and the "Telvar_ds_csv" device table. Used by the panel
// simulator to serve a realistic configuration and by tests that need exact files. Fields are
// placed where the readers in ConfigDB and the formatter expect them; texts longer than their
// area are cut.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "panel/db/DSDB.h"

namespace Telvar::PanelDB {

struct PointSpec {
    std::string name;
    int number = 0;
    int sub = 0;  // non-zero: placed among the sub-point entries (from entry 127 on)
    int qualifier = 0;
    int type = 0;
    int options = 0;
    int count = 0;  // slice of the zone map table
    int start = 0;
};

struct DeviceSpec {
    int recordType = 201;  // list types with point entries take the points below
    int deviceType = 0;
    int number = 255;
    std::string text;
    std::uint16_t value = 0;
    std::vector<PointSpec> points;
};

struct ZoneSpec {
    std::string name;
    int type = 1;
    std::array<std::uint8_t, 43> raw{};  // bytes 22 to 42 are written as they stand
};

struct NamedEntrySpec {
    std::string text;
    std::uint64_t flags = 0x1000;
};

struct KeyedEntrySpec {
    std::array<std::uint8_t, 33> raw{};  // the u16 key at 0 included
};

struct RawRecord {
    std::uint16_t type = 0;
    std::vector<std::uint8_t> body;  // after the 4-byte header
};

struct PanelSpec {
    std::string model = "CP-50";
    std::string name;
    int number = 1;
    std::string settingsText;
    std::uint16_t networkFlags = 0;
    std::uint32_t address = 0;  // most significant byte = first octet
    std::uint32_t alternateAddress = 0;
    std::uint16_t port = 0;
    bool option = false;
    std::vector<DeviceSpec> devices;
    std::vector<ZoneSpec> zones;
    std::vector<std::uint16_t> zoneMap;
    std::vector<NamedEntrySpec> namedEntries;
    std::vector<KeyedEntrySpec> keyedEntries;
    std::vector<RawRecord> extra;  // appended after the others
};

struct GroupSpec {
    std::string name;
    std::vector<std::pair<int, std::uint32_t>> members;  // panel number, number in the group
};

struct DSRowSpec {
    int device = 0;
    int point = 0;
    std::array<std::string, DSEntry::kColumns> columns;  // column 0 is written from the numbers
};

std::vector<std::uint8_t> WriteRecord(std::uint16_t type, const std::vector<std::uint8_t>& body);
// One panel database: a 32-bit length followed by the records. On its own it is a single-panel
// "Telvar_cfg" file.
std::vector<std::uint8_t> WritePanelDatabase(const PanelSpec& panel);
// A network file: the header with its panel and group tables, then the panel databases.
std::vector<std::uint8_t> WriteNetworkFile(const std::vector<GroupSpec>& groups,
                                           const std::vector<PanelSpec>& panels);
std::string WriteDeviceCsv(const std::vector<DSRowSpec>& rows);

// A realistic panel: detector loops, relay and signal cards, plain modules and zones.
PanelSpec SamplePanel(const std::string& name, int number);
// Detector details for the detector-loop points of a panel.
std::vector<DSRowSpec> SampleDeviceDetails(const PanelSpec& panel);

}  // namespace Telvar::PanelDB
