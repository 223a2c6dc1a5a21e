/*
 * Runs the launcher's single WebKit window on the GTK main thread. It serves page assets through
 * its own URI scheme, takes bridge messages from the page, checks them against the permission
 * table and hands them to module commands or the dispatcher. Work from any thread enters through
 * post_to_main, a queue that one idle source drains. Page events and call answers share one
 * ordered outbox that is flushed on the main thread, where progress events are paced: only one
 * batch is in flight, and a newer one replaces one still waiting. The shared Alive object lets
 * late task threads find out that the app is gone, and PendingReply makes sure every page call
 * settles. exit runs the exit steps, saves the stores, and then terminates.
 */
#include "kelvane/shell/shell_app.hpp"

#include "kelvane/core/log.hpp"
#include "kelvane/core/progress.hpp"
#include "kelvane/shell/bridge.hpp"
#include "kelvane/shell/tray.hpp"
#include <atomic>
#include <cstdio>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

namespace kelvane::shell {

namespace {

// The rejection text a page call receives when its PendingReply is dropped without an answer.
inline constexpr const char* kNoAnswerText = "the launcher ended the call without an answer";

// Only the newest of these counts for the page: a newer one replaces one still waiting.
bool replaces_pending(std::string_view event)
{
    // Example: while a status delivery is in flight, status A and then status B are queued;
    // queue_for_page removes A when B arrives, so the page only sees B.
    return event == kProgressStatusEvent || event == kProgressPausableEvent;
}

// One call into the page that the outbox waits for.
struct PacedCall {
    // Lets the completion callback reach the app only if it still exists.
    std::shared_ptr<ShellApp::Alive> app;
    // The delivery_generation_ value at send time. A call from before a reset then does not count
    // down the new in-flight counter.
    std::uint64_t generation;
};

// Queues `fn` on the default main context; never runs it inline.
void queue_on_main(std::function<void()> fn)
{
    // The closure is moved to the heap, and the source owns it. The destroy notify deletes it
    // after its single run, or when the source is dropped without running.
    auto* heap = new std::function<void()>(std::move(fn));
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, nullptr);
    // The main context keeps its own reference after attaching, so ours can go now.
    g_source_unref(source);
}

} // namespace

// Shared by the app, every PendingReply, every reply closure and every paced call. The mutex
// guards `app`, which the destructor clears under the same lock, so a caller holding the lock
// never reaches a destroyed app.
struct ShellApp::Alive {
    std::mutex mutex;
    ShellApp* app; // nulled in the destructor, on the main thread

    // Any thread. False when the app is gone, and `answer` was not taken.
    bool queue_answer(std::function<void()>& answer)
    {
        std::lock_guard lock(mutex);
        // `answer` stays untouched here, so the caller can still run it some other way, as the
        // PendingReply destructor does with queue_on_main.
        if (!app)
            return false;
        // This runs under the lock, so the app cannot pass the destructor's first step and drop
        // the outbox while the answer is being queued.
        app->queue_answer(std::move(answer));
        return true;
    }

    // Main thread: only the main thread lets the app go.
    ShellApp* on_main()
    {
        std::lock_guard lock(mutex);
        return app;
    }
};

