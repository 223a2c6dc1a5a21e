// Compiled into test builds only (KELVANE_TESTS).
#include "kelvane/compat/test_seams.hpp"

#include "seams.hpp"
#include <mutex>

namespace kelvane::compat {
namespace {

    // This one mutex guards the limit and both hooks; each setter and the limit read take it.
    std::mutex seams_mutex;
    std::optional<std::chrono::milliseconds> stop_limit;
    std::function<void(pid_t)> stop_hook;
    std::function<void(pid_t)> reap_hook;

    void call(const std::function<void(pid_t)>& hook, pid_t server)
    {
        // The hook is copied under the lock and called outside it. That way a reap hook that
        // blocks does not hold the mutex, and a setter running meanwhile does not disturb a call
        // already under way.
        std::function<void(pid_t)> copy;
        {
            std::lock_guard lock(seams_mutex);
            copy = hook;
        }
        if (copy)
            copy(server);
    }

} // namespace

namespace testing {

    void set_wineserver_stop_limit(std::optional<std::chrono::milliseconds> limit)
    {
        std::lock_guard lock(seams_mutex);
        stop_limit = limit;
    }

    void set_wineserver_stop_hook(std::function<void(pid_t)> hook)
    {
        std::lock_guard lock(seams_mutex);
        stop_hook = std::move(hook);
    }

    void set_killed_wineserver_reap_hook(std::function<void(pid_t)> hook)
    {
        std::lock_guard lock(seams_mutex);
        reap_hook = std::move(hook);
    }

} // namespace testing

namespace detail {

    std::chrono::milliseconds wineserver_stop_limit()
    {
        std::lock_guard lock(seams_mutex);
        // With no override set, this returns the same 5 s as a release build.
        return stop_limit.value_or(kWineserverStopLimit);
    }

    void wineserver_stop_started(pid_t server) { call(stop_hook, server); }

    void killed_wineserver_reaping(pid_t server) { call(reap_hook, server); }

} // namespace detail
} // namespace kelvane::compat
