/*
 * Runs collect_device_facts against a fake root folder, so every fact is read from files under
 * that root rather than from the real machine. Each case writes only the files it needs, and the
 * last case checks that missing files give null facts and empty lists. Hypervisor detection, the
 * choice of network address, processor identity, machine ids, monitors, USB devices and sound
 * cards are each checked. cpu_id_from_cpuinfo is also tested directly on raw text.
 */
#include "kelvane/auth/device_facts.hpp"
#include "kelvane/test/temp.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace kelvane;
using namespace kelvane::auth;

namespace {
// Owns a temp folder that stands in for "/". file() writes content at a path relative to it, and
// write_text creates the parent folders.
struct FakeRoot {
    test::TempDir dir { "kelvane-root" };
    void file(std::string_view rel, std::string_view content) { test::write_text(dir / rel, content); }
};
} // namespace

// The reported vendor is the matching list word in lower case, not the file text: "innoTEK GmbH\n"
// gives "innotek". With no vendor file, or no match, isVirtualMachine is false and
// hypervisorVendor is empty.
TEST(DeviceFacts, HypervisorWordsInListOrder)
{
    struct Case {
        std::optional<std::string> vendor;
        std::optional<std::string> word;
    } cases[] = {
        { "innoTEK GmbH\n", "innotek" },
        { "QEMU", "qemu" },
        { "Microsoft Corporation", "microsoft corporation" },
        { "Xen KVM hybrid", "kvm" }, // kvm comes before xen in the list
        { "Dell Inc.", std::nullopt },
        { std::nullopt, std::nullopt },
    };
    for (const auto& c : cases) {
        // Each case gets a fresh root, so the previous case's vendor file cannot leak into it.
        FakeRoot root;
        if (c.vendor)
            root.file("sys/class/dmi/id/sys_vendor", *c.vendor);
        DeviceFacts f = collect_device_facts(root.dir.path());
        EXPECT_EQ(f.isVirtualMachine, c.word.has_value()) << c.vendor.value_or("<none>");
        EXPECT_EQ(f.hypervisorVendor, c.word);
    }
}

// The expected result shows several rules. Loopback, docker0, veth and br- interfaces are skipped,
// and so are all-zero addresses. eth0 wins even though wlan0 was written first.
TEST(DeviceFacts, HardwareAddressSkipsVirtualInterfacesAndZeros)
{
    FakeRoot root;
    root.file("sys/class/net/lo/address", "00:00:00:00:00:00");
    root.file("sys/class/net/docker0/address", "02:42:00:00:00:01");
    root.file("sys/class/net/veth12/address", "01:00:00:00:00:01");
    root.file("sys/class/net/br-abc/address", "01:00:00:00:00:02");
    root.file("sys/class/net/wlan0/address", "b8:00:00:00:00:02\n");
    root.file("sys/class/net/eth0/address", "a8:00:00:00:00:01");
    root.file("sys/class/net/eth1/address", "00:00:00:00:00:00");
    EXPECT_EQ(collect_device_facts(root.dir.path()).macAddress, "a8:00:00:00:00:01");
}

