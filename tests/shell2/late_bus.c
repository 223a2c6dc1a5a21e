/* Preloaded by tests only: AppIndicator's own request for its bus connection is made late, so
 * that its watch of the tray host answers first. Its g_bus_get call is passed on
 * KELVANE_LATE_BUS_MS milliseconds (default 300) after it was made, on the caller's thread-default
 * main context; every other caller of g_bus_get is left alone (D-Bus menus ask for the bus too).
 * A process that preloaded this and never had a request delayed ends with 70: the test it ran
 * would have passed without the late answer it is about (or ran no test at all). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef void (*BusGetFn)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);

typedef struct {
    GBusType type;
    GCancellable* cancellable;
    GAsyncReadyCallback callback;
    gpointer data;
} Request;

static int delayed;

static BusGetFn real_bus_get(void)
{
    static BusGetFn real;
    if (!real)
        real = (BusGetFn)dlsym(RTLD_NEXT, "g_bus_get");
    return real;
}

static int from_appindicator(const void* caller)
{
    Dl_info info;
    return dladdr(caller, &info) && info.dli_fname && strstr(info.dli_fname, "appindicator") != NULL;
}

static gboolean ask_now(gpointer data)
{
    Request* request = data;
    real_bus_get()(request->type, request->cancellable, request->callback, request->data);
    if (request->cancellable)
        g_object_unref(request->cancellable);
    g_free(request);
    return G_SOURCE_REMOVE;
}

/* For the tests that need this shim: they skip without it. */
int kelvane_late_bus_ms(void)
{
    const char* text = getenv("KELVANE_LATE_BUS_MS");
    return text && *text ? atoi(text) : 300;
}

void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data)
{
    if (!from_appindicator(__builtin_return_address(0))) {
        real_bus_get()(type, cancellable, callback, data);
        return;
    }
    Request* request = g_new0(Request, 1);
    request->type = type;
    request->cancellable = cancellable ? g_object_ref(cancellable) : NULL;
    request->callback = callback;
    request->data = data;
    GSource* source = g_timeout_source_new((guint)kelvane_late_bus_ms());
    g_source_set_callback(source, ask_now, request, NULL);
    GMainContext* context = g_main_context_ref_thread_default();
    g_source_attach(source, context);
    g_source_unref(source);
    g_main_context_unref(context);
    delayed++;
}

/* The X server, the bus and the fake host that the test starts are no concern of this shim. */
__attribute__((constructor)) static void for_this_process_only(void) { unsetenv("LD_PRELOAD"); }

__attribute__((destructor)) static void require_a_delayed_request(void)
{
    if (delayed)
        return;
    fprintf(stderr, "late_bus: no AppIndicator request for its bus was delayed\n");
    _exit(70);
}