namespace {

// One page message's WebKit reply. Answered once on the main thread; if the last holder lets go
// without an answer (a task that ended with an exception the dispatcher does not catch), the page
// still gets a rejection rather than a call that never settles, after what was emitted before.
class PendingReply {
public:
    // Takes its own references to the reply and the JS context; answer, or the rejection queued
    // from the destructor, releases them exactly once.
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context, std::shared_ptr<ShellApp::Alive> route)
        : reply_(webkit_script_message_reply_ref(reply))
        , context_(JSC_CONTEXT(g_object_ref(context)))
        , route_(std::move(route))
    {
    }
    // Any thread.
    ~PendingReply()
    {
        // A null reply means the call was already answered, so there is nothing left to settle.
        if (!reply_)
            return;
        WebKitScriptMessageReply* reply = reply_;
        JSCContext* context = context_;
        // The closure captures raw pointers, so the two references pass into it: it sends the
        // rejection and then releases both.
        std::function<void()> reject = [reply, context] {
            send(reply, context, reply_envelope(false, ojson(kNoAnswerText)));
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        };
        // With the app gone, so are the events that could have gone before.
        if (!route_->queue_answer(reject))
            queue_on_main(std::move(reject));
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    // Main thread.
    void answer(const std::string& envelope)
    {
        // A second answer is ignored, so each reply is returned and unref'd only once.
        if (!reply_)
            return;
        send(reply_, context_, envelope);
        webkit_script_message_reply_unref(reply_);
        g_object_unref(context_);
        reply_ = nullptr;
        context_ = nullptr;
    }

private:
    static void send(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& envelope)
    {
        // As text: a JSON value handed over as a JS object loses its key order on the way.
        JSCValue* value = jsc_value_new_string(context, envelope.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }

    // Both are null after answer and non-null until then.
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    std::shared_ptr<ShellApp::Alive> route_;
};

// Logs only the scheme and host of an address, so paths and queries never reach the log; a null or
// unparsable address gets a fixed marker.
std::string origin_for_log(const char* uri)
{
    if (!uri)
        return "(none)";
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (!parsed)
        return "(unparsable address)";
    std::string out = std::string(g_uri_get_scheme(parsed) ? g_uri_get_scheme(parsed) : "") + "://"
        + (g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "");
    g_uri_unref(parsed);
    return out;
}

// Used as options_.terminate when the caller gives none.
void default_terminate(int code)
{
    log::close_log_file();
    std::fflush(stdout);
    std::fflush(stderr);
    // Task threads may still run: no static destructors under their feet.
    ::_exit(code);
}

} // namespace

// Static signal handlers for the window and the web view. Each one receives the ShellApp as its
// user data and works on that app's private state.
struct ShellAppCallbacks {
    // Main thread: the web view asks for one asset of our scheme.
    static void scheme_request(WebKitURISchemeRequest* request, gpointer data)
    {
        auto* self = static_cast<ShellApp*>(data);
        AssetResponse answer;
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        // Only the launcher's own page addresses are served. Any other request gets a
        // default-constructed answer with its type set to text/plain.
        if (uri && is_own_page_uri(uri))
            answer = serve_asset(self->context_.assets, self->policy_, webkit_uri_scheme_request_get_path(request));
        else
            answer.mime = "text/plain";
        // The body moves to the heap so the GBytes can point at it without a copy; the free
        // function deletes it when the last reference to the bytes goes.
        auto* body = new std::vector<std::uint8_t>(std::move(answer.body));
        GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
            [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        // The length comes from the bytes, so it always matches the body that is sent.
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
        webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
        webkit_uri_scheme_response_set_content_type(response, answer.mime.c_str());
        // The content type is set as a header too, followed by every header the asset answer
        // carries, such as a policy header.
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", answer.mime.c_str());
        for (const auto& [name, value] : answer.headers)
            soup_message_headers_append(headers, name.c_str(), value.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, response);
        // These drop only our own references; the stream holds its own reference to the bytes.
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    // Main thread: one message of the page, answered through the reply.
    static gboolean script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data)
    {
        auto* self = static_cast<ShellApp*>(data);
        // Shared so that the answer closure and each of its copies keep the reply alive. When the
        // last copy goes without an answer, the destructor rejects the call.
        auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value), self->alive_);
        // Any thread: a task may answer after the app went. The answer is dropped then (its page
        // went with the app); PendingReply still settles and releases the reply as it goes.
        ShellApp::ReplyFn answer = [alive = self->alive_, pending](std::string envelope) {
            // The answer runs on the main thread through the outbox, so it follows any events that
            // were queued before it.
            std::function<void()> send = [pending, envelope = std::move(envelope)] { pending->answer(envelope); };
            if (!alive->queue_answer(send))
                log::debug(log::kShell, "dropped the answer to a page call: its window is gone");
        };
        // The bridge serves only the launcher's own page, whatever the view shows now.
        const char* uri = self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr;
        // The check uses the address the view shows now, not anything the message says about
        // itself. A refused message is still answered, so the page's call settles.
        if (!uri || !is_own_page_uri(uri)) {
            log::warn(log::kShell, "refused a bridge message from {}", origin_for_log(uri));
            answer(reply_envelope(false, ojson("the launcher's bridge only serves the launcher's own page")));
            return TRUE;
        }
        // When conversion gives null, an empty text is passed on and parsing decides what to
        // answer.
        char* text = jsc_value_to_json(value, 0);
        self->handle_page_message(text ? text : "", std::move(answer));
        g_free(text);
        return TRUE;
    }

