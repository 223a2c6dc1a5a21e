// The reference for the start-up figures: the smallest honest WebKitGTK window with the launcher's
// page, served from the same embedded brotli assets through a custom scheme, same size. Prints
// "page loaded" on standard output at the load event.
#include "page_assets.hpp"
#include <brotli/decode.h>
#include <cstdio>
#include <gtk/gtk.h>
#include <string>
#include <vector>
#include <webkit2/webkit2.h>

// This is filled in main before the first page load, and serve only reads it.
static kelvane::shell::PageAssets assets;

static void serve(WebKitURISchemeRequest* request, gpointer)
{
    // "/" is answered as "/index.html". The search is linear, and a later asset with the same path
    // would win.
    std::string path = webkit_uri_scheme_request_get_path(request);
    const kelvane::shell::EmbeddedAsset* asset = nullptr;
    for (const auto& a : assets.files)
        if (a.path == (path == "/" ? "/index.html" : path))
            asset = &a;
    // The body is heap-allocated at the asset's decompressed size. An unknown path gets an empty
    // body, and the 404 below.
    auto* body = new std::vector<std::uint8_t>(asset ? asset->plain_size : 0);
    std::size_t size = body->size();
    if (asset)
        BrotliDecoderDecompress(asset->size, asset->data, &size, body->data());
    // The GBytes owns the vector and deletes it through the lambda once its last reference is
    // dropped, so the body outlives this function.
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, asset ? 200 : 404, nullptr);
    webkit_uri_scheme_response_set_content_type(response, asset ? std::string(asset->mime).c_str() : "text/plain");
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The request is finished, so this function releases its own references.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    assets = kelvane::embedded::page_assets();
    // A separate context is created so the custom scheme can be registered on it before the view
    // exists.
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "kelvane-app", serve, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // The scheme is marked secure and CORS-enabled so the page's requests to it are treated as
    // coming from a secure origin.
    webkit_security_manager_register_uri_scheme_as_secure(security, "kelvane-app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "kelvane-app");

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Startup reference");
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    // The view is fixed at 1100 by 680, the same size as the launcher's page.
    gtk_widget_set_size_request(view, 1100, 680);
    // The unary plus turns the captureless lambda into the plain function pointer that G_CALLBACK
    // needs.
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
        if (event == WEBKIT_LOAD_FINISHED) {
            std::puts("page loaded");
            // Flushing makes the line reach a piped reader at the load event, not when the buffer
            // fills.
            std::fflush(stdout);
        }
    }), nullptr);
    // Closing the window ends gtk_main, so the process exits.
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "kelvane-app://localhost/index.html");
    gtk_main();
    return 0;
}
