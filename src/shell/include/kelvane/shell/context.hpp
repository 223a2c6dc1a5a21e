#pragma once
// The generated application context: everything fixed when the launcher is built (identity, the
// one window, the two security policies, module settings, package information, the default
// icon, the page's assets and the permission table). Built once, on a thread of its own, and
// read-only afterwards.
#include "kelvane/core/json.hpp"
#include "kelvane/core/result.hpp"
#include "kelvane/shell/assets.hpp"
#include "kelvane/shell/permissions.hpp"
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kelvane::shell {

struct WindowConfig {
    std::string label = "main";
    std::string url = "index.html";
    std::string title;
    double width = 800, height = 600;
    double min_width = 0, min_height = 0; // 0: none
    double max_width = 0, max_height = 0; // 0: none
    bool center = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool visible = true;
    bool focus = true;
};

struct SecurityConfig {
    std::string csp; // release policy, for the embedded page
    std::string dev_csp; // development policy, for the development server's page
    bool freeze_prototype = false;
};

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre, build;
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name; // the package name: also the user agent's and keyring service's prefix
};

struct Identity {
    std::string product_name;
    std::string version;
    std::string identifier;
};

struct BuildConfig {
    std::string dev_url; // parsed when the context is built
    std::string frontend_dist;
};

struct AppConfig {
    Identity identity;
    std::vector<WindowConfig> windows;
    SecurityConfig security;
    BuildConfig build;
    std::vector<std::string> bundle_icons;
    json plugins; // modules' settings keyed by module name
};

inline constexpr int kIconSize = 32;
using IconPixels = std::array<std::uint8_t, kIconSize * kIconSize * 4>;
// The default window icon: 32 x 32 RGBA, rows from the top, every pixel opaque.
const IconPixels& default_icon_rgba();

struct AppContext {
    AppConfig config;
    PackageInfo package;
    const IconPixels* default_icon = nullptr; // points into the program's read-only data
    PageAssets assets;
    PermissionData permissions;

    const WindowConfig& main_window() const;
};

// The origin (scheme://host[:port]) of an https address; empty when it is not one.
std::string https_origin(std::string_view address);

// The two policies for the given media and backend origins.
std::string release_policy(std::string_view media_origin, std::string_view backend_origin);
std::string development_policy(std::string_view media_origin, std::string_view backend_origin);

Result<SemVer> parse_semver(std::string_view text);

// Builds the context around the page's assets. Aborts (throws) only on a broken built-in value.
AppContext build_app_context(PageAssets assets);

// Runs build_app_context on a new thread with an 8 MiB stack and waits for it. A thread that
// cannot be started, or a context that fails while being built, ends the process with a message
// on standard error and exit status 101.
AppContext build_app_context_on_thread(PageAssets assets);

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// Runs `fn` on a new thread named "gen-app-context" with an 8 MiB stack and waits for it; fails
// with the system's reason when the thread cannot be started.
Result<void> run_on_context_thread(std::function<void()> fn);

} // namespace kelvane::shell