    // Main thread: navigation stays on the page's origin; no new windows.
    static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
    {
        // Requests for a new window are always refused.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        // Other decisions, such as responses, keep WebKit's default handling.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
            return FALSE;
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // Returning FALSE lets WebKit go ahead with navigation within the own page.
        if (uri && is_own_page_uri(uri))
            return FALSE;
        log::warn(log::kShell, "refused a navigation away from the launcher's page to {}", origin_for_log(uri));
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    // Returning null means WebKit opens no new view.
    static GtkWidget* create_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data)
    {
        auto* self = static_cast<ShellApp*>(data);
        switch (event) {
        case WEBKIT_LOAD_STARTED:
            // page_loaded_ stays false from the start of a load until it finishes, and
            // on_page_loaded runs only when the load is finished.
            self->page_loaded_ = false;
            break;
        case WEBKIT_LOAD_COMMITTED:
            // A new document: the old page's listeners are gone with it.
            self->page_loaded_ = false;
            // Bumping the generation means that paced calls into the old document no longer hold
            // back deliveries to the new one.
            self->page_listeners_.clear();
            self->reset_page_deliveries();
            break;
        case WEBKIT_LOAD_FINISHED:
            self->page_loaded_ = true;
            log::debug(log::kShell, "page loaded: {}", webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : "");
            if (self->on_page_loaded)
                self->on_page_loaded();
            break;
        default:
            break;
        }
    }

    static gboolean web_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data)
    {
        // Calls into the dead process would otherwise keep the paced counter above zero and stall
        // every later progress event. FALSE leaves the signal to any other handlers.
        static_cast<ShellApp*>(data)->reset_page_deliveries();
        log::error(log::kShell, "the page's web process ended: {}",
            reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "out of memory" : "ended by the launcher");
        return FALSE;
    }

    // Main thread, before WebKit sees the press: kept for start_dragging.
    static gboolean button_press(GtkWidget*, GdkEventButton* event, gpointer data)
    {
        // A copy is kept because GTK owns the event; FALSE lets WebKit still handle the press.
        static_cast<ShellApp*>(data)->remember_press(reinterpret_cast<GdkEvent*>(event));
        return FALSE;
    }

    static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data)
    {
        // TRUE keeps GTK from destroying the window; the process ends through finish, which is
        // queued by exit.
        static_cast<ShellApp*>(data)->exit(0);
        return TRUE;
    }
};

ShellApp::ShellApp(const AppContext& context, const Dispatcher* dispatcher, Options options)
    : context_(context)
    , dispatcher_(dispatcher)
    , options_(std::move(options))
    , stores_([id = context.config.identity.identifier] { return resolve_data_dir(id); })
    , alive_(std::make_shared<Alive>())
{
    // Set before anything can hold alive_, so replies find the app from the start.
    alive_->app = this;
    info_.product_name = context.config.identity.product_name;
    info_.version = context.config.identity.version;
    info_.identifier = context.config.identity.identifier;
    info_.package_name = context.package.package_name;
    info_.description = context.package.description;
    if (!options_.terminate)
        options_.terminate = default_terminate;
    policy_ = context.config.security.csp;
    // Any thread that sets a key: the store's change event goes to the page.
    stores_.on_open = [this](SettingsStore& store) {
        std::string file = store.path().string();
        store.on_change = [this, file](const std::string& key, const json& value) {
            emit("store://change", json { { "path", file }, { "key", key }, { "value", value }, { "exists", true } });
        };
    };
}

