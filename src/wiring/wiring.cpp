#include "kelvane/wiring/wiring.hpp"

#include "kelvane/core/state.hpp"
#ifdef KELVANE_HAVE_COMPAT
#include "kelvane/compat/scan.hpp"
#endif

namespace kelvane::wiring {

void register_states(StateRegistry& states)
{
    states.manage(std::make_shared<AppState>());
}

void register_all_commands(Dispatcher& dispatcher)
{
    (void)dispatcher;
#ifdef KELVANE_HAVE_COMPAT
    compat::register_compat_commands(dispatcher);
#endif
}

} // namespace kelvane::wiring
