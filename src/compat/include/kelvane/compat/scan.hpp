#pragma once
// What on this machine can run a Windows program: Wine on PATH, Steam roots and libraries,
// Proton builds, Steam Linux Runtimes and custom compatibility tools. Reads the file system only;
// never fails (whatever cannot be read contributes nothing).
#include "kelvane/core/json.hpp"
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {
class Dispatcher;
}

namespace kelvane::compat {

struct CompatScan {
    // `proton` scripts, each once, in descending byte order (the first is the default build).
    std::vector<std::string> proton;
    std::optional<std::string> steam_root;
    // Steam app id -> the runtime's entry point; iterates in ascending byte order of the ids.
    std::map<std::string, std::string> runtimes;
    bool supported = true;
    bool wine = false;

    bool operator==(const CompatScan&) const = default;
};

// Where the scan looks besides PATH. `current()` takes HOME (or the account's home folder).
struct ScanEnvironment {
    std::optional<std::filesystem::path> home;
    std::filesystem::path system_steam_root = "/usr/share/steam";
    static ScanEnvironment current();
};

// Blocking file-system work on the caller's thread; no shared state.
CompatScan scan_compat_tools();
CompatScan scan_compat_tools(const ScanEnvironment& env);

// The first executable regular file named `name` along PATH; an empty PATH piece means the
// working folder. Unset PATH: none.
std::optional<std::filesystem::path> find_executable(std::string_view name);
// The same along a given PATH value; nullopt stands for an unset PATH.
std::optional<std::filesystem::path> find_executable(std::string_view name, std::optional<std::string_view> path_var);

// Drops every path whose canonical form (realpath, or the path itself when that fails) equals
// that of an earlier one; the survivors keep their order and spelling.
void dedup_paths(std::vector<std::filesystem::path>& paths);

// The answer of `detect_compat_tools`: supported, wine, proton, runtimes, steamRoot (in order).
ojson compat_scan_json(const CompatScan& scan);

// A scan reused for less than 3 seconds. The mutex is held across a new scan, so a caller that
// arrives meanwhile waits and then gets the fresh one.
class CompatScanCache {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Scanner = std::function<CompatScan()>;
    explicit CompatScanCache(Clock clock = {}, Scanner scanner = {});
    CompatScan get();

private:
    Clock clock_;
    Scanner scanner_;
    std::mutex mutex_;
    std::optional<CompatScan> stored_;
    std::chrono::steady_clock::time_point stored_at_ {};
};

inline constexpr std::chrono::seconds kCompatScanMaxAge { 3 };

// The process-wide cache (page command and system checks).
CompatScan cached_compat_scan();

// Installs the body of "detect_compat_tools", answering from the process-wide cache.
void register_compat_commands(kelvane::Dispatcher& dispatcher);
// The same over a given cache, which must outlive the dispatcher.
void register_compat_commands(kelvane::Dispatcher& dispatcher, CompatScanCache& cache);

} // namespace kelvane::compat
