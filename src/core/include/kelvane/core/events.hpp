#pragma once
// The core's two page events and the launcher state texts.
#include <functional>
#include <string>
#include <string_view>

namespace kelvane {

class App;

enum class LauncherState { Login, Play, Playing, Download, Update, Updating, Offline, Maintenance, RetryUpdate };
std::string_view launcher_state_text(LauncherState state);

enum class NotificationLevel : int { Info = 0, Success = 1, Error = 2 };

void emit_play_button_status(App& app, LauncherState state);
void emit_notification(App& app, std::string_view message, NotificationLevel level);

// Derives the launcher state and publishes it (the app module's compute_launcher_state). The
// game-file and launch modules sit below the app module, so their flows are handed it when their
// commands are registered.
using RefreshLauncherState = std::function<void(App&)>;

} // namespace kelvane
