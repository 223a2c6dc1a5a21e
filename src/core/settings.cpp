/*
 * Implements the JSON settings stores, atomic file writes and the cleanup of their leftovers, and
 * the lookup of XDG folders. A SettingsStore loads its file once when it is constructed, keeping a
 * copy of content it cannot parse. After that it serves get and set from memory under its mutex,
 * and with a save delay each set rearms the store's saver thread. StoreCollection hands out one
 * shared store per normalized path and keeps numbered resources. The free readers reach the main
 * store through the app on every call.
 */
#include "kelvane/core/settings.hpp"

#include "kelvane/core/app.hpp"
#include "kelvane/core/log.hpp"
#include "kelvane/core/text.hpp"
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace kelvane {
namespace {

// Once all this many names hold different content, further damaged content is not kept.
constexpr int kDamagedCopies = 100;

// The names a damaged store file is kept under, tried in this order.
fs::path damaged_copy(const fs::path& file, int i)
{
    fs::path bad = file;
    // The names are file.bad, file.bad.1, and so on up to file.bad.99.
    bad += i == 0 ? std::string(".bad") : fmt::format(".bad.{}", i);
    return bad;
}

// Keeps a damaged store file beside the store so hand-edited settings are never silently lost.
void keep_damaged(const fs::path& file, const std::string& content)
{
    for (int i = 0; i < kDamagedCopies; ++i) {
        fs::path bad = damaged_copy(file, i);
        std::error_code ec;
        if (fs::exists(bad, ec)) {
            // Content already kept is not written again, so reopening the same damaged file does
            // not fill the folder.
            if (read_whole_file(bad) == content)
                return;
            continue;
        }
        if (write_file_atomic(bad, content, 0600))
            log::warn(log::kCore, "settings file {} is not a JSON object; kept it as {}", file.string(), bad.string());
        // The walk stops at the first free name whether or not the write there worked; a failed
        // write logs nothing.
        return;
    }
}

// The temporaries of damaged copies whose keeping was killed. A name is only ever tried once every
// earlier one exists, so the walk stops where `keep_damaged` would have written.
void remove_damaged_copy_temporaries(const fs::path& file)
{
    // Temporaries for name i are removed before its existence is checked, because a killed keeping
    // leaves them beside a name that does not exist yet.
    for (int i = 0; i < kDamagedCopies; ++i) {
        fs::path bad = damaged_copy(file, i);
        remove_stale_temporaries(bad);
        std::error_code ec;
        if (!fs::exists(bad, ec))
            return;
    }
}

std::optional<fs::path> absolute_env(const char* name)
{
    const char* v = std::getenv(name);
    // Only absolute values count; anything else reads as unset.
    if (v && v[0] == '/')
        return fs::path(v);
    return std::nullopt;
}

} // namespace

std::optional<std::string> read_whole_file(const fs::path& file)
{
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string data;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A read interrupted by a signal is retried.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

namespace {

    // The temporary name of `write_file_atomic`: "." + name + "." + mkstemp's six letters or digits.
    std::string temporary_prefix(const fs::path& file) { return "." + file.filename().string() + "."; }

    constexpr std::size_t kTemporarySuffix = 6;

} // namespace

std::optional<std::string> read_trimmed(const fs::path& file)
{
    auto content = read_whole_file(file);
    // Content that is not valid UTF-8 answers nothing, the same as a missing file.
    if (!content || !is_valid_utf8(*content))
        return std::nullopt;
    std::string trimmed = trim_unicode(*content);
    if (trimmed.empty())
        return std::nullopt;
    return trimmed;
}

Result<void> write_file_atomic(const fs::path& file, std::string_view data, unsigned mode)
{
    std::error_code ec;
    if (file.has_parent_path())
        fs::create_directories(file.parent_path(), ec);
    // For "/d/storage.json" the template is "/d/.storage.json.XXXXXX". Keeping the temporary in
    // the same folder keeps it on the same filesystem, so the rename can be atomic.
    std::string tmpl = (file.parent_path() / (temporary_prefix(file) + std::string(kTemporarySuffix, 'X'))).string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) {
        int e = errno;
        return tl::unexpected(Error {
            fmt::format("could not create a temporary file beside {}: {}", file.string(), std::strerror(e)), e });
    }
    ::fchmod(fd, mode);
    std::string_view rest = data;
    // Partial writes continue from where they stopped.
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int e = errno;
            ::close(fd);
            ::unlink(tmpl.c_str());
            return tl::unexpected(Error { fmt::format("could not write {}: {}", file.string(), std::strerror(e)), e });
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Close whatever fsync answered: a failed fsync must not leak the descriptor.
    int e = ::fsync(fd) == 0 ? 0 : errno;
    // The first error wins: a close error is reported only when fsync succeeded.
    if (::close(fd) != 0 && e == 0)
        e = errno;
    if (e != 0) {
        ::unlink(tmpl.c_str());
        return tl::unexpected(Error { fmt::format("could not write {}: {}", file.string(), std::strerror(e)), e });
    }
    // rename replaces the target in one step, so readers see either the old file or the new one,
    // never a partial one.
    if (::rename(tmpl.c_str(), file.c_str()) != 0) {
        int e = errno;
        ::unlink(tmpl.c_str());
        return tl::unexpected(Error { fmt::format("could not replace {}: {}", file.string(), std::strerror(e)), e });
    }
    return {};
}

std::size_t remove_stale_temporaries(const fs::path& file)
{
    // This uses the same folder and prefix as write_file_atomic.
    return remove_stale_temporaries(
        file.has_parent_path() ? file.parent_path() : fs::path("."), temporary_prefix(file));
}

std::size_t remove_stale_temporaries(const fs::path& folder, std::string_view prefix)
{
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return 0;
    std::size_t removed = 0;
    while (const dirent* e = ::readdir(dir)) {
        std::string_view name = e->d_name;
        // The name must be exactly the prefix plus six characters.
        if (name.size() != prefix.size() + kTemporarySuffix || !name.starts_with(prefix))
            continue;
        std::string_view suffix = name.substr(prefix.size());
        if (!std::all_of(suffix.begin(), suffix.end(),
                [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }))
            continue;
        // mkstemp only ever makes regular files: a link or folder of that name is not ours.
        struct stat st { };
        // AT_SYMLINK_NOFOLLOW judges a link itself rather than the file it points to.
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        // Only names that were actually unlinked are counted.
        if (::unlinkat(::dirfd(dir), e->d_name, 0) == 0) {
            ++removed;
            log::info(log::kCore, "removed {} left by an interrupted save", (folder / e->d_name).string());
        }
    }
    ::closedir(dir);
    return removed;
}

std::optional<fs::path> home_dir()
{
    const char* h = std::getenv("HOME");
    // A HOME that is empty counts as unset.
    if (h && h[0] != '\0')
        return fs::path(h);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when it has no fixed size; 16 KiB is used then.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* result = nullptr;
    // Only ERANGE grows the buffer, doubling it each time. Any other failure leaves result null.
    while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == ERANGE)
        buf.resize(buf.size() * 2);
    if (result && result->pw_dir && result->pw_dir[0])
        return fs::path(result->pw_dir);
    return std::nullopt;
}

