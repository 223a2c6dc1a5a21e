// The launcher: the commands of every module, the shared states and the set-up hook, handed to
// the shell, which runs the window until the process ends.
#include "kelvane/app/setup.hpp"
#include "kelvane/shell/shell.hpp"
#include "kelvane/wiring/wiring.hpp"
#include "page_assets.hpp"

int main(int argc, char** argv)
{
    static kelvane::Dispatcher dispatcher;
    kelvane::wiring::register_all_commands(dispatcher);

    kelvane::shell::Hooks hooks;
    hooks.register_states = kelvane::wiring::register_states;
    hooks.on_second_instance = kelvane::app::on_second_instance;
    hooks.setup = kelvane::app::setup_app;
    hooks.dispatcher = &dispatcher;
    kelvane::shell::run_application(kelvane::embedded::page_assets(), std::move(hooks), argc, argv);
}
