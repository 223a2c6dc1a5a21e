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
// folder made behind it. A link at a folder's place that leads to no folder (dangling because its
// disk is not connected, a loop, a file) or whose target lies behind a folder we may not enter is
// judged by where it points, further links followed only to judge: outside the destination it is
// a link out like any other. One that leads to no folder inside the destination, and one into a
// folder inside it that we may not enter, is neither replaced nor written through either: the
// entries behind it are skipped and reported apart. Files are opened relative to their folder's
// descriptor with O_NOFOLLOW, and the extraction never creates links itself.

namespace kelvane::game {
namespace {

using detail::canonical;
using detail::components;
using detail::inside;
using detail::link_place;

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
    std::string resolved; // Ok: the folder; NoFolder, Denied: the link, named by its real place
    std::string link_text; // NoFolder, Denied
};

// The link at folder/name (`folder` a real place inside the root) when following it failed with
// `err`, or led to something that is no folder (`err` 0). Judged by where it points: outside the
// root it is a link out whether or not that place can be reached now (its disk not connected, a
// folder we may not enter) and whatever lies there (a file, a loop back), since making that place
// a folder would still leave it outside. Inside, it is named with its text, or with the place it
// leads to when that text names only another link. Nothing when no link is there, or for another
// failure (a disk error), which stays an error.
std::optional<Folder> blocked_link(
    const std::string& root, const std::string& folder, const std::string& name, int err)
{
    if (err != 0 && err != ENOENT && err != ENOTDIR && err != ELOOP && err != EACCES)
        return std::nullopt;
    const std::string path = folder + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return std::nullopt;
    std::error_code ec;
    std::string text = std::filesystem::read_symlink(path, ec).string();
    if (ec)
        return std::nullopt;
    auto real = err == 0 ? canonical(path) : std::nullopt;
    auto leads = real ? detail::LinkPlace { std::move(*real), false } : link_place(folder, text);
    if (!inside(root, leads.place))
        return Folder { Folder::Status::Outside, 0, {}, {} };
    return Folder { err == EACCES ? Folder::Status::Denied : Folder::Status::NoFolder, 0, path,
        leads.through_links ? std::move(leads.place) : std::move(text) };
}

// The folder root/comps[0..n) exists but may not be entered or read. When the path reaches it
// through a link at its last step, that link is at fault; a plain folder stays an error.
std::optional<Folder> closed_link(const std::string& root, const std::vector<std::string>& comps, std::size_t n)
{
    if (n == 0)
        return std::nullopt;
    std::string holder = root;
    for (std::size_t i = 0; i + 1 < n; ++i)
        holder += "/" + comps[i];
    auto folder = canonical(holder);
    if (!folder || !inside(root, *folder))
        return Folder { Folder::Status::Outside, 0, {}, {} };
    return blocked_link(root, *folder, comps[n - 1], EACCES);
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
        if (auto link = blocked_link(root, *here, comps[i], err))
            return std::move(*link);
        // As mkdir would answer: a file in the middle of the path, or at its end.
        if (found)
            return { Folder::Status::Failed, i + 1 < n ? ENOTDIR : EEXIST, {}, {} };
        if (err == EACCES) {
            if (auto link = closed_link(root, comps, i))
                return std::move(*link);
        }
        if (err != ENOENT)
            return { Folder::Status::Failed, err, {}, {} };
        if (::mkdir(next.c_str(), 0777) != 0 && !(errno == EEXIST && ::stat(next.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
            return { Folder::Status::Failed, errno, {}, {} };
        cur = std::move(next);
    }
    auto resolved = canonical(cur);
    if (!resolved || !inside(root, *resolved))
        return { Folder::Status::Outside, 0, {}, {} };
    return { Folder::Status::Ok, 0, std::move(*resolved), {} };
}

// The link on the way to root/comps[0..n) that leads out of the root, and where it resolves to
// (as far as that can be known when its target is not there). Walked in the order the folders
// are entered, so it is the first one the path meets.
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
            // Named by its real place: a ".." before it would otherwise show in the name.
            auto real_folder = canonical(cur);
            const std::string folder = real_folder ? *real_folder : cur;
            // Not resolved whole: one that loops would cost the system 40 hops for each entry.
            std::error_code ec;
            auto text = std::filesystem::read_symlink(next, ec);
            if (!ec) {
                auto target = link_place(folder, text.string()).place;
                if (!inside(root, target))
                    return std::pair { folder + "/" + comps[i], std::move(target) };
            }
        }
        cur = std::move(next);
    }
    return std::nullopt;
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
    SkipLog skips;
    // Skips the entry when `f` says it lies behind a link out of the root, one that leads to no
    // folder, or one into a folder we may not enter; `n` components lead to that link.
    auto skipped_behind_link = [&](const Folder& f, std::string_view what, const std::string& name,
                                   const std::vector<std::string>& comps, std::size_t n) {
        switch (f.status) {
        case Folder::Status::Outside:
            skips.skip(SkipLog::Outside, what, name);
            if (auto link = escaping_link(root, comps, n)) {
                ++report.skipped_outside;
                if (!report.outside_link) {
                    report.outside_link = link->first;
                    report.outside_target = link->second;
                }
            }
            return true;
        case Folder::Status::NoFolder:
        case Folder::Status::Denied:
            skips.skip(f.status == Folder::Status::Denied ? SkipLog::Denied : SkipLog::NoFolder, what, name);
            ++report.skipped_broken;
            if (!report.broken_link) {
                report.broken_link = f.resolved;
                report.broken_target = f.link_text;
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
            if (comps.empty()) {
                skips.skip(SkipLog::Outside, "directory", entry.name);
                continue;
            }
            Folder parent = make_folder(root, comps, comps.size() - 1);
            if (skipped_behind_link(parent, "directory", entry.name, comps, comps.size() - 1))
                continue;
            if (parent.status != Folder::Status::Ok) {
                skips.skip(SkipLog::Outside, "directory", entry.name);
                continue;
            }
            std::string target = parent.resolved + "/" + comps.back();
            struct stat st {};
            const bool found = ::stat(target.c_str(), &st) == 0;
            if (found && S_ISDIR(st.st_mode))
                continue;
            const int err = found ? 0 : errno;
            auto link = blocked_link(root, parent.resolved, comps.back(), err);
            if (!link && err == EACCES)
                link = closed_link(root, comps, comps.size() - 1);
            if (link && skipped_behind_link(*link, "directory", entry.name, comps, comps.size()))
                continue;
            if (::mkdir(target.c_str(), 0777) != 0) {
                int mkdir_err = errno;
                if (!(mkdir_err == EEXIST && ::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
                    return game_fail(from_io_error(IoError::from_errno(mkdir_err)));
            }
            continue;
        }

        // A file. Without components its path is the root itself, whose folder lies outside.
        if (comps.empty()) {
            skips.skip(SkipLog::Outside, "entry", entry.name);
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
            if (skipped_behind_link(parent, "entry", entry.name, comps, comps.size() - 1))
                continue;
            int dfd = ::open(parent.resolved.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dfd < 0) {
                const int err = errno;
                auto link = err == EACCES ? closed_link(root, comps, comps.size() - 1) : std::nullopt;
                if (link && skipped_behind_link(*link, "entry", entry.name, comps, comps.size() - 1))
                    continue;
                return game_fail(from_io_error(IoError::from_errno(err)));
            }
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
    skips.finish();
    log::info(log::kGame, "Extraction complete!");
    return report;
}

} // namespace kelvane::game
