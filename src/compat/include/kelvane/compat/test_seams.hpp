#pragma once
// Test builds only (KELVANE_TESTS): a release build has neither these functions nor the code
// behind them, and always gives a prefix's Wine server the fixed 5 s to stop.
#include <chrono>
#include <functional>
#include <optional>
#include <sys/types.h>

namespace kelvane::compat::testing {

// Replaces how long the launcher waits for `wineserver -k` (nullopt restores 5 s).
void set_wineserver_stop_limit(std::optional<std::chrono::milliseconds> limit);
// Called with the started `wineserver -k`'s process id, on the thread that waits for it, before
// the wait begins; empty to remove.
void set_wineserver_stop_hook(std::function<void(pid_t)> hook);
// Called with the id of a `wineserver -k` killed after the limit, on the thread that then reaps
// it, before the reap; it may block, standing for a reap that does not end. Empty to remove.
void set_killed_wineserver_reap_hook(std::function<void(pid_t)> hook);

} // namespace kelvane::compat::testing
