// Compiled into test builds only (KELVANE_TESTS).
#include "kelvane/payload/test_seams.hpp"

#include "seams.hpp"
#include <mutex>

namespace kelvane::payload {
namespace {

    struct KeySeam {
        std::mutex mutex;
        std::optional<std::string> key;
    };

    KeySeam& seam()
    {
        static KeySeam s;
        return s;
    }

} // namespace

void testing::set_official_key(std::optional<std::string> key)
{
    std::lock_guard lock(seam().mutex);
    seam().key = std::move(key);
}

std::string detail::official_key()
{
    std::lock_guard lock(seam().mutex);
    return seam().key.value_or(std::string(kOfficialLauncherPublicKey));
}

} // namespace kelvane::payload
