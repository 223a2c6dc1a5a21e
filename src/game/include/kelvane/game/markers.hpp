#pragma once
// The install markers of the game folder and the copy of the official launcher's client files
// into it. Plain blocking file work on the caller's thread; no lock (the busy guard keeps two
// syncs apart).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvane {
class App;
}

namespace kelvane::game {

struct InstallMarkers {
    // .kelvane_version trimmed; absent when missing, unreadable, not UTF-8 or blank.
    std::optional<std::string> version;
    // .kelvane_inst / .kelvane_depot are regular files (symlinks followed).
    bool installed = false;
    bool depot = false;
};

// Never fails: every error reads as an absent version or a false flag.
InstallMarkers read_install_markers(const std::filesystem::path& game_folder);
// The game folder that game_dir names.
InstallMarkers read_install_markers(App& app);

// Sets the modification time of an existing .kelvane_depot to now; never creates it. Errors ignored.
void touch_depot_marker(const std::filesystem::path& game_folder);

// Makes the five payload files in the game folder current from the payload folder; answers the
// names (in the set's order) that the game folder lacks and the payload folder could not supply.
std::vector<std::string> sync_payload_files(App& app, const std::filesystem::path& game_folder);
std::vector<std::string> sync_payload_files(const std::filesystem::path& payload_folder, const std::filesystem::path& game_folder);

} // namespace kelvane::game
