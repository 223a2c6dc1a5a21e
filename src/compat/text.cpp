/*
 * Implements the module's byte-level helpers: splitting lines, reading a file only when it is
 * valid UTF-8, type checks built on stat and lstat, and finding a parent path purely by text. The
 * functions share no state.
 */
#include "text.hpp"
#include "kelvane/core/settings.hpp"
#include <sys/stat.h>

namespace kelvane::compat::detail {

namespace {

    // Any stat failure (missing path, permission denied, dangling link) makes the three checks
    // below return false.
    bool stat_path(const std::filesystem::path& p, struct stat& st) { return ::stat(p.c_str(), &st) == 0; }

} // namespace

std::vector<std::string_view> split_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    // Empty text gives no lines, and "a\n" gives just "a" because the loop stops once the text is
    // used up.
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A "\r" is dropped only when a "\n" follows it, so "a\r\nb\r" splits into "a" and "b\r".
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos)
            break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& file)
{
    auto data = read_whole_file(file);
    if (!data || !is_valid_utf8(*data))
        return std::nullopt;
    return data;
}

bool dir_at(const std::filesystem::path& p)
{
    struct stat st;
    return stat_path(p, st) && S_ISDIR(st.st_mode);
}

bool regular_file_at(const std::filesystem::path& p)
{
    struct stat st;
    return stat_path(p, st) && S_ISREG(st.st_mode);
}

bool executable_file_at(const std::filesystem::path& p)
{
    struct stat st;
    // This passes if any execute bit (owner, group or other) is set; it says nothing about whether
    // this process may run the file.
    return stat_path(p, st) && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

bool exists_no_follow(const std::filesystem::path& p)
{
    struct stat st;
    // lstat does not follow the link, so a dangling link still counts as present.
    return ::lstat(p.c_str(), &st) == 0;
}

std::optional<std::filesystem::path> parent_of(const std::filesystem::path& p)
{
    std::string s = p.native();
    // Walked examples: "/a/b/./" trims to "/a/b", giving "/a"; "//x" backs up to position 0,
    // giving "/"; "a/b/" gives "a"; "x" gives the empty path.
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    // "." components at the end do not count as names.
    while (s.size() > 2 && s.ends_with("/.")) {
        s.resize(s.size() - 2);
        while (s.size() > 1 && s.back() == '/')
            s.pop_back();
    }
    if (s.empty() || s == "/" || s == ".")
        return std::nullopt;
    std::size_t slash = s.rfind('/');
    if (slash == std::string::npos)
        return std::filesystem::path();
    std::size_t end = slash;
    while (end > 0 && s[end - 1] == '/')
        --end;
    if (end == 0)
        return std::filesystem::path("/");
    return std::filesystem::path(s.substr(0, end));
}

} // namespace kelvane::compat::detail
