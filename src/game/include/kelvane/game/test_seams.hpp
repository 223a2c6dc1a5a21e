#pragma once
// Test builds only (KELVANE_TESTS): a way to hold the depot worker at the points where a pause
// races the end of the tool. A release build has neither the function nor the calls.
#include <functional>
#include <sys/types.h>

namespace kelvane::game::testing {

enum class DepotStage {
    ToolEnded, // the tool's end was noticed; the drain has not begun
    OutcomeTaken, // the pause flag was taken; the id is still published
};

// Called on the worker's thread at each stage with the tool's process id; empty to remove.
void set_depot_stage_hook(std::function<void(DepotStage, pid_t)> hook);

} // namespace kelvane::game::testing
