#pragma once
// The core's two page events and the launcher state texts.
#include <string>
#include <string_view>

namespace kelvane {

class App;

enum class LauncherState { Login, Play, Playing, Download, Update, Updating, Offline, Maintenance, RetryUpdate };
std::string_view launcher_state_text(LauncherState state);

enum class NotificationLevel : int { Info = 0, Success = 1, Error = 2 };

void emit_play_button_status(App& app, LauncherState state);
void emit_notification(App& app, std::string_view message, NotificationLevel level);

} // namespace kelvane
