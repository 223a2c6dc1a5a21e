// Linked only into the end-to-end test's copy of the launcher (never into kelvane-launcher):
//  - points the backend client at the test's loopback https server and trusts its CA, from
//    KELVANE_E2E_API_BASE and KELVANE_E2E_CA, before main() runs;
//  - with KELVANE_E2E_OFFICIAL_KEY, checks the official launcher against the test's own minisign
//    key instead of the built-in one;
//  - with KELVANE_E2E_PROBE_DIR, answers scripts the test drops into that folder: a file
//    "request.js" (an async function body) is run in the page and its result is written as JSON
//    to "answer.json". Only reads and clicks that a player could make go through it.
#include "kelvane/api/test_seams.hpp"
#include "kelvane/core/json.hpp"
#include "kelvane/test/find_view.hpp"
#include "kelvane/payload/test_seams.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtk/gtk.h>
#include <sstream>
#include <string>
#include <webkit2/webkit2.h>

namespace fs = std::filesystem;

namespace {

fs::path probe_dir;
bool busy = false;

using kelvane::test::find_view;

void answer(const std::string& json)
{
    fs::path tmp = probe_dir / "answer.json.tmp";
    {
        std::ofstream out(tmp, std::ios::binary);
        out << json;
    }
    fs::rename(tmp, probe_dir / "answer.json");
    busy = false;
}

// Main thread.
void on_result(GObject* view, GAsyncResult* result, gpointer)
{
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (!value) {
        std::string message = error ? error->message : "no result";
        g_clear_error(&error);
        answer(kelvane::json { { "error", message } }.dump());
        return;
    }
    char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
    answer(std::string("{\"value\":") + (text ? text : "null") + "}");
    g_free(text);
    g_object_unref(value);
}

// Main thread, every 50 ms once the loop runs.
gboolean poll(gpointer)
{
    if (busy)
        return G_SOURCE_CONTINUE;
    fs::path request = probe_dir / "request.js";
    std::error_code ec;
    if (!fs::exists(request, ec))
        return G_SOURCE_CONTINUE;
    WebKitWebView* view = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w && !view; w = w->next)
        view = find_view(GTK_WIDGET(w->data));
    g_list_free(windows);
    if (!view)
        return G_SOURCE_CONTINUE;
    std::ifstream in(request, std::ios::binary);
    std::stringstream body;
    body << in.rdbuf();
    fs::remove(request, ec);
    busy = true;
    webkit_web_view_call_async_javascript_function(view, body.str().c_str(), -1, nullptr, nullptr, nullptr, nullptr, on_result, nullptr);
    return G_SOURCE_CONTINUE;
}

struct Install {
    Install()
    {
        if (const char* base = std::getenv("KELVANE_E2E_API_BASE"))
            kelvane::api::testing::set_api_base(std::string(base));
        if (const char* ca = std::getenv("KELVANE_E2E_CA"))
            kelvane::api::testing::trust_extra_ca(ca);
        if (const char* key = std::getenv("KELVANE_E2E_OFFICIAL_KEY"))
            kelvane::payload::testing::set_official_key(std::string(key));
        if (const char* dir = std::getenv("KELVANE_E2E_PROBE_DIR")) {
            probe_dir = dir;
            // Attached to the default main context, which the shell's loop runs.
            g_timeout_add(50, poll, nullptr);
        }
    }
} install;

} // namespace
