#pragma once
// The one place that knows every module: used by the executable and the command driver.
#include "kelvane/core/app.hpp"
#include "kelvane/core/dispatcher.hpp"

namespace kelvane::wiring {

// Registers AppState and MusicState, each once, empty.
void register_states(StateRegistry& states);
// Installs every module's command bodies into the dispatcher's table.
void register_all_commands(Dispatcher& dispatcher);

} // namespace kelvane::wiring
