// kelvane-driver: runs launcher commands headless with the real command bodies and prints every
// answer and event as one line. For tests and by-hand checks; never installed.
//
//   input, one per line:   <command> [<JSON arguments>]
//   output:                answer <n> ok <JSON> | answer <n> error <JSON> | event <name> <JSON>
//                          | unknown <n> <text>
// The driver waits for every task to answer before it exits.
//
// KELVANE_E2E_API_BASE and KELVANE_E2E_CA point its backend client at a test's loopback https
// server and trust that server's CA, as the end-to-end test's copy of the launcher does.
#include "kelvane/api/test_seams.hpp"
#include "kelvane/core/dispatcher.hpp"
#include "kelvane/core/headless_app.hpp"
#include "kelvane/core/log.hpp"
#include "kelvane/core/tasks.hpp"
#include "kelvane/wiring/wiring.hpp"

#include <cstdlib>
#include <iostream>
#include <mutex>

using namespace kelvane;

int main(int argc, char** argv)
{
    bool quiet_log = true;
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--log")
            quiet_log = false;
    log::set_stdout(!quiet_log);
    if (const char* base = std::getenv("KELVANE_E2E_API_BASE"))
        api::testing::set_api_base(std::string(base));
    if (const char* ca = std::getenv("KELVANE_E2E_CA"))
        api::testing::trust_extra_ca(ca);
    std::mutex out_mutex;
    auto print = [&](const std::string& line) {
        std::lock_guard lock(out_mutex);
        std::cout << line << std::endl;
    };
    HeadlessApp app;
    app.on_event = [&](const HeadlessApp::Event& e) { print("event " + e.name + " " + to_json_text(e.payload)); };
    Dispatcher dispatcher;
    wiring::register_states(app.states());
    wiring::register_all_commands(dispatcher);

    std::string line;
    int n = 0;
    while (std::getline(std::cin, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        ++n;
        auto space = line.find(' ');
        std::string name = line.substr(0, space);
        json args = json::object();
        if (space != std::string::npos) {
            args = json::parse(line.substr(space + 1), nullptr, false);
            if (args.is_discarded()) {
                print(fmt::format("unknown {} arguments are not JSON", n));
                continue;
            }
        }
        int id = n;
        // Main-thread commands run on the headless main loop, as in the window.
        app.run_on_main_and_wait([&] {
            bool handled = dispatcher.dispatch(app, name, args, [&print, id](bool ok, const ojson& v) {
                print(fmt::format("answer {} {} {}", id, ok ? "ok" : "error", to_json_text(v)));
            });
            if (!handled)
                print(fmt::format("unknown {} {}", id, command_not_found_text(name)));
        });
    }
    TaskPool::shared().wait_idle();
    return 0;
}
