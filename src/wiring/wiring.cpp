/*
 * Connects the modules to the core. register_states adds the two shared states to the registry,
 * and register_all_commands fills the dispatcher's table by calling each module's registration
 * function in turn.
 */
#include "kelvane/wiring/wiring.hpp"

#include "kelvane/app/core_commands.hpp"
#include "kelvane/app/launcher_state.hpp"
#include "kelvane/audio/music.hpp"
#include "kelvane/auth/sign_in.hpp"
#include "kelvane/compat/scan.hpp"
#include "kelvane/core/state.hpp"
#include "kelvane/game/depot.hpp"
#include "kelvane/game/install.hpp"
#include "kelvane/launch/checks.hpp"
#include "kelvane/launch/game_launch.hpp"
#include "kelvane/payload/staging.hpp"

namespace kelvane::wiring {

void register_states(StateRegistry& states)
{
    states.manage(std::make_shared<AppState>());
    states.manage(std::make_shared<MusicState>());
}

void register_all_commands(Dispatcher& dispatcher)
{
    app::register_core_commands(dispatcher);
    register_music_commands(dispatcher);
    compat::register_compat_commands(dispatcher);
    launch::register_check_commands(dispatcher);
    auth::register_auth_commands(dispatcher);
    game::register_depot_commands(dispatcher);
    // The install, payload and launch commands get a callback that runs
    // app::compute_launcher_state on the App they are handed. The other modules register with the
    // dispatcher alone.
    game::register_install_commands(dispatcher, [](App& a) { app::compute_launcher_state(a); });
    payload::register_payload_commands(dispatcher, [](App& a) { app::compute_launcher_state(a); });
    launch::register_launch_commands(dispatcher, [](App& a) { app::compute_launcher_state(a); });
    // The sign-in callback and the start-up sign-in replace the core's placeholders.
    auth::install_sign_in_tasks();
}

} // namespace kelvane::wiring
