// The built launcher's tray icon, end to end under tests/support/gui-env (own X server, private
// session bus with no services, temporary HOME and XDG folders). With the fake StatusNotifier
// host on the bus the item shows "Show launcher" then "Quit", and "Quit" ends the launcher with
// 0 after it saved the window position. Without a host the launcher warns and keeps running.
#include "kelvane/core/json.hpp"
#include "kelvane/test/launcher_run.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <memory>

namespace fs = std::filesystem;
using namespace kelvane;
using namespace kelvane::test;

namespace {

const std::string kLauncher = KELVANE_LAUNCHER_PATH;
const std::string kFakeHost = KELVANE_FAKE_SNI_HOST;

class TrayEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* home = std::getenv("HOME");
        ASSERT_TRUE(home && std::string_view(home).find("kelvane-gui-") != std::string_view::npos)
            << "run me through tests/support/gui-env";
        ASSERT_EQ(read_or_empty(launcher_log()), "") << "the test's data folder is not fresh";
    }
    void TearDown() override
    {
        launcher.reset();
        if (host_pid > 0) {
            ::kill(host_pid, SIGKILL);
            wait_child(host_pid);
        }
    }

    // The fake host owns the watcher name once it printed "ready".
    void start_host()
    {
        ProcessSpec spec;
        spec.program = kFakeHost;
        spec.args = { report.string() };
        spec.out = ProcessSpec::Output::Pipe;
        auto child = spawn_process(spec);
        ASSERT_TRUE(child) << child.error().message;
        host_pid = child->pid;
        std::string line;
        char c;
        while (::read(child->out_fd, &c, 1) == 1 && c != '\n')
            line += c;
        ::close(child->out_fd);
        ASSERT_EQ(line, "ready");
    }
    void start_launcher()
    {
        launcher = std::make_unique<LauncherRun>(kLauncher, std::vector<std::pair<std::string, std::string>> {}, output);
        ASSERT_TRUE(launcher->started());
    }
    bool log_has(std::string_view text) { return read_or_empty(launcher_log()).find(text) != std::string::npos; }
    std::string diagnostics() { return "log:\n" + read_or_empty(launcher_log()) + "\noutput:\n" + read_or_empty(output); }

    TempDir work { "kelvane-tray-e2e" };
    fs::path report = work / "host.txt";
    fs::path output = work / "launcher-output.txt";
    pid_t host_pid = -1;
    std::unique_ptr<LauncherRun> launcher;
};

GVariant* call(GDBusConnection* bus, const std::string& dest, const std::string& path, const char* iface,
    const char* method, GVariant* args, const char* reply_type)
{
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, dest.c_str(), path.c_str(), iface, method, args,
        G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (!reply) {
        ADD_FAILURE() << method << " on " << dest << path << ": " << (error ? error->message : "?");
        g_clear_error(&error);
    }
    return reply;
}

