/*
 * Fetches the game archive over HTTPS into a partial file in the game folder, and resumes from
 * that file's size with a Range request. Partials left by other versions are removed first. The
 * server's answer decides the next step: a 416 that names our size means the file is already
 * whole, a 206 starting at our size appends, and any other 2xx starts over. Before any body bytes
 * are written, free_space_for checks the disk: it finds the nearest existing folder, reads
 * /proc/mounts, and free_space_at picks the innermost mount and asks statvfs for its figure. Size
 * arithmetic saturates at the uint64 maximum instead of wrapping.
 */
#include "kelvane/game/download.hpp"

#include "kelvane/api/http.hpp"
#include "kelvane/core/log.hpp"
#include "kelvane/core/progress.hpp"
#include "kelvane/core/settings.hpp"
#include "kelvane/core/text.hpp"
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kelvane::game {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::chrono::milliseconds kProgressInterval { 50 };

// Clamps instead of wrapping: a = kMax - 1 and b = 5 gives kMax, since a > kMax - 5.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
// With b == 0 the product is 0 and no division by zero happens.
std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }

// The error_code overload keeps a missing or undeletable file from throwing; the outcome is
// ignored.
void remove_quietly(const fs::path& file)
{
    std::error_code ec;
    fs::remove(file, ec);
}

// Takes one optional leading '+'. "+12" gives 12, while "", "+", "-1", "12a" and values past
// uint64 all give nothing, because the whole text must be consumed.
std::optional<std::uint64_t> parse_u64(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return n;
}

