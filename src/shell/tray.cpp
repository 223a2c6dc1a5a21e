#include "kelvane/shell/tray.hpp"
#include "kelvane/core/log.hpp"
#include "kelvane/shell/single_instance.hpp"
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <dlfcn.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <memory>
#include <sys/stat.h>

namespace kelvane::shell {

namespace {

    // The few AppIndicator entry points we use, as its public API declares them.
    enum { kCategoryApplicationStatus = 0 };
    enum { kStatusActive = 1 };
    using NewWithPathFn = GObject* (*)(const char* id, const char* icon_name, int category, const char* icon_theme_path);
    using SetStatusFn = void (*)(GObject*, int);
    using SetMenuFn = void (*)(GObject*, GtkMenu*);
    using SetTitleFn = void (*)(GObject*, const char*);

    struct Indicator {
        NewWithPathFn new_with_path = nullptr;
        SetStatusFn set_status = nullptr;
        SetMenuFn set_menu = nullptr;
        SetTitleFn set_title = nullptr;
    };

    constexpr const char* kIconName = "kelvane-launcher-tray";
    constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
    constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
    constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
    // Where AppIndicator exports an item, followed by the item's id.
    constexpr const char* kItemPathPrefix = "/org/ayatana/NotificationItem/";

    Result<Indicator> load_indicator(const std::vector<std::string>& libraries)
    {
        for (const auto& name : libraries) {
            // Never closed: the indicator lives until the process ends.
            void* lib = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!lib)
                continue;
            Indicator api;
            api.new_with_path = reinterpret_cast<NewWithPathFn>(::dlsym(lib, "app_indicator_new_with_path"));
            api.set_status = reinterpret_cast<SetStatusFn>(::dlsym(lib, "app_indicator_set_status"));
            api.set_menu = reinterpret_cast<SetMenuFn>(::dlsym(lib, "app_indicator_set_menu"));
            api.set_title = reinterpret_cast<SetTitleFn>(::dlsym(lib, "app_indicator_set_title"));
            if (api.new_with_path && api.set_status && api.set_menu && api.set_title)
                return api;
            ::dlclose(lib);
        }
        std::string tried;
        for (const auto& name : libraries)
            tried += (tried.empty() ? "" : ", ") + name;
        return fail("no AppIndicator library could be loaded (tried {})", tried);
    }

