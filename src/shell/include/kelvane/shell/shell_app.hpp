#pragma once
// The GTK implementation of the application handle: the window "main" with its WebKit view, the
// app's asset scheme, the page bridge (the 26 commands through the core dispatcher, the module
// commands behind the permission table), page and in-process event listeners, the main-thread
// queue and the exit work.
#include "kelvane/core/app.hpp"
#include "kelvane/core/dispatcher.hpp"
#include "kelvane/core/settings.hpp"
#include "kelvane/shell/context.hpp"
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef union _GdkEvent GdkEvent;
typedef struct _GSource GSource;

namespace kelvane::shell {

class ShellApp final : public App {
public:
    struct Options {
        // Ends the process after the exit work. Default: flush and end with the code.
        std::function<void(int code)> terminate;
    };

    // `context` and `dispatcher` must outlive the app. Creates nothing of GTK yet.
    ShellApp(const AppContext& context, const Dispatcher* dispatcher, Options options = {});
    ~ShellApp() override;
    ShellApp(const ShellApp&) = delete;
    ShellApp& operator=(const ShellApp&) = delete;

    // App
    const AppInfo& info() const override { return info_; }
    void emit(std::string_view event, const json& payload) override;
    void listen(std::string event, Listener listener) override;
    void focus_main_window() override;
    void exit(int code) override;
    void post_to_main(std::function<void()> fn) override;
    Result<void> build_tray(const TraySpec& spec) override;
    StoreCollection& stores() override { return stores_; }

    // Main thread, after gtk_init. Creates the window "main" from the context (not shown yet),
    // its view and the scheme, and starts loading the page.
    Result<void> create_main_window();
    // Main thread. Shows the window (after its position was restored).
    void show_main_window();
    // Main thread, at exit before the stores are saved (the window position is written here).
    void add_exit_step(std::function<void()> step);

    GtkWindow* window() const { return window_; }
    WebKitWebView* web_view() const { return view_; }
    const AppContext& context() const { return context_; }
    // Main thread: whether the page reached its load event since the last navigation started.
    bool page_loaded() const { return page_loaded_; }
    // Main thread; called when the page has loaded (the start-up figures use it).
    std::function<void()> on_page_loaded;

    // The bridge's entry for one page message (main thread). `reply` answers the page once with
    // the envelope text; it may be called on any thread.
    using ReplyFn = std::function<void(std::string envelope)>;
    void handle_page_message(std::string_view message_json, ReplyFn reply);

    // The app for what may outlive it (a task's answer, a call's reply dropped on a task thread,
    // WebKit's report of a page call's end): null once the app is going.
    struct Alive;

private:
    friend struct ShellAppCallbacks;
    struct PageListener {
        std::uint64_t id;
        std::string event;
        double handler;
    };

    void run_queue();
    void queue_for_page(std::string_view event, const json& payload);
    // Any thread. `answer` answers one of the page's calls; it runs on the main thread.
    void queue_answer(std::function<void()> answer);
    void flush_page_events();
    void page_delivery_done(std::uint64_t generation);
    void reset_page_deliveries();
    // `paced`: each call into the page counts as in flight until WebKit reports its end.
    void deliver_to_page(const std::string& event, const json& payload, bool paced);
    void run_module_command(const std::string& module, const std::string& command, const std::string& key,
        const CommandPayload& payload, Responder respond);
    void module_event(const std::string& command, const json& args, Responder& respond);
    void module_window(const std::string& command, const json& args, Responder& respond);
    void module_store(const std::string& command, const json& args, Responder& respond);
    void module_clipboard(const std::string& command, const json& args, Responder& respond);
    void module_dialog(const std::string& command, const json& args, Responder& respond);
    void module_app(const std::string& command, const json& args, Responder& respond);
    void start_dragging(Responder& respond);
    void finish(int code);
    void remember_press(const GdkEvent* event);

    const AppContext& context_;
    const Dispatcher* dispatcher_;
    Options options_;
    AppInfo info_;
    StoreCollection stores_;

    // Main-thread queue: one idle source drains it in order.
    std::mutex queue_mutex_;
    std::deque<std::function<void()>> queue_;
    GSource* queue_source_ = nullptr;
    bool queue_scheduled_ = false;

    // Events and answers to the page's calls on their way to the page, oldest first: any thread
    // adds, the main thread hands them to WebKit in this order. Answers go this way too because
    // an answer and an event may write the same page state: handed over at once, an answer would
    // overtake an event emitted before it, and the older event would win. WebKit carries both to
    // the web process over one connection, in the order handed over.
    // A progressStatus or progressPausable replaces a pending one of its name unless a
    // progressBar or an answer lies between them, so the page gets a subsequence of what was sent
    // that ends on the newest of each, and reads each answer after the newest of each event sent
    // before it; answers are never replaced or dropped. A progressStatus or progressPausable goes
    // into WebKit only once the page has run the previous one, so a tool printing without pause
    // cannot bury the page under a backlog; whatever was queued after it waits with it.
    struct PageEntry {
        std::string name; // empty for an answer
        json payload;
        std::function<void()> answer;
    };
    std::mutex outbox_mutex_;
    std::deque<PageEntry> outbox_;
    bool outbox_flush_queued_ = false;
    // Main thread only. A generation ends when the page's document or web process goes: calls
    // into the old one may never report back.
    int paced_in_flight_ = 0;
    std::uint64_t delivery_generation_ = 0;
    std::shared_ptr<Alive> alive_;

    std::mutex listeners_mutex_;
    std::multimap<std::string, std::shared_ptr<Listener>, std::less<>> native_listeners_;

    // Main thread only.
    std::vector<PageListener> page_listeners_;
    std::uint64_t next_event_id_ = 1;
    std::vector<std::function<void()>> exit_steps_;
    bool exiting_ = false;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    void* web_context_ = nullptr; // WebKitWebContext*
    GdkEvent* last_press_ = nullptr;
    bool page_loaded_ = false;
    std::string policy_;
};

} // namespace kelvane::shell
