/*
 * Tests WindowState, which keeps only the x and y of named windows in a JSON file under the config
 * home. The GUI tests use real GTK windows on the test display: a saved position is restored, a
 * position that lies on no monitor leaves the window centred, and keys and windows it does not
 * manage survive a save. The other tests cover the helpers saved_position and on_any_monitor, a
 * corrupt file, and the removal of temporaries left by interrupted saves. FakeHome points
 * XDG_CONFIG_HOME at a private folder, so window_state_file resolves there.
 */
#include "harness.hpp"
#include "kelvane/shell/window_state.hpp"
#include "kelvane/test/planted_temporaries.hpp"
#include "kelvane/test/temp.hpp"
#include <gtest/gtest.h>
#include <gtk/gtk.h>

using namespace kelvane;
using shell::WindowPosition;

namespace {

// Fixed size of the test window, also used by centred() and by the size checks.
constexpr int kWidth = 300;
constexpr int kHeight = 200;

// The launcher's window as far as position goes: fixed size, centred unless told otherwise.
GtkWidget* launcher_like_window()
{
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(w), kWidth, kHeight);
    gtk_window_set_resizable(GTK_WINDOW(w), FALSE);
    gtk_window_set_decorated(GTK_WINDOW(w), FALSE);
    gtk_window_set_position(GTK_WINDOW(w), GTK_WIN_POS_CENTER);
    return w;
}

// The GdkWindow exists only after the widget is realized, so this is called only after
// show_and_wait.
WindowPosition where(GtkWidget* w)
{
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(w), &x, &y);
    return { x, y };
}

// Waits until the window is mapped and WindowState has learned its position, so that later
// comparisons and saves see a known position.
void show_and_wait(GtkWidget* w, shell::WindowState& state)
{
    gtk_widget_show_all(w);
    ASSERT_TRUE(test2::iterate_until([&] { return gtk_widget_get_mapped(w) && state.position(); }));
}

// Expected origin of a window centred on monitor 0; e.g. a 1280x1024 screen at 0,0 gives
// ((1280-300)/2, (1024-200)/2) = (490, 412).
WindowPosition centred()
{
    GdkRectangle m {};
    gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &m);
    return { m.x + (m.width - kWidth) / 2, m.y + (m.height - kHeight) / 2 };
}

class WindowStateGui : public ::testing::Test {
protected:
    void SetUp() override
    {
        test2::ensure_gui();
        // Sends config lookups to the fake home, so that window_state_file resolves under it.
        home_.env().set("XDG_CONFIG_HOME", home_.config_home().string());
    }
    test::FakeHome home_;
};

} // namespace

TEST_F(WindowStateGui, PositionWrittenAtExitIsRestoredAtTheNextStart)
{
    auto file = shell::window_state_file("cc.kelvane.launcher.community");
    ASSERT_TRUE(file);
    // The file sits in a folder named after the application id and is hidden by its leading dot.
    EXPECT_EQ(*file, home_.config_home() / "cc.kelvane.launcher.community" / ".window-state.json");

    {
        shell::WindowState state(*file);
        GtkWidget* w = launcher_like_window();
        // attach answers false when nothing is saved for "main", and the window then keeps its
        // centred placement.
        EXPECT_FALSE(state.attach(GTK_WINDOW(w), "main"));
        show_and_wait(w, state);
        EXPECT_EQ(where(w), centred());
        gtk_window_move(GTK_WINDOW(w), 123, 45);
        // position() follows moves through window events, so the test waits for it before
        // destroying the window.
        ASSERT_TRUE(test2::iterate_until([&] { return state.position() == WindowPosition { 123, 45 }; }));
        gtk_widget_destroy(w);
        // Exit comes after the window is gone.
        ASSERT_TRUE(state.save());
    }
    // Only x and y are written, under the window's name.
    EXPECT_EQ(json::parse(test::read_text(*file)), json::parse(R"({"main": {"x": 123, "y": 45}})"));

    shell::WindowState state(*file);
    GtkWidget* w = launcher_like_window();
    // attach now answers true, since a saved position exists for "main".
    EXPECT_TRUE(state.attach(GTK_WINDOW(w), "main"));
    show_and_wait(w, state);
    EXPECT_EQ(where(w), (WindowPosition { 123, 45 }));
    gtk_widget_destroy(w);
}

TEST_F(WindowStateGui, PositionOnNoConnectedMonitorLeavesTheWindowCentred)
{
    auto file = home_.config_home() / "cc.kelvane.launcher.community" / ".window-state.json";
    // x 5000 lies right of the 1280-wide screen, -2000,-2000 lies above and to the left of it, and
    // y 1024 is one row past the last one, since the far edges of a monitor count as outside it.
    for (const char* saved : { R"({"main": {"x": 5000, "y": 40}})", R"({"main": {"x": -2000, "y": -2000}})",
             R"({"main": {"x": 40, "y": 1024}})" }) {
        test::write_text(file, saved);
        shell::WindowState state(file);
        GtkWidget* w = launcher_like_window();
        EXPECT_FALSE(state.attach(GTK_WINDOW(w), "main")) << saved;
        show_and_wait(w, state);
        EXPECT_EQ(where(w), centred()) << saved;
        gtk_widget_destroy(w);
    }
}

