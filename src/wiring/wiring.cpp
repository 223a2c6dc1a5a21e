#include "kelvane/wiring/wiring.hpp"

#include "kelvane/core/state.hpp"

namespace kelvane::wiring {

void register_states(StateRegistry& states)
{
    states.manage(std::make_shared<AppState>());
}

void register_all_commands(Dispatcher& dispatcher)
{
    (void)dispatcher;
}

} // namespace kelvane::wiring
