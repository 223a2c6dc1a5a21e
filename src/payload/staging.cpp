// The official launcher's files: manifest, download into a private folder, signature check,
// extraction, and the move into the payload and music folders.
#include "kelvane/payload/staging.hpp"

#include "file_io.hpp"
#include "kelvane/api/backend.hpp"
#include "kelvane/api/http.hpp"
#include "kelvane/core/app.hpp"
#include "kelvane/core/json.hpp"
#include "kelvane/core/log.hpp"
#include "kelvane/core/progress.hpp"
#include "kelvane/core/settings.hpp"
#include "kelvane/core/text.hpp"
#include "kelvane/game/payload_files.hpp"
#include "kelvane/payload/official_launcher.hpp"
#include "seams.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace kelvane::payload {
namespace {

    using detail::Fd;
    using detail::write_all;

    PayloadError io_error(int code) { return PayloadError::message(os_error_text(code)); }

    // 0, or the error number of opening or syncing the folder.
    int sync_folder(const fs::path& folder)
    {
        Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd.get() < 0 || ::fsync(fd.get()) != 0)
            return errno;
        return 0;
    }

    constexpr std::string_view kDownloadName = "official.AppImage";
    // The name of a cross-file-system copy before it replaces its target: this and mkstemp's six
    // characters.
    constexpr std::string_view kCopyTemporaryPrefix = ".kelvane-";

    // Freshness shortcut: the marker's time lies in the past, less than six hours ago.
    bool checked_recently(const fs::path& marker)
    {
        struct stat st { };
        if (::stat(marker.c_str(), &st) != 0)
            return false;
        const auto modified
            = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        const auto now = std::chrono::system_clock::now();
        return modified <= now && now - modified < kFreshFor;
    }

    // An absolute address whose scheme is https (any letter case, as URL parsing folds it) and
    // whose host is not empty.
    bool is_https_url(std::string_view url)
    {
        if (ascii_lower(url.substr(0, 8)) != "https://")
            return false;
        const std::string_view rest = url.substr(8);
        std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
        if (const auto at = authority.rfind('@'); at != std::string_view::npos)
            authority.remove_prefix(at + 1);
        return !authority.empty() && authority.front() != ':';
    }

    tl::expected<OfficialManifest, PayloadError> fetch_manifest()
    {
        auto client = api::http_client();
        if (!client) {
            log::debug(log::kPayload, "no HTTP client for the official launcher manifest: {}", client.error().message);
            return tl::unexpected(PayloadError::backend_unreachable());
        }
        api::HttpRequest request;
        request.url = api::api_base() + std::string(api::kUpdateLauncherPath);
        auto response = (*client)->fetch(std::move(request), kLargestManifest);
        if (!response) {
            log::debug(log::kPayload, "official launcher manifest request failed: {}", response.error().message);
            return tl::unexpected(PayloadError::backend_unreachable());
        }
        return read_official_manifest(response->body);
    }

    // Streams the AppImage into `file`, which must not exist yet.
    tl::expected<void, PayloadError> download(App& app, const std::string& url, const fs::path& file)
    {
        emit_progress_status(app, 0, 0, kContactingLabel);
        auto client = api::http_client();
        if (!client)
            return tl::unexpected(PayloadError::backend_unreachable());
        api::HttpRequest request;
        request.url = url;
        auto stream = (*client)->open(std::move(request));
        if (!stream) {
            log::debug(log::kPayload, "official launcher download failed: {}", stream.error().message);
            return tl::unexpected(PayloadError::backend_unreachable());
        }

        const long status = stream->head().status;
        if (status < 200 || status > 299)
            return tl::unexpected(PayloadError::message(
                fmt::format("the official download server returned {}", api::status_text(status))));
        const std::uint64_t announced = stream->head().content_length.value_or(0);
        if (announced > kLargestDownload)
            return tl::unexpected(PayloadError::message(fmt::format(
                "the official launcher download is {} bytes, far larger than expected; refusing it", announced)));

        // Our private folder is fresh, so the name cannot be taken; refusing an existing entry or
        // a link keeps it that way.
        Fd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (out.get() < 0)
            return tl::unexpected(io_error(errno));

        ProgressThrottle progress(app, std::string(kDownloadingLabel), kDownloadProgressInterval);
        std::uint64_t received = 0;
        for (;;) {
            auto chunk = stream->next_chunk();
            if (!chunk)
                return tl::unexpected(
                    PayloadError::message(fmt::format("download interrupted: {}", chunk.error().message)));
            if (!*chunk)
                break;
            if (!write_all(out.get(), (*chunk)->data(), (*chunk)->size()))
                return tl::unexpected(io_error(errno));
            received += (*chunk)->size();
            if (received > kLargestDownload)
                return tl::unexpected(
                    PayloadError::message("the official launcher download did not stop at a sensible size"));
            // The end of the download sends nothing of its own: a status held back stays unsent.
            progress.update(received, announced);
        }
        if (::close(out.release()) != 0)
            return tl::unexpected(io_error(errno));
        return {};
    }

    // Everything between progressBar true and false. The temporary folder is gone when it returns.
    tl::expected<void, PayloadError> download_and_place(
        App& app, const OfficialManifest& manifest, const fs::path& payload)
    {
        auto temp = TempStagingFolder::create();
        if (!temp)
            return tl::unexpected(PayloadError::message(temp.error()));
        if (!is_https_url(manifest.url))
            return tl::unexpected(PayloadError::message("their update manifest pointed somewhere that is not https"));

        const fs::path appimage = temp->path() / kDownloadName;
        if (auto downloaded = download(app, manifest.url, appimage); !downloaded)
            return downloaded;

        emit_progress_status(app, 0, 0, kVerifyingLabel);
        auto verified = verify_official_launcher_signature(appimage, manifest.signature);
        if (!verified) {
            log::warn(
                log::kPayload, "the official {} download does not match their published signature", manifest.version);
            return tl::unexpected(verified.error());
        }

        emit_progress_status(app, 0, 0, kExtractingLabel);
        const fs::path marker = payload / game::kOfficialVersionFileName;
        // From here until the marker is written again neither shortcut can apply, so a staging
        // that fails part way is retried in full.
        ::unlink(marker.c_str());
        const fs::path staged_payload = temp->path() / "staged" / "payload";
        const fs::path staged_music = temp->path() / "staged" / "music";
        ExtractedNames extracted;
        auto count = extract_official_payload(*verified, staged_payload, staged_music, &extracted);
        if (!count)
            return tl::unexpected(PayloadError::message(count.error()));

        const fs::path music = music_dir(app);
        std::error_code ec;
        fs::create_directories(payload, ec);
        if (!ec)
            fs::create_directories(music, ec);
        if (ec)
            return tl::unexpected(io_error(ec.value()));
        const struct {
            const fs::path& from;
            const fs::path& to;
            const std::vector<std::string>& names;
        } moves[] = { { staged_payload, payload, extracted.payload }, { staged_music, music, extracted.music } };
        for (const auto& [from, to, names] : moves) {
            detail::staged_folder_ready(from);
            auto moved = copy_staged_tree(from, to);
            if (!moved)
                return tl::unexpected(PayloadError::message(moved.error()));
            // Staged files removed by someone else (a sweep that took our folder for abandoned where
            // it cannot be locked) leave no error on our side; the marker must not vouch for them.
            std::vector<std::string> missing;
            for (const auto& name : names) {
                if (std::find(moved->begin(), moved->end(), name) == moved->end())
                    missing.push_back(name);
            }
            if (!missing.empty())
                return tl::unexpected(PayloadError::message(fmt::format(
                    "some staged files went missing before they were placed: {}", fmt::join(missing, ", "))));
            // The new names on disk before the marker that vouches for them.
            if (int err = sync_folder(to); err != 0)
                return tl::unexpected(io_error(err));
        }

        if (auto written = write_file_atomic(marker, manifest.version); !written)
            return tl::unexpected(PayloadError::message(
                written.error().os_code ? os_error_text(written.error().os_code) : written.error().message));
        log::info(log::kPayload, "staged {} files from the official launcher {}", *count, manifest.version);
        return {};
    }

} // namespace

