#pragma once
// The system checks behind `preflight`: six components the launcher needs or uses, each with the
// command that installs it on the running distribution. Install commands are text for the player
// to copy; nothing here runs them, and nothing here changes the system.
#include "kelvane/compat/scan.hpp"
#include "kelvane/core/json.hpp"
#include "kelvane/launch/media_probe.hpp"
#include "kelvane/secret/session_store.hpp"
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {
class App;
class Dispatcher;
} // namespace kelvane

namespace kelvane::launch {

struct CheckItem {
    std::optional<std::string> install; // absent when the distribution is not recognised
    std::string id;
    std::string title;
    std::string impact;
    bool ok = false;
    bool degraded = false; // false: blocking

    bool operator==(const CheckItem&) const = default;
};

struct PreflightReport {
    std::string distro;
    std::vector<CheckItem> checks; // browser, compat, keyring, gst-audio, h264, alsa
    bool all_ok() const;
    bool has_blocking() const;
};

enum class DistroFamily { Arch, Debian, Fedora, Suse, Alpine };

// One row of the package table: the package names of each family, in DistroFamily order. A cell
// may hold several names separated by a blank.
using PackageRow = std::array<std::string_view, 5>;

// /etc/os-release, then /usr/lib/os-release.
const std::vector<std::filesystem::path>& os_release_paths();

// Everything the checks read besides the settings. `current()` takes PATH and BROWSER from the
// environment; the rest defaults to the real files and the process-wide probes.
struct PreflightInputs {
    std::vector<std::filesystem::path> os_release_files = os_release_paths();
    std::filesystem::path dev_snd = "/dev/snd";
    std::filesystem::path asound_cards = "/proc/asound/cards";
    std::optional<std::string> path_var;
    std::optional<std::string> browser_var;
    std::function<compat::CompatScan()> compat_scan = [] { return compat::cached_compat_scan(); };
    std::function<MediaSupport()> media = [] { return cached_media_support(); };
    std::function<bool()> keyring = [] { return secret::keyring_available(); };

    static PreflightInputs current();
};

// The value of `key` in the first os-release file that reads as UTF-8 text: the first line whose
// part before its first "=" is exactly the key; quotes (single or double, any number) are
// stripped from both ends of the value, nothing else. An empty value is a present value.
std::optional<std::string> read_os_release_value(std::string_view key);
std::optional<std::string> read_os_release_value(std::string_view key, const std::vector<std::filesystem::path>& files);

// The family from ID and ID_LIKE (lower-cased A-Z, joined by a blank), by the first substring
// test that holds; nullopt when none does. Read anew on every call.
std::optional<DistroFamily> detect_distro_family(const std::vector<std::filesystem::path>& os_release_files);
// "sudo apt install <cell>" and the like, for the running distribution; nullopt when unknown.
std::optional<std::string> install_command_for(const PackageRow& row);
std::optional<std::string> install_command_for(
    const PackageRow& row, const std::vector<std::filesystem::path>& os_release_files);

// Blocking on the caller's thread: file reads, PATH lookups, the keyring over D-Bus, and a
// compatibility scan or the media probe when those are not cached yet. Never fails.
PreflightReport run_system_checks(App& app, const PreflightInputs& inputs);

// {id, title, impact, ok, severity, install} in this order.
ojson serialize_check_item(const CheckItem& item);
// The answer of `preflight`: {distro, checks, allOk, hasBlocking} in this order.
ojson preflight_report_json(const PreflightReport& report);

// Installs the bodies of "preflight" and "media_support".
void register_check_commands(Dispatcher& dispatcher);

} // namespace kelvane::launch
