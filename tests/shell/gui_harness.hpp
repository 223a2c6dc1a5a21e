#pragma once
// A real launcher window (the shell's GTK app, the fixture page from the embedded test assets)
// inside the test process. Run under tests/support/gui-env. Waits are for conditions, with a
// generous deadline only as a guard against a hang.
#include "fixture_assets.hpp"
#include "kelvane/core/dispatcher.hpp"
#include "kelvane/shell/context.hpp"
#include "kelvane/shell/shell_app.hpp"
#include "kelvane/test/temp.hpp"
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>

namespace kelvane::shell::testing {

// Runs the default main context until `done` holds; false when the guard deadline passed.
bool pump_until(const std::function<bool()>& done, std::chrono::seconds guard = std::chrono::seconds(60));
// Runs whatever is ready on the main context, without blocking.
void pump_pending();

// Runs a program to its end (argv, no shell) and answers its standard output; nullopt on failure.
std::optional<std::string> run_tool(const std::vector<std::string>& argv);

class GuiTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Creates the app and loads the fixture page; tests may set bodies on `dispatcher` before.
    // Without a `terminate` of its own, the app's exit code lands in `exit_code`.
    void open_window(ShellApp::Options options = {});

    // Runs `body` as an async function in the page with `input` (JSON) bound to the variable
    // `input`; answers the JSON of its result (null for undefined).
    json page(const std::string& body, const json& input = json::object());
    // window.__KELVANE_IPC__.invoke(cmd, args) from the page: {"ok":true,"value":V} or
    // {"ok":false,"error":E}. `args` absent: invoked without arguments. `bytes`: a Uint8Array.
    json invoke(const std::string& cmd, std::optional<json> args = json::object());
    json invoke_bytes(const std::string& cmd, const std::vector<int>& bytes);

    // Page-side recorder of events: listens through the bridge, keeps messages in
    // window.__events[name]. Answers the event id.
    json listen(const std::string& event);
    std::size_t page_events(const std::string& event);

    test::FakeHome home;
    Dispatcher dispatcher;
    std::unique_ptr<AppContext> context;
    std::unique_ptr<ShellApp> app;
    std::optional<int> exit_code;
};

} // namespace kelvane::shell::testing
