// The gateway's MAC address from a made-up interface folder: virtual and USB adapters are
// skipped, a PCI adapter or a paravirtual one on a PCI transport counts, first by name order.
#include "platform/MacAddress.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/TestEnv.h"

namespace {

namespace fs = std::filesystem;

// Builds one fake interface below root/net. An empty device leaves out the device link, as for a
// loopback; otherwise the link points at root/devices/<device>.
void Interface(const fs::path& root, const std::string& name, const std::string& device,
               const std::string& address) {
    fs::create_directories(root / "net" / name);
    if (!device.empty())
        fs::create_directory_symlink(root / "devices" / device, root / "net" / name / "device");
    std::ofstream(root / "net" / name / "address") << address << "\n";
}

TEST(MacAddress, FirstAdapterOnThePciBusByName) {
    const fs::path root = Telvar::Test::TestRoot() / "sysfs";
    fs::remove_all(root);
    // Each device's subsystem link into one of these bus folders is what marks it as PCI, USB or
    // virtio.
    for (const char* bus : {"pci", "usb", "virtio"}) fs::create_directories(root / "bus" / bus);
    fs::create_directories(root / "devices" / "pcidev" / "virtio1");
    fs::create_directories(root / "devices" / "usbdev");
    fs::create_directory_symlink(root / "bus" / "pci", root / "devices" / "pcidev" / "subsystem");
    // virtio1 sits inside the PCI device, making it a virtio adapter whose parent is on PCI.
    fs::create_directory_symlink(root / "bus" / "virtio",
                                 root / "devices" / "pcidev" / "virtio1" / "subsystem");
    fs::create_directory_symlink(root / "bus" / "usb", root / "devices" / "usbdev" / "subsystem");

    Interface(root, "a0", "usbdev", "11:22:33:44:55:66");
    Interface(root, "lo", "", "00:00:00:00:00:00");
    // With only a USB adapter and one without a device, no address is found.
    EXPECT_EQ(Telvar::Platform::PhysicalMacAddress((root / "net").string()), "");

    Interface(root, "c0", "pcidev", "aa:bb:cc:dd:ee:ff");
    // The address comes back in upper case.
    EXPECT_EQ(Telvar::Platform::PhysicalMacAddress((root / "net").string()), "AA:BB:CC:DD:EE:FF");
    Interface(root, "b0", "pcidev/virtio1", "02:fc:00:00:00:01");
    // b0 sorts before c0, so the virtio adapter on PCI now wins.
    EXPECT_EQ(Telvar::Platform::PhysicalMacAddress((root / "net").string()), "02:FC:00:00:00:01");
    EXPECT_EQ(Telvar::Platform::PhysicalMacAddress((root / "missing").string()), "");
}

}  // namespace
