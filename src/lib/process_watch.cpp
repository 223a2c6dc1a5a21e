/*
 * Decides whether the game or Steam is running by walking the numeric entries of a proc-style
 * folder. For each process it tests first the comm name, then the file name of the exe link. Both
 * are lowercased after invalid UTF-8 is replaced. The _in functions take the root, so a prepared
 * tree can stand in for /proc; the plain functions use /proc.
 */
#include "kelvane/core/process_watch.hpp"

#include <cctype>
#include <fstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kelvane {
namespace {

// Takes its copy by value; only A to Z change, and every other byte stays.
std::string ascii_lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Invalid UTF-8 becomes U+FFFD so the tests see what a text-based reader would.
std::string replace_invalid_utf8(std::string_view in)
{
    std::string out;
    std::size_t i = 0;
    while (i < in.size()) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        // The lead byte fixes the length and each following byte must be a continuation byte. Each
        // bad byte becomes one U+FFFD and scanning resumes at the next byte, so "\xc3A" gives
        // U+FFFD then "A".
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len > 0 && i + len <= in.size();
        for (std::size_t k = 1; ok && k < len; ++k)
            ok = (static_cast<unsigned char>(in[i + k]) & 0xc0) == 0x80;
        if (ok) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out.append("\xef\xbf\xbd");
            ++i;
        }
    }
    return out;
}

template <class Test>
bool scan(const fs::path& proc, Test test)
{
    std::error_code ec;
    // A failed open or increment ends the scan quietly with false, for example when a process
    // folder vanishes mid-walk.
    for (fs::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string pid = it->path().filename().string();
        // Non-numeric entries such as "self" are skipped.
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // The name as the kernel keeps it (comm, at most 15 bytes).
        std::ifstream comm(it->path() / "comm");
        std::string name;
        // A comm match ends the scan at once; otherwise the exe link is tried for the same
        // process.
        if (comm && std::getline(comm, name) && test(ascii_lower(replace_invalid_utf8(name))))
            return true;
        std::error_code link_ec;
        fs::path exe = fs::read_symlink(it->path() / "exe", link_ec);
        // When the link cannot be read, only comm decides for that process.
        if (link_ec)
            continue;
        std::string file = exe.filename().string();
        // A deleted executable reads as "name (deleted)".
        constexpr std::string_view deleted = " (deleted)";
        // The strict comparison keeps a name that is exactly " (deleted)".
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

bool matches_game(std::string_view s)
{
    // comm holds at most 15 bytes, so it may be cut short; the 14-byte prefix still matches. The
    // longer "-shipping" name is matched anywhere, which suits full exe file names.
    return s.starts_with("quarrion-win64") || s.find("quarrion-win64-shipping") != std::string_view::npos;
}

// Exact match only, so a name that merely starts with "steam" does not count.
bool matches_steam(std::string_view s) { return s == "steam"; }

bool is_game_running_in(const fs::path& proc_root) { return scan(proc_root, matches_game); }
bool is_steam_running_in(const fs::path& proc_root) { return scan(proc_root, matches_steam); }
bool is_game_running() { return is_game_running_in("/proc"); }
bool is_steam_running() { return is_steam_running_in("/proc"); }

} // namespace kelvane
