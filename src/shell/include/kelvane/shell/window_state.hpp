#pragma once
// Remembers the position (only the position) of the window "main" in ".window-state.json" in
// the application's configuration folder: restored when the window is created, written at exit.
#include "kelvane/core/json.hpp"
#include "kelvane/core/result.hpp"
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkWindow GtkWindow;

namespace kelvane::shell {

inline constexpr std::string_view kWindowStateFile = ".window-state.json";
inline constexpr std::string_view kRememberedWindow = "main";

struct WindowPosition {
    int x = 0;
    int y = 0;
    bool operator==(const WindowPosition&) const = default;
};
struct MonitorRect {
    int x = 0, y = 0, width = 0, height = 0;
};

// The XDG configuration folder joined with the identifier and the file name; nullopt when no
// configuration folder can be resolved.
std::optional<std::filesystem::path> window_state_file(std::string_view identifier);

// The saved position of `label` in the file's JSON: integers "x" and "y"; every other field
// (size, maximised, full screen ...) is ignored. nullopt when absent or malformed.
std::optional<WindowPosition> saved_position(const json& file, std::string_view label);
// Whether the point lies on one of the monitors.
bool on_any_monitor(WindowPosition position, const std::vector<MonitorRect>& monitors);

class WindowState {
public:
    // Main thread, once a run: reads the file (a missing or unreadable file means nothing saved)
    // after removing the temporaries of saves killed in earlier runs.
    explicit WindowState(std::filesystem::path file);

    // Main thread, before the window is shown. For the window "main": moves it to its saved
    // position when that lies on a connected monitor (else it stays where it was put, centred),
    // and follows its position from then on. Other labels are ignored. Answers whether it moved.
    bool attach(GtkWindow* window, std::string_view label);

    // Main thread, at exit (the window may already be gone): writes the last known position of
    // "main" atomically, keeping other windows' entries. Nothing to write when it never had one.
    Result<void> save();

    // The last position the attached window reported.
    std::optional<WindowPosition> position() const { return *tracked_; }

private:
    std::filesystem::path file_;
    json loaded_ = json::object();
    std::shared_ptr<std::optional<WindowPosition>> tracked_;
};

} // namespace kelvane::shell
