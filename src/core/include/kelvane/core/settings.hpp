#pragma once
// The settings store "storage.json" and the application's folders.
#include "kelvane/core/json.hpp"
#include "kelvane/core/result.hpp"
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kelvane {

class App;

// One open store file. Values live in memory behind the store's lock; `save` writes the whole
// object atomically (temporary file, fsync, rename).
class SettingsStore {
public:
    SettingsStore(std::filesystem::path file, std::optional<std::chrono::milliseconds> save_delay);
    ~SettingsStore();

    const std::filesystem::path& path() const { return file_; }
    std::optional<json> get(std::string_view key) const;
    bool has(std::string_view key) const;
    // Replaces the value in memory, calls the change hook and (re)starts the save delay if any.
    void set(std::string_view key, json value);
    Result<void> save();
    json snapshot() const;

    // Called after every set with (key, value); the shell sends "store://change" from it.
    std::function<void(const std::string&, const json&)> on_change;

private:
    void load();
    void schedule_save();

    std::filesystem::path file_;
    std::optional<std::chrono::milliseconds> save_delay_;
    mutable std::mutex mutex_;
    json values_ = json::object();
    struct Timer;
    std::unique_ptr<Timer> timer_;
};

// The stores open in this process, by absolute path. Opening a path that is open answers the
// open store unchanged, so the page and the program share one copy.
class StoreCollection {
public:
    explicit StoreCollection(std::function<std::optional<std::filesystem::path>()> data_dir);
    // `relative` is resolved in the application data folder; fails when that cannot be resolved.
    Result<std::shared_ptr<SettingsStore>> open(const std::filesystem::path& relative,
        std::optional<std::chrono::milliseconds> save_delay);
    // Saves every open store (at exit).
    void save_all();
    // Resource ids for the page's store commands.
    std::uint32_t add_resource(std::shared_ptr<SettingsStore> store);
    std::shared_ptr<SettingsStore> resource(std::uint32_t rid) const;

    // Set once before any store is opened: called with each new store before anyone can use it
    // (the shell installs the store's change event here).
    std::function<void(SettingsStore&)> on_open;

private:
    std::function<std::optional<std::filesystem::path>()> data_dir_;
    mutable std::mutex mutex_;
    std::map<std::filesystem::path, std::shared_ptr<SettingsStore>> open_;
    std::map<std::uint32_t, std::shared_ptr<SettingsStore>> resources_;
    std::uint32_t next_rid_ = 1;
};

inline constexpr const char* kStoreFile = "storage.json";
inline constexpr std::chrono::milliseconds kProgramSaveDelay { 100 };

Result<std::shared_ptr<SettingsStore>> open_settings_store(App& app);
// Text setting: a JSON string that is not blank after trimming; answered trimmed.
std::optional<std::string> setting_string(App& app, std::string_view key);
bool setting_bool(App& app, std::string_view key, bool fallback);
// Any JSON number, read as a double.
double setting_number(App& app, std::string_view key, double fallback);
// Stores and saves at once; failures are dropped.
void set_setting(App& app, std::string_view key, json value);

// XDG data folder joined with the identifier; nullopt when neither an absolute XDG_DATA_HOME nor
// a home folder is known.
std::optional<std::filesystem::path> resolve_data_dir(std::string_view identifier);
// Same for XDG_CONFIG_HOME (window position).
std::optional<std::filesystem::path> resolve_config_dir(std::string_view identifier);
// HOME when set and not empty, else the home folder of the user's account entry.
std::optional<std::filesystem::path> home_dir();
// "." when unresolvable. Creates nothing.
std::filesystem::path launcher_data_dir(App& app);
std::filesystem::path game_dir(App& app);
std::filesystem::path music_dir(App& app);

// The whole file's bytes; nullopt when it can't be opened or read (a folder included).
std::optional<std::string> read_whole_file(const std::filesystem::path& file);
// The whole file as UTF-8, trimmed of Unicode white space; none when absent, unreadable,
// not UTF-8 or blank.
std::optional<std::string> read_trimmed(const std::filesystem::path& file);
// Writes `data` to `file` atomically: temporary file in the same folder, fsync, rename.
// `mode` applies from creation (0600 for secrets). A failure carries the system's error number.
Result<void> write_file_atomic(const std::filesystem::path& file, std::string_view data, unsigned mode = 0644);
// Removes the temporary files that `write_file_atomic` leaves beside `file` when the process is
// killed mid-save: regular files named exactly as it names them, nothing else. Only call it while
// no save of `file` can be under way. Answers how many it removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& file);
// The same for any temporary made by mkstemp in `folder`: regular files named exactly `prefix`
// and six letters or digits, never a link or a folder. Only while no such file can be in use.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder, std::string_view prefix);

} // namespace kelvane
