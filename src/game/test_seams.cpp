// Compiled into test builds only (KELVANE_TESTS).
#include "kelvane/game/test_seams.hpp"

#include "seams.hpp"
#include <mutex>

namespace kelvane::game {
namespace {

    // The hook may be replaced from one thread while another stage reads it, so both go through
    // hook_mutex.
    std::mutex hook_mutex;
    std::function<void(testing::DepotStage, pid_t)> stage_hook;

} // namespace

namespace testing {

    void set_depot_stage_hook(std::function<void(DepotStage, pid_t)> hook)
    {
        std::lock_guard lock(hook_mutex);
        stage_hook = std::move(hook);
    }

} // namespace testing

namespace detail {

    void depot_stage_reached(testing::DepotStage stage, pid_t tool)
    {
        // The hook is copied under the lock and called after the lock is released. A hook may
        // therefore set a new hook without deadlock, and a replacement made during a call leaves
        // the running copy intact.
        std::function<void(testing::DepotStage, pid_t)> hook;
        {
            std::lock_guard lock(hook_mutex);
            hook = stage_hook;
        }
        if (hook)
            hook(stage, tool);
    }

} // namespace detail
} // namespace kelvane::game