std::optional<fs::path> resolve_data_dir(std::string_view identifier)
{
    // A relative XDG_DATA_HOME counts as unset.
    if (auto x = absolute_env("XDG_DATA_HOME"))
        return *x / identifier;
    // With XDG_DATA_HOME unset, HOME=/home/u and identifier "x", the answer is
    // /home/u/.local/share/x.
    if (auto h = home_dir())
        return *h / ".local" / "share" / identifier;
    return std::nullopt;
}

std::optional<fs::path> resolve_config_dir(std::string_view identifier)
{
    if (auto x = absolute_env("XDG_CONFIG_HOME"))
        return *x / identifier;
    if (auto h = home_dir())
        return *h / ".config" / identifier;
    return std::nullopt;
}

// ---- SettingsStore ----

struct SettingsStore::Timer {
    std::mutex mutex;
    std::condition_variable cv;
    // The time the pending save falls due; empty means nothing is pending.
    std::optional<std::chrono::steady_clock::time_point> due;
    bool stop = false;
    std::thread thread;
};

SettingsStore::SettingsStore(fs::path file, std::optional<std::chrono::milliseconds> save_delay)
    : file_(std::move(file))
    , save_delay_(save_delay)
{
    // Loading happens before the thread starts, so the saver never sees half-loaded values.
    load();
    // Started here, not at the first set: sets come from several threads at once, and `timer_`
    // must never change after construction.
    if (!save_delay_)
        return;
    timer_ = std::make_unique<Timer>();
    Timer* t = timer_.get();
    // The store's own saver thread: waits for the delay to run out without a newer set.
    t->thread = std::thread([this, t] {
        std::unique_lock lock(t->mutex);
        while (!t->stop) {
            if (!t->due) {
                // The thread sleeps until a set gives it a due time or stop is set.
                t->cv.wait(lock);
                continue;
            }
            // A notify wakes wait_until early, and the loop waits again on the newest due time.
            // The due check skips a wake after save() has cleared it. With a 100 ms delay, sets at
            // 0 and 60 ms give one save at about 160 ms.
            if (t->cv.wait_until(lock, *t->due) == std::cv_status::timeout && t->due
                && std::chrono::steady_clock::now() >= *t->due) {
                t->due.reset();
                // The timer mutex is released around the save, because save() locks it to clear
                // `due`.
                lock.unlock();
                (void)save();
                lock.lock();
            }
        }
    });
}

