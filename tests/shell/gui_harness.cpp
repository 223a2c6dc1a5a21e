/*
 * Drives GLib's default main context from the test thread, so that a real shell window, its WebKit
 * page and child processes can make progress while a test waits. Each asynchronous step (a tool
 * run, a page call) stores its outcome in a struct on the caller's stack, and the caller pumps the
 * loop until the callback sets that struct's done flag. GuiTest builds a fresh AppContext for each
 * test, and open_window binds a ShellApp to the fixture's dispatcher. TearDown drains the shared
 * TaskPool before it destroys the app. invoke, invoke_bytes, listen and page_events all wrap
 * page() with JavaScript that goes through the page's IPC bridge.
 */
#include "gui_harness.hpp"

#include "kelvane/core/tasks.hpp"
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace kelvane::shell::testing {

bool pump_until(const std::function<bool()>& done, std::chrono::seconds guard)
{
    // A steady clock is used so that changes to the wall clock cannot stretch or shorten the
    // guard.
    const auto deadline = std::chrono::steady_clock::now() + guard;
    // Wakes the loop now and then so the condition is looked at even when nothing happens.
    guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool ok = false;
    // done() is checked before the deadline, so a condition that already holds returns true
    // without a single iteration. The blocking iteration is bounded by the 10 ms tick.
    while (!(ok = done()) && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, TRUE);
    // Removing the tick means no timeout source outlives this call.
    g_source_remove(tick);
    return ok;
}

void pump_pending()
{
    // FALSE makes each iteration non-blocking, and the loop stops at the first iteration that
    // dispatches nothing.
    while (g_main_context_iteration(nullptr, FALSE)) { }
}

std::optional<std::string> run_tool(const std::vector<std::string>& argv)
{
    // The window's loop keeps running meanwhile: WebKit's processes wait on it.
    std::vector<const char*> args;
    for (const auto& a : argv)
        args.push_back(a.c_str());
    // g_subprocess_newv needs a null-terminated argv. The pointers borrow from `argv`, which
    // outlives the call.
    args.push_back(nullptr);
    GError* error = nullptr;
    GSubprocess* process = g_subprocess_newv(args.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
    if (!process) {
        g_error_free(error);
        return std::nullopt;
    }
    struct Result {
        bool done = false;
        bool ok = false;
        std::string out;
    } result;
    g_subprocess_communicate_utf8_async(process, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            auto* r = static_cast<Result*>(data);
            char* out = nullptr;
            GError* err = nullptr;
            GSubprocess* p = G_SUBPROCESS(source);
            if (g_subprocess_communicate_utf8_finish(p, res, &out, nullptr, &err)) {
                // Only a normal exit with status 0 counts as success. A non-zero status or a
                // signal death gives nullopt even though the output was read.
                r->ok = g_subprocess_get_if_exited(p) && g_subprocess_get_exit_status(p) == 0;
                r->out = out ? out : "";
            } else {
                g_error_free(err);
            }
            g_free(out);
            r->done = true;
        },
        &result);
    // The wait uses pump_until's default 60 s guard.
    pump_until([&] { return result.done; });
    g_object_unref(process);
    if (!result.ok)
        return std::nullopt;
    return result.out;
}

void GuiTest::SetUpTestSuite()
{
    // Being static, GTK initialisation is attempted once per process, and every later suite reuses
    // the stored result.
    static bool initialised = gtk_init_check(nullptr, nullptr);
    ASSERT_TRUE(initialised) << "no display: run the GUI tests through tests/support/gui-env";
}

void GuiTest::SetUp() { context = std::make_unique<AppContext>(build_app_context(embedded::fixture_assets())); }

void GuiTest::open_window(ShellApp::Options options)
{
    if (!options.terminate)
        options.terminate = [this](int code) { exit_code = code; };
    app = std::make_unique<ShellApp>(*context, &dispatcher, options);
    ASSERT_TRUE(app->create_main_window());
    app->show_main_window();
    ASSERT_TRUE(pump_until([&] { return app->page_loaded(); })) << "the fixture page did not load";
}

void GuiTest::TearDown()
{
    // Tasks may still answer or emit into the app: they end first (so none of these tests' tasks
    // may wait for the main loop).
    TaskPool::shared().wait_idle();
    app.reset();
    // Drains the sources that the app's destruction left queued, so they cannot run during the
    // next test.
    pump_pending();
}

json GuiTest::page(const std::string& body, const json& input)
{
    struct Call {
        bool done = false;
        // The result starts as "null", so a null or undefined JSCValue comes back as JSON null.
        std::string result = "null";
        std::string error;
    } call;
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    // Any JSON input crosses as one string argument, `inputText`, which the prepended line parses
    // into `input`.
    g_variant_builder_add(&args, "{sv}", "inputText", g_variant_new_string(input.dump().c_str()));
    const std::string function = "const input = JSON.parse(inputText);\n" + body;
    // WebKit leaves the floating reference to the caller.
    GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
    webkit_web_view_call_async_javascript_function(
        app->web_view(), function.c_str(), -1, arguments, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            auto* c = static_cast<Call*>(data);
            GError* error = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
            if (error) {
                c->error = error->message;
                g_error_free(error);
            } else if (v) {
                if (!jsc_value_is_undefined(v)) {
                    char* text = jsc_value_to_json(v, 0);
                    c->result = text ? text : "null";
                    g_free(text);
                }
                g_object_unref(v);
            }
            c->done = true;
        },
        &call);
    g_variant_unref(arguments);
    EXPECT_TRUE(pump_until([&] { return call.done; })) << "the page did not answer: " << body;
    EXPECT_EQ(call.error, "") << body;
    // allow_exceptions is false, so malformed text yields a discarded json instead of throwing.
    return json::parse(call.result, nullptr, false);
}

json GuiTest::invoke(const std::string& cmd, std::optional<json> args)
{
    // `hasArgs` separates "no arguments" from a JSON null argument, which the `args` field alone
    // cannot express.
    json input = { { "cmd", cmd }, { "hasArgs", args.has_value() }, { "args", args ? *args : json(nullptr) } };
    return page(R"(
        try {
            const value = input.hasArgs ? await window.__KELVANE_IPC__.invoke(input.cmd, input.args)
                                        : await window.__KELVANE_IPC__.invoke(input.cmd);
            return { ok: true, value: value === undefined ? null : value };
        } catch (e) {
            return { ok: false, error: (e instanceof Error) ? ('Error object: ' + e.message) : e };
        })",
        input);
}

json GuiTest::invoke_bytes(const std::string& cmd, const std::vector<int>& bytes)
{
    return page(R"(
        try {
            return { ok: true, value: await window.__KELVANE_IPC__.invoke(input.cmd, new Uint8Array(input.bytes)) };
        } catch (e) {
            return { ok: false, error: e };
        })",
        { { "cmd", cmd }, { "bytes", bytes } });
}

json GuiTest::listen(const std::string& event)
{
    json r = page(R"(
        const ipc = window.__KELVANE_IPC__;
        window.__events = window.__events || {};
        window.__events[input.event] = window.__events[input.event] || [];
        const handler = ipc.transformCallback((m) => window.__events[input.event].push(m));
        return await ipc.invoke('plugin:event|listen', { event: input.event, target: { kind: 'Any' }, handler });)",
        { { "event", event } });
    return r;
}

std::size_t GuiTest::page_events(const std::string& event)
{
    json n = page("return (window.__events && window.__events[input.event] || []).length;", { { "event", event } });
    // A non-number, for example null from a failed page call, counts as zero events.
    return n.is_number() ? n.get<std::size_t>() : 0;
}

} // namespace kelvane::shell::testing
