#pragma once
// The one place the launcher state is derived: backend status, session, running game, install
// markers, remote game version, in that order, stopping at the first that decides.
#include "kelvane/core/events.hpp"

namespace kelvane {
class App;
}

namespace kelvane::app {

// Derives the state, publishes it as playButtonStatus and answers it. Any task thread; takes the
// AppState lock for a moment (the caller must not hold it) and makes up to two backend requests.
LauncherState compute_launcher_state(App& app);
// The derivation alone, without publishing.
LauncherState derive_launcher_state(App& app);

} // namespace kelvane::app
