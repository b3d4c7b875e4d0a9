/*
 * Builds, on first use, one table of object kinds sorted by code. It covers application kinds,
 * panel models, module kinds, point types, qualified point variants, zone kinds, BACnet objects
 * and a few other devices. Each row carries a display name, an icon file name made from that name,
 * a mask, a base code and a server flag. Lookups use a binary search over the codes and fall back
 * to the first row, the "Unspecified" row with code 0, for an unknown code.
 */
#include "panel/PanelDataFormatterTypes.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "panel/db/ProductCatalog.h"
#include "util/FormatText.h"

using Telvar::Util::FormatText;

namespace {

// Code 0x1000006 is the formatter's kZoneFolderCode, so the zone folder shows as "Zones".
constexpr std::array<std::pair<std::uint32_t, std::string_view>, 12> kApplicationKinds{{
    {0x1000001, "Client Application"},
    {0x1000002, "Server"},
    {0x1000003, "Folder"},
    {0x1000004, "Drive"},
    {0x1000005, "File"},
    {0x1000006, "Zones"},
    {0x1000007, "Redundant Server"},
    {0x1000008, "Vigilon Link"},
    {0x1000009, "Gateway Server"},
    {0x100000A, "Microphone"},
    {0x100000C, "Remote Server"},
    {0x100000E, "Network Server"},
}};
// Row sets flags[0] for exactly these codes, and IsServerKind reads that flag.
constexpr std::array<std::uint32_t, 5> kServerKinds{0x1000002, 0x1000007, 0x1000009, 0x100000C,
                                                    0x100000E};

// Point kinds named by what they report; the other point types show their number.
constexpr std::array<std::pair<int, std::string_view>, 12> kPointNames{{
    {0, "Unused Point"},
    {1, "Smoke Detector"},
    {2, "Heat Detector"},
    {3, "Manual Station"},
    {4, "Monitor Input"},
    {5, "CO Detector"},
    {6, "Sounder Base"},
    {20, "Relay Output"},
    {30, "Signal Circuit"},
    {52, "Mapped Alarm Input"},
    {53, "Mapped Supervisory Input"},
    {54, "Mapped Waterflow Input"},
}};
// Qualified variants of point type 100 (qualifier in bits 8 to 15) besides the plain types.
constexpr std::array<std::uint32_t, 6> kQualifiedPointCodes{0x2020464, 0x2020864, 0x2020C64,
                                                            0x2021064, 0x2021464, 0x2021764};

// Index z becomes code 0x2030001 + z; the last entry, at z = 14, gets 0x203000F, the formatter's
// kSmokeControlZoneCode.
constexpr std::array<std::string_view, 15> kZoneKinds{
    "Zone (Alarm)",        "Zone (Supervisory)",     "Zone (Pos Alarm Sequence)",
    "Zone (Aux)",          "Zone (Releasing)",       "Zone (Fire Drill)",
    "Zone (Sys Alarm)",    "Zone (Sys Supervisory)", "Zone (Sys Trouble)",
    "Zone (Alarm Signal)", "Zone (Alert)",           "Zone (Waterflow)",
    "Zone (CO Alarm)",     "Zone (CO Supervisory)",  "Zone (Smoke Control)"};

// Index b becomes code 0x3000000 + b, so "Analog Input" gets 0x3000000 and "Network Port" gets
// 0x3000038.
constexpr std::array<std::string_view, 57> kBacnetObjects{"Analog Input",
                                                          "Analog Output",
                                                          "Analog Value",
                                                          "Binary Input",
                                                          "Binary Output",
                                                          "Binary Value",
                                                          "Calendar",
                                                          "Command",
                                                          "Device",
                                                          "Event Enrollment",
                                                          "File",
                                                          "Group",
                                                          "Loop",
                                                          "Multi-state Input",
                                                          "Multi-state Output",
                                                          "Notification Class",
                                                          "Program",
                                                          "Schedule",
                                                          "Averaging",
                                                          "Multi-state Value",
                                                          "Trend Log",
                                                          "Life Safety Point",
                                                          "Life Safety Zone",
                                                          "Accumulator",
                                                          "Pulse Converter",
                                                          "Event Log",
                                                          "Global Group",
                                                          "Trend Log Multiple",
                                                          "Load Control",
                                                          "Structured View",
                                                          "Access Door",
                                                          "Timer",
                                                          "Access Credential",
                                                          "Access Point",
                                                          "Access Rights",
                                                          "Access User",
                                                          "Access Zone",
                                                          "Credential Data Input",
                                                          "Network Security",
                                                          "BitString Value",
                                                          "CharacterString Value",
                                                          "Date Pattern Value",
                                                          "Date Value",
                                                          "DateTime Pattern Value",
                                                          "DateTime Value",
                                                          "Integer Value",
                                                          "Large Analog Value",
                                                          "OctetString Value",
                                                          "Positive Integer Value",
                                                          "Time Pattern Value",
                                                          "Time Value",
                                                          "Notification Forwarder",
                                                          "Alert Enrollment",
                                                          "Channel",
                                                          "Lighting Output",
                                                          "Binary Lighting Output",
                                                          "Network Port"};

// Letters are lowercased and digits kept, while each run of other characters becomes one
// underscore, none at the start or end. For example, "Zone (Alarm)" gives "zone_alarm.png".
std::string IconName(std::string_view displayName) {
    std::string icon;
    for (char c : displayName) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            icon += c;
        else if (c >= 'A' && c <= 'Z')
            icon += static_cast<char>(c - 'A' + 'a');
        else if (!icon.empty() && icon.back() != '_')
            icon += '_';
    }
    while (!icon.empty() && icon.back() == '_') icon.pop_back();
    return icon + ".png";
}

