// Compiled into test builds only (KELVANE_TESTS).
#include "kelvane/secret/test_seams.hpp"

#include "seams.hpp"
#include <mutex>

namespace kelvane::secret {
namespace {

    // Guards only opening_hook; it is taken for each set and each read.
    std::mutex seams_mutex;
    std::function<void(const std::filesystem::path&)> opening_hook;

} // namespace

namespace testing {

    void set_session_file_opening_hook(std::function<void(const std::filesystem::path&)> hook)
    {
        std::lock_guard lock(seams_mutex);
        opening_hook = std::move(hook);
    }

} // namespace testing

namespace detail {

    void session_file_opening(const std::filesystem::path& file)
    {
        // Copied under the lock and called outside it, so a hook can clear or replace itself
        // without deadlocking.
        std::function<void(const std::filesystem::path&)> copy;
        {
            std::lock_guard lock(seams_mutex);
            copy = opening_hook;
        }
        if (copy)
            copy(file);
    }

} // namespace detail
} // namespace kelvane::secret
