#pragma once
// A prefix's `wineserver` that never ends, for the tests of the bounded wait for `wineserver -k`,
// and the way such a test still ends when that wait does not.
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <sys/types.h>
#include <vector>

namespace kelvane::test {

// Writes an executable `wineserver` at `file` that never ends: it ignores SIGTERM, starts a child
// that does the same, and appends both ids, its own first, to `pids` before it waits for the child.
void install_hanging_wineserver(const std::filesystem::path& file, const std::filesystem::path& pids);

// The process ids in a file that stand-ins append to, in order.
std::vector<pid_t> read_pids(const std::filesystem::path& file);

// Kills (SIGKILL) every process listed in `pids`.
void kill_listed(const std::filesystem::path& pids);

// Whether `call` was ready within a minute. When it was not, `rescue` runs until it is, so the
// failing test still ends.
template <class T>
bool ready_or_rescued(std::future<T>& call, const std::function<void()>& rescue)
{
    const bool ready = call.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
    while (call.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
        rescue();
    return ready;
}

} // namespace kelvane::test