TEST_F(WindowStateGui, SavedSizeAndMaximisedAreIgnoredAndOtherWindowsKept)
{
    auto file = home_.config_home() / "cc.kelvane.launcher.community" / ".window-state.json";
    test::write_text(file,
        R"({"main": {"width": 900, "height": 900, "x": 60, "y": 70, "maximized": true, "fullscreen": true,
            "visible": false, "decorated": true},
            "other": {"x": 1, "y": 2, "width": 3}})");
    shell::WindowState state(file);
    GtkWidget* w = launcher_like_window();
    EXPECT_TRUE(state.attach(GTK_WINDOW(w), "main"));
    // Only "main" is remembered.
    GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    EXPECT_FALSE(state.attach(GTK_WINDOW(other), "other"));
    show_and_wait(w, state);

    EXPECT_EQ(where(w), (WindowPosition { 60, 70 }));
    // The saved width and height of 900 are ignored, and the window keeps its fixed 300x200.
    EXPECT_EQ(gtk_widget_get_allocated_width(w), kWidth);
    EXPECT_EQ(gtk_widget_get_allocated_height(w), kHeight);
    EXPECT_FALSE(gtk_window_is_maximized(GTK_WINDOW(w)));
    EXPECT_TRUE(gtk_widget_get_visible(w));
    gtk_widget_destroy(w);
    gtk_widget_destroy(other);

    ASSERT_TRUE(state.save());
    // "main" loses every key except x and y, while "other" is written back unchanged.
    EXPECT_EQ(json::parse(test::read_text(file)),
        json::parse(R"({"main": {"x": 60, "y": 70}, "other": {"x": 1, "y": 2, "width": 3}})"));
}

TEST(WindowState, SavedPositionReadsOnlyIntegerCoordinatesOfItsWindow)
{
    // Only integer x and y that fit in an int count. A string, a fraction, a missing y,
    // 99999999999, an array value or a top-level array each give nothing.
    const std::pair<const char*, std::optional<WindowPosition>> cases[] = {
        { R"({"main": {"x": 10, "y": -20, "width": 1, "maximized": true}})", WindowPosition { 10, -20 } },
        { R"({"other": {"x": 10, "y": 20}})", std::nullopt },
        { R"({"main": {"x": "10", "y": 20}})", std::nullopt },
        { R"({"main": {"x": 1.5, "y": 20}})", std::nullopt },
        { R"({"main": {"x": 10}})", std::nullopt },
        { R"({"main": {"x": 99999999999, "y": 0}})", std::nullopt },
        { R"({"main": [10, 20]})", std::nullopt },
        { R"([{"x": 10, "y": 20}])", std::nullopt },
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(shell::saved_position(json::parse(text), "main"), expected) << text;

    // A corrupt file means nothing saved, and nothing is written before a position is known.
    test::TempDir dir;
    test::write_text(dir / ".window-state.json", "{not json");
    shell::WindowState state(dir / ".window-state.json");
    EXPECT_FALSE(state.position());
    // A save with no known position succeeds and leaves even a corrupt file as it was.
    ASSERT_TRUE(state.save());
    EXPECT_EQ(test::read_text(dir / ".window-state.json"), "{not json");
}

TEST(WindowState, PositionCountsOnlyInsideAConnectedMonitor)
{
    // A 1920x1080 monitor at the origin and a 1280x1024 one to its left. Each covers x up to but
    // not including x+width, and the same for y; e.g. 1919,1079 is inside, 1920,0 is outside, and
    // -100,1030 is below the left monitor's 1024 rows.
    const std::vector<shell::MonitorRect> monitors = { { 0, 0, 1920, 1080 }, { -1280, 0, 1280, 1024 } };
    const std::pair<WindowPosition, bool> cases[] = {
        { { 0, 0 }, true },
        { { 1919, 1079 }, true },
        { { -100, 10 }, true },
        { { 1920, 0 }, false },
        { { 0, 1080 }, false },
        { { -100, 1030 }, false },
        { { -1281, 0 }, false },
        { { 5000, 5000 }, false },
    };
    for (const auto& [pos, on] : cases)
        EXPECT_EQ(shell::on_any_monitor(pos, monitors), on) << pos.x << "," << pos.y;
    // With no monitors, no position counts.
    EXPECT_FALSE(shell::on_any_monitor({ 0, 0 }, {}));
}

// A kill while the position was saved at exit leaves the file's temporary; reading the file at
// the next start removes ours, and nothing that only looks like one.
TEST(WindowState, ReadingRemovesTemporariesOfKilledSavesAndNothingElse)
{
    test::TempDir dir;
    test::TempDir outside("kelvane-outside");
    const auto file = dir / ".window-state.json";
    test::write_text(file, R"({"main": {"x": 60, "y": 70}})");
    // Plants files in dir whose names are built from the atomic-save temporary prefix of file,
    // with a truncated JSON text as content, and gives the planter the outside folder as well.
    const test::PlantedTemporaries planted(
        dir.path(), { test::atomic_temporary_prefix(file) }, outside.path(), R"({"main": {"x": 1)");

    shell::WindowState state(file);
    planted.expect_only_ours_removed();
    // Reading the file removed temporaries but did not change the file itself.
    EXPECT_EQ(test::read_text(file), R"({"main": {"x": 60, "y": 70}})");
}
