#include "kelvane/wiring/wiring.hpp"

#include "kelvane/core/state.hpp"
#ifdef KELVANE_HAVE_APP
#include "kelvane/app/core_commands.hpp"
#endif
#ifdef KELVANE_HAVE_AUDIO
#include "kelvane/audio/music.hpp"
#endif
#ifdef KELVANE_HAVE_COMPAT
#include "kelvane/compat/scan.hpp"
#endif
#ifdef KELVANE_HAVE_AUTH
#include "kelvane/auth/sign_in.hpp"
#endif

namespace kelvane::wiring {

void register_states(StateRegistry& states)
{
    states.manage(std::make_shared<AppState>());
#ifdef KELVANE_HAVE_AUDIO
    states.manage(std::make_shared<MusicState>());
#endif
}

void register_all_commands(Dispatcher& dispatcher)
{
    (void)dispatcher;
#ifdef KELVANE_HAVE_APP
    app::register_core_commands(dispatcher);
#endif
#ifdef KELVANE_HAVE_AUDIO
    register_music_commands(dispatcher);
#endif
#ifdef KELVANE_HAVE_COMPAT
    compat::register_compat_commands(dispatcher);
#endif
#ifdef KELVANE_HAVE_AUTH
    auth::register_auth_commands(dispatcher);
    // The sign-in callback and the start-up sign-in replace the core's placeholders.
    auth::install_sign_in_tasks();
#endif
}

} // namespace kelvane::wiring
