// Compiled into test builds only (KELVANE_TESTS).
#include "kelvane/launch/test_seams.hpp"

#include "seams.hpp"
#include <atomic>
#include <mutex>

namespace kelvane::launch {
namespace {

    // The mutex guards only poll_interval; polls is atomic, so counting needs no lock.
    std::mutex seams_mutex;
    std::optional<std::chrono::milliseconds> poll_interval;
    std::atomic<int> polls { 0 };

} // namespace

namespace testing {

    void set_steam_poll_interval(std::optional<std::chrono::milliseconds> interval)
    {
        std::lock_guard lock(seams_mutex);
        poll_interval = interval;
    }

    int steam_polls() { return polls.load(); }
    void reset_steam_polls() { polls.store(0); }

} // namespace testing

namespace detail {

    std::chrono::milliseconds steam_poll_interval()
    {
        std::lock_guard lock(seams_mutex);
        // When no interval is set, or after nullopt restores the default, the release interval
        // kSteamPollInterval is used.
        return poll_interval.value_or(kSteamPollInterval);
    }

    void note_steam_poll() { polls.fetch_add(1); }

} // namespace detail
} // namespace kelvane::launch