tl::expected<OfficialManifest, PayloadError> read_official_manifest(std::string_view body)
{
    const json doc = json::parse(body.begin(), body.end(), nullptr, false);
    if (doc.is_discarded())
        return tl::unexpected(PayloadError::backend_unreachable());

    const json* build = nullptr;
    if (doc.is_object()) {
        const auto platforms = doc.find("platforms");
        if (platforms != doc.end() && platforms->is_object()) {
            const auto linux_build = platforms->find("linux-x86_64");
            if (linux_build != platforms->end())
                build = &*linux_build;
        }
    }
    if (!build)
        return tl::unexpected(PayloadError::message("their update manifest has no Linux build"));

    const auto text = [](const json& object, const char* key) -> const std::string* {
        if (!object.is_object())
            return nullptr;
        const auto it = object.find(key);
        return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    const std::string* version = text(doc, "version");
    const std::string* url = text(*build, "url");
    const std::string* signature = text(*build, "signature");
    if (!version || !url || !signature)
        return tl::unexpected(PayloadError::message("their update manifest is missing a version, url or signature"));
    return OfficialManifest { *version, *url, *signature };
}

fs::path payload_folder(App& app) { return launcher_data_dir(app) / game::kPayloadDirName; }

fs::path official_version_path(App& app) { return payload_folder(app) / game::kOfficialVersionFileName; }

bool payload_complete(const fs::path& folder)
{
    for (const auto name : game::kPayloadFileNames) {
        struct stat st { };
        if (::stat((folder / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
            return false;
    }
    return true;
}

bool payload_complete(App& app) { return payload_complete(payload_folder(app)); }

tl::expected<void, int> touch_file(const fs::path& file)
{
    Fd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return tl::unexpected(errno);
    const timespec times[2] = { { 0, UTIME_OMIT }, { 0, UTIME_NOW } };
    if (::futimens(fd.get(), times) != 0)
        return tl::unexpected(errno);
    return {};
}

namespace {

    // The cross-file-system way to move one entry: its bytes and permission bits go into a new file
    // beside the target, which then replaces the target by name. The entry stays where it was.
    std::optional<std::string> copy_replacing(const fs::path& entry, const fs::path& target)
    {
        Fd in(::open(entry.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st { };
        if (in.get() < 0 || ::fstat(in.get(), &st) != 0)
            return os_error_text(errno);
        // mkstemp creates with O_EXCL, so nothing already at the temporary name is written through.
        // The name's length is fixed: a target name as long as the file system allows still fits.
        std::string temp = (target.parent_path() / (std::string(kCopyTemporaryPrefix) + "XXXXXX")).string();
        Fd out(::mkostemp(temp.data(), O_CLOEXEC));
        if (out.get() < 0)
            return os_error_text(errno);
        const auto failed = [&](int code) {
            ::unlink(temp.c_str());
            return os_error_text(code);
        };
        char buffer[1 << 16];
        for (;;) {
            const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return failed(errno);
            if (n == 0)
                break;
            if (!write_all(out.get(), buffer, static_cast<std::size_t>(n)))
                return failed(errno);
        }
        if (::fchmod(out.get(), st.st_mode & 07777) != 0)
            return failed(errno);
        if (::fsync(out.get()) != 0 || ::close(out.release()) != 0)
            return failed(errno);
        // rename() replaces a link at the target itself, never the file it points to.
        if (::rename(temp.c_str(), target.c_str()) != 0)
            return failed(errno);
        return std::nullopt;
    }

} // namespace

tl::expected<std::vector<std::string>, std::string> copy_staged_tree(
    const fs::path& source, const fs::path& destination)
{
    std::vector<std::string> placed;
    std::error_code ec;
    for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path target = destination / it->path().filename();
        if (::rename(it->path().c_str(), target.c_str()) != 0) {
            if (auto failure = copy_replacing(it->path(), target))
                return tl::unexpected(std::move(*failure));
        }
        placed.push_back(it->path().filename().string());
    }
    // An unreadable listing must not pass for a finished one: what it never showed was not placed.
    if (ec)
        return tl::unexpected(os_error_text(ec.value()));
    return placed;
}

namespace {

    fs::path temp_base()
    {
        const char* env = std::getenv("TMPDIR");
        return env && *env ? fs::path(env) : fs::path("/tmp");
    }

    constexpr std::string_view kTempFolderPrefix = "kelvane-official-";
    // Deeper than any folder a staging makes; the limit bounds the descriptors held at once.
    constexpr int kLeftoverDepth = 16;

    // The pid in a name exactly as create() makes it, "kelvane-official-<pid>-<nanoseconds>" in
    // plain decimal; nothing for any other name.
    std::optional<pid_t> temp_folder_pid(std::string_view name)
    {
        if (!name.starts_with(kTempFolderPrefix))
            return std::nullopt;
        name.remove_prefix(kTempFolderPrefix.size());
        const auto dash = name.find('-');
        if (dash == std::string_view::npos)
            return std::nullopt;
        const auto plain_decimal = [](std::string_view digits) {
            return !digits.empty() && (digits.size() == 1 || digits.front() != '0')
                && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
        };
        const std::string_view pid_text = name.substr(0, dash);
        if (!plain_decimal(pid_text) || !plain_decimal(name.substr(dash + 1)))
            return std::nullopt;
        pid_t pid = 0;
        const auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
        if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0)
            return std::nullopt;
        return pid;
    }

    // The names in the open folder, without "." and "..", read to the end before anything in it
    // is removed.
    std::vector<std::string> folder_names(int folder)
    {
        std::vector<std::string> names;
        Fd listed(::dup(folder));
        DIR* dir = listed.get() < 0 ? nullptr : ::fdopendir(listed.get());
        if (!dir)
            return names;
        listed.release();
        while (const dirent* entry = ::readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.emplace_back(entry->d_name);
        }
        ::closedir(dir);
        return names;
    }

    // 0, or the error number of taking the open temporary folder's exclusive lock without waiting:
    // a holder may be stopped for good (a frozen container sharing TMPDIR).
    int lock_temp_folder(int folder)
    {
        int rc;
        do
            rc = detail::lock_temp_folder(folder);
        while (rc != 0 && errno == EINTR);
        return rc == 0 ? 0 : errno;
    }

    // The open folder is still the one at `path`: a sweep elsewhere may have removed it meanwhile.
    bool still_at(int folder, const fs::path& path)
    {
        struct stat held { };
        struct stat named { };
        return ::fstat(folder, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev
            && held.st_ino == named.st_ino;
    }

    // Removes what the open folder holds, through descriptors only: a link is removed as a link,
    // never followed, and a folder swapped for a link part way is not entered. Best effort.
    void remove_content(int folder, int depth)
    {
        for (const auto& name : folder_names(folder)) {
            if (::unlinkat(folder, name.c_str(), 0) == 0 || errno != EISDIR || depth >= kLeftoverDepth)
                continue;
            Fd sub(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.get() < 0)
                continue;
            remove_content(sub.get(), depth + 1);
            ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
        }
    }

    // A staging killed part way (or a crash, or power loss) never ran its guard, and nothing else
    // would ever remove what it left: up to a whole AppImage, in memory where TMPDIR is a tmpfs.
    // Only our own folders go: a name of exactly our pattern, a real folder (not a link) owned by
    // us, whose lock no one else holds. A staging holds that lock for its folder's whole life, and
    // unlike a pid it means the same in every pid namespace that shares TMPDIR. A live process of
    // the folder's pid here, whoever it is now, still keeps it: a staging of an older launcher
    // held no lock, and neither does one where the file system refuses locks (some network file
    // systems), which then goes by the pid alone.
    void remove_abandoned_temp_folders()
    {
        const fs::path base = temp_base();
        Fd base_fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (base_fd.get() < 0)
            return;
        for (const auto& name : folder_names(base_fd.get())) {
            const auto pid = temp_folder_pid(name);
            if (!pid || *pid == ::getpid() || ::kill(*pid, 0) == 0 || errno != ESRCH)
                continue;
            Fd folder(::openat(base_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat st { };
            if (folder.get() < 0 || ::fstat(folder.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
                continue;
            // Held until the folder is gone, so the staging-to-be cannot start using it meanwhile.
            if (lock_temp_folder(folder.get()) == EWOULDBLOCK)
                continue;
            remove_content(folder.get(), 1);
            if (::unlinkat(base_fd.get(), name.c_str(), AT_REMOVEDIR) == 0)
                log::debug(
                    log::kPayload, "removed the temporary folder of an earlier staging: {}", (base / name).string());
        }
    }

} // namespace

tl::expected<TempStagingFolder, std::string> TempStagingFolder::create()
{
    const fs::path base = temp_base();
    // Why the last name could not be used: the answer once every attempt is spent.
    int refused = 0;
    for (int attempt = 1; attempt <= kTempFolderAttempts; ++attempt) {
        const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
        const long long nanos
            = since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
        fs::path path = base / fmt::format("kelvane-official-{}-{}", ::getpid(), nanos);
        // 0700 from its first moment, so no one else ever sees into it. A name someone else
        // already holds is never reused; the next moment gives a new one.
        if (::mkdir(path.c_str(), 0700) != 0) {
            if (errno != EEXIST)
                return tl::unexpected(os_error_text(errno));
            refused = errno;
            continue;
        }
        detail::temp_folder_made(path);
        // Until its lock is held, a sweep elsewhere (where our pid is dead) may remove the new
        // folder, or hold its lock to remove it: nothing of ours is at the name then, and the
        // next moment gives a new one.
        kelvane::Fd lock(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (lock.get() < 0) {
            const int err = errno;
            if (err == ENOENT) {
                refused = err;
                continue;
            }
            ::rmdir(path.c_str());
            return tl::unexpected(os_error_text(err));
        }
        const int locked = lock_temp_folder(lock.get());
        if (locked == EWOULDBLOCK) {
            // The holder means to remove it, but may never go on.
            if (still_at(lock.get(), path))
                ::rmdir(path.c_str());
            refused = locked;
            continue;
        }
        if (!still_at(lock.get(), path)) {
            refused = ENOENT;
            continue;
        }
        // Where folders cannot be locked (some network file systems), sweeps go by the pid in the
        // name alone, which still keeps the folder from those of this pid namespace.
        if (locked != 0)
            log::warn(log::kPayload, "could not lock the temporary folder {}, going on without the lock: {}",
                path.string(), os_error_text(locked));
        TempStagingFolder folder(std::move(path), std::move(lock));
        int rc;
        do
            rc = ::chmod(folder.path().c_str(), 0700);
        while (rc != 0 && errno == EINTR);
        if (rc != 0)
            return tl::unexpected(os_error_text(errno));
        return folder;
    }
    log::warn(log::kPayload, "gave up making a temporary folder in {} after {} names: {}", base.string(),
        kTempFolderAttempts, os_error_text(refused));
    return tl::unexpected(os_error_text(refused));
}

TempStagingFolder::TempStagingFolder(TempStagingFolder&& other) noexcept
    : path_(std::exchange(other.path_, {}))
    , lock_(std::move(other.lock_))
{
}

TempStagingFolder::~TempStagingFolder()
{
    if (!path_.empty()) {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // Only once the folder is gone: a sweep that takes the lock sooner would remove it too.
    lock_.reset();
}

tl::expected<bool, PayloadError> stage_official_files(App& app)
{
    remove_abandoned_temp_folders();
    const fs::path payload = payload_folder(app);
    const fs::path marker = payload / game::kOfficialVersionFileName;
    // Every caller holds the busy mark: no save of the marker and no copy into these folders is
    // under way.
    remove_stale_temporaries(marker);
    remove_stale_temporaries(payload, kCopyTemporaryPrefix);
    remove_stale_temporaries(music_dir(app), kCopyTemporaryPrefix);
    if (payload_complete(payload) && checked_recently(marker))
        return false;

    auto manifest = fetch_manifest();
    if (!manifest)
        return tl::unexpected(manifest.error());

    if (payload_complete(payload) && read_trimmed(marker) == manifest->version) {
        (void)touch_file(marker);
        return false;
    }

    emit_progress_bar(app, true);
    tl::expected<void, PayloadError> placed;
    try {
        placed = download_and_place(app, *manifest, payload);
    } catch (const std::exception& e) {
        // Whatever a library throws ends this staging like any failure: the temporary folder goes
        // and the progress card closes.
        placed = tl::unexpected(PayloadError::message(fmt::format("the staging stopped unexpectedly: {}", e.what())));
    }
    emit_progress_bar(app, false);
    if (!placed)
        return tl::unexpected(placed.error());
    return true;
}

void emit_music_staged(App& app) { app.emit(kMusicStagedEvent, nullptr); }

void try_stage_official_payload(App& app)
{
    tl::expected<bool, PayloadError> staged = false;
    try {
        staged = stage_official_files(app);
    } catch (const std::exception& e) {
        staged = tl::unexpected(PayloadError::message(fmt::format("the staging stopped unexpectedly: {}", e.what())));
    }
    if (!staged)
        log::warn(log::kCore, "could not stage the official payload: {}", staged.error().text());
    else if (*staged)
        emit_music_staged(app);
}

} // namespace kelvane::payload
