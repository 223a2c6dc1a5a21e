#pragma once
// Test builds only (KELVANE_TESTS): a release build has neither these functions nor the code
// behind them, and always waits for Steam with the fixed 500 ms interval.
#include <chrono>
#include <optional>

namespace kelvane::launch::testing {

// Replaces the sleep between two polls of the Steam wait (nullopt restores 500 ms).
void set_steam_poll_interval(std::optional<std::chrono::milliseconds> interval);
// How often the Steam wait asked whether Steam runs since the last reset.
int steam_polls();
void reset_steam_polls();

} // namespace kelvane::launch::testing
