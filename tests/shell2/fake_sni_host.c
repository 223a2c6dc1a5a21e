/* A minimal StatusNotifier watcher and host for tests, on the session bus it finds.
 * Usage: fake_sni_host REPORT_FILE [LABEL_TO_CLICK...]
 * Prints "ready" once it owns the watcher name. For the first item that registers it writes
 * "item id=.. title=.. icon=.." and one "menu LABEL" line per top-level menu entry to the report,
 * then sends the dbusmenu "clicked" event to each entry labelled LABEL_TO_CLICK, in order, one
 * after the other, writing "clicked LABEL" when the item has answered.
 * With KELVANE_FAKE_SNI_REFUSE set it refuses every item, writing "refused PATH" for each. */
#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Introspection for the watcher object. `on_bus` exports its first interface at
   /StatusNotifierWatcher. */
static const char introspection[] =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

/* Report file opened in `main`. Each write is flushed so a test can read it while this process
   runs. */
static FILE* report;
/* Labels to click, pointing straight into argv. `n_clicks` holds their count. */
static char** clicks;
static int n_clicks;
/* Menu ids, one per label at the same index. `main` caps the labels at 16 to fit. */
static gint32 click_ids[16];
/* Index of the click in flight. `on_clicked` advances it, so the clicks go out one at a time in
   argv order. */
static int next_click;
/* State of the first registered item. `item_bus` turning non-null is what makes `on_method` ignore
   any later item. */
static char* menu_path;
static char* item_bus;
static char* item_path;
static char* registered;

/* Declared ahead because `on_clicked` and `click_next` call each other to chain the clicks. */
static void click_next(GDBusConnection* conn);

/* A null reply means the call failed; it is reported as "click failed" and the chain still moves
   on to the next label. */
static void on_clicked(GObject* source, GAsyncResult* res, gpointer data)
{
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, NULL);
    fprintf(report, "%s %s\n", reply ? "clicked" : "click failed", clicks[next_click]);
    fflush(report);
    if (reply)
        g_variant_unref(reply);
    next_click++;
    click_next(G_DBUS_CONNECTION(source));
}

static void click_next(GDBusConnection* conn)
{
    if (next_click >= n_clicks)
        return;
    /* The dbusmenu Event arguments are the id, the event name, an int32 zero as data, and a zero
       timestamp. */
    g_dbus_connection_call(conn, item_bus, menu_path, "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", click_ids[next_click], "clicked", g_variant_new_int32(0), (guint32)0), NULL,
        G_DBUS_CALL_FLAGS_NONE, -1, NULL, on_clicked, NULL);
}

static void on_layout(GObject* source, GAsyncResult* res, gpointer data)
{
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, NULL);
    if (!reply) {
        fprintf(report, "no layout\n");
        fflush(report);
        return;
    }
    guint revision;
    GVariant* root;
    /* The reply is (revision, root). The root is (id, properties, children), so child index 2
       holds the top-level entries. */
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    GVariant* children = g_variant_get_child_value(root, 2);
    /* A label matching no entry keeps id -1, and `click_next` still sends the event with that id. */
    for (int c = 0; c < n_clicks; c++)
        click_ids[c] = -1;
    for (gsize i = 0; i < g_variant_n_children(children); i++) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        /* Each child arrives boxed in a variant and must be unboxed before its id and properties
           can be read. */
        GVariant* child = g_variant_get_variant(boxed);
        gint32 id;
        GVariant* props;
        g_variant_get_child(child, 0, "i", &id);
        props = g_variant_get_child_value(child, 1);
        const char* label = "";
        g_variant_lookup(props, "label", "&s", &label);
        fprintf(report, "menu %s\n", label);
        /* When two entries share a label, the later one's id wins. */
        for (int c = 0; c < n_clicks; c++)
            if (strcmp(label, clicks[c]) == 0)
                click_ids[c] = id;
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    fflush(report);
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    /* The click chain starts only once the ids are known. */
    click_next(G_DBUS_CONNECTION(source));
}

/* Returns "" for a missing key. The string is borrowed from `props` and must be used before
   `props` is released. */
static const char* lookup_s(GVariant* props, const char* key)
{
    const char* v = "";
    g_variant_lookup(props, key, "&s", &v);
    return v;
}

