#pragma once
// The page's "Play": the busy guard, the session, quiet staging of the client files, the weekly
// update check of the game files, "PLAYING" with the music paused, and the launch proper, which
// prepares the client executable, starts Steam when asked and runs the game's patcher under the
// chosen compatibility tool with its output in game_launch.log.
//
// Everything here blocks its caller's task: the launch holds its task for as long as the game runs.
#include "kelvane/compat/command.hpp"
#include "kelvane/core/dispatcher.hpp"
#include "kelvane/core/events.hpp"
#include "kelvane/core/process.hpp"
#include "kelvane/core/secret.hpp"
#include <array>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace kelvane {
class App;
class AppState;
class MusicState;
}

namespace kelvane::launch {

inline constexpr std::string_view kSignInFirstText = "Sign in before playing.";
inline constexpr std::string_view kUpdateCheckStoppedText = "Update check stopped. Press Play to try again.";
inline constexpr std::string_view kWineNoticeText
    = "Wine has no Steam bridge, so the game usually stops at \"Connection to Steam failed\" (error code 3). If it "
      "does, "
      "switch to Proton in Settings - Proton-CachyOS and GE-Proton both work.";
inline constexpr std::string_view kNoPatcherText
    = "Could not find the game launcher. Try Verify & Repair from Settings.";
inline constexpr std::string_view kIncompleteGameText
    = "The game files are incomplete. Run Verify & Repair from Settings.";

// A depot marker older than this makes the launch run the update check first; exactly this old
// is not due yet.
inline constexpr std::chrono::seconds kUpdateCheckAge { 604800 };

inline constexpr int kSteamPolls = 20;
inline constexpr std::chrono::milliseconds kSteamPollInterval { 500 };

inline constexpr std::string_view kPatcherName = "KelvanePatcher.exe";
inline constexpr std::string_view kClientFolder = "Quarrion/Binaries/Win64";
inline constexpr std::string_view kShippingExeName = "Quarrion-Win64-Shipping.exe";
inline constexpr std::string_view kClientExeName = "Quarrion.exe";
inline constexpr std::string_view kLaunchLogName = "game_launch.log";
// Put after the tool's own arguments; the session token follows them as the very last one.
inline constexpr std::array<std::string_view, 3> kPatcherArgs = { ".", "false", "C:\\windows\\system32\\rundll32.exe" };

using LaunchResult = tl::expected<int, compat::LaunchError>;

// Whether the game folder's .kelvane_depot is more than a week older than `now` (nanosecond
// precision). A missing or unreadable marker, or one dated after `now`, is never due.
bool update_check_due(const std::filesystem::path& game_folder, const std::timespec& now);

// Makes Quarrion.exe from the shipping executable: kept when the sizes are equal, else a hard
// link to it, else a copy.
tl::expected<void, compat::LaunchError> prepare_game_executable(const std::filesystem::path& game_folder);

// The warning's quote of the launch log: its first four lines without their line ends, joined
// with one blank; empty for text that is not UTF-8. The session token never shows in it.
std::string log_excerpt(std::string_view log_text, const Secret& token);

// Starts the prepared command; the error carries the system's error number.
Result<Child> spawn_game_child(const ProcessSpec& command);
// A failed start becomes "Could not start Game: {}" with the system's error text.
tl::expected<Child, compat::LaunchError> spawn_error_message(Result<Child> started);

// The launch proper: answers the patcher's exit code (-1 when a signal ended it), whatever its
// value, or the LaunchError the player sees.
LaunchResult launch_game(App& app, const Secret& token);

// The body of game_launch; `refresh` derives and publishes the launcher state.
CommandResult game_launch(App& app, AppState& state, MusicState& music, const RefreshLauncherState& refresh);

// Installs the body of game_launch; it takes the AppState and MusicState registered in the app.
void register_launch_commands(Dispatcher& dispatcher, RefreshLauncherState refresh);

} // namespace kelvane::launch
