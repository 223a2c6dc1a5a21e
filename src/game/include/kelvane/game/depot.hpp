#pragma once
// One pass of the DepotDownloader tool over the installed game, under the player's compatibility
// tool, with its output turned into progress on the page; and the pause that ends such a pass.
#include "kelvane/game/error.hpp"
#include <string_view>

namespace kelvane {
class App;
}

namespace kelvane::game {

// The label each caller shows first.
inline constexpr std::string_view kPreparingDownloadLabel = "Preparing game download";
inline constexpr std::string_view kVerifyingLabel = "Verifying game files";
inline constexpr std::string_view kCheckingUpdatesLabel = "Checking for game updates";

// Blocking: runs on the caller's task until the tool has ended and its output is read. Success
// writes .kelvane_depot; a pause ends it as GameError::Kind::Paused. Takes no busy guard and never
// locks AppState: every caller holds the busy mark already.
GameResult<void> game_file_worker(App& app, std::string_view label);

} // namespace kelvane::game