ShellApp::~ShellApp()
{
    // First: a reply dropped below must not queue into what is being taken apart. One that was
    // queued before is answered with the rest.
    {
        std::lock_guard lock(alive_->mutex);
        // Cleared under the lock, so a queue_answer on another thread either finishes first or
        // sees null and settles its own reply.
        alive_->app = nullptr;
    }
    {
        std::lock_guard lock(queue_mutex_);
        if (queue_source_) {
            // Destroying the pending source means run_queue never runs on a destroyed app; the
            // queued work is dropped with it.
            g_source_destroy(queue_source_);
            g_source_unref(queue_source_);
            queue_source_ = nullptr;
        }
        queue_.clear();
    }
    std::deque<PageEntry> unsent;
    {
        std::lock_guard lock(outbox_mutex_);
        // Taken out under the lock and run outside it. Queued events are dropped; only answers
        // run, so their calls settle.
        unsent.swap(outbox_);
    }
    // Calls still waiting get their answers while their page is there to take them.
    for (auto& entry : unsent)
        if (entry.answer)
            entry.answer();
    if (last_press_)
        gdk_event_free(last_press_);
    if (window_)
        gtk_widget_destroy(GTK_WIDGET(window_));
    if (web_context_)
        g_object_unref(web_context_);
}

// Any thread. Only one idle source exists at a time: three posts before the loop turns make one
// source, and run_queue runs all three in posting order.
void ShellApp::post_to_main(std::function<void()> fn)
{
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(fn));
    if (queue_source_)
        return;
    queue_source_ = g_idle_source_new();
    g_source_set_priority(queue_source_, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        queue_source_,
        [](gpointer data) -> gboolean {
            static_cast<ShellApp*>(data)->run_queue();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(queue_source_, nullptr);
}

// Main thread: runs what was queued so far, in order; later posts get a new turn of the loop.
void ShellApp::run_queue()
{
    // Swapped out under the lock, so queued work can post more without deadlock; those posts make
    // a new source for a later turn.
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(queue_mutex_);
        batch.swap(queue_);
        if (queue_source_) {
            // The callback returns G_SOURCE_REMOVE, so this is the last use of the reference that
            // post_to_main kept.
            g_source_unref(queue_source_);
            queue_source_ = nullptr;
        }
    }
    for (auto& fn : batch) {
        // A failing item that throws a std::exception is logged, and the rest of the batch still
        // runs.
        try {
            fn();
        } catch (const std::exception& e) {
            log::error(log::kShell, "main-thread work failed: {}", e.what());
        }
    }
}

// Any thread. Several listeners may share an event, and none is ever removed here.
void ShellApp::listen(std::string event, Listener listener)
{
    std::lock_guard lock(listeners_mutex_);
    native_listeners_.emplace(std::move(event), std::make_shared<Listener>(std::move(listener)));
}

void ShellApp::emit(std::string_view event, const json& payload)
{
    // The listeners are copied out and called outside the lock, so a listener may call listen or
    // emit without deadlocking.
    std::vector<std::shared_ptr<Listener>> native;
    {
        std::lock_guard lock(listeners_mutex_);
        auto [from, to] = native_listeners_.equal_range(event);
        for (auto it = from; it != to; ++it)
            native.push_back(it->second);
    }
    for (auto& l : native) {
        try {
            (*l)(payload);
        } catch (const std::exception& e) {
            log::error(log::kShell, "a listener of {} failed: {}", event, e.what());
        }
    }
    // The page gets the event after the native listeners, in the order of emit calls.
    queue_for_page(event, payload);
}

