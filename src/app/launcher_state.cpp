/*
 * Derives the launcher state through a fixed chain of checks, where each check either returns a
 * state or passes on to the next. compute_launcher_state adds publishing the result through
 * emit_play_button_status.
 */
#include "kelvane/app/launcher_state.hpp"

#include "kelvane/api/backend.hpp"
#include "kelvane/core/app.hpp"
#include "kelvane/core/process_watch.hpp"
#include "kelvane/core/state.hpp"
#include "kelvane/game/markers.hpp"

namespace kelvane::app {

LauncherState derive_launcher_state(App& app)
{
    auto status = api::backend_status();
    if (!status)
        return LauncherState::Offline;
    // Any nonzero status means Maintenance, whatever its value.
    if (*status != 0)
        return LauncherState::Maintenance;

    bool signed_in = false;
    // When no AppState is managed, the user counts as signed out.
    if (auto state = app.states().get<AppState>()) {
        auto guard = state->lock();
        signed_in = guard->session_token.has_value();
    }
    if (!signed_in)
        return LauncherState::Login;

    // A running game decides the state before any install marker is read.
    if (is_game_running())
        return LauncherState::Playing;

    auto markers = game::read_install_markers(app);
    if (!markers.installed)
        return LauncherState::Download;

    // Asked even when the installed version is unknown.
    auto remote = api::update_extra_game();
    if (!markers.version)
        return LauncherState::Play;
    // When the remote version can't be fetched, or it equals the installed one, the state is Play
    // only if the markers record a depot, and Download otherwise. For example, installed 1.2 with
    // remote 1.3 gives Update.
    if (!remote || remote->version == *markers.version)
        return markers.depot ? LauncherState::Play : LauncherState::Download;
    return LauncherState::Update;
}

LauncherState compute_launcher_state(App& app)
{
    LauncherState state = derive_launcher_state(app);
    emit_play_button_status(app, state);
    return state;
}

} // namespace kelvane::app
