#pragma once
// The desktop webview shell: one GTK window with a WebKit view, the page's bridge (commands with
// replies, events), the app's own asset scheme, and the modules the page uses (store, window,
// clipboard, dialog, event), single instance, deep links, window position, log and tray.
// Only this module and the executable link GTK and WebKit.
#include "kelvane/core/app.hpp"
#include "kelvane/core/dispatcher.hpp"
#include "kelvane/shell/assets.hpp"
#include <functional>
#include <string>
#include <vector>

namespace kelvane::shell {

struct Hooks {
    // Once, before anything else: registers the shared states (AppState, MusicState).
    std::function<void(StateRegistry&)> register_states;
    // Any thread (the single-instance listener's). The second start's argv (program path first)
    // and its working folder. Called after the deep-link module has looked at the arguments.
    std::function<void(App&, std::vector<std::string> argv, std::string cwd)> on_second_instance;
    // Main thread, once, when the loop runs and the window "main" exists.
    std::function<void(App&)> setup;
    // The command handler: page commands that name no module.
    const Dispatcher* dispatcher = nullptr;
};

// Builds the context (on its own thread with an 8 MiB stack) around the page's assets, then the
// application, and runs its loop on the calling (main) thread. Ends the process: exit code 0 for
// a second start handed to the running instance, the application's exit code otherwise; a fatal
// start-up error exits 101 after a message on standard error.
[[noreturn]] void run_application(PageAssets assets, Hooks hooks, int argc, char** argv);

} // namespace kelvane::shell