// Any thread.
void ShellApp::queue_for_page(std::string_view event, const json& payload)
{
    // The scan from the back stops at a progress bar event or an answer, so a replacement never
    // moves past them. Example: with [status A, bar, status B] queued, a new status C removes B,
    // which leaves [status A, bar, status C].
    bool post = false;
    {
        std::lock_guard lock(outbox_mutex_);
        if (replaces_pending(event)) {
            for (auto it = outbox_.end(); it != outbox_.begin();) {
                --it;
                if (it->name == kProgressBarEvent || it->answer)
                    break;
                if (it->name == event) {
                    outbox_.erase(it);
                    break;
                }
            }
        }
        outbox_.push_back({ std::string(event), payload, {} });
        // Only the first entry since the last flush posts a flush; the others ride on it.
        post = !std::exchange(outbox_flush_queued_, true);
    }
    if (post)
        post_to_main([this] { flush_page_events(); });
}

// Any thread.
void ShellApp::queue_answer(std::function<void()> answer)
{
    bool post = false;
    {
        std::lock_guard lock(outbox_mutex_);
        // Answers have no name and no payload, so flush_page_events can tell them apart by their
        // function.
        outbox_.push_back({ {}, nullptr, std::move(answer) });
        post = !std::exchange(outbox_flush_queued_, true);
    }
    if (post)
        post_to_main([this] { flush_page_events(); });
}

// Main thread: hands over in order until a paced event has to wait for the one in flight.
void ShellApp::flush_page_events()
{
    while (true) {
        PageEntry next;
        {
            std::lock_guard lock(outbox_mutex_);
            // The flag is cleared on every pass, so an entry added while an answer or a delivery
            // runs posts a fresh flush rather than being lost.
            outbox_flush_queued_ = false;
            // A paced event at the front waits while any paced call is in flight, and everything
            // behind it waits too, which keeps the order.
            if (outbox_.empty() || (paced_in_flight_ > 0 && replaces_pending(outbox_.front().name)))
                return;
            next = std::move(outbox_.front());
            outbox_.pop_front();
        }
        if (next.answer)
            next.answer();
        else
            deliver_to_page(next.name, next.payload, replaces_pending(next.name));
    }
}

// Main thread: the page has run a paced call; once none is left the next may go.
void ShellApp::page_delivery_done(std::uint64_t generation)
{
    // Calls from an older generation are ignored. Example: two page listeners for a status event
    // put two calls in flight; the first completion brings the count to 1 and returns, and the
    // second brings it to 0 and flushes.
    if (generation != delivery_generation_ || --paced_in_flight_ > 0)
        return;
    flush_page_events();
}

// Main thread.
void ShellApp::reset_page_deliveries()
{
    // The generation moves on before the count is cleared, so completions still on their way are
    // recognised as stale.
    ++delivery_generation_;
    paced_in_flight_ = 0;
    // Posted rather than run inline, since this is called from inside WebKit signal handlers.
    post_to_main([this] { flush_page_events(); });
}

// Main thread. Arguments go as values, never spliced into the script.
void ShellApp::deliver_to_page(const std::string& event, const json& payload, bool paced)
{
    // Without a view, the event is dropped; it is not kept.
    if (!view_)
        return;
    // One call is made per matching page listener. When no listener matches, a paced event starts
    // no call and holds nothing back.
    for (const auto& listener : page_listeners_) {
        if (listener.event != event)
            continue;
        json message = { { "event", event }, { "id", listener.id }, { "payload", payload } };
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
        // The handler id goes as a double, which becomes a JS number.
        g_variant_builder_add(&args, "{sv}", "handler", g_variant_new_double(listener.handler));
        g_variant_builder_add(&args, "{sv}", "message", g_variant_new_string(to_json_text(message).c_str()));
        // WebKit takes its own reference and leaves the floating one to us: sunk here, dropped below.
        GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
        // The payload arrives as JSON text and is parsed on the page; a missing
        // window.__KELVANE_IPC__ makes the call a no-op that still completes.
        webkit_web_view_call_async_javascript_function(
            view_, "const ipc = window.__KELVANE_IPC__; if (ipc) ipc.__deliver(handler, JSON.parse(message));", -1,
            arguments, nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer data) {
                GError* error = nullptr;
                JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
                if (v)
                    g_object_unref(v);
                if (error)
                    g_error_free(error);
                // Main thread. Run or failed, the call is over either way.
                if (auto* call = static_cast<PacedCall*>(data)) {
                    if (ShellApp* app = call->app->on_main())
                        app->page_delivery_done(call->generation);
                    delete call;
                }
            },
            paced ? new PacedCall { alive_, delivery_generation_ } : nullptr);
        g_variant_unref(arguments);
        // Counted per call, so page_delivery_done needs one completion per listener.
        paced_in_flight_ += paced ? 1 : 0;
    }
}

