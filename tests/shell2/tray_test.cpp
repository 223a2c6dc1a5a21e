/*
 * Tests build_tray against a fake StatusNotifier host that runs as a child process, inside the
 * display and private session bus that ensure_gui sets up. The host writes what it saw to a report
 * file: the registered item, its menu labels and the clicks it made. The tests compare that file,
 * and the ids that reached the tray's on_menu handler, against what they expect. TearDown stops
 * the host and waits until the watcher name has left the bus. TrayLateBus runs only when
 * late_bus.c is preloaded, which delays AppIndicator's bus request so that the warning paths of
 * registration are reached.
 */
#include "harness.hpp"
#include "kelvane/shell/tray.hpp"
#include "kelvane/test/log_capture.hpp"
#include "kelvane/test/temp.hpp"
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <cstring>
#include <dlfcn.h>

using namespace kelvane;

namespace {

// Path of the fake host executable, taken from the KELVANE_SHELL2_FAKE_SNI definition.
const std::string kFakeHost = KELVANE_SHELL2_FAKE_SNI;

// RGBA pixels of a kTrayIconSize square. The green byte is the pixel index cut to 8 bits, so rows
// differ from one another and a row or stride mix-up shows in the pixel comparison; e.g. pixel 3
// is 0d 03 85 ff.
std::vector<std::uint8_t> test_icon()
{
    std::vector<std::uint8_t> rgba(shell::kTrayIconSize * shell::kTrayIconSize * 4);
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        rgba[i] = 0x0d;
        rgba[i + 1] = static_cast<std::uint8_t>(i / 4);
        rgba[i + 2] = 0x85;
        rgba[i + 3] = 0xff;
    }
    return rgba;
}

// on_menu pushes into chosen without checking it, so nullptr is passed only where no menu item is
// ever clicked, as build does.
TraySpec launcher_tray(std::vector<std::string>* chosen)
{
    TraySpec spec;
    spec.id = "main";
    spec.tooltip = "Kelvane Launcher";
    spec.items = { { "show", "Show launcher" }, { "quit", "Quit" } };
    spec.on_menu = [chosen](const std::string& id) { chosen->push_back(id); };
    return spec;
}

// Asks the bus daemon synchronously whether org.kde.StatusNotifierWatcher has an owner; a call
// that gets no reply counts as not owned.
bool watcher_owned()
{
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return owned;
}

class Tray : public ::testing::Test {
protected:
    void SetUp() override { test2::ensure_gui(); }
    // Destroying host_ kills and reaps the host process, but its name can stay on the bus briefly,
    // so the test waits until the name is gone.
    void TearDown() override
    {
        if (host_) {
            host_.reset();
            // The next test must find the bus as it was: without a host.
            EXPECT_TRUE(test2::iterate_until([] { return !watcher_owned(); }));
        }
    }
    // argv is the host path, then the report file, then the menu labels the host should click, in
    // that order. env adds to the host's environment, and anything other than a first line of
    // "ready" fails the test with the host's stderr.
    void start_host(const std::filesystem::path& report, const std::vector<std::string>& clicks = {},
        const test2::ChildEnv& env = {})
    {
        std::vector<std::string> argv { kFakeHost, report.string() };
        argv.insert(argv.end(), clicks.begin(), clicks.end());
        host_ = std::make_unique<test2::Child>(argv, env);
        ASSERT_EQ(host_->read_line().value_or("<ended>"), "ready") << host_->read_stderr();
    }
    test::TempDir dir_ { "kelvane-shell2-tray" };
    std::unique_ptr<test2::Child> host_;
};

// Tests that need AppIndicator's own bus request answered late (late_bus.c preloaded, as
// CMakeLists.txt runs them).
class TrayLateBus : public Tray {
protected:
    void SetUp() override
    {
        // kelvane_late_bus_ms is found through RTLD_DEFAULT only when the shim is loaded into this
        // process, so without it the delay these tests rely on is not in effect.
        if (!::dlsym(RTLD_DEFAULT, "kelvane_late_bus_ms"))
            GTEST_SKIP() << "needs late_bus preloaded";
        Tray::SetUp();
    }
    // A tray whose item is `id`: the item of another test may hold the path of "main" in this
    // process.
    void build(const std::string& id, std::chrono::milliseconds check_interval, int checks)
    {
        auto tray = launcher_tray(nullptr);
        tray.id = id;
        auto icon = test_icon();
        shell::TrayOptions options;
        options.runtime_dir = dir_.path();
        options.registration_check_interval = check_interval;
        options.registration_checks = checks;
        auto built = shell::build_tray(tray, icon.data(), options);
        ASSERT_TRUE(built) << built.error().message;
    }
};

} // namespace

