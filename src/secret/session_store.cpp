#include "kelvane/secret/session_store.hpp"

#include "kelvane/core/fd.hpp"
#include "kelvane/core/log.hpp"
#include "kelvane/core/settings.hpp"
#include "kelvane/core/text.hpp"
#include "seams.hpp"
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <libsecret/secret.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kelvane::secret {
namespace {

constexpr auto kKeyringTimeout = std::chrono::seconds(10);
constexpr std::string_view kSecretTarget = "kelvane_launcher_lib::secret";

// Held around every use of the fallback file, so that the temporaries of killed saves are removed
// only while no save is under way: a sign-out may run beside a sign-in that stores the session.
// Never held across a keyring call; a task that holds the state lock too took that one first.
std::mutex& file_mutex()
{
    static std::mutex m;
    return m;
}

const SecretSchema* schema()
{
    static const SecretSchema s = {
        "cc.kelvane.launcher.community.Session",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            { "service", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { "account", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING },
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

GHashTable* attributes()
{
    GHashTable* a = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(a, const_cast<char*>("service"), const_cast<char*>(kService));
    g_hash_table_insert(a, const_cast<char*>("account"), const_cast<char*>(kAccount));
    return a;
}

// Cancels the keyring calls of one operation when they take too long (a prompt, a hung daemon).
class Deadline {
public:
    Deadline()
        : cancellable_(g_cancellable_new())
        , thread_([this] {
            std::unique_lock lock(mutex_);
            if (!cv_.wait_for(lock, kKeyringTimeout, [this] { return done_; }))
                g_cancellable_cancel(cancellable_);
        })
    {
    }
    ~Deadline()
    {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
        g_object_unref(cancellable_);
    }
    GCancellable* get() const { return cancellable_; }

private:
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

KeyringError classify(GError* error)
{
    KeyringError kind = KeyringError::Platform;
    if (error && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED))
        kind = KeyringError::NoStorageAccess;
    if (error && g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED))
        kind = KeyringError::NoStorageAccess;
    if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        kind = KeyringError::NoStorageAccess;
    g_clear_error(&error);
    return kind;
}

struct Service {
    SecretService* service = nullptr;
    ~Service()
    {
        if (service)
            g_object_unref(service);
    }
};

tl::expected<void, KeyringError> connect(Service& s, const Deadline& d)
{
    GError* error = nullptr;
    // A fresh proxy each time: the bus or the daemon may have come and gone since.
    s.service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, d.get(), &error);
    if (!s.service)
        return tl::unexpected(classify(error));
    return {};
}

struct ItemList {
    GList* items = nullptr;
    ~ItemList() { g_list_free_full(items, g_object_unref); }
};

// Finds the entry without unlocking anything: a locked item is reported, not opened.
tl::expected<SecretItem*, KeyringError> find_item(Service& s, ItemList& list, const Deadline& d)
{
    GError* error = nullptr;
    GHashTable* attrs = attributes();
    list.items = secret_service_search_sync(s.service, schema(), attrs, SECRET_SEARCH_ALL, d.get(), &error);
    g_hash_table_unref(attrs);
    if (error)
        return tl::unexpected(classify(error));
    guint n = g_list_length(list.items);
    if (n == 0)
        return tl::unexpected(KeyringError::NoEntry);
    if (n > 1)
        return tl::unexpected(KeyringError::Ambiguous);
    return static_cast<SecretItem*>(list.items->data);
}

// The file's content as UTF-8, trimmed; none when it is no regular file, larger than
// kTokenFileLimit, unreadable, not UTF-8 or blank.
std::optional<std::string> read_token_file(const fs::path& file)
{
    detail::session_file_opening(file);
    // Checked on what was opened, not by name beforehand: a pipe put in its place in between
    // would hold the read, and the file lock a sign-out waits for, for good. Opened without
    // blocking, a pipe answers at once; a regular file ignores the flag.
    const Fd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    // Bounded by what is read, not by the size fstat gave: the file may grow meanwhile.
    std::string content;
    char buf[16384];
    while (content.size() <= kTokenFileLimit) {
        const ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, kTokenFileLimit + 1 - content.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        content.append(buf, static_cast<std::size_t>(n));
    }
    if (content.size() > kTokenFileLimit) {
        log::warn(kSecretTarget, "not reading the session file {}: larger than {} bytes", file.string(),
            kTokenFileLimit);
        return std::nullopt;
    }
    if (!is_valid_utf8(content))
        return std::nullopt;
    std::string token = trim_unicode(content);
    if (token.empty())
        return std::nullopt;
    return token;
}

} // namespace

tl::expected<std::string, KeyringError> keyring_read()
{
    Deadline d;
    Service s;
    if (auto c = connect(s, d); !c)
        return tl::unexpected(c.error());
    ItemList list;
    auto item = find_item(s, list, d);
    if (!item)
        return tl::unexpected(item.error());
    if (secret_item_get_locked(*item))
        return tl::unexpected(KeyringError::NoStorageAccess);
    GError* error = nullptr;
    if (!secret_item_load_secret_sync(*item, d.get(), &error))
        return tl::unexpected(classify(error));
    SecretValue* value = secret_item_get_secret(*item);
    if (!value)
        return tl::unexpected(KeyringError::NoStorageAccess);
    gsize len = 0;
    const gchar* bytes = secret_value_get(value, &len);
    std::string text(bytes ? bytes : "", bytes ? len : 0);
    secret_value_unref(value);
    if (!is_valid_utf8(text))
        return tl::unexpected(KeyringError::BadEncoding);
    return text;
}

tl::expected<void, KeyringError> keyring_write(const std::string& token)
{
    Deadline d;
    Service s;
    if (auto c = connect(s, d); !c)
        return tl::unexpected(c.error());
    GError* error = nullptr;
    // Storing into a locked collection would ask for an unlock prompt: refuse instead.
    SecretCollection* collection
        = secret_collection_for_alias_sync(s.service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, d.get(), &error);
    if (!collection)
        return tl::unexpected(error ? classify(error) : KeyringError::NoStorageAccess);
    bool locked = secret_collection_get_locked(collection);
    g_object_unref(collection);
    if (locked)
        return tl::unexpected(KeyringError::NoStorageAccess);
    SecretValue* value = secret_value_new(token.data(), static_cast<gssize>(token.size()), "text/plain");
    GHashTable* attrs = attributes();
    gboolean ok = secret_service_store_sync(s.service, schema(), attrs, SECRET_COLLECTION_DEFAULT,
        "Kelvane Launcher session", value, d.get(), &error);
    g_hash_table_unref(attrs);
    secret_value_unref(value);
    if (!ok)
        return tl::unexpected(classify(error));
    return {};
}

tl::expected<void, KeyringError> keyring_delete()
{
    Deadline d;
    Service s;
    if (auto c = connect(s, d); !c)
        return tl::unexpected(c.error());
    GError* error = nullptr;
    GHashTable* attrs = attributes();
    gboolean ok = secret_service_clear_sync(s.service, schema(), attrs, d.get(), &error);
    g_hash_table_unref(attrs);
    if (error)
        return tl::unexpected(classify(error));
    if (!ok)
        return tl::unexpected(KeyringError::NoEntry);
    return {};
}

bool keyring_available()
{
    auto r = keyring_read();
    if (r)
        return true;
    return r.error() != KeyringError::Platform && r.error() != KeyringError::NoStorageAccess;
}

SessionStore store_session(const std::optional<fs::path>& data_dir, const Secret& token)
{
    if (keyring_write(token.reveal())) {
        if (data_dir) {
            std::lock_guard lock(file_mutex());
            std::error_code ec;
            fs::remove(*data_dir / kTokenFile, ec);
        }
        return SessionStore::Keyring;
    }
    if (!data_dir) {
        log::warn(kSecretTarget, "could not store the session securely: {}", "the application data folder could not be resolved");
        return SessionStore::NotStored;
    }
    // Written atomically with mode 0600 from creation, so the token is never readable by others,
    // not even for a moment, and a crash can't leave half a token.
    fs::path file = *data_dir / kTokenFile;
    std::lock_guard lock(file_mutex());
    if (auto w = write_file_atomic(file, token.reveal(), 0600); !w) {
        log::warn(kSecretTarget, "could not store the session securely: {}", w.error().message);
        std::error_code ec;
        fs::remove(file, ec);
        return SessionStore::NotStored;
    }
    return SessionStore::File;
}

void delete_session(const std::optional<fs::path>& data_dir)
{
    (void)keyring_delete();
    if (data_dir) {
        std::lock_guard lock(file_mutex());
        std::error_code ec;
        fs::remove(*data_dir / kTokenFile, ec);
        remove_stale_temporaries(*data_dir / kTokenFile);
    }
}

std::optional<Secret> read_stored_session(const std::optional<fs::path>& data_dir)
{
    // Whatever the keyring answers: a killed save's temporary holds a token that nothing reads.
    if (data_dir) {
        std::lock_guard lock(file_mutex());
        remove_stale_temporaries(*data_dir / kTokenFile);
    }
    if (auto k = keyring_read(); k && !k->empty())
        return Secret(*k);
    if (!data_dir)
        return std::nullopt;
    fs::path file = *data_dir / kTokenFile;
    std::lock_guard lock(file_mutex());
    // A file left readable by others (an older version, a copy) is tightened before use.
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077))
        ::chmod(file.c_str(), 0600);
    if (auto token = read_token_file(file))
        return Secret(*token);
    return std::nullopt;
}

} // namespace kelvane::secret
