#pragma once
// Turns a Windows program, the game folder and a purpose into a ready command for Wine, Proton
// (directly or inside the Steam Linux Runtime its build asks for) or the player's custom tool.
// For Proton it also keeps the game's prefix in step with the chosen build.
#include "kelvane/compat/scan.hpp"
#include "kelvane/core/process.hpp"
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace kelvane {
class App;
}

namespace kelvane::compat {

enum class ToolVerb {
    Game, // "waitforexitandrun": the game's patcher
    Utility, // "runinprefix": utility programs in the game's prefix (the depot tool)
};
std::string_view proton_verb(ToolVerb verb);

inline constexpr const char* kWineNotInstalledText
    = "Wine is not installed. Install wine (and wine-mono), or choose another compatibility tool in Settings.";
inline constexpr const char* kProtonNotFoundText = "Proton not found. Pick a Proton version in Settings (install one via Steam).";
inline constexpr const char* kCustomToolNotFoundText = "Custom compatibility tool not found. Check the path in Settings.";
inline constexpr const char* kSteamNotFoundText = "Steam installation not found.";

// The error of the builder and of the whole game launch; `text()` is what the player sees.
class LaunchError {
public:
    enum class Kind { WineNotInstalled, ProtonNotFound, CustomToolNotFound, Other };
    static LaunchError wine_not_installed() { return LaunchError(Kind::WineNotInstalled, {}); }
    static LaunchError proton_not_found() { return LaunchError(Kind::ProtonNotFound, {}); }
    static LaunchError custom_tool_not_found() { return LaunchError(Kind::CustomToolNotFound, {}); }
    static LaunchError other(std::string text) { return LaunchError(Kind::Other, std::move(text)); }

    Kind kind() const { return kind_; }
    std::string text() const;
    bool operator==(const LaunchError&) const = default;

private:
    LaunchError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) { }
    Kind kind_;
    std::string text_;
};

// The four settings the builder reads (trimmed; blank counts as unset).
struct CompatSettings {
    std::optional<std::string> compat_tool; // "proton", "custom", anything else (or unset) is Wine
    std::optional<std::string> proton_path;
    std::optional<std::string> compat_custom_cmd;
    std::optional<std::string> wine_path;
    static CompatSettings read(App& app);
};

// The files of the game's compatibility data, for a game folder G.
struct PrefixPaths {
    explicit PrefixPaths(const std::filesystem::path& game_dir);
    std::filesystem::path compatdata; // G/compatdata
    std::filesystem::path pfx; // the Wine prefix
    std::filesystem::path marker; // the build that last prepared the prefix
    std::filesystem::path system_reg;
    std::filesystem::path tracked_files;
    std::filesystem::path settings; // the game's own settings inside the prefix
    std::filesystem::path stash; // G/compatdata.settings-stash
    // Where the current settings go when a stash from an earlier unfinished rebuild is still there.
    std::filesystem::path second_stash; // G/compatdata.settings-stash.2
};

// "<script path>\nSystemTime { tv_sec: S, tv_nsec: N }" from the script's modification time, or
// the path alone when that cannot be read.
std::string proton_build_id(const std::string& proton_script);

using ToolCommand = tl::expected<ProcessSpec, LaunchError>;

// The ready command (not started; standard streams inherited). Runs a fresh scan and, for Proton,
// may run the prefix preparation to its end: blocking, on the caller's thread.
ToolCommand build_tool_command(App& app, std::string_view program, const std::filesystem::path& game_dir, ToolVerb verb);
ToolCommand build_tool_command(const CompatSettings& settings, const CompatScan& scan, std::string_view program,
    const std::filesystem::path& game_dir, ToolVerb verb);

// build_tool_command with the game verb, then the prefix's Wine server stopped, and the child made
// the leader of a new process group (so the whole game can be killed by group).
ToolCommand build_game_command(App& app, std::string_view program, const std::filesystem::path& game_dir);
// The same three steps with the utility verb (the depot tool).
ToolCommand build_utility_command(App& app, std::string_view program, const std::filesystem::path& game_dir);

// How long stopping a prefix's Wine server may take before `wineserver -k` is killed.
inline constexpr std::chrono::milliseconds kWineserverStopLimit { 5000 };

// Ends the Wine server of the game's prefix and waits for it, at most kWineserverStopLimit: a
// `wineserver -k` that has not ended by then is killed with its process group and reaped on a
// thread of its own, and the caller goes on. Every failure is ignored.
void stop_prefix_wineserver(App& app, const std::filesystem::path& game_dir);
void stop_prefix_wineserver(const CompatSettings& settings, const std::filesystem::path& game_dir);

// `proton_path` when it names a regular file (made absolute), else the scan's first build.
std::optional<std::string> resolve_proton(App& app, const std::vector<std::string>& proton);
std::optional<std::string> resolve_proton(const CompatSettings& settings, const std::vector<std::string>& proton);

} // namespace kelvane::compat
