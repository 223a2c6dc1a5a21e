#pragma once
// The AppState the wiring registers at start (made here when a test app has none yet).
#include "kelvane/core/app.hpp"
#include "kelvane/core/state.hpp"
#include <memory>

namespace kelvane::auth {

inline AppState& app_state(App& app)
{
    if (auto state = app.states().get<AppState>())
        return *state;
    app.states().manage(std::make_shared<AppState>());
    return *app.states().get<AppState>();
}

} // namespace kelvane::auth