static void on_properties(GObject* source, GAsyncResult* res, gpointer data)
{
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, NULL);
    if (!reply) {
        fprintf(report, "no properties\n");
        fflush(report);
        return;
    }
    GVariant* props = g_variant_get_child_value(reply, 0);
    /* The menu path falls back to "/" when the item publishes none. */
    const char* menu = "/";
    g_variant_lookup(props, "Menu", "&o", &menu);
    fprintf(report, "item id=%s title=%s icon=%s\n", lookup_s(props, "Id"), lookup_s(props, "Title"),
        lookup_s(props, "IconName"));
    fflush(report);
    menu_path = g_strdup(menu);
    /* Parent 0 with depth -1 asks for the whole tree, and the property-name list is empty. Only
       the top level is reported. */
    g_dbus_connection_call(G_DBUS_CONNECTION(source), item_bus, menu, "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(NULL, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"),
        G_DBUS_CALL_FLAGS_NONE, -1, NULL, on_layout, NULL);
    g_variant_unref(props);
    g_variant_unref(reply);
}

static void on_method(GDBusConnection* conn, const char* sender, const char* path, const char* iface,
    const char* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer data)
{
    const char* service;
    g_variant_get(params, "(&s)", &service);
    /* Refusal applies only to item registration; host registration still succeeds. */
    if (strcmp(method, "RegisterStatusNotifierItem") == 0 && getenv("KELVANE_FAKE_SNI_REFUSE")) {
        fprintf(report, "refused %s\n", service);
        fflush(report);
        g_dbus_method_invocation_return_dbus_error(invocation, "org.kde.StatusNotifierWatcher.Error.Refused",
            "this host takes no items");
        return;
    }
    g_dbus_method_invocation_return_value(invocation, NULL);
    /* Any method call is answered first. Only the first item registration goes on to the reading
       steps. */
    if (strcmp(method, "RegisterStatusNotifierItem") != 0 || item_bus)
        return;
    /* The service may be an object path or a bus name. For example, "/Tray" sent by ":1.5" gives
       bus ":1.5", path "/Tray" and registered ":1.5/Tray". A bus name gets the default item path
       instead. */
    item_bus = g_strdup(service[0] == '/' ? sender : service);
    item_path = g_strdup(service[0] == '/' ? service : "/StatusNotifierItem");
    registered = g_strconcat(item_bus, item_path, NULL);
    g_dbus_connection_emit_signal(conn, NULL, path, iface, "StatusNotifierItemRegistered",
        g_variant_new("(s)", registered), NULL);
    /* Reads every item property, which continues in `on_properties`, then the layout, then the
       clicks. */
    g_dbus_connection_call(conn, item_bus, item_path, "org.freedesktop.DBus.Properties", "GetAll",
        g_variant_new("(s)", "org.kde.StatusNotifierItem"), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, -1,
        NULL, on_properties, NULL);
}

static GVariant* on_property(GDBusConnection* conn, const char* sender, const char* path, const char* iface,
    const char* name, GError** error, gpointer data)
{
    /* The item list stays empty until an item registers. A host is always reported as present, and
       any other property, such as ProtocolVersion, reads as 0. */
    if (strcmp(name, "RegisteredStatusNotifierItems") == 0) {
        const char* items[] = { registered, NULL };
        return g_variant_new_strv(items, registered ? 1 : 0);
    }
    if (strcmp(name, "IsStatusNotifierHostRegistered") == 0)
        return g_variant_new_boolean(TRUE);
    return g_variant_new_int32(0);
}

/* Runs when the bus connection is up, before the name is owned, so the object is already exported
   when "ready" appears. */
static void on_bus(GDBusConnection* conn, const char* name, gpointer data)
{
    static const GDBusInterfaceVTable vtable = { on_method, on_property, NULL, { 0 } };
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, NULL);
    g_dbus_connection_register_object(conn, "/StatusNotifierWatcher", node->interfaces[0], &vtable, NULL, NULL, NULL);
    g_dbus_node_info_unref(node);
}

/* Callers block on this line before registering items. */
static void on_name(GDBusConnection* conn, const char* name, gpointer data)
{
    printf("ready\n");
    fflush(stdout);
}

/* Exits 2 when the watcher name cannot be owned or is lost. */
static void on_lost(GDBusConnection* conn, const char* name, gpointer data) { exit(2); }

int main(int argc, char** argv)
{
    /* Returns 64 without labels room or a writable report: no report path, more than 16 labels, or
       fopen failing. */
    if (argc < 2 || argc - 2 > 16 || !(report = fopen(argv[1], "w")))
        return 64;
    clicks = argv + 2;
    n_clicks = argc - 2;
    g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name,
        on_lost, NULL, NULL);
    /* The loop never quits; the process runs until it is killed. */
    g_main_loop_run(g_main_loop_new(NULL, FALSE));
    return 0;
}