SettingsStore::~SettingsStore()
{
    if (timer_) {
        {
            std::lock_guard lock(timer_->mutex);
            // Setting stop under the mutex keeps the thread from missing it between its check and
            // its wait.
            timer_->stop = true;
        }
        timer_->cv.notify_all();
        if (timer_->thread.joinable())
            timer_->thread.join();
    }
}

void SettingsStore::load()
{
    // No save of this store and no keeping of a damaged copy can be under way yet: it is the only
    // one open on this file, and only its own load keeps a copy.
    remove_stale_temporaries(file_);
    remove_damaged_copy_temporaries(file_);
    auto content = read_whole_file(file_);
    // A missing or unreadable file leaves the store as an empty object.
    if (!content)
        return; // missing or unreadable: empty store
    // The parse throws nothing; a parse error gives a discarded value.
    json parsed = json::parse(*content, nullptr, false);
    // Valid JSON that is not an object, such as an array, is treated as damaged too. The store
    // starts empty, and the file on disk stays as it is until the next save.
    if (parsed.is_discarded() || !parsed.is_object()) {
        keep_damaged(file_, *content);
        return;
    }
    values_ = std::move(parsed);
}

std::optional<json> SettingsStore::get(std::string_view key) const
{
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end())
        return std::nullopt;
    // The caller receives a copy, taken under the lock.
    return *it;
}

bool SettingsStore::has(std::string_view key) const
{
    std::lock_guard lock(mutex_);
    return values_.contains(key);
}

json SettingsStore::snapshot() const
{
    std::lock_guard lock(mutex_);
    return values_;
}

void SettingsStore::set(std::string_view key, json value)
{
    {
        std::lock_guard lock(mutex_);
        // The value is copied rather than moved, because it is also passed to on_change.
        values_[std::string(key)] = value;
    }
    // The hook runs outside mutex_, so it may call get or snapshot.
    if (on_change)
        on_change(std::string(key), value);
    if (save_delay_)
        schedule_save();
}

void SettingsStore::schedule_save()
{
    {
        std::lock_guard lock(timer_->mutex);
        // Each set pushes the due time out to now plus the delay.
        timer_->due = std::chrono::steady_clock::now() + *save_delay_;
    }
    timer_->cv.notify_all();
}

Result<void> SettingsStore::save()
{
    // Clearing `due` makes a direct save cancel any pending delayed save.
    if (timer_) {
        std::lock_guard lock(timer_->mutex);
        timer_->due.reset();
    }
    // mutex_ stays held during the write, so the file matches one state of values_ and sets wait
    // for it.
    std::lock_guard lock(mutex_);
    // Two-space indent, invalid UTF-8 replaced by U+FFFD instead of throwing, and a trailing
    // newline.
    return write_file_atomic(file_, values_.dump(2, ' ', false, json::error_handler_t::replace) + "\n", 0644);
}