// The id is the processor name (or the CPU part when there is no name) plus " xN", where N counts
// the processor lines. In the first row, text after a second colon is dropped, and a processor
// line ending in CR still counts.
TEST(DeviceFacts, CpuIdFromCpuinfo)
{
    struct Case {
        std::string cpuinfo;
        std::optional<std::string> id;
    } cases[] = {
        { "processor\t: 0\nmodel name\t: AMD Ryzen 7 : extra\nprocessor\t: 1\r\nmodel name\t: other\n", "AMD Ryzen 7 x2" },
        { "processor : 0\nCPU part : 0xd08\nprocessor : 1\nprocessor : 2\nprocessor : 3\n", "0xd08 x4" },
        { "processor : 0\nflags : fpu\n", std::nullopt },
        { "model name without colon\nmodel name : later\n", std::nullopt },
        { "model name :\nprocessor : 0\n", " x1" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(cpu_id_from_cpuinfo(c.cpuinfo), c.id) << c.cpuinfo;
}

// Only connected DRM connectors count, and a folder without a status file is ignored. The usb1
// entry has no idProduct and the interface entry has no ids, so neither counts. Sound card names
// come from the brackets, trimmed, and the indented continuation line adds nothing.
TEST(DeviceFacts, MachineIdsMonitorsUsbAndSoundCards)
{
    FakeRoot root;
    root.file("var/lib/dbus/machine-id", " abc123 \n");
    root.file("sys/class/dmi/id/product_uuid", "UUID-1");
    root.file("sys/class/drm/card0-HDMI-A-1/status", "connected\n");
    root.file("sys/class/drm/card0-DP-1/status", "disconnected\n");
    fs::create_directories(root.dir / "sys/class/drm/card0");
    root.file("sys/bus/usb/devices/1-1/idVendor", "046d");
    root.file("sys/bus/usb/devices/1-1/idProduct", "c52b");
    root.file("sys/bus/usb/devices/1-2/idVendor", "046d");
    root.file("sys/bus/usb/devices/1-2/idProduct", "c52b");
    root.file("sys/bus/usb/devices/usb1/idVendor", "1d6b");
    root.file("sys/bus/usb/devices/1-0:1.0/bInterfaceClass", "09");
    root.file("proc/asound/cards", " 0 [PCH            ]: HDA-Intel - HDA Intel PCH\n"
                                   "                      HDA Intel PCH at 0xf7f10000 irq 32\n"
                                   " 1 [PCH            ]: HDA-Intel - second\n");
    DeviceFacts f = collect_device_facts(root.dir.path());
    // With no etc/machine-id, the D-Bus file is used, trimmed of surrounding spaces and the
    // newline.
    EXPECT_EQ(f.linuxMachineId, "abc123") << "falls back to the D-Bus machine id";
    EXPECT_EQ(f.linuxDmiProductUuid, "UUID-1");
    EXPECT_EQ(f.monitorIdentifiers, std::vector<std::string> { "card0-HDMI-A-1" });
    EXPECT_EQ(f.hidDeviceIdentifiers, std::vector<std::string> { "046d:c52b" }) << "duplicates once; a device missing idProduct counts not";
    EXPECT_EQ(f.audioDeviceIdentifiers, (std::vector<std::string> { "PCH", "PCH" })) << "file order, duplicates kept";
    // Writing etc/machine-id and collecting again shows that it takes priority over the D-Bus
    // file.
    root.file("etc/machine-id", "etc-id");
    EXPECT_EQ(collect_device_facts(root.dir.path()).linuxMachineId, "etc-id");
}

// Invalid UTF-8 anywhere in cpuinfo drops the processor fact entirely, instead of replacing bytes
// as track titles do. An overlong form counts as invalid.
TEST(DeviceFacts, CpuinfoThatIsNotUtf8GivesNoProcessorFact)
{
    struct Case {
        std::string cpuinfo;
        std::optional<std::string> id;
    } cases[] = {
        { "processor : 0\nmodel name : Caf\xc3\xa9 CPU\n", "Caf\xc3\xa9 CPU x1" },
        { "processor : 0\nmodel name : Bad\xff CPU\n", std::nullopt },
        { "processor : 0\nmodel name : Overlong\xc0\xaf CPU\n", std::nullopt },
    };
    for (const auto& c : cases) {
        FakeRoot root;
        root.file("proc/cpuinfo", c.cpuinfo);
        EXPECT_EQ(collect_device_facts(root.dir.path()).cpuId, c.id) << testing::PrintToString(c.cpuinfo);
    }
}

// An empty root is a valid machine: no fact may throw, and each optional one stays null.
TEST(DeviceFacts, EmptyTreeGivesNullsAndEmptyLists)
{
    FakeRoot root;
    DeviceFacts f = collect_device_facts(root.dir.path());
    EXPECT_FALSE(f.isVirtualMachine);
    EXPECT_FALSE(f.macAddress || f.cpuId || f.linuxMachineId || f.linuxDmiProductUuid);
    EXPECT_TRUE(f.monitorIdentifiers.empty() && f.hidDeviceIdentifiers.empty() && f.audioDeviceIdentifiers.empty());
}
