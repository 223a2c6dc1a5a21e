#include "kelvane/game/extract.hpp"

#include "kelvane/core/fd.hpp"
#include "kelvane/core/log.hpp"
#include "kelvane/core/progress.hpp"
#include "kelvane/game/zip.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Path rules. A name is walked as a relative path with '/' as the only separator; it is unsafe
// when it holds a NUL, starts with '/', or a ".." would climb above its start. Every folder the
// extraction creates or writes into is first resolved (symbolic links followed) and must lie
// inside the destination's resolved form; folders are created one level at a time, each only
// after its parent passed that check, so a pre-existing link that points outside never gets a
// folder made behind it. A link at a folder's place that leads to no folder (dangling because its
// disk is not connected, looping, or pointing at a file) is neither replaced nor written through:
// the entries behind it are skipped and reported, like those behind a link out. Files are opened
// relative to their folder's descriptor with O_NOFOLLOW, and the extraction never creates links
// itself.

namespace kelvane::game {
namespace {

constexpr std::size_t kCopyBuffer = std::size_t(256) << 10;

std::optional<std::string> canonical(const std::string& path)
{
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf))
        return std::nullopt;
    return std::string(buf);
}

bool inside(const std::string& root, const std::string& path)
{
    if (root == "/")
        return true;
    return path.size() >= root.size() && path.compare(0, root.size(), root) == 0
        && (path.size() == root.size() || path[root.size()] == '/');
}

bool is_safe_name(const std::string& name)
{
    if (name.find('\0') != std::string::npos)
        return false;
    if (!name.empty() && name.front() == '/')
        return false;
    long depth = 0;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        std::string_view c(name.data() + start, end - start);
        if (c == "..") {
            if (--depth < 0)
                return false;
        } else if (!c.empty() && c != ".") {
            ++depth;
        }
        start = end + 1;
    }
    return true;
}

// The name's components without empty and "." ones, which change nothing on the way down.
std::vector<std::string> components(const std::string& name)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        std::string c = name.substr(start, end - start);
        if (!c.empty() && c != ".")
            out.push_back(std::move(c));
        start = end + 1;
    }
    return out;
}

// The text of the link at `path` when that link leads to no folder. Other failures to follow it
// (a folder we may not enter, a disk error) stay errors.
std::optional<std::string> link_to_no_folder(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 ? S_ISDIR(st.st_mode) : (errno != ENOENT && errno != ENOTDIR && errno != ELOOP))
        return std::nullopt;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return std::nullopt;
    std::error_code ec;
    auto text = std::filesystem::read_symlink(path, ec);
    if (ec)
        return std::nullopt;
    return text.string();
}

struct Folder {
    enum class Status { Ok, Outside, NoFolder, Failed } status;
    int error = 0; // errno when Failed
    std::string resolved; // Ok: the folder; NoFolder: the link, named by its real place
    std::string link_text; // NoFolder
};

