#pragma once
// Test builds only (KELVANE_TESTS): a release build has neither these functions nor the code
// behind them.

namespace kelvane::testing {

// While true, `reap_in_background` meets a thread that cannot be started (std::system_error,
// EAGAIN), as under the process limit; root ignores that limit, so tests cannot reach it.
void set_reap_thread_start_fails(bool fails);

// The same for as long as it lives.
struct NoReapThreads {
    NoReapThreads() { set_reap_thread_start_fails(true); }
    ~NoReapThreads() { set_reap_thread_start_fails(false); }
    NoReapThreads(const NoReapThreads&) = delete;
    NoReapThreads& operator=(const NoReapThreads&) = delete;
};

} // namespace kelvane::testing