TEST_F(Tray, RegistersWithItsMenuAndEachChoiceReachesTheHandlerWithItsId)
{
    auto report = dir_ / "host.txt";
    start_host(report, { "Show launcher", "Quit" });
    std::vector<std::string> chosen;
    auto icon = test_icon();
    shell::TrayOptions options;
    options.runtime_dir = dir_.path();

    auto built = shell::build_tray(launcher_tray(&chosen), icon.data(), options);
    ASSERT_TRUE(built) << built.error().message;
    // The report holds the item line, then each menu label, then each click in the order given to
    // start_host. The icon is named here by its icon name; its pixels are checked further down in
    // the PNG written under runtime_dir.
    const std::string expected = "item id=main title=Kelvane Launcher icon=kelvane-launcher-tray\n"
                                 "menu Show launcher\n"
                                 "menu Quit\n"
                                 "clicked Show launcher\n"
                                 "clicked Quit\n";
    // The menu answers the click before it runs the item's action: wait for both.
    ASSERT_TRUE(test2::iterate_until([&] {
        // Both the handler's ids and the full length of the report are awaited, because the host
        // records a click when the menu answers it, which is before the tray runs the handler.
        return chosen.size() >= 2 && test::read_text(report).size() >= expected.size();
    })) << test::read_text(report);
    EXPECT_EQ(test::read_text(report), expected);
    EXPECT_EQ(chosen, (std::vector<std::string> { "show", "quit" }));

    // The host is shown exactly our pixels.
    auto png = dir_ / "kelvane-tray" / "kelvane-launcher-tray.png";
    GdkPixbuf* shown = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(shown), 32);
    EXPECT_EQ(gdk_pixbuf_get_height(shown), 32);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(shown));
    int stride = gdk_pixbuf_get_rowstride(shown);
    const guchar* px = gdk_pixbuf_get_pixels(shown);
    // One row is 32 RGBA pixels, which is 128 bytes in our buffer. The pixbuf's rowstride can be
    // larger than that, so the rows are compared one by one.
    for (int row = 0; row < 32; ++row)
        ASSERT_EQ(std::memcmp(px + row * stride, icon.data() + row * 128, 128), 0) << "row " << row;
    g_object_unref(shown);
}

TEST_F(Tray, FailureSaysWhyAndBuildsNothing)
{
    struct Case {
        const char* name;
        bool icon;
        std::vector<std::string> libraries;
        bool host;
        std::string error_start;
        bool bus = true;
    };
    // The default library list, which every case except "no library" keeps.
    const std::vector<std::string> real = shell::TrayOptions {}.libraries;
    // Each case breaks one precondition and gives the start of the error it must cause. The host
    // state carries over from case to case, so the order matters: the first two cases start a host
    // and the last two stop it.
    const Case cases[] = {
        { "no icon", false, real, true, "asset not found: bundled window icon" },
        { "no library", true, { "libkelvane-no-such-indicator.so.1" }, true, "no AppIndicator library could be loaded" },
        { "no host", true, real, false, "no StatusNotifier host on the session bus" },
        { "no session bus", true, real, false, "no session bus", false },
    };
    auto icon = test_icon();
    for (const auto& c : cases) {
        if (c.host && !host_)
            start_host(dir_ / "host.txt");
        // Calling TearDown here stops the host and waits for the watcher name to leave the bus, so
        // the no-host cases really find no host; the fixture's own TearDown later finds host_
        // empty.
        if (!c.host && host_)
            TearDown();
        test::EnvScope env;
        // Without a bus address, XDG_RUNTIME_DIR is pointed at the test folder, so that no bus
        // socket can be picked up from the usual runtime folder instead.
        if (!c.bus) {
            env.unset("DBUS_SESSION_BUS_ADDRESS");
            env.set("XDG_RUNTIME_DIR", dir_.path().string());
        }
        std::vector<std::string> chosen;
        shell::TrayOptions options;
        options.runtime_dir = dir_.path();
        options.libraries = c.libraries;
        auto built = shell::build_tray(launcher_tray(&chosen), c.icon ? icon.data() : nullptr, options);
        ASSERT_FALSE(built) << c.name;
        // rfind(prefix, 0) == 0 checks that the message begins with error_start; only the asset
        // case must match it in full.
        EXPECT_EQ(built.error().message.rfind(c.error_start, 0), 0u) << c.name << ": " << built.error().message;
        if (c.error_start.rfind("asset", 0) == 0) {
            EXPECT_EQ(built.error().message, c.error_start);
        }
    }
    // Nothing registered with the host, and no icon was written.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "kelvane-tray" / "kelvane-launcher-tray.png"));
}

// The library missed the host, and the host refuses the item registered in its place: the tray
// is built all the same, and the refusal is logged.
TEST_F(TrayLateBus, ItemTheHostRefusesEndsInAWarning)
{
    // LogCapture collects the log lines that the tray writes while this test runs.
    test::LogCapture log;
    auto report = dir_ / "host.txt";
    // KELVANE_FAKE_SNI_REFUSE makes the host reject registrations. The host still reports the item
    // id and the object path it was offered.
    start_host(report, {}, { { { "KELVANE_FAKE_SNI_REFUSE", "1" } }, {} });
    // Checking every 100 ms up to 50 times gives the tray about 5 s to find the item that
    // AppIndicator exports after its delayed bus request.
    ASSERT_NO_FATAL_FAILURE(build("refused", std::chrono::milliseconds(100), 50));
    ASSERT_TRUE(test2::iterate_until([&] { return log.contains("could not register the tray icon"); })) << log.text();
    EXPECT_TRUE(log.contains("[WARN] could not register the tray icon with the tray host: "
                             "GDBus.Error:org.kde.StatusNotifierWatcher.Error.Refused: this host takes no items"))
        << log.text();
    EXPECT_EQ(test::read_text(report), "refused /org/ayatana/NotificationItem/refused\n");
}

// The library's bus request answers only long after the tray stopped looking for its item: there
// is nothing to register, and that is logged instead of a tray that silently never shows.
TEST_F(TrayLateBus, ItemThatNeverAppearsEndsInAWarning)
{
    test::LogCapture log;
    auto report = dir_ / "host.txt";
    start_host(report);
    // The tray gives up after about 60 ms, before the shim (300 ms by default) lets AppIndicator
    // export the item, so nothing reaches the host and the report stays empty.
    ASSERT_NO_FATAL_FAILURE(build("never", std::chrono::milliseconds(20), 3));
    ASSERT_TRUE(test2::iterate_until([&] { return log.contains("did not register"); })) << log.text();
    EXPECT_TRUE(log.contains("[WARN] the tray icon did not register with the tray host: "
                             "AppIndicator exported no item at /org/ayatana/NotificationItem/never"))
        << log.text();
    EXPECT_EQ(test::read_text(report), "");
}
