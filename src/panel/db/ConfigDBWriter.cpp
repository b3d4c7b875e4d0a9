/*
 * Builds the binary panel database and network file, plus the device-detail CSV, from a plain
 * description. Every binary field goes through Area, which writes little-endian values at fixed
 * offsets into a zero-filled buffer. Offsets inside a record count from the record's start, so the
 * first four bytes are cut off and WriteRecord adds the type-and-length header in their place.
 * PanelRecords emits Model, Network and Identity first, then the optional tables when non-empty,
 * then device and extra records in the order given.
 */
#include "panel/db/ConfigDBWriter.h"

#include <algorithm>

#include "panel/db/ConfigDB.h"
#include "panel/db/ProductCatalog.h"

namespace Telvar::PanelDB {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Little-endian stores into a zero-filled area that grows as needed.
class Area {
public:
    explicit Area(std::size_t size) : bytes(size, 0) {}

    void u8(std::size_t offset, unsigned value) {
        at(offset, 1)[0] = static_cast<std::uint8_t>(value);
    }
    void u16(std::size_t offset, unsigned value) { store(offset, value, 2); }
    void u32(std::size_t offset, std::uint32_t value) { store(offset, value, 4); }
    void u64(std::size_t offset, std::uint64_t value) { store(offset, value, 8); }
    // Text cut to leave room for its terminator inside an area of areaSize bytes.
    void text(std::size_t offset, const std::string& value, std::size_t areaSize) {
        // Copies at most areaSize - 1 characters and makes sure all areaSize bytes exist; bytes
        // after the copied text are not cleared, so they are zero only where nothing was stored
        // before.
        const std::size_t n = std::min(value.size(), areaSize - 1);
        std::copy_n(value.begin(), n, at(offset, areaSize));
    }
    void raw(std::size_t offset, const std::uint8_t* data, std::size_t size) {
        std::copy_n(data, size, at(offset, size));
    }
    Bytes take() { return std::move(bytes); }

private:
    std::uint8_t* at(std::size_t offset, std::size_t size) {
        // Grows with zeros to cover offset + size; callers use the pointer at once, before another
        // store can reallocate.
        if (bytes.size() < offset + size) bytes.resize(offset + size, 0);
        return bytes.data() + offset;
    }
    // Low byte first: storing 0x1234 in two bytes writes 34 12, and the sample address 0xC0A8010A
    // is stored as 0A 01 A8 C0.
    void store(std::size_t offset, std::uint64_t value, std::size_t size) {
        std::uint8_t* p = at(offset, size);
        for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }

    Bytes bytes;
};

void Append(Bytes& out, const Bytes& more) {
    out.insert(out.end(), more.begin(), more.end());
}

// Only these record types carry point entries after the device head; for any other type the
// device's points are dropped.
bool HasPointEntries(int recordType) {
    return recordType == 215 ||
           std::find(std::begin(kPointDeviceLists), std::end(kPointDeviceLists), recordType) !=
               std::end(kPointDeviceLists);
}

Bytes PointBytes(const PointSpec& point) {
    // The fields end at byte 29, so the area grows past kPointEntrySize if that is smaller;
    // DeviceRecord then cuts or pads each entry to the width it uses.
    Area entry(kPointEntrySize);
    entry.text(0, point.name, 21);
    entry.u8(21, point.number);
    entry.u8(22, point.sub);
    entry.u8(23, point.qualifier);
    entry.u8(24, point.type);
    entry.u8(25, point.options);
    entry.u16(26, point.count);
    entry.u16(28, point.start);
    return entry.take();
}

Bytes DeviceRecord(const DeviceSpec& device, std::size_t entrySize) {
    Area head(kDeviceHeadSize);
    head.text(6, device.text, 21);
    head.u8(27, device.deviceType);
    head.u8(28, device.number);
    head.u16(29, device.value);
    Bytes body = head.take();
    // Head offsets count from the record start, so text at 6 lands at body offset 2; WriteRecord
    // puts the real header back.
    body.erase(body.begin(), body.begin() + 4);
    if (HasPointEntries(device.recordType)) {
        std::vector<Bytes> entries;
        std::size_t direct = 0;
        // Top-level points fill entries 0, 1, 2 and on; points with a non-zero sub fill entries
        // from kFirstSubPointEntry on, each in the order given.
        std::size_t subs = kFirstSubPointEntry;
        for (const PointSpec& point : device.points) {
            std::size_t& slot = point.sub == 0 ? direct : subs;
            // Skipped slots stay zero entries: in the sample loop seven direct points fill 0 to 6
            // and the sounder base goes to kFirstSubPointEntry, leaving the entries between zero.
            if (entries.size() <= slot) entries.resize(slot + 1, Bytes(entrySize, 0));
            entries[slot++] = PointBytes(point);
        }
        for (Bytes& entry : entries) {
            entry.resize(entrySize);
            Append(body, entry);
        }
    }
    return WriteRecord(static_cast<std::uint16_t>(device.recordType), body);
}

// Builds a record whose body is the area from offset 4 on.
Bytes AreaRecord(std::uint16_t type, Area& area) {
    Bytes body = area.take();
    body.erase(body.begin(), body.begin() + 4);
    return WriteRecord(type, body);
}

Bytes PanelRecords(const PanelSpec& panel) {
    Bytes records;
    Area model(6 + 32);
    model.text(6, panel.model, 32);
    Append(records, AreaRecord(RecordType::Model, model));

    // Fixed 59-byte layout with zero gaps; the settings text takes at most 16 characters and the
    // port ends the record.
    Area network(59);
    network.text(6, panel.settingsText, 17);
    network.u32(23, panel.address);
    network.u16(35, panel.networkFlags);
    network.u32(37, panel.alternateAddress);
    network.u16(57, panel.port);
    Append(records, AreaRecord(RecordType::Network, network));

    Area identity(438);
    // The name area runs from 88 up to the option byte at 212, so 123 characters fit; the number
    // byte at 437 fixes the size at 438.
    identity.text(88, panel.name, 212 - 88);
    identity.u8(212, panel.option ? 1 : 0);
    identity.u8(437, panel.number);
    Append(records, AreaRecord(RecordType::Identity, identity));

    if (!panel.namedEntries.empty()) {
        // Each named entry is 38 bytes from offset 6: text of up to 8 characters at 21, then 8
        // flag bytes at 30 to 37.
        Area named(6 + 38 * panel.namedEntries.size());
        for (std::size_t i = 0; i < panel.namedEntries.size(); ++i) {
            named.text(6 + 38 * i + 21, panel.namedEntries[i].text, 9);
            named.u64(6 + 38 * i + 30, panel.namedEntries[i].flags);
        }
        Append(records, AreaRecord(RecordType::NamedEntries, named));
    }
    if (!panel.zones.empty()) {
        Area zones(6 + kZoneEntrySize * panel.zones.size());
        for (std::size_t z = 0; z < panel.zones.size(); ++z) {
            const std::size_t at = 6 + kZoneEntrySize * z;
            // Raw bytes go in first so name and type then overwrite bytes 0 to 21 of the entry;
            // from 22 on the raw bytes stay as given.
            zones.raw(at, panel.zones[z].raw.data(), kZoneEntrySize);
            zones.text(at, panel.zones[z].name, 21);
            zones.u8(at + 21, panel.zones[z].type);
        }
        Append(records, AreaRecord(RecordType::Zones, zones));
    }
    if (!panel.zoneMap.empty()) {
        Area map(6 + 2 * panel.zoneMap.size());
        for (std::size_t i = 0; i < panel.zoneMap.size(); ++i) map.u16(6 + 2 * i, panel.zoneMap[i]);
        Append(records, AreaRecord(RecordType::ZoneMap, map));
    }
    if (!panel.keyedEntries.empty()) {
        Area keyed(24 + kKeyedEntrySize * panel.keyedEntries.size());
        for (std::size_t i = 0; i < panel.keyedEntries.size(); ++i) {
            keyed.raw(24 + kKeyedEntrySize * i, panel.keyedEntries[i].raw.data(), kKeyedEntrySize);
        }
        Append(records, AreaRecord(RecordType::Keyed, keyed));
    }
    // The entry width follows the model text: "CP-50 rev 3" is zone-capable and takes
    // kPointEntrySize.
    const std::size_t entrySize =
        IsZoneCapableModel(panel.model) ? kPointEntrySize : kClassicPointEntrySize;
    for (const DeviceSpec& device : panel.devices) Append(records, DeviceRecord(device, entrySize));
    for (const RawRecord& raw : panel.extra) Append(records, WriteRecord(raw.type, raw.body));
    return records;
}

// Network header tables, at fixed offsets from the start of the file.
constexpr std::size_t kPanelTableOffset = 138;
// 250 panel entries of 58 bytes from offset 138 end at 14,638, where the group table starts.
constexpr std::size_t kPanelEntrySize = 58;
constexpr std::size_t kGroupTableOffset = 14'638;
constexpr std::size_t kGroupEntrySize = 21;
// 250 group entries of 21 bytes make 19,888 bytes, which fits the u16 length at offset 2.
constexpr std::size_t kHeaderSize = kGroupTableOffset + 250 * kGroupEntrySize;

PointSpec Point(std::string name, int number, int type, int qualifier = 0) {
    PointSpec point;
    point.name = std::move(name);
    point.number = number;
    point.type = type;
    point.qualifier = qualifier;
    return point;
}

}  // namespace