// ---- StoreCollection ----

StoreCollection::StoreCollection(std::function<std::optional<fs::path>()> data_dir)
    : data_dir_(std::move(data_dir))
{
}

Result<std::shared_ptr<SettingsStore>> StoreCollection::open(
    const fs::path& relative, std::optional<std::chrono::milliseconds> save_delay)
{
    auto dir = data_dir_();
    if (!dir)
        return fail("the application data folder could not be resolved");
    // Normalizing only the text maps "a/../storage.json" and "storage.json" to one key; symbolic
    // links are not resolved.
    fs::path full = (*dir / relative).lexically_normal();
    std::lock_guard lock(mutex_);
    auto it = open_.find(full);
    // An open store is answered as it is; this call's save_delay is ignored.
    if (it != open_.end())
        return it->second;
    auto store = std::make_shared<SettingsStore>(full, save_delay);
    // The hook runs before the store is added or answered, with the collection lock held, so no
    // one else can reach the store first.
    if (on_open)
        on_open(*store);
    open_.emplace(full, store);
    return store;
}

void StoreCollection::save_all()
{
    // The pointers are copied so the saves run without the collection lock held.
    std::vector<std::shared_ptr<SettingsStore>> stores;
    {
        std::lock_guard lock(mutex_);
        for (auto& [_, s] : open_)
            stores.push_back(s);
    }
    for (auto& s : stores)
        (void)s->save();
}

std::uint32_t StoreCollection::add_resource(std::shared_ptr<SettingsStore> store)
{
    std::lock_guard lock(mutex_);
    // Ids start at 1 and are never reused or removed.
    std::uint32_t rid = next_rid_++;
    resources_.emplace(rid, std::move(store));
    return rid;
}

std::shared_ptr<SettingsStore> StoreCollection::resource(std::uint32_t rid) const
{
    std::lock_guard lock(mutex_);
    auto it = resources_.find(rid);
    // An unknown id answers nullptr.
    return it == resources_.end() ? nullptr : it->second;
}

// ---- readers ----

Result<std::shared_ptr<SettingsStore>> open_settings_store(App& app)
{
    // After the first call this answers the store already open on that path.
    return app.stores().open(kStoreFile, kProgramSaveDelay);
}

std::optional<std::string> setting_string(App& app, std::string_view key)
{
    auto store = open_settings_store(app);
    if (!store)
        return std::nullopt;
    auto v = (*store)->get(key);
    if (!v || !v->is_string())
        return std::nullopt;
    std::string t = trim_unicode(v->get_ref<const std::string&>());
    if (t.empty())
        return std::nullopt;
    return t;
}

bool setting_bool(App& app, std::string_view key, bool fallback)
{
    auto store = open_settings_store(app);
    if (!store)
        return fallback;
    auto v = (*store)->get(key);
    // A value of another type, such as the string "true", gives the fallback.
    return v && v->is_boolean() ? v->get<bool>() : fallback;
}

double setting_number(App& app, std::string_view key, double fallback)
{
    auto store = open_settings_store(app);
    if (!store)
        return fallback;
    auto v = (*store)->get(key);
    // An integer such as 3 reads as 3.0.
    return v && v->is_number() ? v->get<double>() : fallback;
}

void set_setting(App& app, std::string_view key, json value)
{
    // set also arms the delayed save, so after the immediate save the file may be written once
    // more when the delay runs out.
    auto store = open_settings_store(app);
    if (!store)
        return;
    (*store)->set(key, std::move(value));
    (void)(*store)->save();
}

fs::path launcher_data_dir(App& app)
{
    auto dir = app.resolve_app_data_dir();
    // "." is used when the app data folder cannot be resolved.
    return dir ? *dir : fs::path(".");
}

fs::path game_dir(App& app)
{
    // The setting is used as written, so a relative value stays relative.
    if (auto s = setting_string(app, "game_directory"))
        return fs::path(*s);
    return launcher_data_dir(app) / "game";
}

fs::path music_dir(App& app)
{
    if (auto s = setting_string(app, "music_directory"))
        return fs::path(*s);
    return launcher_data_dir(app) / "music";
}

} // namespace kelvane
