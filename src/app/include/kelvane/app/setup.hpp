#pragma once
// The set-up hook, the tray menu, second starts and the deep-link intake.
#include "kelvane/core/app.hpp"
#include "kelvane/core/json.hpp"
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::app {

inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

// Main thread, once, when the window exists: the deep-link listener, the tray (a failure only
// logs "could not create the tray icon: {}"), then the start-up sign-in as a task nobody waits for.
void setup_app(App& app);

// The tray: id "main", tooltip "Kelvane Launcher", "Show launcher" (show) and "Quit" (quit).
TraySpec tray_spec(App& app);
// Main thread: "show" brings the window forward, "quit" exits 0, anything else does nothing.
void on_tray_menu_event(App& app, std::string_view id);

// The emitter's thread: a payload that is a JSON array of absolute URL texts goes to handle_urls;
// anything else is dropped silently.
void on_deep_link_event(App& app, const json& payload);
// The single-instance listener's thread: raises the window and hands the addresses on. A second
// start whose one argument the deep-link module already announced is carried by that event alone,
// so its address starts exactly one sign-in callback.
void on_second_instance(App& app, std::vector<std::string> argv, std::string cwd);
// Starts one sign-in callback task per text that begins with the bytes "kelvane://"; other texts
// are dropped. Any thread; returns at once.
void handle_urls(App& app, std::vector<std::string> texts);

// The sign-in module installs its callback and start-up task here at start. Until it does, the
// placeholders below run.
using AuthCallback = std::function<void(App&, std::string url)>;
using StartupTask = std::function<void(App&)>;
void set_auth_callback(AuthCallback callback);
void set_startup_auth(StartupTask task);
// Logs that a sign-in address arrived (scheme and host only, never the token).
void placeholder_auth_callback(App& app, std::string url);
// Derives and publishes the launcher state.
void placeholder_startup_auth(App& app);

} // namespace kelvane::app