Bytes WriteRecord(std::uint16_t type, const Bytes& body) {
    Area record(4);
    record.u16(0, type);
    // Length counts the header too: a 34-byte body gives 38. It stops at 0xFFFF, but the body is
    // still appended whole.
    record.u16(2, static_cast<unsigned>(std::min<std::size_t>(body.size() + 4, 0xFFFF)));
    Bytes bytes = record.take();
    Append(bytes, body);
    return bytes;
}

Bytes WritePanelDatabase(const PanelSpec& panel) {
    Bytes records = PanelRecords(panel);
    Area length(4);
    length.u32(0, static_cast<std::uint32_t>(records.size()));
    Bytes bytes = length.take();
    Append(bytes, records);
    return bytes;
}

Bytes WriteNetworkFile(const std::vector<GroupSpec>& groups, const std::vector<PanelSpec>& panels) {
    Area header(kHeaderSize);
    header.u16(0, RecordType::NetworkHeader);
    header.u16(2, kHeaderSize);
    // Groups past the 250th are ignored; each entry holds a name of at most 16 characters and a 1
    // at byte 17.
    for (std::size_t g = 0; g < groups.size() && g < 250; ++g) {
        const std::size_t at = kGroupTableOffset + g * kGroupEntrySize;
        header.text(at, groups[g].name, 17);
        header.u8(at + 17, 1);
        for (const auto& [panel, number] : groups[g].members) {
            // Panel numbers are 1-based slots: panel 3 uses the entry at 138 + 2 * 58 = 254. A
            // panel named in several groups keeps the last group's fields.
            if (panel < 1 || panel > 250) continue;
            const std::size_t entry = kPanelTableOffset + (panel - 1) * kPanelEntrySize;
            header.u8(entry + 17, g + 1);
            header.u8(entry + 50, 1);
            header.u32(entry + 52, number);
        }
    }
    Bytes bytes = header.take();
    // The header's panel table comes only from group members, not from this list.
    for (const PanelSpec& panel : panels) Append(bytes, WritePanelDatabase(panel));
    return bytes;
}

std::string WriteDeviceCsv(const std::vector<DSRowSpec>& rows) {
    std::string text = "Address";
    for (int n = 1; n < DSEntry::kColumns; ++n) text += ",Column" + std::to_string(n);
    text += "\r\n";
    for (const DSRowSpec& row : rows) {
        text += std::to_string(row.device) + ":" + std::to_string(row.point);
        // Cells are not quoted: DSDB splits on every comma, so a cell holding a comma reads back
        // as two.
        for (int n = 1; n < DSEntry::kColumns; ++n) text += "," + row.columns[n];
        text += "\r\n";
    }
    return text;
}

