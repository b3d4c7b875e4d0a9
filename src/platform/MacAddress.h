// The MAC address that names this gateway at the cloud: the first network interface (by name
// order) whose device is on the PCI bus. Read from sysfs on every call; re-entrant.
#pragma once

#include <string>

namespace Telvar::Platform {

// Six upper-case two-digit hexadecimal groups joined by colons (17 characters); empty when no
// interface sits on the PCI bus. `sysClassNet` is the folder of interfaces (tests point it at a
// folder they made).
std::string PhysicalMacAddress(const std::string& sysClassNet = "/sys/class/net");

}  // namespace Telvar::Platform
