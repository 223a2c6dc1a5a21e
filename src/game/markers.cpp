/*
 * Reads and writes the small files in the game folder that record an install's state, and copies
 * the payload files into that folder. read_install_markers only looks at files and changes
 * nothing: a marker counts only as a regular file, and the version marker must hold non-empty
 * UTF-8 once trimmed. sync_payload_files walks kPayloadFileNames. It copies each file from the
 * payload folder when the game folder's copy is missing, differs in size or is older, and it
 * returns the names the game folder still lacks.
 */
#include "kelvane/game/markers.hpp"

#include "kelvane/core/settings.hpp"
#include "kelvane/core/text.hpp"
#include "kelvane/game/payload_files.hpp"
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kelvane::game {
namespace {

// stat follows links, so a link to a regular file counts as present, while a folder or a missing
// name does not.
bool is_regular(const fs::path& p)
{
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The source's bytes and permission bits replace the destination; the copy is stamped now so the
// next sync sees it as current.
bool copy_file(const fs::path& src, const fs::path& dst, mode_t mode)
{
    // The destination is truncated in place rather than replaced, so a failure part way through
    // leaves it partly written; sync_payload_files unlinks it in that case.
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    // mode & 07777 keeps only the permission bits. open applies them (less the umask) only when it
    // creates the file, which is why fchmod sets them again below.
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
        // write may take fewer bytes than it was given, so the inner loop writes the rest. A
        // return of 0 counts as failure, so the loop cannot spin.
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
    // Both times are set to now. The source's mtime is then earlier, so at the next sync older(d,
    // s) is false and the file is not copied again.
    const timespec now[2] = { { 0, UTIME_NOW }, { 0, UTIME_NOW } };
    if (ok && ::futimens(out, now) != 0)
        ok = false;
    // close can report a late write error, so its result counts toward ok.
    if (::close(out) != 0)
        ok = false;
    ::close(in);
    return ok;
}

// Compares modification times to the nanosecond: seconds first, then nanoseconds only when the
// seconds are equal.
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
    const fs::path version_file = game_folder / kVersionMarkerName;
    // A version file that is missing, is not UTF-8 or holds only whitespace leaves m.version
    // empty. install_or_update_game then treats the install as not current and downloads.
    if (is_regular(version_file)) {
        auto text = read_whole_file(version_file);
        if (text && is_valid_utf8(*text)) {
            std::string version = trim_unicode(*text);
            if (!version.empty())
                m.version = std::move(version);
        }
    }
    m.depot = is_regular(game_folder / kDepotMarkerName);
    return m;
}

InstallMarkers read_install_markers(App& app) { return read_install_markers(game_dir(app)); }

// Only an existing marker is touched, since there is no O_CREAT. Its modification time becomes
// now, its access time is kept, and any failure is ignored.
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
        // Each name is judged on its own, so a failure on one does not stop the rest.
        bool have_src = ::stat(src.c_str(), &s) == 0;
        bool have_dst = ::stat(dst.c_str(), &d) == 0;
        // With no source, the name counts as missing only when the game folder lacks it too; a
        // copy already in the game folder is kept as it is.
        if (!have_src) {
            if (!have_dst)
                missing.emplace_back(name);
            continue;
        }
        // For example, the same size with a game copy whose mtime is earlier than the source's is
        // copied, while the same size with an mtime at or after the source's is left alone.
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
