/*
 * Lists the entries of the given net folder and sorts their paths, so every call picks the same
 * interface. It returns the address of the first entry whose device subsystem resolves to "pci"
 * and whose address file holds a well-formed MAC, upper-cased. OnPciBus filters the entries and
 * ReadAddress checks the address; an entry that fails either check is skipped. The result is empty
 * when no entry qualifies or the folder cannot be listed.
 */
#include "platform/MacAddress.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace Telvar::Platform {

namespace {

// The device's subsystem link names the bus; virtual, virtio and USB adapters name another.
bool OnPciBus(const std::filesystem::path& interfaceFolder) {
    // canonical follows the subsystem link to its target; a missing link or device entry sets the
    // error, and the interface counts as not on PCI.
    std::error_code error;
    const auto subsystem =
        std::filesystem::canonical(interfaceFolder / "device" / "subsystem", error);
    return !error && subsystem.filename() == "pci";
}

std::string ReadAddress(const std::filesystem::path& interfaceFolder) {
    std::ifstream in(interfaceFolder / "address");
    std::string text;
    std::getline(in, text);
    // A MAC in text form has six pairs of hex digits and five colons, 17 characters in all.
    // getline drops the newline, so any other length is refused.
    if (text.size() != 17) return {};
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Positions 2, 5, 8, 11 and 14 (i % 3 == 2) must be colons and every other position a hex
        // digit; for example "0a:1b:2c:3d:4e:5f" comes back as "0A:1B:2C:3D:4E:5F".
        const bool ok = i % 3 == 2 ? c == ':' : std::isxdigit(static_cast<unsigned char>(c)) != 0;
        if (!ok) return {};
        text[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

}  // namespace

std::string PhysicalMacAddress(const std::string& sysClassNet) {
    std::error_code error;
    std::vector<std::filesystem::path> interfaces;
    for (const auto& entry : std::filesystem::directory_iterator(sysClassNet, error)) {
        interfaces.push_back(entry.path());
    }
    // directory_iterator gives no order, so sorting the full paths orders the entries by interface
    // name.
    std::sort(interfaces.begin(), interfaces.end());
    for (const auto& folder : interfaces) {
        if (!OnPciBus(folder)) continue;
        std::string address = ReadAddress(folder);
        // An empty result means the address file was malformed or unreadable, so the search goes
        // on with the next PCI interface.
        if (!address.empty()) return address;
    }
    return {};
}

}  // namespace Telvar::Platform
