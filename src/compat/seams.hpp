#pragma once
// What stopping a prefix's Wine server asks of the test seams. In a release build these are fixed
// inline answers and the seams do not exist.
#include "kelvane/compat/command.hpp"
#include <sys/types.h>

namespace kelvane::compat::detail {

#ifdef KELVANE_COMPAT_TEST_SEAMS
std::chrono::milliseconds wineserver_stop_limit();
void wineserver_stop_started(pid_t server);
void killed_wineserver_reaping(pid_t server);
#else
inline std::chrono::milliseconds wineserver_stop_limit() { return kWineserverStopLimit; }
inline void wineserver_stop_started(pid_t) { }
inline void killed_wineserver_reaping(pid_t) { }
#endif

} // namespace kelvane::compat::detail