PanelSpec SamplePanel(const std::string& name, int number) {
    PanelSpec panel;
    panel.model = std::string(kSampleZoneModel) + " rev 3";
    panel.name = name;
    panel.number = number;
    panel.settingsText = "Site LAN";
    panel.networkFlags = 0;
    panel.address = 0xC0A8010A;  // 192.168.1.10
    panel.port = 3000;
    panel.namedEntries = {{"Day", 0x1800}, {"Night", 0x1000}, {"Spare", 0}};

    DeviceSpec loop{201, 20, 1, "Detector Loop 1", 2, {}};
    loop.points = {
        Point("Lobby Smoke", 1, 1), Point("Office Smoke", 2, 1),       Point("Kitchen Heat", 3, 2),
        Point("Stair Pull", 4, 3),  Point("Duct Detector", 5, 100, 4), Point("Flow Switch", 6, 54),
        Point("Lobby CO", 7, 5)};
    // The flow switch takes count 2 from start 0, the whole two-slot zoneMap set below.
    loop.points[5].count = 2;
    loop.points[5].start = 0;
    PointSpec base = Point("Lobby Sounder Base", 1, 6);
    base.sub = 1;
    loop.points.push_back(base);
    DeviceSpec relays{205, 5, 1, "Relay Card", 0, {}};
    relays.points = {Point("Fan Shutdown", 1, 20), Point("Door Release", 2, 20),
                     Point("Elevator Recall", 3, 20)};
    DeviceSpec signals{206, 6, 1, "Signal Card", 0, {}};
    signals.points = {Point("Horns North", 1, 30), Point("Horns South", 2, 30)};
    panel.devices = {loop,
                     relays,
                     signals,
                     {204, 15, 255, "Main Supply", 0, {}},
                     {203, 7, 1, "Lobby Annunciator", 0, {}}};

    ZoneSpec north{"North Wing", 1, {}};
    north.raw[23] = 1 | 4;
    north.raw[25] = 25;
    north.raw[26] = 30;
    ZoneSpec south{"South Wing", 2, {}};
    ZoneSpec smoke{"Stair Pressure", 15, {}};
    ZoneSpec mapped{"Sprinkler Riser", 11, {}};
    panel.zones = {north, south, smoke, mapped};
    panel.zoneMap = {4, 4};
    KeyedEntrySpec test;
    test.raw[0] = 3;     // zone 3
    test.raw[2] = 2;     // weekly
    test.raw[6] = 0x22;  // Monday, Friday
    test.raw[7] = 14;    // 14:30
    test.raw[8] = 30;
    test.raw[9] = 60;
    test.raw[11] = 1;
    panel.keyedEntries = {test};
    return panel;
}

std::vector<DSRowSpec> SampleDeviceDetails(const PanelSpec& panel) {
    std::vector<DSRowSpec> rows;
    for (const DeviceSpec& device : panel.devices) {
        // Only device type 20 and its top-level points give rows: seven for the sample loop.
        if (device.deviceType != 20) continue;
        for (const PointSpec& point : device.points) {
            if (point.sub != 0) continue;
            DSRowSpec row;
            row.device = device.number == 255 ? 0 : device.number;
            row.point = point.number;
            row.columns[1] = point.name;
            // Columns 2 and 28 stay empty, matching the columns DSDB does not keep; 4 to 25 hold
            // their own numbers.
            row.columns[3] = "1.2%";
            for (int n = 4; n <= 25; ++n) row.columns[n] = std::to_string(n);
            row.columns[26] = "Installed 2024";
            row.columns[27] = "Serviced 2025";
            rows.push_back(row);
        }
    }
    return rows;
}

}  // namespace Telvar::PanelDB
