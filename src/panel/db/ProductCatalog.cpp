/*
 * Holds fixed lookup tables for panel models, the zone-capable model group and module
 * designations, each searched front to back with the first match returned. Comparisons are
 * whole-string and case-sensitive: PanelTypeCode first cuts the serial's seven trailing characters
 * and IsZoneCapableModel cuts at the first space. PanelModelName runs the model table backwards
 * from code to name, and ModuleType inverts ModuleName.
 */
#include "panel/db/ProductCatalog.h"

#include <array>
#include <utility>

namespace Telvar::PanelDB {

namespace {

struct PanelModel {
    std::string_view identifier;
    std::uint32_t typeCode;
};

// Ten identifiers for nine codes: the networked variant shares its base model's code.
constexpr std::array<PanelModel, 10> kPanelModels{{
    {"CP-10", 0x2000000},
    {"CP-20", 0x2000001},
    {"CP-30", 0x2000002},
    {"CP-40", 0x2000003},
    {"CP-50", 0x2000004},
    {"CP-60", 0x2000005},
    {"CP-70", 0x2000006},
    {"QMA80", 0x2000007},
    {"QMX80", 0x2000007},
    {"CP-90", 0x2000008},
}};

constexpr std::array<std::string_view, 8> kZoneCapableModels{
    "CP-50", "CP-55", "CP-60", "CP-65", "CP-70", "QMA80", "QMX80", "CP-90",
};

// Device types 3 to 34 with four gaps. No designation ends in a space followed by digits, so a
// device name (designation, space, number) always reads back unambiguously.
constexpr std::array<std::pair<int, std::string_view>, 28> kModules{{
    {3, "SLC Loop Card"},      {4, "Zone Input Card"},
    {5, "Relay Card"},         {6, "Signal Card"},
    {7, "Annunciator"},        {8, "LED Driver"},
    {9, "Printer Interface"},  {10, "Dialer"},
    {11, "Network Card"},      {12, "Amplifier"},
    {13, "Audio Controller"},  {14, "Fiber Interface"},
    {15, "Power Supply"},      {16, "Speaker Card"},
    {17, "Telephone Card"},    {18, "LCD Annunciator"},
    {19, "Graphic Interface"}, {20, "Detector Loop"},
    {21, "Releasing Card"},    {22, "Voice Card"},
    {23, "Battery Charger"},   {24, "Remote Display"},
    {26, "Switch Card"},       {27, "Gateway Card"},
    {28, "Serial Interface"},  {30, "Ethernet Card"},
    {32, "Wireless Card"},     {34, "Auxiliary Relay"},
}};

}  // namespace

std::uint32_t PanelTypeCode(std::string_view panelSerial) {
    std::string_view model =
        panelSerial.size() < 7 ? panelSerial : panelSerial.substr(0, panelSerial.size() - 7);
    for (const PanelModel& entry : kPanelModels) {
        if (entry.identifier == model) return entry.typeCode;
    }
    return 0;
}

std::string_view PanelModelName(std::uint32_t typeCode) {
    for (const PanelModel& entry : kPanelModels) {
        // QMA80 and QMX80 share 0x2000007, so that code names QMA80, the earlier row.
        if (entry.typeCode == typeCode) return entry.identifier;
    }
    return {};
}

bool IsZoneCapableModel(std::string_view modelText) {
    // With no space, find returns npos and the whole text is compared; "CP-50 rev 3" compares as
    // "CP-50".
    std::string_view model = modelText.substr(0, modelText.find(' '));
    for (std::string_view name : kZoneCapableModels) {
        if (name == model) return true;
    }
    return false;
}

std::string_view ModuleName(int deviceType) {
    for (const auto& [type, name] : kModules) {
        if (type == deviceType) return name;
    }
    return {};
}

int ModuleType(std::string_view name) {
    for (const auto& [type, designation] : kModules) {
        // No designation has type 0, so 0 is free to mean unknown.
        if (designation == name) return type;
    }
    return 0;
}

}  // namespace Telvar::PanelDB
