#include "kelvane/core/log.hpp"
#include "kelvane/core/settings.hpp"
#include "kelvane/shell/context.hpp"
#include "kelvane/shell/deep_link.hpp"
#include "kelvane/shell/shell.hpp"
#include "kelvane/shell/shell_app.hpp"
#include "kelvane/shell/single_instance.hpp"
#include "kelvane/shell/window_state.hpp"
#include <cstdio>
#include <gtk/gtk.h>
#include <memory>

namespace kelvane::shell {

namespace {

[[noreturn]] void fatal(const std::string& message)
{
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    log::close_log_file();
    std::_Exit(101);
}

std::vector<std::string> deep_link_schemes(const AppContext& context)
{
    std::vector<std::string> schemes;
    const json& plugins = context.config.plugins;
    if (plugins.contains("deep-link")) {
        const json& desktop = plugins["deep-link"].value("desktop", json::object());
        for (const auto& s : desktop.value("schemes", json::array()))
            if (s.is_string())
                schemes.push_back(s.get<std::string>());
    }
    return schemes;
}

} // namespace

void run_application(PageAssets assets, Hooks hooks, int argc, char** argv)
{
    // The context, the app and the modules live until the process ends; nothing here unwinds.
    const AppContext* context = new AppContext(build_app_context_on_thread(std::move(assets)));
    const std::string& identifier = context->config.identity.identifier;

    auto* app = new ShellApp(*context, hooks.dispatcher);
    if (hooks.register_states)
        hooks.register_states(app->states());

    // Single instance first: a second start hands over its arguments and ends here with 0,
    // before any window, tray or log line.
    auto instance = ensure_single_instance(identifier, argc, argv);
    if (!instance)
        fatal("error while running the application: " + instance.error().message);

    auto* deep_link = new DeepLink(deep_link_schemes(*context));
    deep_link->take_first_start(std::vector<std::string>(argv, argv + argc));

    std::unique_ptr<WindowState> window_state;
    if (auto file = window_state_file(identifier))
        window_state = std::make_unique<WindowState>(*file);

    // Opened only now: a second start never touches the log file.
    log::open_log_file(launcher_data_dir(*app) / "logs" / "kelvane-launcher.log");

    if (!gtk_init_check(&argc, &argv))
        fatal("error while running the application: cannot open the display");

    // At the start of the loop: the window "main" with its page, then the set-up hook, then
    // second starts (those that came meanwhile waited in the listener's backlog).
    WindowState* state = window_state.release();
    SingleInstance* guard = instance->release();
    app->post_to_main([app, state, guard, deep_link, hooks = std::move(hooks)] {
        if (auto made = app->create_main_window(); !made)
            fatal("Failed to setup app: " + made.error().message);
        if (state) {
            state->attach(app->window(), "main");
            app->add_exit_step([state] {
                if (auto saved = state->save(); !saved)
                    log::warn(log::kShell, "could not save the window position: {}", saved.error().message);
            });
        }
        app->show_main_window();
        if (hooks.setup)
            hooks.setup(*app);
        auto on_second = hooks.on_second_instance;
        // The single-instance listener's thread.
        guard->start([app, deep_link, on_second](std::vector<std::string> args, std::string cwd) {
            SecondStartScope raw(args);
            deep_link->take_second_start(*app, args);
            if (on_second)
                on_second(*app, args, std::move(cwd));
        });
    });
    gtk_main();
    // The loop only ends through the app's exit, which ends the process; be safe anyway.
    app->exit(0);
    for (;;)
        gtk_main_iteration();
}

} // namespace kelvane::shell
