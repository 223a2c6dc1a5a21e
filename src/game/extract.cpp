#include "kelvane/game/extract.hpp"

#include "kelvane/core/fd.hpp"
#include "kelvane/core/log.hpp"
#include "kelvane/core/progress.hpp"
#include "kelvane/game/zip.hpp"
#include "links.hpp"

#include <cerrno>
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
// folder made behind it. A link is judged by where the system resolves it; one that does not
// resolve (dangling because its disk is not connected, a loop, a file on the way) or whose target
// lies behind a folder we may not enter, by where it points, further links followed only to judge
// (links.hpp): outside the destination it is a link out like any other. One that leads to no
// folder inside the destination, and one into a folder inside it that we may not enter, is
// neither replaced nor written through either. Every entry skipped for where its folder lies is
// counted in the report, so that the install never claims a game it did not place whole. Files
// are opened relative to their folder's descriptor with O_NOFOLLOW, and the extraction never
// creates links itself. A folder or file we may not create or write stops the extraction with a
// text that names the folder and keeps the download.

namespace kelvane::game {
namespace {

using detail::canonical;
using detail::components;
using detail::first_folder_out;
using detail::first_link_out;
using detail::inside;
using detail::joined_path;
using detail::Link;
using detail::read_link;

constexpr std::size_t kCopyBuffer = std::size_t(256) << 10;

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

struct Folder {
    enum class Status { Ok, Outside, NoFolder, Denied, Failed } status;
    int error = 0; // errno when Failed
    // Ok: the folder's real place. Failed: the real place of the folder in which it failed, where
    // one was reached.
    std::string resolved;
    // Outside, NoFolder, Denied: the link at fault, where one was judged.
    std::optional<Link> link;
};

// The link at folder/name (`folder` a real place inside the root) when following it failed with
// `err`, or led to something that is no folder (`err` 0). Judged by where it leads: outside the
// root it is a link out whether or not that place can be reached now (its disk not connected, a
// folder we may not enter) and whatever lies there (a file, a loop back), since making that place
// a folder would still leave it outside. Nothing when no link is there, or for another failure (a
// disk error), which stays an error.
std::optional<Folder> blocked_link(const std::string& root, const std::string& folder, const std::string& name, int err)
{
    if (err != 0 && err != ENOENT && err != ENOTDIR && err != ELOOP && err != EACCES)
        return std::nullopt;
    auto link = read_link(folder, name);
    if (!link)
        return std::nullopt;
    if (!inside(root, link->place))
        return Folder { Folder::Status::Outside, 0, {}, std::move(link) };
    return Folder { err == EACCES ? Folder::Status::Denied : Folder::Status::NoFolder, 0, {}, std::move(link) };
}

// The link at root/comps[n-1] to blame when using root/comps[0..n) failed with `err` (0: it is no
// folder, EACCES: it may not be entered).
std::optional<Folder> link_at(const std::string& root, const std::vector<std::string>& comps, std::size_t n, int err)
{
    if (n == 0)
        return std::nullopt;
    auto holder = canonical(joined_path(root, comps, n - 1));
    if (!holder || !inside(root, *holder))
        return Folder { Folder::Status::Outside, 0, {}, {} };
    return blocked_link(root, *holder, comps[n - 1], err);
}

// The same, and when nothing is at fault there but the folder holding it could not be searched,
// the link that led into that folder.
std::optional<Folder> link_to_blame(
    const std::string& root, const std::vector<std::string>& comps, std::size_t n, int err)
{
    if (auto link = link_at(root, comps, n, err))
        return link;
    return err == EACCES ? link_at(root, comps, n - 1, EACCES) : std::nullopt;
}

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
        // Before any failure: behind a link out of the root, that link is what the player must
        // hear of, not what lies behind it.
        auto here = canonical(cur);
        if (!here || !inside(root, *here))
            return { Folder::Status::Outside, 0, {}, {} };
        if (auto link = link_to_blame(root, comps, i + 1, err))
            return std::move(*link);
        // As mkdir would answer: a file in the middle of the path, or at its end.
        if (found)
            return { Folder::Status::Failed, i + 1 < n ? ENOTDIR : EEXIST, std::move(*here), {} };
        if (err != ENOENT)
            return { Folder::Status::Failed, err, std::move(*here), {} };
        if (::mkdir(next.c_str(), 0777) != 0 && !(errno == EEXIST && ::stat(next.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
            return { Folder::Status::Failed, errno, std::move(*here), {} };
        cur = std::move(next);
    }
    auto resolved = canonical(cur);
    if (!resolved || !inside(root, *resolved))
        return { Folder::Status::Outside, 0, {}, {} };
    return { Folder::Status::Ok, 0, std::move(*resolved), {} };
}

// A failure to create or write something in `folder` (a real place): one the launcher may not
// make there keeps the download, since fetching it again cannot help.
GameError write_failure(int err, const std::string& folder)
{
    if ((err == EACCES || err == EPERM || err == EROFS) && !folder.empty())
        return GameError::other_keeping_download(unwritable_folder_text(folder, err));
    return from_io_error(IoError::from_errno(err));
}

// Entries skipped for one reason are named up to a few, then only counted: thousands of them
// behind one link would push everything before them out of the bounded log.
class SkipLog {
public:
    enum Reason { Unsafe, Outside, NoFolder, Denied, kReasons };
    static constexpr std::size_t kNamed = 5;

    SkipLog() = default;
    SkipLog(const SkipLog&) = delete;
    SkipLog& operator=(const SkipLog&) = delete;
    // Every way out of the extraction, a failure too, tells how many went unnamed.
    ~SkipLog() { finish(); }

    // `what`: "entry" or "directory".
    void skip(Reason reason, std::string_view what, const std::string& name)
    {
        if (++counts_[reason] > kNamed)
            return;
        switch (reason) {
        case Unsafe:
            log::warn(log::kGame, "skipping unsafe archive entry: {}", name);
            break;
        case Outside:
            log::warn(log::kGame, "skipping archive {} that resolves outside the install: {}", what, name);
            break;
        case NoFolder:
            log::warn(log::kGame, "skipping archive {} on a path through a link that leads to no folder: {}", what,
                name);
            break;
        case Denied:
            log::warn(log::kGame,
                "skipping archive {} on a path through a link into a folder the launcher may not open: {}", what, name);
            break;
        case kReasons:
            break;
        }
    }

    void finish()
    {
        static constexpr std::string_view kWhy[kReasons] = { "with an unsafe name",
            "that resolve outside the install", "on a path through a link that leads to no folder",
            "on a path through a link into a folder the launcher may not open" };
        for (int r = 0; r < kReasons; ++r) {
            if (counts_[r] > kNamed)
                log::warn(log::kGame, "skipped {} archive entries {}; only the first {} are named", counts_[r], kWhy[r],
                    kNamed);
            counts_[r] = 0;
        }
    }

private:
    std::size_t counts_[kReasons] = {};
};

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

std::string unwritable_folder_text(const std::filesystem::path& folder, int err)
{
    return fmt::format("The game files could not be written to {}: {}. The launcher must be able to write to that "
                       "folder; fix its permissions, then press Play again.",
        folder.string(), os_error_text(err));
}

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
    std::string last_folder; // its real place
    Fd last_dir;
    ExtractReport report;
    SkipLog skips;
    // Names what led the first entry skipped outside the root out of it: the first link on the way
    // that leads out by itself, or else the folder where its name leaves the root.
    auto name_outside = [&](const Folder& f, const std::vector<std::string>& comps, std::size_t n) {
        auto link = f.link ? f.link : first_link_out(root, comps, n);
        if (link) {
            report.outside_link = link->path;
            report.outside_target = link->shown_target(root);
            return;
        }
        report.outside_is_folder = true;
        if (auto folder = first_folder_out(root, comps, n)) {
            report.outside_link = folder->first;
            report.outside_target = folder->second;
            return;
        }
        // It resolved differently a moment ago: named as written.
        report.outside_link = joined_path(root, comps, n);
        report.outside_target = *report.outside_link;
    };
    // Skips the entry when `f` says it lies outside the root (behind a link out, or a name that
    // leaves through ".."), behind a link that leads to no folder, or behind one into a folder we
    // may not enter; `n` components lead to the folder at fault. Every entry skipped so counts.
    auto skipped_behind_link = [&](const Folder& f, std::string_view what, const std::string& name,
                                   const std::vector<std::string>& comps, std::size_t n) {
        switch (f.status) {
        case Folder::Status::Outside:
            skips.skip(SkipLog::Outside, what, name);
            if (report.skipped_outside++ == 0)
                name_outside(f, comps, n);
            return true;
        case Folder::Status::NoFolder:
        case Folder::Status::Denied:
            skips.skip(f.status == Folder::Status::Denied ? SkipLog::Denied : SkipLog::NoFolder, what, name);
            if (report.skipped_broken++ == 0) {
                report.broken_link = f.link->path;
                report.broken_target = f.link->shown_target(root);
                report.broken_denied = f.status == Folder::Status::Denied;
            }
            return true;
        case Folder::Status::Ok:
        case Folder::Status::Failed:
            break;
        }
        return false;
    };

    for (std::size_t i = 0; i < count; ++i) {
        if (options.stop.stop_requested())
            return game_fail(GameError::other(std::string(kExtractCancelledText)));
        const ZipEntry& entry = (*entries)[i];

        auto reader = open_zip_entry(**source, entry);
        if (!reader)
            return game_fail(GameError::other(fmt::format("unsupported Zip archive: {}", reader.error().text())));

        if (!is_safe_name(entry.name)) {
            skips.skip(SkipLog::Unsafe, "entry", entry.name);
            continue;
        }
        const auto comps = components(entry.name);

        if (entry.is_directory()) {
            // The game folder itself, which is there.
            if (comps.empty())
                continue;
            Folder parent = make_folder(root, comps, comps.size() - 1);
            if (skipped_behind_link(parent, "directory", entry.name, comps, comps.size() - 1))
                continue;
            if (parent.status == Folder::Status::Failed)
                return game_fail(write_failure(parent.error, parent.resolved));
            std::string target = parent.resolved + "/" + comps.back();
            struct stat st {};
            const bool found = ::stat(target.c_str(), &st) == 0;
            if (found && S_ISDIR(st.st_mode))
                continue;
            const int err = found ? 0 : errno;
            auto link = link_to_blame(root, comps, comps.size(), err);
            if (link && skipped_behind_link(*link, "directory", entry.name, comps, comps.size()))
                continue;
            if (::mkdir(target.c_str(), 0777) != 0) {
                int mkdir_err = errno;
                if (!(mkdir_err == EEXIST && ::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
                    return game_fail(write_failure(mkdir_err, parent.resolved));
            }
            continue;
        }

        // A file. Without components its path is the root itself: a folder, as creating it says.
        if (comps.empty())
            return game_fail(from_io_error(IoError::from_errno(EISDIR)));
        const auto slash = entry.name.find_last_of('/');
        std::string parent_key = slash == std::string::npos ? std::string() : entry.name.substr(0, slash + 1);
        if (last_dir.get() < 0 || parent_key != last_parent) {
            last_dir.reset();
            last_parent.clear();
            Folder parent = make_folder(root, comps, comps.size() - 1);
            if (parent.status == Folder::Status::Failed)
                return game_fail(write_failure(parent.error, parent.resolved));
            if (skipped_behind_link(parent, "entry", entry.name, comps, comps.size() - 1))
                continue;
            int dfd = ::open(parent.resolved.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dfd < 0) {
                const int err = errno;
                auto link = err == EACCES ? link_at(root, comps, comps.size() - 1, EACCES) : std::nullopt;
                if (link && skipped_behind_link(*link, "entry", entry.name, comps, comps.size() - 1))
                    continue;
                return game_fail(write_failure(err, parent.resolved));
            }
            last_dir = Fd(dfd);
            last_parent = parent_key;
            last_folder = std::move(parent.resolved);
        }

        auto file = create_file(last_dir.get(), comps.back());
        if (!file)
            return game_fail(write_failure(file.error(), last_folder));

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
                return game_fail(write_failure(err, last_folder));
        }

        if (auto bits = entry.permission_bits()) {
            while (::fchmod(file->get(), *bits & 0755) != 0 && errno == EINTR) {
            }
        }
        if (i % 32 == 0 || i + 1 == count)
            emit_progress_status(app, i + 1, count, kExtractLabel);
    }
    skips.finish();
    log::info(log::kGame, "Extraction complete!");
    return report;
}

} // namespace kelvane::game
