#pragma once
// The application handle: how core code and the modules reach the shell (events, window, main
// loop, exit), the shared states, the settings stores and the task runtime. The GTK shell
// implements it for the real window; HeadlessApp implements it for tests and the command driver.
#include "kelvane/core/json.hpp"
#include <filesystem>
#include <optional>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>
#include "kelvane/core/result.hpp"

namespace kelvane {

class StoreCollection;

struct TrayMenuItem {
    std::string id;
    std::string label;
};
struct TraySpec {
    std::string id = "main";
    std::string tooltip;
    std::vector<TrayMenuItem> items;
    // Main thread, once per menu choice, with the chosen item's id.
    std::function<void(const std::string& id)> on_menu;
};

struct AppInfo {
    std::string product_name = "Kelvane Launcher";
    std::string version = "0.1.0";
    std::string identifier = "cc.kelvane.launcher.community";
    std::string package_name = "kelvane-launcher-community";
    std::string description = "Community launcher for Project Kelvane";
};

// Shared states registered once by type for the life of the process.
class StateRegistry {
public:
    template <class T>
    bool manage(std::shared_ptr<T> value)
    {
        std::lock_guard lock(mutex_);
        return states_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
    }
    template <class T>
    std::shared_ptr<T> get() const
    {
        std::lock_guard lock(mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// The raw argument list of the second start that the shell is handing over on this thread, while
// it runs the deep-link module and the program's callback for it; null anywhere else. Lets the
// deep-link intake take a sign-in address as it was given, not in a re-encoded form.
class SecondStartScope {
public:
    explicit SecondStartScope(const std::vector<std::string>& argv);
    ~SecondStartScope();
    SecondStartScope(const SecondStartScope&) = delete;
    SecondStartScope& operator=(const SecondStartScope&) = delete;
    static const std::vector<std::string>* current();

private:
    const std::vector<std::string>* previous_;
};

class App {
public:
    virtual ~App() = default;
    virtual const AppInfo& info() const = 0;

    // Any thread. Fire and forget: to the page's listeners of `event` and to in-process
    // listeners registered with `listen`. A failure to deliver is ignored.
    virtual void emit(std::string_view event, const json& payload) = 0;
    using Listener = std::function<void(const json& payload)>;
    // In-process listener; runs on the emitting thread.
    virtual void listen(std::string event, Listener listener) = 0;

    // Any thread; requests are queued to the main loop.
    virtual void focus_main_window() = 0;
    virtual void exit(int code) = 0;
    // Always queues, never runs inline, even on the main thread.
    virtual void post_to_main(std::function<void()> fn) = 0;

    // Main thread. Builds the tray icon with the default window icon; fails with the reason when
    // there is no indicator library, no tray host or no icon.
    virtual Result<void> build_tray(const TraySpec& spec) = 0;

    // Starts a task on the shared runtime; nothing waits for it.
    void spawn(std::function<void()> task);

    // The application data folder (XDG data folder joined with the identifier), or nullopt when
    // it cannot be resolved. HeadlessApp may pin it for tests.
    virtual std::optional<std::filesystem::path> resolve_app_data_dir() const;

    StateRegistry& states() { return states_; }
    // The settings-store module's open stores, shared by the page's store commands and the program.
    virtual StoreCollection& stores() = 0;

private:
    StateRegistry states_;
};

} // namespace kelvane
