/*
 * Gathers host facts from Linux system files, resolving every absolute path under root. These are
 * the DMI vendor checked for a hypervisor, the lowest MAC of a non-virtual interface, the
 * processor model and count, the machine ids, connected displays, USB vendor:product pairs and
 * sound card ids. A missing or unreadable file just leaves its fact empty. The displays and USB
 * pairs are sorted and deduplicated, while the sound card ids keep file order.
 */
#include "kelvane/auth/device_facts.hpp"

#include "kelvane/core/settings.hpp"
#include "kelvane/core/text.hpp"
#include <algorithm>
#include <array>

namespace fs = std::filesystem;

namespace kelvane::auth {
namespace {

// Matched as substrings of the lowercased vendor, and the first match in this order is the one
// recorded.
constexpr std::array kHypervisors = { "vmware", "virtualbox", "innotek", "kvm", "xen", "qemu", "hyperv",
    "microsoft corporation", "bhyve", "qnx", "parallels" };
// Matched as name prefixes, so "docker0", "tun0" and anything starting with "lo" are skipped.
constexpr std::array kSkippedInterfaces = { "lo", "veth", "docker", "br-", "virbr", "tun", "tap" };

// relative_path drops the leading slash, so "/proc/cpuinfo" under "/tmp/x" becomes
// "/tmp/x/proc/cpuinfo". An absolute right operand would replace root.
fs::path under(const fs::path& root, std::string_view abs) { return root / fs::path(abs).relative_path(); }

// Splits on '\n' and strips one trailing '\r' per line. A final empty line is kept: "a\n" gives
// {"a", ""}, and "" gives {""}.
std::vector<std::string> lines_of(std::string_view text)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        out.emplace_back(line);
        if (nl == std::string_view::npos)
            break;
        start = nl + 1;
    }
    return out;
}

// Each entry of a folder in the order the system lists it; an unlistable folder gives none.
std::vector<fs::path> entries(const fs::path& dir)
{
    std::vector<fs::path> out;
    std::error_code ec;
    // Listing stops at the first error, and entries read before it are kept.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path());
    return out;
}

void sort_unique(std::vector<std::string>& v)
{
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

} // namespace

// Counts every line starting with "processor". The model comes from the first line starting with
// "model name", "Model" or "CPU part": the trimmed text between its first and second colon. Four
// processors with "model name : Foo" give "Foo x4".
std::optional<std::string> cpu_id_from_cpuinfo(std::string_view cpuinfo)
{
    auto lines = lines_of(cpuinfo);
    std::optional<std::string> model;
    bool decided = false;
    std::size_t count = 0;
    for (const auto& line : lines) {
        if (line.starts_with("processor"))
            ++count;
        if (decided)
            continue;
        if (line.starts_with("model name") || line.starts_with("Model") || line.starts_with("CPU part")) {
            decided = true;
            auto colon = line.find(':');
            // A key line without a colon still ends the search, leaving no model and so no fact.
            if (colon == std::string::npos)
                continue;
            auto next = line.find(':', colon + 1);
            model = trim_unicode(std::string_view(line).substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1));
        }
    }
    if (!model)
        return std::nullopt;
    return *model + " x" + std::to_string(count);
}

std::vector<std::string> sound_card_ids(std::string_view cards)
{
    std::vector<std::string> out;
    for (const auto& line : lines_of(cards)) {
        auto open = line.find('[');
        if (open == std::string::npos)
            continue;
        // The id runs to the next '[' or ']', or to the line's end. "0 [PCH ]: HDA" gives "PCH".
        auto end = line.find_first_of("[]", open + 1);
        out.push_back(trim_unicode(std::string_view(line).substr(open + 1, end == std::string::npos ? std::string::npos : end - open - 1)));
    }
    return out;
}

DeviceFacts collect_device_facts(const fs::path& root)
{
    DeviceFacts f;

    // A missing vendor file gives an empty string, which matches no hypervisor.
    std::string vendor = ascii_lower(read_trimmed(under(root, "/sys/class/dmi/id/sys_vendor")).value_or(""));
    for (const char* word : kHypervisors) {
        if (vendor.find(word) != std::string::npos) {
            f.isVirtualMachine = true;
            f.hypervisorVendor = word;
            break;
        }
    }

    std::vector<std::string> macs;
    for (const auto& entry : entries(under(root, "/sys/class/net"))) {
        std::string name = replace_invalid_utf8(entry.filename().string());
        bool skip = false;
        for (const char* prefix : kSkippedInterfaces)
            skip = skip || name.starts_with(prefix);
        if (skip)
            continue;
        auto addr = read_trimmed(entry / "address");
        // An all-zero address is skipped like a missing one.
        if (!addr || *addr == "00:00:00:00:00:00")
            continue;
        macs.push_back(*addr);
    }
    // Sorting makes the chosen address the lowest in byte order, not the first one listed.
    sort_unique(macs);
    if (!macs.empty())
        f.macAddress = macs.front();

    // Read as text: content that is not UTF-8 gives no processor fact.
    if (auto cpuinfo = read_whole_file(under(root, "/proc/cpuinfo")); cpuinfo && is_valid_utf8(*cpuinfo))
        f.cpuId = cpu_id_from_cpuinfo(*cpuinfo);

    // The dbus file is read only when the first one gives nothing.
    f.linuxMachineId = read_trimmed(under(root, "/etc/machine-id"));
    if (!f.linuxMachineId)
        f.linuxMachineId = read_trimmed(under(root, "/var/lib/dbus/machine-id"));
    f.linuxDmiProductUuid = read_trimmed(under(root, "/sys/class/dmi/id/product_uuid"));

    for (const auto& entry : entries(under(root, "/sys/class/drm")))
        if (read_trimmed(entry / "status") == "connected")
            f.monitorIdentifiers.push_back(replace_invalid_utf8(entry.filename().string()));
    sort_unique(f.monitorIdentifiers);

    // Entries lacking either id file are skipped.
    for (const auto& entry : entries(under(root, "/sys/bus/usb/devices"))) {
        auto vendor_id = read_trimmed(entry / "idVendor");
        auto product_id = read_trimmed(entry / "idProduct");
        if (vendor_id && product_id)
            f.hidDeviceIdentifiers.push_back(*vendor_id + ":" + *product_id);
    }
    sort_unique(f.hidDeviceIdentifiers);

    // Audio ids keep file order and duplicates; they are neither sorted nor deduplicated.
    if (auto cards = read_trimmed(under(root, "/proc/asound/cards")))
        f.audioDeviceIdentifiers = sound_card_ids(*cards);
    return f;
}

} // namespace kelvane::auth