// As a tray host does when the player picks a menu entry: the registered item's menu, its
// entry labelled `label`, and the dbusmenu "clicked" event for it.
void click_tray_entry(const std::string& label)
{
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    std::unique_ptr<GDBusConnection, decltype(&g_object_unref)> keep(bus, g_object_unref);

    GVariant* items = call(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"), "(v)");
    ASSERT_NE(items, nullptr);
    GVariant* boxed = nullptr;
    g_variant_get(items, "(v)", &boxed);
    gsize n = 0;
    const char** names = g_variant_get_strv(boxed, &n);
    ASSERT_EQ(n, 1u);
    const std::string registered = names[0]; // bus name then object path
    g_free(names);
    g_variant_unref(boxed);
    g_variant_unref(items);
    const auto slash = registered.find('/');
    ASSERT_NE(slash, std::string::npos) << registered;
    const std::string item_bus = registered.substr(0, slash);
    const std::string item_path = registered.substr(slash);

    GVariant* menu_reply = call(bus, item_bus, item_path, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)");
    ASSERT_NE(menu_reply, nullptr);
    GVariant* menu_value = nullptr;
    g_variant_get(menu_reply, "(v)", &menu_value);
    const std::string menu_path = g_variant_get_string(menu_value, nullptr);
    g_variant_unref(menu_value);
    g_variant_unref(menu_reply);

    GVariant* layout = call(bus, item_bus, menu_path, "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    ASSERT_NE(layout, nullptr);
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    std::optional<gint32> id;
    for (gsize i = 0; i < g_variant_n_children(children) && !id; ++i) {
        GVariant* child_box = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(child_box);
        GVariant* props = g_variant_get_child_value(child, 1);
        const char* text = "";
        if (g_variant_lookup(props, "label", "&s", &text) && label == text)
            g_variant_get_child(child, 0, "i", &id.emplace());
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(child_box);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    ASSERT_TRUE(id) << "no menu entry " << label;

    GVariant* done = call(bus, item_bus, menu_path, "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", *id, "clicked", g_variant_new_int32(0), guint32(0)), "()");
    ASSERT_NE(done, nullptr);
    g_variant_unref(done);
}

} // namespace

TEST_F(TrayEndToEnd, MenuShowsShowLauncherThenQuitAndQuitEndsWithZeroSavingThePosition)
{
    ASSERT_NO_FATAL_FAILURE(start_host());
    ASSERT_NO_FATAL_FAILURE(start_launcher());

    // The item registered and its menu holds exactly the two entries, in this order.
    const std::string expected = "item id=main title=Kelvane Launcher icon=kelvane-launcher-tray\n"
                                 "menu Show launcher\n"
                                 "menu Quit\n";
    ASSERT_TRUE(wait_for([&] { return read_or_empty(report).size() >= expected.size() || !launcher->running(); }))
        << read_or_empty(report) << diagnostics();
    EXPECT_EQ(read_or_empty(report), expected) << diagnostics();

    // The window is up and has its page; it reports where it is.
    std::optional<WindowGeometry> window;
    ASSERT_TRUE(wait_for([&] { return (window = launcher_window()) || !launcher->running(); }) && window) << diagnostics();
    ASSERT_TRUE(wait_for([&] { return log_has("page loaded: ") || !launcher->running(); }) && launcher->running())
        << diagnostics();

    ASSERT_NO_FATAL_FAILURE(click_tray_entry("Quit"));
    EXPECT_EQ(launcher->wait_exit(), std::optional<int>(0)) << diagnostics();

    const fs::path state_file = launcher_config_dir() / ".window-state.json";
    const json saved = json::parse(read_or_empty(state_file), nullptr, false);
    ASSERT_TRUE(saved.is_object() && saved.contains("main")) << "no window state in " << state_file;
    EXPECT_EQ(saved["main"].value("x", -1), window->x) << saved.dump();
    EXPECT_EQ(saved["main"].value("y", -1), window->y) << saved.dump();
}

TEST_F(TrayEndToEnd, WithoutAHostTheLauncherWarnsAndKeepsRunningWithItsWindow)
{
    // gui-env's bus starts no service: nobody owns the watcher name.
    ASSERT_NO_FATAL_FAILURE(start_launcher());
    ASSERT_TRUE(wait_for([&] { return log_has("could not create the tray icon: ") || !launcher->running(); }))
        << diagnostics();
    EXPECT_TRUE(log_has("[WARN] could not create the tray icon: no StatusNotifier host on the session bus"))
        << diagnostics();

    // After the warning: the window is (still) there and the page loads in it.
    EXPECT_TRUE(wait_for([&] { return launcher_window().has_value() || !launcher->running(); }) && launcher->running())
        << diagnostics();
    EXPECT_TRUE(wait_for([&] { return log_has("page loaded: ") || !launcher->running(); }) && launcher->running())
        << diagnostics();
}
