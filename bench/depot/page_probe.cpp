// Linked only into the page benchmark's copy of the launcher (bench/depot/page), never into
// kelvane-launcher. With KELVANE_PAGE_BENCH_DIR set it:
//  - points the backend at a loopback port that refuses every connection (no network);
//  - waits for the page's main view and five seconds more, then starts
//    verify_and_repair_game_files from the page;
//  - keeps one small script in flight at a time, due every 10 ms, each asking the page whether
//    its progress card has shown the text of the file "last-line" (the tool's last line);
//  - once it has, pauses the tool from the page, waits for the verify command's answer and
//    writes "result.json": when the card first showed that line (wall clock, milliseconds since
//    the epoch, taken in the page), and how late the slowest answer came, counted from the moment
//    its script was due, so a main loop that is too busy to send it counts as well.
#include "kelvane/api/test_seams.hpp"
#include "kelvane/core/json.hpp"
#include "kelvane/test/find_view.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <webkit2/webkit2.h>

namespace fs = std::filesystem;

namespace {

constexpr gint64 kPingEveryUs = 10'000;
constexpr gint64 kGiveUpUs = 600'000'000;
constexpr guint kSettleMs = 5000;

// The page's recorder: the first moment the card's label reads the last line, as wall clock.
constexpr const char* kRecorder = R"(
    window.__bench = { shown: null };
    const look = () => {
      if (window.__bench.shown !== null) return;
      const label = document.querySelector('[data-testid=progress-label]');
      if (label && label.textContent === last) window.__bench.shown = performance.timeOrigin + performance.now();
    };
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
    window.__bench.verify = window.__KELVANE_IPC__.invoke('verify_and_repair_game_files')
      .then(() => 'answered', (e) => 'refused: ' + String(e));
    return true;)";

struct Probe {
    fs::path dir;
    std::string last_line;
    WebKitWebView* view = nullptr;
    bool busy = false; // a script is in flight (main thread only)
    bool started = false;
    gint64 flood_start = 0;
    gint64 due = 0;
    gint64 worst_us = 0;
    std::size_t answers = 0;
    std::size_t late = 0; // answers later than 250 ms
    double shown_ms = 0;
};

Probe probe;

using kelvane::test::find_view;

using Answer = void (*)(const kelvane::json& value);

// Main thread: runs `body` as an async function with `last` bound to the last line; `done` gets
// its result as JSON (null when it failed).
void run_script(const std::string& body, Answer done)
{
    probe.busy = true;
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "last", g_variant_new_string(probe.last_line.c_str()));
    // WebKit leaves the floating reference to the caller.
    GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
    webkit_web_view_call_async_javascript_function(
        probe.view, body.c_str(), -1, arguments, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            GError* error = nullptr;
            JSCValue* value
                = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
            kelvane::json answer;
            if (value) {
                char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
                answer = kelvane::json::parse(text ? text : "null", nullptr, false);
                g_free(text);
                g_object_unref(value);
            }
            g_clear_error(&error);
            probe.busy = false;
            reinterpret_cast<Answer>(data)(answer);
        },
        reinterpret_cast<gpointer>(done));
    g_variant_unref(arguments);
}

void write_result(const kelvane::json& verify)
{
    kelvane::json result = {
        { "shown_ms", probe.shown_ms },
        { "worst_answer_ms", static_cast<double>(probe.worst_us) / 1000.0 },
        { "answers", probe.answers },
        { "answers_over_250_ms", probe.late },
        { "verify", verify },
    };
    std::ofstream(probe.dir / "result.json.tmp") << result.dump() << "\n";
    fs::rename(probe.dir / "result.json.tmp", probe.dir / "result.json");
}

void ping(const kelvane::json& shown);

// Main thread: the next script is due kPingEveryUs from now.
void schedule_ping()
{
    probe.due = g_get_monotonic_time() + kPingEveryUs;
    g_timeout_add(
        kPingEveryUs / 1000,
        [](gpointer) -> gboolean {
            run_script("return window.__bench.shown;", ping);
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

void ping(const kelvane::json& shown)
{
    const gint64 now = g_get_monotonic_time();
    probe.worst_us = std::max(probe.worst_us, now - probe.due);
    probe.late += now - probe.due > 250'000 ? 1 : 0;
    ++probe.answers;
    const bool give_up = now - probe.flood_start > kGiveUpUs;
    if (!shown.is_number() && !give_up) {
        schedule_ping();
        return;
    }
    probe.shown_ms = shown.is_number() ? shown.get<double>() : 0;
    // The tool sleeps after its last line: stop it, so the run ends as a player's would.
    run_script("await window.__KELVANE_IPC__.invoke('pause_download').catch(() => {});\n"
               "return await window.__bench.verify;",
        write_result);
}

// Main thread, every 20 ms until the flood starts.
gboolean wait_for_page(gpointer)
{
    if (probe.started)
        return G_SOURCE_REMOVE;
    if (probe.busy)
        return G_SOURCE_CONTINUE;
    if (!probe.view) {
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w && !probe.view; w = w->next)
            probe.view = find_view(GTK_WIDGET(w->data));
        g_list_free(windows);
        return G_SOURCE_CONTINUE;
    }
    run_script("return !!document.querySelector('main [data-testid=play-button]');", [](const kelvane::json& ready) {
        if (ready != true || probe.started)
            return;
        probe.started = true;
        // The page's first seconds (its media stack starting up, the entrance animations) are
        // not what is measured.
        g_timeout_add(
            kSettleMs,
            [](gpointer) -> gboolean {
                run_script(kRecorder, [](const kelvane::json&) {
                    probe.flood_start = g_get_monotonic_time();
                    schedule_ping();
                });
                return G_SOURCE_REMOVE;
            },
            nullptr);
    });
    return G_SOURCE_CONTINUE;
}

struct Install {
    Install()
    {
        const char* dir = std::getenv("KELVANE_PAGE_BENCH_DIR");
        if (!dir)
            return;
        probe.dir = dir;
        std::ifstream in(probe.dir / "last-line", std::ios::binary);
        std::getline(in, probe.last_line);
        // Bound but never listening: every connection to it is refused at once. Kept open for
        // the process's life.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0
            && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            kelvane::api::testing::set_api_base("https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
        // Attached to the default main context, which the shell's loop runs.
        g_timeout_add(20, wait_for_page, nullptr);
    }
} install;

} // namespace
