// The product identifiers of the panel families this link talks to, kept in one place: the panel
// model identifiers with their type codes, the model group whose panels have zones, and the
// module designations by device type. Everything else reads these tables through the functions
// below.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Telvar::PanelDB {

// Type code of the panel model named by a panel serial: the serial without its last seven
// characters (the whole serial when it is shorter) is looked up; unknown models give 0.
std::uint32_t PanelTypeCode(std::string_view panelSerial);

// Display name of a panel type code (the first model identifier with that code); empty when
// the code is not a panel model.
std::string_view PanelModelName(std::uint32_t typeCode);

// Whether a panel model text (as the configuration file holds it) belongs to the zone-capable
// generation. Only the text up to its first space is compared.
bool IsZoneCapableModel(std::string_view modelText);

// Module designation of a device type; empty when the type has no designation.
std::string_view ModuleName(int deviceType);
// Device type of a module designation; 0 when it is unknown.
int ModuleType(std::string_view name);

// Example model texts and serials for tools and tests that need a realistic panel.
inline constexpr std::string_view kSampleZoneModel = "CP-50";
inline constexpr std::string_view kSampleClassicModel = "CP-20";

}  // namespace Telvar::PanelDB
