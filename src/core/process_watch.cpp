/*
 * Tells whether a process that passes a name test is running, by walking a /proc-style folder. For
 * each numeric entry, `scan` tests the comm name and then the file name of the exe link. Each name
 * has invalid UTF-8 replaced and A to Z lowercased before the test, and the walk stops at the
 * first match. The `_in` variants take the root folder as an argument, so a folder other than
 * /proc can be scanned.
 */
#include "kelvane/core/process_watch.hpp"

#include "kelvane/core/text.hpp"

#include <cctype>
#include <fstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kelvane {
namespace {

template <class Test>
bool scan(const fs::path& proc, Test test)
{
    std::error_code ec;
    for (fs::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string pid = it->path().filename().string();
        // Non-numeric entries such as "self" or "sys" are not processes.
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // The name as the kernel keeps it (comm, at most 15 bytes).
        std::ifstream comm(it->path() / "comm");
        std::string name;
        // A comm that cannot be read, for example because the process has ended, falls through to
        // the exe link.
        if (comm && std::getline(comm, name) && test(ascii_lower(replace_invalid_utf8(name))))
            return true;
        std::error_code link_ec;
        // The exe link is usually unreadable for other users' processes; those entries are
        // skipped.
        fs::path exe = fs::read_symlink(it->path() / "exe", link_ec);
        if (link_ec)
            continue;
        std::string file = exe.filename().string();
        // A deleted executable reads as "name (deleted)".
        constexpr std::string_view deleted = " (deleted)";
        // The strict '>' keeps a file named exactly " (deleted)" from being cut to an empty name.
        if (file.size() > deleted.size() && file.ends_with(deleted))
            file.resize(file.size() - deleted.size());
        if (file.empty() || file == "." || file == "..")
            continue;
        if (test(ascii_lower(replace_invalid_utf8(file))))
            return true;
    }
    return false;
}

} // namespace

// The input is already lowercased. Because comm is cut to 15 bytes, a long name can match only
// through the prefix test there, while the exe name can match either test.
bool matches_game(std::string_view s)
{
    return s.starts_with("quarrion-win64") || s.find("quarrion-win64-shipping") != std::string_view::npos;
}

// Only an exact, whole-name match counts.
bool matches_steam(std::string_view s) { return s == "steam"; }

bool is_game_running_in(const fs::path& proc_root) { return scan(proc_root, matches_game); }
bool is_steam_running_in(const fs::path& proc_root) { return scan(proc_root, matches_steam); }
bool is_game_running() { return is_game_running_in("/proc"); }
bool is_steam_running() { return is_steam_running_in("/proc"); }

} // namespace kelvane
