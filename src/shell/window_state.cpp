#include "kelvane/shell/window_state.hpp"
#include "kelvane/core/settings.hpp"
#include <fstream>
#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <limits>
#include <memory>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace kelvane::shell {

namespace {

    using Tracked = std::shared_ptr<std::optional<WindowPosition>>;

    std::optional<int> as_int(const json& v)
    {
        if (!v.is_number_integer())
            return std::nullopt;
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
                return std::nullopt;
            return static_cast<int>(u);
        }
        auto i = v.get<std::int64_t>();
        if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max())
            return std::nullopt;
        return static_cast<int>(i);
    }

    std::vector<MonitorRect> connected_monitors(GdkDisplay* display)
    {
        std::vector<MonitorRect> out;
        int n = gdk_display_get_n_monitors(display);
        for (int i = 0; i < n; ++i) {
            GdkRectangle r {};
            gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
            out.push_back({ r.x, r.y, r.width, r.height });
        }
        return out;
    }

    // Positions are the desktop's to give only on X11; Wayland reports none.
    bool has_positions(GdkDisplay* display)
    {
#ifdef GDK_WINDOWING_X11
        return GDK_IS_X11_DISPLAY(display);
#else
        (void)display;
        return false;
#endif
    }

    // Main thread, on every move or resize of the window.
    gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer data)
    {
        int x = 0, y = 0;
        gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
        **static_cast<Tracked*>(data) = WindowPosition { x, y };
        return FALSE;
    }

} // namespace

std::optional<std::filesystem::path> window_state_file(std::string_view identifier)
{
    auto dir = resolve_config_dir(identifier);
    if (!dir)
        return std::nullopt;
    return *dir / kWindowStateFile;
}

std::optional<WindowPosition> saved_position(const json& file, std::string_view label)
{
    if (!file.is_object())
        return std::nullopt;
    auto it = file.find(std::string(label));
    if (it == file.end() || !it->is_object())
        return std::nullopt;
    auto x = it->find("x");
    auto y = it->find("y");
    if (x == it->end() || y == it->end())
        return std::nullopt;
    auto xi = as_int(*x);
    auto yi = as_int(*y);
    if (!xi || !yi)
        return std::nullopt;
    return WindowPosition { *xi, *yi };
}

bool on_any_monitor(WindowPosition p, const std::vector<MonitorRect>& monitors)
{
    for (const auto& m : monitors) {
        // 64-bit sums: a monitor at the far end of int must not wrap.
        if (p.x >= m.x && static_cast<long long>(p.x) < static_cast<long long>(m.x) + m.width && p.y >= m.y
            && static_cast<long long>(p.y) < static_cast<long long>(m.y) + m.height)
            return true;
    }
    return false;
}

WindowState::WindowState(std::filesystem::path file)
    : file_(std::move(file))
    , tracked_(std::make_shared<std::optional<WindowPosition>>())
{
    // Made once, on the main thread that alone saves the file, once the single instance is settled:
    // no save can be under way.
    remove_stale_temporaries(file_);
    std::ifstream in(file_, std::ios::binary);
    if (!in)
        return;
    json parsed = json::parse(in, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object())
        loaded_ = std::move(parsed);
}

bool WindowState::attach(GtkWindow* window, std::string_view label)
{
    if (label != kRememberedWindow || !window)
        return false;
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    if (!has_positions(display))
        return false;

    bool moved = false;
    auto saved = saved_position(loaded_, label);
    if (saved && on_any_monitor(*saved, connected_monitors(display))) {
        // Centring would otherwise win over the move.
        gtk_window_set_position(window, GTK_WIN_POS_NONE);
        gtk_window_move(window, saved->x, saved->y);
        moved = true;
    }
    // The window owns a reference to the shared slot, so either may go first.
    auto* slot = new Tracked(tracked_);
    g_signal_connect_data(window, "configure-event", G_CALLBACK(on_configure), slot,
        [](gpointer data, GClosure*) { delete static_cast<Tracked*>(data); }, GConnectFlags(0));
    return moved;
}

Result<void> WindowState::save()
{
    auto pos = *tracked_;
    if (!pos)
        return {};
    // Only the position is ours to keep; other windows' entries stay as they were.
    loaded_[std::string(kRememberedWindow)] = json { { "x", pos->x }, { "y", pos->y } };
    return write_file_atomic(file_, loaded_.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
}

} // namespace kelvane::shell