// The icon name is made before the name is moved into the row. baseCode is the row's own code
// unless a base is given, as the qualified point variants do.
DeviceTypeEntry Row(std::uint32_t code, std::string name, int mask, std::uint32_t base = 0) {
    DeviceTypeEntry entry;
    entry.code = code;
    entry.baseCode = base == 0 ? code : base;
    entry.iconFile = IconName(name);
    entry.displayName = std::move(name);
    entry.mask = mask;
    entry.flags[0] =
        std::find(kServerKinds.begin(), kServerKinds.end(), code) != kServerKinds.end();
    return entry;
}

// Types without a name in kPointNames show their number, for example "Point Type 7".
std::string PointName(int type) {
    for (const auto& [known, name] : kPointNames) {
        if (known == type) return std::string(name);
    }
    return FormatText("Point Type {0}", {type});
}

// Rows are pushed group by group and then sorted, because DeviceTypeInfo's binary search relies on
// ascending codes.
std::vector<DeviceTypeEntry> BuildTable() {
    std::vector<DeviceTypeEntry> rows;
    rows.push_back(Row(0, "Unspecified", 0));
    for (const auto& [code, name] : kApplicationKinds)
        rows.push_back(Row(code, std::string(name), 1));
    // There is one row per panel model code, 0x2000000 to 0x2000008, named through the catalog.
    for (std::uint32_t code = 0x2000000; code <= 0x2000008; ++code) {
        rows.push_back(
            Row(code, "Panel " + std::string(Telvar::PanelDB::PanelModelName(code)), 255));
    }
    // Module rows use the same code as describeModule's object id (0x2010000 + type), and
    // extraNumber keeps the module type. Types without a catalog name get no row.
    for (int type = 3; type <= 34; ++type) {
        std::string_view name = Telvar::PanelDB::ModuleName(type);
        if (name.empty() || type == 32) continue;  // no module kind row for the wireless card
        DeviceTypeEntry row = Row(0x2010000 + type, std::string(name), 63);
        row.extraNumber = type;
        rows.push_back(row);
    }
    // Together with the next loop, this gives plain point rows for codes 0x2020000 to 0x2020068,
    // the codes pointCode gives without a qualifier.
    for (int type = 0; type < 100; ++type)
        rows.push_back(Row(0x2020000 + type, PointName(type), 15));
    for (int type = 100; type <= 104; ++type) {
        rows.push_back(Row(0x2020000 + type, PointName(type), 15));
    }
    // The variant number is the qualifier in bits 8 to 15; for example, 0x2020464 is named "Point
    // Type 100 Variant 4". Its base code is the plain type-100 row.
    for (std::uint32_t code : kQualifiedPointCodes) {
        rows.push_back(Row(code, FormatText("Point Type 100 Variant {0}", {(code >> 8) & 0xFF}), 15,
                           0x2020064));
    }
    // Code 0x2030001 + z; z is a size_t here, and every value fits the uint32_t parameter.
    for (std::size_t z = 0; z < kZoneKinds.size(); ++z) {
        rows.push_back(Row(0x2030001 + z, std::string(kZoneKinds[z]), 207));
    }
    // Each BACnet kind is prefixed with "BACnet ", so its icon name starts with "bacnet_".
    for (std::size_t b = 0; b < kBacnetObjects.size(); ++b) {
        rows.push_back(Row(0x3000000 + b, "BACnet " + std::string(kBacnetObjects[b]), 1));
    }
    // These four rows sit in their own code families, with mask 0.
    rows.push_back(Row(0x4000001, "SIP Device", 0));
    rows.push_back(Row(0x5000001, "Video Device", 0));
    rows.push_back(Row(0x6000001, "Ostrel Gateway", 0));
    rows.push_back(Row(0x6000002, "Ostrel Sensor", 0));
    // After sorting, the first row is the one with code 0, which DeviceTypeInfo returns for
    // unknown codes.
    std::sort(rows.begin(), rows.end(),
              [](const DeviceTypeEntry& a, const DeviceTypeEntry& b) { return a.code < b.code; });
    return rows;
}

// The function-local static is built once on the first call; C++ makes that first build
// thread-safe.
const std::vector<DeviceTypeEntry>& Table() {
    static const std::vector<DeviceTypeEntry> table = BuildTable();
    return table;
}

}  // namespace

// Returns a view of the whole sorted table, which lives for the rest of the program.
std::span<const DeviceTypeEntry> DeviceTypeTable() {
    return Table();
}

// For example, 0x2020064 finds its own row, while 0x2020465, which is not in the table, returns
// the "Unspecified" row.
const DeviceTypeEntry& DeviceTypeInfo(std::uint32_t code) {
    const auto& table = Table();
    auto found = std::lower_bound(
        table.begin(), table.end(), code,
        [](const DeviceTypeEntry& entry, std::uint32_t value) { return entry.code < value; });
    return found != table.end() && found->code == code ? *found : table.front();
}

// An unknown code falls back to the "Unspecified" row, whose code 0 is not a server kind, so it
// gives false.
bool IsServerKind(std::uint32_t code) {
    return DeviceTypeInfo(code).flags[0] != 0;
}
