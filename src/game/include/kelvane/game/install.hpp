#pragma once
// The install and update flow behind the page's Play button while the game is missing or out of
// date: official files staged, the announced archive downloaded and extracted when the installed
// version differs, the markers written, the client files synced, then one DepotDownloader pass.
#include "kelvane/core/dispatcher.hpp"
#include "kelvane/core/events.hpp"
#include "kelvane/core/state.hpp"
#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace kelvane {
class App;
}

namespace kelvane::game {

inline constexpr std::string_view kInstalledText = "The game is installed and ready to play!";
inline constexpr std::string_view kKeepingPartialLine = "keeping any partial download; the next attempt resumes it";

// Why an install that skipped the files below a link out of the game folder is not claimed.
std::string outside_link_text(const std::filesystem::path& link, const std::filesystem::path& target);
// The same where no link leads out by itself: `folder` as the archive's names give it (a link to a
// folder of the game folder followed by ".."), `target` where it lies.
std::string outside_folder_text(const std::filesystem::path& folder, const std::filesystem::path& target);
// Why an install that skipped the files at or below a link that leads to no folder (a missing
// name inside the game folder, a loop, a file) is not claimed; `target` is the link's text.
std::string broken_link_text(const std::filesystem::path& link, const std::filesystem::path& target);
// The same for a link into a folder inside the game folder that the launcher may not enter.
std::string denied_link_text(const std::filesystem::path& link, const std::filesystem::path& target);
// Why no install started: the game folder, or `link` above it, is a link whose target (its
// text) does not exist.
std::string game_folder_link_text(
    const std::filesystem::path& game, const std::filesystem::path& link, const std::filesystem::path& target);

// "Install complete, but A, B is missing." and, on a line of its own, where to get them.
std::string missing_payload_text(const std::vector<std::string>& names);

// Blocking: the whole flow on the caller's task. Passes the busy guard first (a refusal is the
// answer, with nothing else done) and clears the mark on every way out after it. Success and a
// pause answer nothing: the flow has told the player and published the state through `refresh`.
tl::expected<void, CommandError> install_or_update_game(App& app, AppState& state, const RefreshLauncherState& refresh);

// Installs the body of install_game.
void register_install_commands(Dispatcher& dispatcher, RefreshLauncherState refresh);

} // namespace kelvane::game
