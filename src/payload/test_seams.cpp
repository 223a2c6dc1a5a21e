// Compiled into test builds only (KELVANE_TESTS).
#include "kelvane/payload/test_seams.hpp"

#include "seams.hpp"
#include <cerrno>
#include <mutex>

namespace kelvane::payload {
namespace {

    // Shared by the setters and by the detail functions that read them; every access takes the
    // mutex, and empty members mean no override.
    struct Seams {
        std::mutex mutex;
        std::optional<std::string> key;
        std::optional<int> lock_error;
        std::function<void(const std::filesystem::path&)> made_hook;
        std::function<void(const std::filesystem::path&)> staged_hook;
    };

    Seams& seam()
    {
        // A function-local static is built on first use, so the seams exist before any test or
        // detail call reaches them.
        static Seams s;
        return s;
    }

} // namespace

void testing::set_official_key(std::optional<std::string> key)
{
    std::lock_guard lock(seam().mutex);
    seam().key = std::move(key);
}

void testing::set_temp_folder_lock_error(std::optional<int> error)
{
    std::lock_guard lock(seam().mutex);
    seam().lock_error = error;
}

void testing::set_temp_folder_made_hook(std::function<void(const std::filesystem::path&)> hook)
{
    std::lock_guard lock(seam().mutex);
    seam().made_hook = std::move(hook);
}

void testing::set_staged_folder_hook(std::function<void(const std::filesystem::path&)> hook)
{
    std::lock_guard lock(seam().mutex);
    seam().staged_hook = std::move(hook);
}

std::string detail::official_key()
{
    std::lock_guard lock(seam().mutex);
    // With no key set, the built-in official key is returned.
    return seam().key.value_or(std::string(kOfficialLauncherPublicKey));
}

int detail::lock_temp_folder(int folder)
{
    // The injected error is copied out under the lock, so flock itself runs without holding the
    // seam mutex.
    std::optional<int> error;
    {
        std::lock_guard lock(seam().mutex);
        error = seam().lock_error;
    }
    if (!error)
        return ::flock(folder, LOCK_EX | LOCK_NB);
    // Mimics a failed flock: errno is set and -1 returned, so callers take their usual failure
    // path.
    errno = *error;
    return -1;
}

void detail::temp_folder_made(const std::filesystem::path& folder)
{
    std::function<void(const std::filesystem::path&)> hook;
    {
        std::lock_guard lock(seam().mutex);
        // Copied and called outside the lock: a hook that calls a setter would otherwise relock
        // the non-recursive mutex and deadlock.
        hook = seam().made_hook;
    }
    if (hook)
        hook(folder);
}

void detail::staged_folder_ready(const std::filesystem::path& folder)
{
    std::function<void(const std::filesystem::path&)> hook;
    {
        std::lock_guard lock(seam().mutex);
        hook = seam().staged_hook;
    }
    if (hook)
        hook(folder);
}

} // namespace kelvane::payload
