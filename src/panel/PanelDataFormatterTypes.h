// The device-type table: every object code of the information family (panels, modules, points,
// zones, application and server kinds, BACnet objects and a few foreign devices) with a display
// name and an icon for the programs that show objects. This system itself reads only the code
// and the server-kind flag. Built once, read-only afterwards; any thread may read it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

struct DeviceTypeEntry {
    std::uint32_t code = 0;
    std::uint32_t baseCode = 0;  // the code whose behaviour this one shares
    std::string displayName;
    std::string iconFile;
    int mask = 0;
    std::array<std::uint8_t, 8> flags{};  // flags[0]: a server kind
    std::uint8_t extra = 0;
    int extraNumber = 0;
};

// The whole table, sorted by code.
std::span<const DeviceTypeEntry> DeviceTypeTable();
// The entry of a code; the entry of code 0 ("Unspecified") when the code is unknown.
const DeviceTypeEntry& DeviceTypeInfo(std::uint32_t code);
bool IsServerKind(std::uint32_t code);
