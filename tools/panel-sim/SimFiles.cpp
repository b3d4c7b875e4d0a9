/*
 * Builds the two files a simulated panel serves from a SimPanel description: a binary
 * configuration database and a comma-separated device-detail table. Each database record is a
 * zero-filled, little-endian byte buffer that starts with a two-byte type and a two-byte total
 * length, so every field left unwritten stays zero. BuildConfigFile appends the records in a fixed
 * order and puts their combined size in front. ZoneMapRecord and DeviceRecord walk devices and
 * points in the same order, so the map index written into each point entry selects that point's
 * zone in record 108.
 */
#include "SimFiles.h"

#include <algorithm>
#include <cstring>

#include "panel/db/ProductCatalog.h"

namespace PanelSim {

namespace {

constexpr int kZoneEntrySize = 43;
constexpr int kPointEntrySize = 30;  // zone-capable panels
constexpr int kDeviceHead = 31;

class Record {
public:
    // The length counts the four header bytes, so Record(10, 40) leaves 36 body bytes from offset
    // 4.
    Record(int type, std::size_t length) : bytes(length, 0) {
        put16(0, type);
        put16(2, static_cast<int>(length));
    }
    // at() throws std::out_of_range for a field beyond the record instead of writing past its end.
    void put8(std::size_t at, int v) { bytes.at(at) = static_cast<std::uint8_t>(v); }
    // Low byte first: put16(2, 0x0140) stores 0x40 and then 0x01.
    void put16(std::size_t at, int v) {
        put8(at, v & 0xff);
        put8(at + 1, (v >> 8) & 0xff);
    }
    void put32(std::size_t at, std::uint32_t v) {
        put16(at, static_cast<int>(v & 0xffff));
        put16(at + 2, static_cast<int>(v >> 16));
    }
    // Zero-terminated text cut to fit an area of `area` bytes.
    void text(std::size_t at, const std::string& s, std::size_t area) {
        // At most area - 1 bytes are copied onto a zeroed buffer, so the text is always followed
        // by a zero. For example, a 25-character name in a 21-byte area keeps 20 characters.
        std::size_t n = std::min(s.size(), area - 1);
        std::memcpy(bytes.data() + at, s.data(), n);
    }
    std::vector<std::uint8_t> bytes;
};

void Append(std::vector<std::uint8_t>& out, const Record& record) {
    out.insert(out.end(), record.bytes.begin(), record.bytes.end());
}

Record ModelRecord(const SimPanel& panel) {
    Record r(10, 40);
    r.text(6, panel.model, 32);
    return r;
}

Record NetworkRecord(const SimPanel& panel) {
    Record r(100, 64);
    r.text(6, "DHCP=0", 16);
    r.put32(23, panel.ip);
    r.put16(35, 0);  // flag bit 0 clear: the address at 23 applies
    r.put16(57, panel.port);
    return r;
}

Record IdentityRecord(const SimPanel& panel) {
    Record r(104, 440);
    r.text(88, panel.name, 40);
    r.put8(437, panel.panelNumber);
    return r;
}

Record ZoneRecord(const SimPanel& panel) {
    // Six header bytes, then 43 bytes per zone holding a 21-byte name and a type byte; four zones
    // make 178 bytes.
    Record r(106, 6 + kZoneEntrySize * panel.zones.size());
    for (std::size_t z = 0; z < panel.zones.size(); ++z) {
        const std::size_t at = 6 + z * kZoneEntrySize;
        r.text(at, panel.zones[z].name, 21);
        r.put8(at + 21, panel.zones[z].type);
    }
    return r;
}

// Record 108 maps table positions to zones; each point owns one position.
Record ZoneMapRecord(const SimPanel& panel) {
    std::vector<int> map;
    for (const auto& device : panel.devices) {
        for (const auto& point : device.points) map.push_back(point.zone);
    }
    // One 16-bit zone number per point, in device-then-point order; a point with zone 0 still
    // takes a position.
    Record r(108, 6 + 2 * map.size());
    for (std::size_t i = 0; i < map.size(); ++i) r.put16(6 + 2 * i, map[i]);
    return r;
}

Record DeviceRecord(const SimDevice& device, int& mapIndex) {
    int entries = 0;
    // The entry count is the highest point number, not the number of points. Point numbers
    // therefore start at 1, and gaps leave zeroed entries whose type byte 0 means no point.
    for (const auto& point : device.points) entries = std::max(entries, point.number);
    Record r(device.recordType, kDeviceHead + kPointEntrySize * static_cast<std::size_t>(entries));
    r.put8(27, device.deviceType);
    r.put8(28, device.deviceNumber);
    for (const auto& point : device.points) {
        const std::size_t at =
            kDeviceHead + kPointEntrySize * static_cast<std::size_t>(point.number - 1);
        r.text(at, point.name, 21);
        r.put8(at + 21, point.number);
        r.put8(at + 22, 0);
        r.put8(at + 24, point.type);
        r.put16(at + 26, 1);
        // mapIndex runs on across devices. With DefaultPanel, the six loop points take positions 0
        // to 5, the inputs 6 and 7, and the relays 8 and 9.
        r.put16(at + 28, mapIndex++);
    }
    return r;
}

}  // namespace

SimPanel DefaultPanel(const std::string& name, std::uint16_t port) {
    SimPanel panel;
    panel.model = std::string(Telvar::PanelDB::kSampleZoneModel) + " Rev 2";
    panel.name = name;
    panel.ip = 0x7f000001;
    panel.port = port;
    panel.zones = {{"Ground Floor", 1}, {"First Floor", 1}, {"Kitchen", 2}, {"Sprinklers", 3}};
    SimDevice loop{201, 3, 1, {}};
    const char* rooms[] = {"Lobby", "Office 1", "Office 2", "Stairs", "Kitchen", "Plant Room"};
    for (int i = 0; i < 6; ++i) {
        // Point types cycle 1, 2, 3; the first three detectors map to zone 1 and the last three to
        // zone 2.
        loop.points.push_back({i + 1, 1 + i % 3, std::string("Detector ") + rooms[i], 1 + i / 3});
    }
    SimDevice inputs{205, 4, 1, {{1, 52, "Flow Switch", 4}, {2, 53, "Tamper Switch", 4}}};
    SimDevice relays{206, 5, 2, {{1, 7, "Door Holders", 0}, {2, 7, "Plant Shutdown", 0}}};
    panel.devices = {loop, inputs, relays};
    return panel;
}

std::vector<std::uint8_t> BuildConfigFile(const SimPanel& panel) {
    std::vector<std::uint8_t> records;
    Append(records, ModelRecord(panel));
    Append(records, NetworkRecord(panel));
    Append(records, IdentityRecord(panel));
    Append(records, ZoneRecord(panel));
    Append(records, ZoneMapRecord(panel));
    int mapIndex = 0;
    // Starts at 0 to match the first position ZoneMapRecord writes.
    for (const auto& device : panel.devices) Append(records, DeviceRecord(device, mapIndex));
    std::vector<std::uint8_t> file(4);
    const std::uint32_t n = static_cast<std::uint32_t>(records.size());
    // Four-byte little-endian count of the record bytes only, not counting itself.
    for (int i = 0; i < 4; ++i) file[i] = static_cast<std::uint8_t>(n >> (8 * i));
    file.insert(file.end(), records.begin(), records.end());
    return file;
}

std::string BuildDeviceTable(const SimPanel& panel) {
    std::string out = "Address";
    // A header of 29 names: Address, then Column1 to Column28.
    for (int column = 1; column < 29; ++column) out += ",Column" + std::to_string(column);
    out += "\r\n";
    for (const auto& device : panel.devices) {
        for (const auto& point : device.points) {
            out += std::to_string(device.deviceNumber) + ":" + std::to_string(point.number);
            out += "," + point.name;
            for (int column = 2; column < 29; ++column) {
                // Each row holds "device:point", the name, and 27 more columns, of which only
                // column 3 is filled, as "Model <type>".
                out += column == 3 ? ",Model " + std::to_string(point.type) : std::string(",");
            }
            out += "\r\n";
        }
    }
    return out;
}

}  // namespace PanelSim
