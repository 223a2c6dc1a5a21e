#pragma once
// What the depot worker asks of the test seams. In a release build the call is an empty inline.
#include "kelvane/game/test_seams.hpp"

namespace kelvane::game::detail {

#ifdef KELVANE_GAME_TEST_SEAMS
void depot_stage_reached(testing::DepotStage stage, pid_t tool);
#else
inline void depot_stage_reached(testing::DepotStage, pid_t) { }
#endif

} // namespace kelvane::game::detail
