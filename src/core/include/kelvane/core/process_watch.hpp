#pragma once
// Whether the game client or the Steam client runs right now. Reads /proc afresh on every call.
#include <filesystem>

namespace kelvane {

bool is_game_running();
bool is_steam_running();

// The tests on one name (already lower-cased in ASCII).
bool matches_game(std::string_view lowered);
bool matches_steam(std::string_view lowered);
// Same scans over another process folder (tests).
bool is_game_running_in(const std::filesystem::path& proc_root);
bool is_steam_running_in(const std::filesystem::path& proc_root);

} // namespace kelvane
