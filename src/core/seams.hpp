#pragma once
// What the core asks of the test seams. In a release build these are fixed inline answers and the
// seams do not exist.

namespace kelvane::detail {

#ifdef KELVANE_CORE_TEST_SEAMS
// Throws what std::thread throws when no thread can be started, when a test asked for it.
void reap_thread_starting();
#else
inline void reap_thread_starting() { }
#endif

} // namespace kelvane::detail
