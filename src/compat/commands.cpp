#include "kelvane/compat/scan.hpp"
#include "kelvane/core/dispatcher.hpp"

namespace kelvane::compat {

void register_compat_commands(kelvane::Dispatcher& dispatcher, CompatScanCache& cache)
{
    // Task thread: the scan blocks on the file system (at most once per 3 seconds).
    dispatcher.set_body("detect_compat_tools", [&cache](CommandInput&) -> CommandResult { return compat_scan_json(cache.get()); });
}

} // namespace kelvane::compat
