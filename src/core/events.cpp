/*
 * Maps each launcher state to the upper-case text the page shows, and sends the core's two page
 * events through the application handle: the play button status as a bare text, and a notification
 * as a message with its level.
 */
#include "kelvane/core/events.hpp"

#include "kelvane/core/app.hpp"

namespace kelvane {

std::string_view launcher_state_text(LauncherState state)
{
    switch (state) {
    case LauncherState::Login: return "LOGIN";
    case LauncherState::Play: return "PLAY";
    case LauncherState::Playing: return "PLAYING";
    case LauncherState::Download: return "DOWNLOAD";
    case LauncherState::Update: return "UPDATE";
    case LauncherState::Updating: return "UPDATING";
    case LauncherState::Offline: return "OFFLINE";
    case LauncherState::Maintenance: return "MAINTENANCE";
    case LauncherState::RetryUpdate: return "RETRY UPDATE";
    }
    // Reached only for a value outside the listed states, such as an out-of-range cast, which is
    // shown as offline.
    return "OFFLINE";
}

void emit_play_button_status(App& app, LauncherState state) { app.emit("playButtonStatus", json(launcher_state_text(state))); }

void emit_notification(App& app, std::string_view message, NotificationLevel level)
{
    // The level goes out as its integer, so an error notification reads ["text", 2].
    app.emit("notification", json::array({ json(message), static_cast<int>(level) }));
}

} // namespace kelvane
