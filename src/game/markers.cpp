#include "kelvane/game/markers.hpp"

#include "kelvane/core/settings.hpp"
#include "kelvane/game/payload_files.hpp"
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kelvane::game {
namespace {

// Length of the valid UTF-8 sequence at `i` (0 when invalid) and its code point.
std::size_t utf8_at(std::string_view s, std::size_t i, char32_t& cp)
{
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    if (len == 0 || i + len > s.size())
        return 0;
    cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

bool is_unicode_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F
        || c == 0x3000;
}

// The text trimmed of Unicode white space, or nullopt when it is not valid UTF-8.
std::optional<std::string> trimmed_utf8(std::string_view s)
{
    std::size_t begin = std::string_view::npos, end = 0;
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        std::size_t len = utf8_at(s, i, cp);
        if (len == 0)
            return std::nullopt;
        if (!is_unicode_space(cp)) {
            if (begin == std::string_view::npos)
                begin = i;
            end = i + len;
        }
        i += len;
    }
    if (begin == std::string_view::npos)
        return std::string();
    return std::string(s.substr(begin, end - begin));
}

bool is_regular(const fs::path& p)
{
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> read_all(const fs::path& p)
{
    if (!is_regular(p))
        return std::nullopt;
    std::ifstream in(p, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    return ss.str();
}

// The source's bytes and permission bits replace the destination; the copy is stamped now so the
// next sync sees it as current.
bool copy_file(const fs::path& src, const fs::path& dst, mode_t mode)
{
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 07777);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = true;
    char buf[1 << 16];
    for (;;) {
        ssize_t got = ::read(in, buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            ok = false;
            break;
        }
        if (got == 0)
            break;
        for (ssize_t off = 0; off < got;) {
            ssize_t put = ::write(out, buf + off, static_cast<std::size_t>(got - off));
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0) {
                ok = false;
                break;
            }
            off += put;
        }
        if (!ok)
            break;
    }
    if (ok && ::fchmod(out, mode & 07777) != 0)
        ok = false;
    const timespec now[2] = { { 0, UTIME_NOW }, { 0, UTIME_NOW } };
    if (ok && ::futimens(out, now) != 0)
        ok = false;
    if (::close(out) != 0)
        ok = false;
    ::close(in);
    return ok;
}

bool older(const struct stat& a, const struct stat& b)
{
    if (a.st_mtim.tv_sec != b.st_mtim.tv_sec)
        return a.st_mtim.tv_sec < b.st_mtim.tv_sec;
    return a.st_mtim.tv_nsec < b.st_mtim.tv_nsec;
}

} // namespace

InstallMarkers read_install_markers(const fs::path& game_folder)
{
    InstallMarkers m;
    m.installed = is_regular(game_folder / kInstallMarkerName);
    if (auto text = read_all(game_folder / kVersionMarkerName)) {
        auto version = trimmed_utf8(*text);
        if (version && !version->empty())
            m.version = std::move(*version);
    }
    m.depot = is_regular(game_folder / kDepotMarkerName);
    return m;
}

InstallMarkers read_install_markers(App& app) { return read_install_markers(game_dir(app)); }

void touch_depot_marker(const fs::path& game_folder)
{
    int fd = ::open((game_folder / kDepotMarkerName).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    const timespec times[2] = { { 0, UTIME_OMIT }, { 0, UTIME_NOW } };
    (void)::futimens(fd, times);
    ::close(fd);
}

std::vector<std::string> sync_payload_files(const fs::path& payload_folder, const fs::path& game_folder)
{
    std::vector<std::string> missing;
    for (std::string_view name : kPayloadFileNames) {
        fs::path src = payload_folder / name;
        fs::path dst = game_folder / name;
        struct stat s {}, d {};
        bool have_src = ::stat(src.c_str(), &s) == 0;
        bool have_dst = ::stat(dst.c_str(), &d) == 0;
        if (!have_src) {
            if (!have_dst)
                missing.emplace_back(name);
            continue;
        }
        bool copy = !have_dst || s.st_size != d.st_size || older(d, s);
        if (!copy)
            continue;
        if (!copy_file(src, dst, s.st_mode)) {
            // No half-written file stays behind.
            ::unlink(dst.c_str());
            missing.emplace_back(name);
        }
    }
    return missing;
}

std::vector<std::string> sync_payload_files(App& app, const fs::path& game_folder)
{
    return sync_payload_files(launcher_data_dir(app) / kPayloadDirName, game_folder);
}

} // namespace kelvane::game
