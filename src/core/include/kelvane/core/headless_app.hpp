#pragma once
// An App without a window, for tests and the command driver: events are recorded (and optionally
// printed), the "main loop" is a thread of its own that runs posted work in order.
#include "kelvane/core/app.hpp"
#include "kelvane/core/settings.hpp"
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>
#include <vector>

namespace kelvane {

class HeadlessApp : public App {
public:
    struct Event {
        std::string name;
        json payload;
    };
    // `data_dir` overrides the XDG resolution when given.
    explicit HeadlessApp(std::optional<std::filesystem::path> data_dir = std::nullopt);
    ~HeadlessApp() override;

    const AppInfo& info() const override { return info_; }
    void emit(std::string_view event, const json& payload) override;
    void listen(std::string event, Listener listener) override;
    void focus_main_window() override;
    void exit(int code) override;
    void post_to_main(std::function<void()> fn) override;
    StoreCollection& stores() override { return stores_; }
    std::optional<std::filesystem::path> resolve_app_data_dir() const override;
    Result<void> build_tray(const TraySpec& spec) override;
    // The tray built last, if any; `tray_result` decides what build_tray answers.
    std::optional<TraySpec> tray() const;
    Result<void> tray_result {};

    std::vector<Event> events() const;
    std::vector<Event> events_named(std::string_view name) const;
    void clear_events();
    int focus_requests() const;
    std::optional<int> exit_code() const;
    // Called for every emitted event (on the emitting thread).
    std::function<void(const Event&)> on_event;
    // Runs `fn` on the main-loop thread and waits for it.
    void run_on_main_and_wait(std::function<void()> fn);

private:
    void loop();
    AppInfo info_;
    std::optional<std::filesystem::path> data_dir_;
    StoreCollection stores_;
    mutable std::mutex mutex_;
    std::vector<Event> events_;
    std::multimap<std::string, Listener> listeners_;
    int focus_requests_ = 0;
    std::optional<int> exit_code_;
    std::optional<TraySpec> tray_spec_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace kelvane
