#pragma once
// The tray icon over the StatusNotifier protocol, through AppIndicator loaded at run time (no
// link-time dependency: the launcher runs without the library, just without a tray).
#include "kelvane/core/app.hpp"
#include "kelvane/core/result.hpp"
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kelvane::shell {

inline constexpr int kTrayIconSize = 32; // RGBA, 8 bits per channel, rows from the top

struct TrayOptions {
    // Tried in order with dlopen.
    std::vector<std::string> libraries = { "libayatana-appindicator3.so.1", "libappindicator3.so.1" };
    // Where the icon's PNG is written (a private folder is made inside); empty: $XDG_RUNTIME_DIR,
    // else the system's temporary folder.
    std::filesystem::path runtime_dir;
    // How long AppIndicator is given to register its item with the host by itself, and how many
    // times in all the item is looked for before the tray gives up on it (see build_tray).
    std::chrono::milliseconds registration_check_interval { 1000 };
    int registration_checks = 10;
};

// Main thread, once. Builds the indicator with `spec` (id, tooltip, menu items in order) and the
// 32x32 RGBA icon; `spec.on_menu` runs on the main thread with the chosen item's id. The tray
// lives until the process ends. Fails, building nothing, when the icon is missing ("asset not
// found: bundled window icon"), no AppIndicator library loads, or nothing on the session bus
// hosts status notifier items.
// Afterwards, on the main loop: an item that AppIndicator exported but did not register with the
// host is registered in its place; one that the host refuses, or that never appears, is logged
// as a warning.
Result<void> build_tray(const TraySpec& spec, const std::uint8_t* rgba32x32, const TrayOptions& options = {});

} // namespace kelvane::shell
