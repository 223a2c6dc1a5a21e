#pragma once
// The tray icon over the StatusNotifier protocol, through AppIndicator loaded at run time (no
// link-time dependency: the launcher runs without the library, just without a tray).
#include "kelvane/core/app.hpp"
#include "kelvane/core/result.hpp"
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
};

// Main thread, once. Builds the indicator with `spec` (id, tooltip, menu items in order) and the
// 32x32 RGBA icon; `spec.on_menu` runs on the main thread with the chosen item's id. The tray
// lives until the process ends. Fails, building nothing, when the icon is missing ("asset not
// found: bundled window icon"), no AppIndicator library loads, or nothing on the session bus
// hosts status notifier items.
Result<void> build_tray(const TraySpec& spec, const std::uint8_t* rgba32x32, const TrayOptions& options = {});

} // namespace kelvane::shell