    // AppIndicator neither fails nor warns without a host: it would just never show. Ask the bus.
    Result<void> require_host()
    {
        // Without an address GLib would launch a bus of its own through X11 just to find no host.
        const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        bool user_bus = runtime && runtime[0] == '/' && std::filesystem::exists(std::filesystem::path(runtime) / "bus");
        if ((!address || !*address) && !user_bus)
            return fail("no session bus");
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!bus) {
            std::string why = error ? error->message : "unknown error";
            g_clear_error(&error);
            return fail("no session bus: {}", why);
        }
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        // The reference is kept: dropping the last one closes GLib's shared session connection,
        // and the indicator, which asks for that same connection right after, could get it
        // half torn down (and then no item ever registers).
        static GDBusConnection* kept = bus;
        if (kept != bus)
            g_object_unref(bus);
        if (!reply) {
            std::string why = error ? error->message : "unknown error";
            g_clear_error(&error);
            return fail("could not ask the session bus for a tray host: {}", why);
        }
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        if (!owned)
            return fail("no StatusNotifier host on the session bus");
        return {};
    }

    std::filesystem::path private_folder(const TrayOptions& options)
    {
        if (!options.runtime_dir.empty())
            return options.runtime_dir / "kelvane-tray";
        // The single-instance folder is already checked to be ours and closed to others.
        if (auto paths = instance_paths("cc.kelvane.launcher.community"))
            return paths->dir / "kelvane-tray";
        return std::filesystem::path(g_get_tmp_dir()) / ("kelvane-tray-" + std::to_string(::getuid()));
    }

    // The indicator takes an icon by name from a theme folder: write the pixels there as PNG.
    Result<std::filesystem::path> write_icon(const std::uint8_t* rgba, const TrayOptions& options)
    {
        auto dir = private_folder(options);
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            return fail("could not create {}: {}", dir.string(), g_strerror(errno));
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077))
            return fail("{} is not a private folder of ours", dir.string());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba, GDK_COLORSPACE_RGB, TRUE, 8, kTrayIconSize, kTrayIconSize,
            kTrayIconSize * 4, nullptr, nullptr);
        auto file = dir / (std::string(kIconName) + ".png");
        auto temp = dir / (std::string(kIconName) + ".png.tmp");
        GError* error = nullptr;
        bool saved = gdk_pixbuf_save(pixbuf, temp.c_str(), "png", &error, nullptr);
        g_object_unref(pixbuf);
        if (!saved) {
            std::string why = error ? error->message : "unknown error";
            g_clear_error(&error);
            return fail("could not write the tray icon: {}", why);
        }
        // Another host process may be reading the previous icon: replace, don't rewrite in place.
        if (::rename(temp.c_str(), file.c_str()) != 0)
            return fail("could not write the tray icon: {}", g_strerror(errno));
        return dir;
    }

    using MenuHandler = std::function<void(const std::string&)>;

    struct ItemData {
        std::string id;
        std::shared_ptr<MenuHandler> handler;
    };

    // Main thread: GTK emits "activate" from its loop.
    void on_activate(GtkMenuItem*, gpointer data)
    {
        auto* item = static_cast<ItemData*>(data);
        if (!item->handler || !*item->handler)
            return;
        try {
            (*item->handler)(item->id);
        } catch (...) {
            // An exception must not unwind through GTK's C frames.
        }
    }

    // AppIndicator asks for its bus connection and starts watching the host's name at the same
    // time, and registers its item only from that watch: when the watch answers first, it has no
    // connection to build its proxy to the host on and never registers (until the host comes
    // back), though it still exports the item once its connection comes. Holding the connection
    // beforehand does not help (the library's request still answers through a worker thread), nor
    // does a new indicator (it races the same way, and the first one's item keeps the path). So:
    // once the item is exported and the library has still not reached the host, we register the
    // item, on the same connection, as the library would have. Main thread throughout.
    struct RegistrationCheck {
        GObject* indicator;
        GDBusConnection* bus;
        std::string id;
        std::string path;
        guint interval_ms;
        int checks_left;
    };

    // Set once the library has registered through its proxy to the host, accepted or refused (a
    // refusal it reports itself); never while it has no proxy.
    bool library_reached_host(GObject* indicator)
    {
        gboolean connected = FALSE;
        g_object_get(indicator, "connected", &connected, nullptr);
        return connected;
    }

    void end_check(RegistrationCheck* check)
    {
        g_object_unref(check->indicator);
        g_object_unref(check->bus);
        delete check;
    }

    void on_registered(GObject* bus, GAsyncResult* result, gpointer data)
    {
        auto* check = static_cast<RegistrationCheck*>(data);
        GError* error = nullptr;
        if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error)) {
            g_variant_unref(reply);
            log::info(log::kShell, "registered the tray icon with the tray host in AppIndicator's place");
        } else {
            log::warn(log::kShell, "could not register the tray icon with the tray host: {}",
                error ? error->message : "unknown error");
            g_clear_error(&error);
        }
        end_check(check);
    }

    void look_again(RegistrationCheck* check);

    void on_item_answered(GObject* bus, GAsyncResult* result, gpointer data)
    {
        auto* check = static_cast<RegistrationCheck*>(data);
        bool exported = false;
        if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr)) {
            GVariant* id = nullptr;
            g_variant_get(reply, "(v)", &id);
            exported
                = g_variant_is_of_type(id, G_VARIANT_TYPE_STRING) && check->id == g_variant_get_string(id, nullptr);
            g_variant_unref(id);
            g_variant_unref(reply);
        }
        if (library_reached_host(check->indicator))
            return end_check(check);
        if (!exported)
            return look_again(check);
        g_dbus_connection_call(check->bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
            g_variant_new("(s)", check->path.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_registered,
            check);
    }

    // Asks our own connection for the item, which the library answers on the main loop.
    gboolean look_for_item(gpointer data)
    {
        auto* check = static_cast<RegistrationCheck*>(data);
        if (library_reached_host(check->indicator)) {
            end_check(check);
            return G_SOURCE_REMOVE;
        }
        g_dbus_connection_call(check->bus, g_dbus_connection_get_unique_name(check->bus), check->path.c_str(),
            "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", kItemInterface, "Id"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_item_answered, check);
        return G_SOURCE_REMOVE;
    }

    void look_again(RegistrationCheck* check)
    {
        if (check->checks_left-- <= 0) {
            log::warn(log::kShell, "the tray icon did not register with the tray host: AppIndicator exported no item at {}",
                check->path);
            return end_check(check);
        }
        g_timeout_add(check->interval_ms, look_for_item, check);
    }

    void check_registration(GObject* indicator, const std::string& id, const TrayOptions& options)
    {
        const std::string path = kItemPathPrefix + id;
        if (!g_variant_is_object_path(path.c_str()))
            return;
        // GLib's shared connection, which require_host has just confirmed and the library uses too.
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!bus)
            return;
        look_again(new RegistrationCheck { G_OBJECT(g_object_ref(indicator)), bus, id, path,
            static_cast<guint>(std::max<std::int64_t>(options.registration_check_interval.count(), 0)),
            options.registration_checks });
    }

} // namespace

Result<void> build_tray(const TraySpec& spec, const std::uint8_t* rgba32x32, const TrayOptions& options)
{
    if (!rgba32x32)
        return fail("asset not found: bundled window icon");
    auto api = load_indicator(options.libraries);
    if (!api)
        return tl::unexpected(api.error());
    if (auto host = require_host(); !host)
        return host;
    auto icon_dir = write_icon(rgba32x32, options);
    if (!icon_dir)
        return tl::unexpected(icon_dir.error());

    auto handler = std::make_shared<MenuHandler>(spec.on_menu);
    GtkWidget* menu = gtk_menu_new();
    for (const auto& entry : spec.items) {
        GtkWidget* item = gtk_menu_item_new_with_label(entry.label.c_str());
        g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), new ItemData { entry.id, handler },
            [](gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }, GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        gtk_widget_show(item);
    }
    g_object_ref_sink(menu);

    GObject* indicator = api->new_with_path(spec.id.c_str(), kIconName, kCategoryApplicationStatus, icon_dir->c_str());
    if (!indicator) {
        g_object_unref(menu);
        return fail("the AppIndicator library made no indicator");
    }
    if (!spec.tooltip.empty())
        api->set_title(indicator, spec.tooltip.c_str());
    api->set_menu(indicator, GTK_MENU(menu));
    g_object_unref(menu);
    api->set_status(indicator, kStatusActive);
    check_registration(indicator, spec.id, options);
    // Kept for the life of the process: the reference is deliberately never dropped.
    return {};
}

} // namespace kelvane::shell
