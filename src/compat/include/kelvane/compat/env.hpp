#pragma once
// The variables a packaged build (AppImage and the like) sets for its own libraries. Programs we
// start on the desktop must not inherit them: a browser, Steam or Wine loading the bundle's
// libraries or plugins breaks in odd ways.
#include "kelvane/core/process.hpp"
#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::compat {

// Removed in this order.
inline constexpr std::array<std::string_view, 27> kBundleEnvVars = {
    "LD_LIBRARY_PATH",
    "LD_PRELOAD",
    "PYTHONHOME",
    "PYTHONPATH",
    "PYTHONDONTWRITEBYTECODE",
    "ARGV0",
    "OWD",
    "GDK_BACKEND",
    "GDK_PIXBUF_MODULE_FILE",
    "GTK_THEME",
    "GTK_PATH",
    "GTK_DATA_PREFIX",
    "GTK_EXE_PREFIX",
    "GTK_IM_MODULE_FILE",
    "WEBKIT_DISABLE_DMABUF_RENDERER",
    "XDG_DATA_DIRS",
    "GIO_EXTRA_MODULES",
    "GST_PLUGIN_SYSTEM_PATH_1_0",
    "GST_PLUGIN_PATH",
    "GST_PLUGIN_PATH_1_0",
    "GST_PLUGIN_SCANNER",
    "GST_PLUGIN_SCANNER_1_0",
    "GST_PTP_HELPER_1_0",
    "GST_REGISTRY_REUSE_PLUGIN_SCANNER",
    "GSETTINGS_SCHEMA_DIR",
    "WEBKIT_EXEC_PATH",
    "APPDIR",
};

inline bool is_bundle_env_var(std::string_view name)
{
    return std::find(kBundleEnvVars.begin(), kBundleEnvVars.end(), name) != kBundleEnvVars.end();
}

// The started program inherits none of the 27 variables, whatever the launcher's environment
// holds. A value the command itself sets under one of these names goes too: removal wins, as
// it would when applied last.
inline void scrub_bundle_env(ProcessSpec& spec)
{
    for (std::string_view name : kBundleEnvVars) {
        if (std::find(spec.unset_env.begin(), spec.unset_env.end(), name) == spec.unset_env.end())
            spec.unset_env.emplace_back(name);
    }
    std::erase_if(spec.set_env, [](const auto& kv) { return is_bundle_env_var(kv.first); });
}

// The same over an environment list of "NAME=value" entries (as `environ` holds them); an entry
// without "=" is taken as a bare name.
inline void scrub_bundle_env(std::vector<std::string>& environment)
{
    std::erase_if(environment, [](const std::string& entry) {
        return is_bundle_env_var(std::string_view(entry).substr(0, entry.find('=')));
    });
}

} // namespace kelvane::compat
