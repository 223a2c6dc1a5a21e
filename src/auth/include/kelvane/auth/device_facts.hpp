#pragma once
// Facts about the machine sent with every account check, read from /sys, /proc, /etc and /var.
// Nothing here fails: a fact that can't be read is absent or an empty list.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::auth {

struct DeviceFacts {
    bool isVirtualMachine = false;
    std::optional<std::string> hypervisorVendor;
    std::optional<std::string> macAddress;
    std::optional<std::string> cpuId;
    std::optional<std::string> linuxMachineId;
    std::optional<std::string> linuxDmiProductUuid;
    std::vector<std::string> monitorIdentifiers;
    std::vector<std::string> hidDeviceIdentifiers;
    std::vector<std::string> audioDeviceIdentifiers;
};

// `root` replaces "/" (tests point it at a fake tree).
DeviceFacts collect_device_facts(const std::filesystem::path& root = "/");

std::optional<std::string> cpu_id_from_cpuinfo(std::string_view cpuinfo);
std::vector<std::string> sound_card_ids(std::string_view cards);

} // namespace kelvane::auth