void ShellApp::focus_main_window()
{
    // Posted, so any thread may ask; it does nothing until the window exists.
    post_to_main([this] {
        if (!window_)
            return;
        gtk_widget_show(GTK_WIDGET(window_));
        gtk_window_deiconify(window_);
        gtk_window_present(window_);
    });
}

void ShellApp::exit(int code)
{
    // Any thread. The exit always happens on the main thread on a later turn of the loop.
    post_to_main([this, code] { finish(code); });
}

// Steps run in the order they were added, before the stores are saved.
void ShellApp::add_exit_step(std::function<void()> step) { exit_steps_.push_back(std::move(step)); }

// Main thread: the modules' exit work, then the end of the process.
void ShellApp::finish(int code)
{
    // The guard makes a second exit, for example a window close while one is pending, do nothing,
    // even with a terminate that returns.
    if (exiting_)
        return;
    exiting_ = true;
    for (auto& step : exit_steps_) {
        try {
            step();
        } catch (const std::exception& e) {
            log::error(log::kShell, "an exit step failed: {}", e.what());
        }
    }
    // The stores are saved after the exit steps, so changes made by those steps are saved too.
    stores_.save_all();
    options_.terminate(code);
}

Result<void> ShellApp::build_tray(const TraySpec& spec)
{
    // Passes the default icon's pixels, or null when there is no default icon.
    return shell::build_tray(spec, context_.default_icon ? context_.default_icon->data() : nullptr);
}

void ShellApp::remember_press(const GdkEvent* event)
{
    if (last_press_)
        gdk_event_free(last_press_);
    last_press_ = gdk_event_copy(event);
}