// Creates root/comps[0..n) one level at a time, each level only when the folder it goes into
// resolves inside the root; answers the folder's resolved form.
Folder make_folder(const std::string& root, const std::vector<std::string>& comps, std::size_t n)
{
    std::string cur = root;
    for (std::size_t i = 0; i < n; ++i) {
        std::string next = cur + "/" + comps[i];
        struct stat st {};
        const bool found = ::stat(next.c_str(), &st) == 0;
        const int err = found ? 0 : errno;
        if (found && S_ISDIR(st.st_mode)) {
            cur = std::move(next);
            continue;
        }
        if (auto text = link_to_no_folder(next)) {
            // Behind a link out of the root, that link is the one the player must hear of.
            auto here = canonical(cur);
            if (!here || !inside(root, *here))
                return { Folder::Status::Outside, 0, {}, {} };
            return { Folder::Status::NoFolder, 0, *here + "/" + comps[i], std::move(*text) };
        }
        // As mkdir would answer: a file in the middle of the path, or at its end.
        if (found)
            return { Folder::Status::Failed, i + 1 < n ? ENOTDIR : EEXIST, {}, {} };
        if (err != ENOENT)
            return { Folder::Status::Failed, err, {}, {} };
        auto here = canonical(cur);
        if (!here || !inside(root, *here))
            return { Folder::Status::Outside, 0, {}, {} };
        if (::mkdir(next.c_str(), 0777) != 0 && !(errno == EEXIST && ::stat(next.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
            return { Folder::Status::Failed, errno, {}, {} };
        cur = std::move(next);
    }
    auto resolved = canonical(cur);
    if (!resolved || !inside(root, *resolved))
        return { Folder::Status::Outside, 0, {}, {} };
    return { Folder::Status::Ok, 0, std::move(*resolved), {} };
}

// The link on the way to root/comps[0..n) that leads out of the root, and where it resolves to.
// Walked in the order the folders are entered, so it is the first one the path meets.
std::optional<std::pair<std::string, std::string>> escaping_link(
    const std::string& root, const std::vector<std::string>& comps, std::size_t n)
{
    std::string cur = root;
    for (std::size_t i = 0; i < n; ++i) {
        std::string next = cur + "/" + comps[i];
        struct stat st { };
        if (::lstat(next.c_str(), &st) != 0)
            return std::nullopt;
        if (S_ISLNK(st.st_mode)) {
            auto target = canonical(next);
            if (target && !inside(root, *target)) {
                // Named by its real place: a ".." before it would otherwise show in the name.
                auto folder = canonical(cur);
                return std::pair { (folder ? *folder : cur) + "/" + comps[i], *target };
            }
        }
        cur = std::move(next);
    }
    return std::nullopt;
}

GameError entry_error(const ZipError& e)
{
    if (e.kind == ZipError::Kind::Io)
        return from_io_error(IoError::from_errno(e.os_code));
    return from_io_error(IoError::custom(e.text()));
}

bool write_all(int fd, const std::uint8_t* p, std::size_t n, int& err)
{
    while (n) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Opens the file for writing relative to its folder, never through a link at the last
// component: a link there is removed first and the file made in its place.
tl::expected<Fd, int> create_file(int dir, const std::string& leaf)
{
    struct stat st {};
    if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        if (::unlinkat(dir, leaf.c_str(), 0) != 0)
            return tl::unexpected(errno);
    }
    // O_NONBLOCK: a FIFO left at the path fails instead of hanging the extraction.
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    int fd = ::openat(dir, leaf.c_str(), flags, 0666);
    if (fd >= 0)
        return Fd(fd);
    // The first error is the one the player sees unless the fallback below gets further: a
    // folder we may not write to must not read as a missing file.
    int err = errno;
    if (err == EACCES && ::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        // A read-only file from an earlier install (an MS-DOS read-only entry ends as 0444):
        // an update must still replace it.
        if (::unlinkat(dir, leaf.c_str(), 0) == 0) {
            fd = ::openat(dir, leaf.c_str(), flags, 0666);
            if (fd >= 0)
                return Fd(fd);
            err = errno;
        }
    }
    return tl::unexpected(err);
}

} // namespace

GameResult<ExtractReport> extract_game_archive(App& app, const std::filesystem::path& archive,
    const std::filesystem::path& destination, const ExtractOptions& options)
{
    auto root_opt = canonical(destination.string());
    if (!root_opt) {
        int err = errno;
        return game_fail(GameError::other(
            fmt::format("Failed to create extract directory {}: {}", destination.string(), os_error_text(err))));
    }
    const std::string root = *root_opt;

    auto source = FileSource::open(archive);
    if (!source)
        return game_fail(entry_error(source.error()));

    auto entries = read_central_directory(**source);
    if (!entries)
        return game_fail(GameError::other(fmt::format("Failed to read zip archive: {}", entries.error().text())));
    if (entries->empty())
        return game_fail(GameError::other("The downloaded archive was empty; the install was not changed."));

    const std::size_t count = entries->size();
    std::vector<std::uint8_t> buffer(kCopyBuffer);
    // The folder of the previous file: consecutive files mostly share one, and nothing the
    // extraction does between two entries changes how that folder resolves.
    std::string last_parent;
    Fd last_dir;
    ExtractReport report;
    auto note_outside = [&](const std::vector<std::string>& comps, std::size_t n) {
        auto link = escaping_link(root, comps, n);
        if (!link)
            return;
        ++report.skipped_outside;
        if (!report.outside_link) {
            report.outside_link = link->first;
            report.outside_target = link->second;
        }
    };
    auto note_no_folder = [&](const std::string& entry_kind, const std::string& name, const Folder& link) {
        log::warn(
            log::kGame, "skipping archive {} on a path through a link that leads to no folder: {}", entry_kind, name);
        ++report.skipped_broken;
        if (!report.broken_link) {
            report.broken_link = link.resolved;
            report.broken_target = link.link_text;
        }
    };

    for (std::size_t i = 0; i < count; ++i) {
        if (options.stop.stop_requested())
            return game_fail(GameError::other(std::string(kExtractCancelledText)));
        const ZipEntry& entry = (*entries)[i];

        auto reader = open_zip_entry(**source, entry);
        if (!reader)
            return game_fail(GameError::other(fmt::format("unsupported Zip archive: {}", reader.error().text())));

        if (!is_safe_name(entry.name)) {
            log::warn(log::kGame, "skipping unsafe archive entry: {}", entry.name);
            continue;
        }
        const auto comps = components(entry.name);

        if (entry.is_directory()) {
            if (comps.empty()) {
                log::warn(log::kGame, "skipping archive directory that resolves outside the install: {}", entry.name);
                continue;
            }
            Folder parent = make_folder(root, comps, comps.size() - 1);
            if (parent.status == Folder::Status::NoFolder) {
                note_no_folder("directory", entry.name, parent);
                continue;
            }
            if (parent.status != Folder::Status::Ok) {
                log::warn(log::kGame, "skipping archive directory that resolves outside the install: {}", entry.name);
                if (parent.status == Folder::Status::Outside)
                    note_outside(comps, comps.size() - 1);
                continue;
            }
            std::string target = parent.resolved + "/" + comps.back();
            if (auto text = link_to_no_folder(target)) {
                note_no_folder("directory", entry.name, { Folder::Status::NoFolder, 0, target, std::move(*text) });
                continue;
            }
            struct stat st {};
            if (::mkdir(target.c_str(), 0777) != 0) {
                int err = errno;
                if (!(err == EEXIST && ::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
                    return game_fail(from_io_error(IoError::from_errno(err)));
            }
            continue;
        }

        // A file. Without components its path is the root itself, whose folder lies outside.
        if (comps.empty()) {
            log::warn(log::kGame, "skipping archive entry that resolves outside the install: {}", entry.name);
            continue;
        }
        const auto slash = entry.name.find_last_of('/');
        std::string parent_key = slash == std::string::npos ? std::string() : entry.name.substr(0, slash + 1);
        if (last_dir.get() < 0 || parent_key != last_parent) {
            last_dir.reset();
            last_parent.clear();
            Folder parent = make_folder(root, comps, comps.size() - 1);
            if (parent.status == Folder::Status::Failed)
                return game_fail(from_io_error(IoError::from_errno(parent.error)));
            if (parent.status == Folder::Status::NoFolder) {
                note_no_folder("entry", entry.name, parent);
                continue;
            }
            if (parent.status == Folder::Status::Outside) {
                log::warn(log::kGame, "skipping archive entry that resolves outside the install: {}", entry.name);
                note_outside(comps, comps.size() - 1);
                continue;
            }
            int dfd = ::open(parent.resolved.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dfd < 0)
                return game_fail(from_io_error(IoError::from_errno(errno)));
            last_dir = Fd(dfd);
            last_parent = parent_key;
        }

        auto file = create_file(last_dir.get(), comps.back());
        if (!file)
            return game_fail(from_io_error(IoError::from_errno(file.error())));

        for (;;) {
            if (options.stop.stop_requested())
                return game_fail(GameError::other(std::string(kExtractCancelledText)));
            auto n = (*reader)->read(buffer.data(), buffer.size());
            if (!n) {
                if (n.error().kind == ZipError::Kind::Checksum)
                    return game_fail(GameError::other("Invalid checksum"));
                return game_fail(entry_error(n.error()));
            }
            if (*n == 0)
                break;
            int err = 0;
            if (!write_all(file->get(), buffer.data(), *n, err))
                return game_fail(from_io_error(IoError::from_errno(err)));
        }

        if (auto bits = entry.permission_bits()) {
            while (::fchmod(file->get(), *bits & 0755) != 0 && errno == EINTR) {
            }
        }
        if (i % 32 == 0 || i + 1 == count)
            emit_progress_status(app, i + 1, count, kExtractLabel);
    }
    log::info(log::kGame, "Extraction complete!");
    return report;
}

} // namespace kelvane::game
