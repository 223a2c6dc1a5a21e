#pragma once
// Calls a command the way the shell does (dispatched on the app's main loop) and hands back its
// answer, for tests that drive command bodies through a Dispatcher.
#include "kelvane/core/dispatcher.hpp"
#include "kelvane/core/headless_app.hpp"
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace kelvane::test {

struct CommandAnswer {
    bool ok = false;
    ojson value;
};

// Starts the command; the future holds its answer once the body (or its task) has answered.
inline std::future<CommandAnswer> start_command(
    const Dispatcher& dispatcher, HeadlessApp& app, std::string name, json args = json::object())
{
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto future = promise->get_future();
    app.run_on_main_and_wait([&] {
        bool known = dispatcher.dispatch(app, name, args, [promise](bool ok, const ojson& value) {
            promise->set_value({ ok, value });
        });
        EXPECT_TRUE(known) << name;
    });
    return future;
}

inline CommandAnswer call_command(
    const Dispatcher& dispatcher, HeadlessApp& app, std::string name, json args = json::object())
{
    return start_command(dispatcher, app, std::move(name), std::move(args)).get();
}

} // namespace kelvane::test
