/*
 * Gives the depot tests an installed game folder. SetUp puts the shared AppState into the app,
 * registers the depot commands, points game_directory at a temporary folder and writes the install
 * marker and payload files there. Tests then read what the commands sent through event_names,
 * statuses and notifications, and busy() reads the guard flag; TearDown waits for every pooled
 * task so none outlives the fixture's folders.
 */
#pragma once
// An installed game folder, a headless app with AppState and the depot commands, and the events
// the depot worker sends, for the tests that run the tool for real (natively or under Wine).
#include "kelvane/core/dispatcher.hpp"
#include "kelvane/core/headless_app.hpp"
#include "kelvane/core/settings.hpp"
#include "kelvane/core/state.hpp"
#include "kelvane/core/tasks.hpp"
#include "kelvane/game/depot.hpp"
#include "kelvane/game/payload_files.hpp"
#include "kelvane/test/command_call.hpp"
#include "kelvane/test/temp.hpp"
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

namespace kelvane::game::testing {

namespace fs = std::filesystem;
using kelvane::test::call_command;
using kelvane::test::CommandAnswer;
using kelvane::test::EnvScope;
using kelvane::test::FakeHome;
using kelvane::test::start_command;
using kelvane::test::TempDir;
using kelvane::test::wait_for;

class DepotFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        app.states().manage(state);
        register_depot_commands(dispatcher);
        set_setting(app, "game_directory", json(game.path().string()));
        install();
    }
    // The install marker and the five payload files.
    void install()
    {
        kelvane::test::write_text(game / kInstallMarkerName, "");
        for (auto name : kPayloadFileNames)
            kelvane::test::write_text(game / name, "");
    }
    // gtest runs TearDown before members are destroyed, so tasks still running cannot touch the
    // temporary folders after removal.
    void TearDown() override { TaskPool::shared().wait_idle(); }

    fs::path marker() const { return game / kDepotMarkerName; }

    std::vector<std::string> event_names() const
    {
        std::vector<std::string> out;
        for (const auto& e : app.events())
            out.push_back(e.name + (e.payload.is_boolean() ? (e.payload.get<bool>() ? " true" : " false") : ""));
        return out;
    }
    std::vector<json> statuses() const
    {
        std::vector<json> out;
        for (const auto& e : app.events_named("progressStatus"))
            out.push_back(e.payload);
        return out;
    }
    bool shown(const json& status) const
    {
        auto all = statuses();
        // Whole payloads are compared, so a status matches only if its counts and text agree.
        return std::find(all.begin(), all.end(), status) != all.end();
    }
    std::vector<json> notifications() const
    {
        std::vector<json> out;
        for (const auto& e : app.events_named("notification"))
            out.push_back(e.payload);
        return out;
    }
    bool busy() { return state->lock()->busy; }

    FakeHome home;
    TempDir data { "kelvane-data" };
    TempDir game { "kelvane-game" };
    TempDir work { "kelvane-depot" };
    // Declared after data, so data.path() exists when the app is built; the data folder stays
    // apart from FakeHome's.
    HeadlessApp app { data.path() };
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
    Dispatcher dispatcher;
    EnvScope env;
};

} // namespace kelvane::game::testing
