#pragma once
// What the launch asks of the test seams. In a release build these are fixed inline answers and
// the seams do not exist.
#include "kelvane/launch/game_launch.hpp"

namespace kelvane::launch::detail {

#ifdef KELVANE_LAUNCH_TEST_SEAMS
std::chrono::milliseconds steam_poll_interval();
void note_steam_poll();
#else
inline std::chrono::milliseconds steam_poll_interval() { return kSteamPollInterval; }
inline void note_steam_poll() { }
#endif

} // namespace kelvane::launch::detail
