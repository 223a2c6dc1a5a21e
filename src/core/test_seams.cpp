// Compiled into test builds only (KELVANE_TESTS).
#include "kelvane/core/test_seams.hpp"

#include "seams.hpp"
#include <atomic>
#include <cerrno>
#include <system_error>

namespace kelvane {
namespace {

    std::atomic<bool> reap_start_fails { false };

} // namespace

namespace testing {

    void set_reap_thread_start_fails(bool fails) { reap_start_fails.store(fails); }

} // namespace testing

namespace detail {

    void reap_thread_starting()
    {
        if (reap_start_fails.load())
            throw std::system_error(std::error_code(EAGAIN, std::generic_category()));
    }

} // namespace detail
} // namespace kelvane