std::string_view trim_ascii(std::string_view s)
{
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// The N of a 416's "bytes */N": the size the server has.
std::optional<std::uint64_t> unsatisfied_range_total(std::optional<std::string> header)
{
    if (!header)
        return std::nullopt;
    std::string_view v = trim_ascii(*header);
    if (!v.starts_with("bytes */"))
        return std::nullopt;
    return parse_u64(trim_ascii(v.substr(8)));
}

// /proc/mounts escapes blanks, tabs, line feeds and backslashes in octal (\040).
std::string decode_mount_field(std::string_view s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            std::string_view oct = s.substr(i + 1, 3);
            bool octal
                = oct.size() == 3 && std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; });
            if (octal) {
                // The three octal digits combine as d0*64 + d1*8 + d2, so "\040" becomes 0*64 +
                // 4*8 + 0 = 32, a blank. A backslash that is not followed by three octal digits is
                // copied as is.
                out += static_cast<char>(((oct[0] - '0') << 6) | ((oct[1] - '0') << 3) | (oct[2] - '0'));
                i += 3;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

bool skipped_file_system(std::string_view type)
{
    static constexpr std::string_view kSkipped[] = { "rootfs", "sysfs", "proc", "devtmpfs", "cgroup", "cgroup2",
        "pstore", "squashfs", "rpc_pipefs", "iso9660", "tmpfs", "nfs", "nfs4", "cifs" };
    return std::find(std::begin(kSkipped), std::end(kSkipped), type) != std::end(kSkipped);
}

bool skipped_mount_point(std::string_view mount_point)
{
    // Mounts under /run/media are judged by their type, while the rest of /run, and /sys and
    // /proc, are never taken.
    if (mount_point.starts_with("/run/media"))
        return false;
    return mount_point.starts_with("/sys") || mount_point.starts_with("/proc") || mount_point.starts_with("/run");
}

// Empty parts from repeated or trailing slashes are dropped, so "/a//b/" gives {a, b}, and "/"
// gives no parts at all.
std::vector<std::string_view> components(std::string_view path)
{
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        auto slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        if (!part.empty())
            parts.push_back(part);
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

// Both absolute: the mount point's components lead the path's.
bool mount_holds(std::string_view mount_point, std::string_view path)
{
    // Comparing whole components means "/home" does not hold "/homework". "/" has no components,
    // so it holds every absolute path.
    if (!mount_point.starts_with('/') || !path.starts_with('/'))
        return false;
    auto m = components(mount_point);
    auto p = components(path);
    return m.size() <= p.size() && std::equal(m.begin(), m.end(), p.begin());
}

std::optional<DiskFigures> statvfs_figures(const std::string& mount_point)
{
    struct statvfs st { };
    if (::statvfs(mount_point.c_str(), &st) != 0)
        return std::nullopt;
    // f_blocks and f_bavail count in f_frsize units; f_bsize is used only when f_frsize is 0. For
    // example, 1000 available blocks of 4096 bytes give 4096000.
    std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
    return DiskFigures { mul_sat(st.f_blocks, unit), mul_sat(st.f_bavail, unit) };
}

// The partial file, open for the body. Writes go straight to the descriptor: one chunk at a time,
// nothing buffered on our side.
class PartialFile {
public:
    PartialFile() = default;
    ~PartialFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    // Appending keeps the bytes already on disk, while a fresh start truncates them. Answers 0 or
    // errno, and leaves fd_ at -1 on failure.
    int open(const fs::path& file, bool append)
    {
        fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666);
        return fd_ >= 0 ? 0 : errno;
    }
    // 0, or the system's error number.
    int write_all(std::string_view data)
    {
        // Short writes continue from where they stopped, and EINTR retries the call. A write that
        // returns 0 becomes EIO so the loop cannot spin forever.
        while (!data.empty()) {
            ssize_t n = ::write(fd_, data.data(), data.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return errno;
            if (n == 0)
                return EIO;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return 0;
    }
    int close()
    {
        // fd_ is cleared before the close, so the destructor never closes the descriptor again,
        // even when this close fails.
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? 0 : errno;
    }

private:
    int fd_ = -1;
};

GameError interrupted_by_os(int code) { return GameError::interrupted(os_error_text(code)); }

} // namespace

// Keeps at most 32 characters from letters, digits, '-' and '.', and silently drops all others.
// For example, "1.2+rc/3" becomes the prefix, then "-", then "1.2rc3".
std::string partial_download_name(std::string_view version)
{
    std::string name = std::string(kPartialDownloadPrefix) + "-";
    std::size_t kept = 0;
    for (char c : version) {
        if (kept == 32)
            break;
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (keep) {
            name += c;
            ++kept;
        }
    }
    return name;
}

std::vector<fs::path> stale_partial_downloads(const fs::path& game_folder, std::string_view current_name)
{
    std::vector<fs::path> stale;
    std::error_code ec;
    fs::directory_iterator it(game_folder, ec);
    // An iteration error ends the scan, and the entries gathered so far are still returned. Names
    // that are not valid UTF-8 are never taken.
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (is_valid_utf8(name) && name.starts_with(kPartialDownloadPrefix) && name != current_name)
            stale.push_back(it->path());
    }
    return stale;
}

std::optional<std::uint64_t> free_space_at(
    const std::string& canonical_path, std::string_view mounts, const DiskStat& stat)
{
    // The innermost mount that holds the path decides, whatever its kind: when it is one whose
    // figure we don't take (tmpfs, a network share, a pseudo file system), the answer is nothing,
    // never the disk below it, which the game's files would not touch.
    std::optional<std::uint64_t> best;
    // The length of the winning mount point: a longer point that still holds the path lies deeper
    // and replaces it.
    std::optional<std::size_t> best_len;
    while (!mounts.empty()) {
        auto nl = mounts.find('\n');
        std::string_view line = mounts.substr(0, nl);
        mounts = nl == std::string_view::npos ? std::string_view() : mounts.substr(nl + 1);
        // source mount-point type options dump pass
        std::vector<std::string_view> fields;
        // Splits the line on runs of blanks and tabs. Lines with fewer than three fields (source,
        // point, type) are ignored.
        for (std::size_t i = 0; i < line.size();) {
            auto start = line.find_first_not_of(" \t", i);
            if (start == std::string_view::npos)
                break;
            auto stop = line.find_first_of(" \t", start);
            fields.push_back(
                line.substr(start, stop == std::string_view::npos ? std::string_view::npos : stop - start));
            i = stop == std::string_view::npos ? line.size() : stop;
        }
        if (fields.size() < 3)
            continue;
        std::string source = decode_mount_field(fields[0]);
        std::string mount_point = decode_mount_field(fields[1]);
        if (!mount_holds(mount_point, canonical_path))
            continue;
        // Later lines win a tie: they are mounted over the earlier ones.
        if (best_len && mount_point.size() < *best_len)
            continue;
        best_len = mount_point.size();
        // Cleared before the type checks, so a skipped inner mount erases a figure taken from an
        // outer one. For example, with "/" as ext4 and "/home" as tmpfs, the path "/home/u" gets
        // nothing.
        best.reset();
        if (skipped_file_system(fields[2]) || skipped_mount_point(mount_point) || source.starts_with("sunrpc"))
            continue;
        // A total of 0 marks a file system without real figures, so it yields nothing.
        if (auto figures = stat(mount_point); figures && figures->total != 0)
            best = figures->available;
    }
    return best;
}

std::optional<std::uint64_t> free_space_for(const fs::path& path)
{
    fs::path existing = path;
    struct stat st { };
    // Walks up to the nearest folder that exists, since the game folder may not exist yet:
    // "/data/games/new" falls back to "/data/games". Reaching the top without success gives
    // nothing.
    while (existing.empty() || ::stat(existing.c_str(), &st) != 0) {
        if (existing.empty() || existing.parent_path() == existing)
            return std::nullopt;
        existing = existing.parent_path();
    }
    std::error_code ec;
    // Resolving links makes the comparison with /proc/mounts use the real place.
    fs::path canonical = fs::canonical(existing, ec);
    if (ec)
        return std::nullopt;
    auto mounts = read_whole_file("/proc/mounts");
    if (!mounts)
        return std::nullopt;
    return free_space_at(canonical.string(), *mounts, statvfs_figures);
}

std::string human_size(std::uint64_t bytes)
{
    static constexpr const char* kUnits[] = { "B", "KiB", "MiB", "GiB", "TiB" };
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    // Stops at TiB, so larger sizes stay in TiB. For example, 1536 gives "1.5 KiB".
    while (value >= 1024.0 && unit < 4) {
        value /= 1024.0;
        ++unit;
    }
    return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::optional<std::uint64_t> parse_content_range(std::optional<std::string_view> header)
{
    if (!header)
        return std::nullopt;
    // Any control byte other than tab, or any non-ASCII byte, rejects the header.
    for (char c : *header)
        if (!((c >= 0x20 && c < 0x7f) || c == '\t'))
            return std::nullopt;
    std::string_view v = trim_ascii(*header);
    if (!v.starts_with("bytes "))
        return std::nullopt;
    v.remove_prefix(6);
    // Answers the first byte position: "bytes 1000-1999/2000" gives 1000.
    return parse_u64(trim_ascii(v.substr(0, v.find('-'))));
}

GameResult<fs::path> download_game_archive(
    App& app, const fs::path& game_folder, std::string_view version, std::string_view url)
{
    // Checked before any progress is shown or any file is touched.
    if (api::url_scheme(url) != "https")
        return game_fail(GameError::other(std::string(kNotHttpsUrlText)));

    emit_progress_bar(app, true);
    emit_progress_status(app, 0, 0, kConnectingLabel);

    const std::string name = partial_download_name(version);
    for (const fs::path& stale : stale_partial_downloads(game_folder, name)) {
        log::info(log::kGame, "removing a partial download from another version: {}", stale.string());
        remove_quietly(stale);
    }

    const fs::path partial = game_folder / name;
    // The size of an existing partial is where the download resumes; with no partial, it starts at
    // 0.
    std::uint64_t start = 0;
    if (struct stat st {}; ::stat(partial.c_str(), &st) == 0)
        start = static_cast<std::uint64_t>(st.st_size);

    auto client = api::http_client();
    if (!client) {
        log::warn(log::kGame, "could not build the HTTP client: {}", client.error().message);
        return game_fail(GameError::backend_unreachable());
    }
    api::HttpRequest request;
    request.url = std::string(url);
    if (start > 0) {
        log::info(log::kGame, "resuming download at {}", human_size(start));
        request.headers.emplace_back("Range", fmt::format("bytes={}-", start));
    }

    auto stream = (*client)->open(std::move(request));
    if (!stream) {
        log::warn(log::kGame, "the download request failed: {}", stream.error().message);
        // Refused before anything was sent: the bytes on disk are as good as before.
        if (stream.error().message == api::kNotHttpsText)
            return game_fail(GameError::other_keeping_download(std::string(kInsecureRedirectText)));
        return game_fail(GameError::backend_unreachable());
    }
    const api::HttpHead& head = stream->head();

    bool append = false;
    if (head.status == 416 && start > 0) {
        // A partial that already holds the whole archive (the launcher stopped after the download,
        // before the extraction) is the archive: the server says so by naming its size.
        if (unsatisfied_range_total(head.header("content-range")) == start) {
            log::info(log::kGame, "the saved partial download is already complete ({})", human_size(start));
            emit_progress_status(app, start, start, kDownloadCompleteLabel);
            return partial;
        }
        // The server's size differs from our partial, so the partial is removed and the next
        // attempt starts from byte 0.
        remove_quietly(partial);
        return game_fail(GameError::interrupted(std::string(kPartialMismatchCause)));
    }
    if (head.status >= 200 && head.status <= 299) {
        // A redirect that ended outside HTTPS is refused, and the bytes on disk are kept.
        if (api::url_scheme(head.final_url) != "https")
            return game_fail(GameError::other_keeping_download(std::string(kInsecureRedirectText)));
        if (start > 0 && head.status != 206) {
            log::info(log::kGame, "the server ignored the range request; starting the download over");
            // The server sent the whole archive, so append stays false and open truncates the
            // partial.
            start = 0;
        } else if (start > 0) {
            // The body must begin exactly at our size; otherwise the partial is dropped.
            if (parse_content_range(head.header("content-range")) != start) {
                remove_quietly(partial);
                return game_fail(GameError::interrupted(std::string(kWrongRangeCause)));
            }
            append = true;
        }
    } else {
        return game_fail(GameError::interrupted(fmt::format("the server returned {}", api::status_text(head.status))));
    }

    // Without a Content-Length header the total is only what is already on disk.
    const std::uint64_t total = head.content_length ? add_sat(start, *head.content_length) : start;
    if (total > 0) {
        if (auto available = free_space_for(game_folder)) {
            std::uint64_t tripled = mul_sat(total, 3);
            // Three times the total, less what is already on disk. For example, 400 MiB saved of
            // 1000 MiB needs 3000 - 400 = 2600 MiB. When the free space is unknown, the check is
            // skipped.
            std::uint64_t need = tripled > start ? tripled - start : 0;
            if (*available < need)
                return game_fail(GameError::not_enough_space(human_size(need), human_size(*available)));
        }
    }

    PartialFile file;
    if (int err = file.open(partial, append); err != 0)
        return game_fail(from_io_error(IoError::from_errno(err)));

    ProgressThrottle progress(app, std::string(kDownloadingLabel), kProgressInterval);
    // The first body status waits its 50 ms like every later one.
    progress.start_interval();
    // Starts at the resumed size, so progress counts the bytes already on disk.
    std::uint64_t done = start;
    for (;;) {
        auto chunk = stream->next_chunk();
        // A failed read keeps the partial, so Play can resume from it.
        if (!chunk)
            return game_fail(GameError::interrupted(chunk.error().message));
        if (!*chunk)
            break;
        done = add_sat(done, (*chunk)->size());
        if (int err = file.write_all(**chunk); err != 0)
            return game_fail(interrupted_by_os(err));
        progress.update(done, total);
    }
    // A failing close is reported like a failed write.
    if (int err = file.close(); err != 0)
        return game_fail(interrupted_by_os(err));

    // When the total was unknown, done can exceed it; the bar then shows done of done.
    emit_progress_status(app, done, std::max(done, total), kDownloadCompleteLabel);
    return partial;
}

} // namespace kelvane::game