Result<void> ShellApp::create_main_window()
{
    const WindowConfig& config = context_.main_window();

    auto* web_context = webkit_web_context_new();
    web_context_ = web_context;
    const std::string scheme(kPageScheme);
    // The scheme handler gets this app as its data, so asset requests reach serve_asset with this
    // app's assets and policy.
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), ShellAppCallbacks::scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    // A secure scheme with CORS enabled lets the own page behave as a secure origin.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string script(bridge_script());
    // The bridge script is injected only into top frames whose address matches the own page
    // pattern, and before any page script runs.
    const std::string own_pages = page_url("*");
    const char* allow[] = { own_pages.c_str(), nullptr };
    WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    const std::string handler(kMessageHandler);
    // On failure, the content manager is released and no view or window is made.
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr)) {
        g_object_unref(content);
        return fail("could not register the page's message handler");
    }
    // The signal is connected with the handler name as its detail, so only messages sent to this
    // handler reach script_message.
    g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(),
        G_CALLBACK(ShellAppCallbacks::script_message), this);

    WebKitSettings* settings = webkit_settings_new();
    // Developer tools, script-opened windows and file-URL access are all turned off.
    g_object_set(settings, "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
        "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE, nullptr);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
        content, "settings", settings, nullptr));
    // The view now holds the content manager and the settings; only our references go here.
    g_object_unref(content);
    g_object_unref(settings);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(ShellAppCallbacks::decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(ShellAppCallbacks::create_view), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(ShellAppCallbacks::load_changed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(ShellAppCallbacks::web_process_gone), this);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(ShellAppCallbacks::button_press), this);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    window_ = GTK_WINDOW(window);
    gtk_window_set_title(window_, config.title.c_str());
    gtk_window_set_decorated(window_, config.decorations);
    gtk_window_set_resizable(window_, config.resizable);
    const int width = static_cast<int>(config.width), height = static_cast<int>(config.height);
    // A window that is not resizable takes its content's size; the view asks for the configured one.
    gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
    gtk_window_set_default_size(window_, width, height);
    GdkGeometry hints {};
    int mask = 0;
    // Limits apply only when both sides are positive; a zero in either side leaves that limit
    // unset.
    if (config.min_width > 0 && config.min_height > 0) {
        hints.min_width = static_cast<int>(config.min_width);
        hints.min_height = static_cast<int>(config.min_height);
        mask |= GDK_HINT_MIN_SIZE;
    }
    if (config.max_width > 0 && config.max_height > 0) {
        hints.max_width = static_cast<int>(config.max_width);
        hints.max_height = static_cast<int>(config.max_height);
        mask |= GDK_HINT_MAX_SIZE;
    }
    if (mask)
        gtk_window_set_geometry_hints(window_, nullptr, &hints, static_cast<GdkWindowHints>(mask));
    if (config.center)
        gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    if (context_.default_icon) {
        // RGBA with 8 bits per channel, kIconSize pixels square, and 4 bytes per pixel per row.
        // The pixels are neither copied nor freed here, so the icon data must stay alive while the
        // window uses it.
        GdkPixbuf* icon = gdk_pixbuf_new_from_data(context_.default_icon->data(), GDK_COLORSPACE_RGB, TRUE, 8,
            kIconSize, kIconSize, kIconSize * 4, nullptr, nullptr);
        gtk_window_set_icon(window_, icon);
        g_object_unref(icon);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
    g_signal_connect(window, "delete-event", G_CALLBACK(ShellAppCallbacks::delete_event), this);
    gtk_widget_show(GTK_WIDGET(view_));

    // Loading starts here, and load_changed follows its progress. The window stays hidden until
    // show_main_window.
    webkit_web_view_load_uri(view_, page_url(config.url).c_str());
    return {};
}

void ShellApp::show_main_window()
{
    // Does nothing before create_main_window has made the window.
    if (!window_)
        return;
    const WindowConfig& config = context_.main_window();
    if (config.visible)
        gtk_widget_show(GTK_WIDGET(window_));
    if (config.focus)
        gtk_window_present(window_);
}

void ShellApp::handle_page_message(std::string_view message_json, ReplyFn reply)
{
    // The flag is atomic because respond may run on any task thread; only the first call sends a
    // reply.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    Responder respond = [answered, reply = std::move(reply)](bool ok, const ojson& value) {
        if (answered->exchange(true))
            return;
        reply(reply_envelope(ok, value));
    };
    auto message = parse_bridge_message(message_json);
    if (!message) {
        respond(false, ojson(message.error().message));
        return;
    }
    // Module commands are checked against the permission table under the main window's label, and
    // count as local only while the view shows the own page.
    if (auto module = split_module_command(message->cmd)) {
        const std::string key = message->cmd;
        const bool own_page = view_ && webkit_web_view_get_uri(view_) && is_own_page_uri(webkit_web_view_get_uri(view_));
        if (!command_permitted(context_.permissions, key, context_.main_window().label, own_page)) {
            respond(false, ojson(fmt::format("{} not allowed: the launcher's permissions do not grant it to its page", key)));
            return;
        }
        run_module_command(module->module, module->command, key, message->payload, respond);
        return;
    }
    // Anything else goes to the dispatcher. When there is no dispatcher, or it declines the
    // command, the call is answered with a not-found error.
    if (!dispatcher_ || !dispatcher_->dispatch(*this, message->cmd, std::move(message->payload), respond))
        respond(false, ojson(command_not_found_text(message->cmd)));
}

} // namespace kelvane::shell
