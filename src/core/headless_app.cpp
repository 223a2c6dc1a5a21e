/*
 * Implements a windowless App whose main loop is a worker thread started in the constructor:
 * post_to_main appends to a deque under one mutex and wakes the thread, which runs each task in
 * posting order. The same mutex guards the recorded events, the listeners, the focus count, the
 * exit code and the tray spec, which tests read back through the getters. An emitted event is
 * recorded under the lock, then handed to on_event and the matching listeners after the lock is
 * released.
 */
#include "kelvane/core/headless_app.hpp"

#include "kelvane/core/settings.hpp"

namespace kelvane {

HeadlessApp::HeadlessApp(std::optional<std::filesystem::path> data_dir)
    : data_dir_(std::move(data_dir))
    , stores_([this] { return resolve_app_data_dir(); })
{
    // The thread starts last, in the body, once every member it touches is constructed.
    thread_ = std::thread([this] { loop(); });
}

HeadlessApp::~HeadlessApp()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

std::optional<std::filesystem::path> HeadlessApp::resolve_app_data_dir() const
{
    if (data_dir_)
        return data_dir_;
    return App::resolve_app_data_dir();
}

void HeadlessApp::emit(std::string_view event, const json& payload)
{
    Event e { std::string(event), payload };
    // Listeners are copied under the lock and called outside it, so a listener that emits or
    // listens again does not deadlock on the non-recursive mutex.
    std::vector<Listener> matched;
    {
        std::lock_guard lock(mutex_);
        events_.push_back(e);
        auto [b, end] = listeners_.equal_range(e.name);
        for (auto it = b; it != end; ++it)
            matched.push_back(it->second);
    }
    if (on_event)
        on_event(e);
    for (auto& l : matched)
        l(payload);
}

void HeadlessApp::listen(std::string event, Listener listener)
{
    std::lock_guard lock(mutex_);
    listeners_.emplace(std::move(event), std::move(listener));
}

void HeadlessApp::focus_main_window()
{
    std::lock_guard lock(mutex_);
    ++focus_requests_;
}

void HeadlessApp::exit(int code)
{
    stores_.save_all();
    std::lock_guard lock(mutex_);
    exit_code_ = code;
}

Result<void> HeadlessApp::build_tray(const TraySpec& spec)
{
    std::lock_guard lock(mutex_);
    // A failing tray_result is answered as is, and the tray built earlier stays recorded.
    if (!tray_result)
        return tray_result;
    tray_spec_ = spec;
    return {};
}

std::optional<TraySpec> HeadlessApp::tray() const
{
    std::lock_guard lock(mutex_);
    return tray_spec_;
}

void HeadlessApp::post_to_main(std::function<void()> fn)
{
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(fn));
    }
    cv_.notify_all();
}

void HeadlessApp::run_on_main_and_wait(std::function<void()> fn)
{
    std::mutex m;
    std::condition_variable done_cv;
    bool done = false;
    // The captured locals live on this frame, which waits until the task sets done. The method
    // must not be called from the loop thread, which could then never run the posted task.
    post_to_main([&] {
        fn();
        std::lock_guard lock(m);
        done = true;
        done_cv.notify_all();
    });
    std::unique_lock lock(m);
    done_cv.wait(lock, [&] { return done; });
}

void HeadlessApp::loop()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // The loop returns only when stopping with nothing queued, so tasks posted before
        // destruction still run.
        if (queue_.empty())
            return;
        auto fn = std::move(queue_.front());
        queue_.pop_front();
        // The task runs unlocked so it can post, emit or read the getters.
        lock.unlock();
        fn();
        lock.lock();
    }
}

std::vector<HeadlessApp::Event> HeadlessApp::events() const
{
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<HeadlessApp::Event> HeadlessApp::events_named(std::string_view name) const
{
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_)
        if (e.name == name)
            out.push_back(e);
    return out;
}

void HeadlessApp::clear_events()
{
    std::lock_guard lock(mutex_);
    events_.clear();
}

int HeadlessApp::focus_requests() const
{
    std::lock_guard lock(mutex_);
    return focus_requests_;
}

std::optional<int> HeadlessApp::exit_code() const
{
    std::lock_guard lock(mutex_);
    return exit_code_;
}

} // namespace kelvane
