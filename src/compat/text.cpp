#include "text.hpp"
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvane::compat::detail {

namespace {

    // Length of the valid sequence at `i`, or 0 with `bad` set to how many bytes form the maximal
    // invalid subpart to replace.
    std::size_t decode_at(std::string_view s, std::size_t i, std::size_t& bad)
    {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80)
            return 1;
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b == 0xE0) {
            len = 3;
            lo = 0xA0;
        } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
            len = 3;
        } else if (b == 0xED) {
            len = 3;
            hi = 0x9F;
        } else if (b == 0xF0) {
            len = 4;
            lo = 0x90;
        } else if (b >= 0xF1 && b <= 0xF3) {
            len = 4;
        } else if (b == 0xF4) {
            len = 4;
            hi = 0x8F;
        } else {
            bad = 1;
            return 0;
        }
        for (std::size_t k = 1; k < len; ++k) {
            if (i + k >= s.size()) {
                bad = k;
                return 0;
            }
            auto c = static_cast<unsigned char>(s[i + k]);
            unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (c < l || c > h) {
                bad = k;
                return 0;
            }
        }
        return len;
    }

    // Decodes one code point of valid UTF-8 starting at `i`.
    char32_t code_point(std::string_view s, std::size_t i, std::size_t len)
    {
        auto b = static_cast<unsigned char>(s[i]);
        if (len == 1)
            return b;
        char32_t cp = b & (0xFF >> (len + 1));
        for (std::size_t k = 1; k < len; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        return cp;
    }

    bool is_white_space(char32_t c)
    {
        return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
            || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F
            || c == 0x3000;
    }

    bool stat_path(const std::filesystem::path& p, struct stat& st) { return ::stat(p.c_str(), &st) == 0; }

} // namespace

bool valid_utf8(std::string_view s)
{
    for (std::size_t i = 0; i < s.size();) {
        std::size_t bad = 0;
        std::size_t len = decode_at(s, i, bad);
        if (len == 0)
            return false;
        i += len;
    }
    return true;
}

std::string lossy_utf8(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t bad = 0;
        std::size_t len = decode_at(s, i, bad);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string_view trim_ws_start(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t bad = 0;
        std::size_t len = decode_at(s, i, bad);
        if (len == 0 || !is_white_space(code_point(s, i, len)))
            break;
        i += len;
    }
    return s.substr(i);
}

std::string_view trim_ws(std::string_view s)
{
    s = trim_ws_start(s);
    while (!s.empty()) {
        // Step back to the start of the last code point.
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
        std::size_t bad = 0;
        std::size_t len = decode_at(s, start, bad);
        if (len == 0 || start + len != s.size() || !is_white_space(code_point(s, start, len)))
            break;
        s.remove_suffix(len);
    }
    return s;
}

std::vector<std::string_view> split_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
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
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string data;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!valid_utf8(data))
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
    return stat_path(p, st) && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

bool exists_no_follow(const std::filesystem::path& p)
{
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

std::optional<std::filesystem::path> parent_of(const std::filesystem::path& p)
{
    std::string s = p.native();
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
