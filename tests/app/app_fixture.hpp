#pragma once
// A headless application with AppState, a temporary data and game folder, and the backend
// pointed at a loopback https server.
#include "api/api_fixture.hpp"
#include "kelvane/core/dispatcher.hpp"
#include "kelvane/core/headless_app.hpp"
#include "kelvane/core/process.hpp"
#include "kelvane/core/process_watch.hpp"
#include "kelvane/core/settings.hpp"
#include "kelvane/core/state.hpp"
#include "kelvane/core/tasks.hpp"
#include <csignal>
#include <future>
#include <sys/wait.h>
#include <thread>

namespace kelvane::test {

class AppFixture : public LoopbackBackend {
protected:
    void SetUp() override
    {
        LoopbackBackend::SetUp();
        app.states().manage(state);
        set_setting(app, "game_directory", json(game.path().string()));
    }
    void TearDown() override
    {
        TaskPool::shared().wait_idle();
        LoopbackBackend::TearDown();
    }
    void sign_in() { state->lock()->session_token = Secret("session-token"); }
    std::vector<std::string> published() const
    {
        std::vector<std::string> out;
        for (const auto& e : app.events_named("playButtonStatus"))
            out.push_back(e.payload.get<std::string>());
        return out;
    }

    TempDir data { "kelvane-data" };
    TempDir game { "kelvane-game" };
    HeadlessApp app { data.path() };
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
};

// A process the launcher takes for the game: a copy of sleep named like the client.
class FakeGameProcess {
public:
    FakeGameProcess()
    {
        std::filesystem::copy_file("/bin/sleep", dir_ / "Quarrion-Win64-Shipping.exe");
        std::filesystem::permissions(dir_ / "Quarrion-Win64-Shipping.exe", std::filesystem::perms::owner_all);
        ProcessSpec spec;
        spec.program = (dir_ / "Quarrion-Win64-Shipping.exe").string();
        spec.args = { "60" };
        auto child = spawn_process(spec);
        EXPECT_TRUE(child);
        pid_ = child ? child->pid : -1;
        // The new name shows once the kernel has run the exec.
        for (int i = 0; i < 1000 && !is_game_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~FakeGameProcess()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

private:
    TempDir dir_ { "kelvane-fakegame" };
    pid_t pid_ = -1;
};

struct Answer {
    bool ok = false;
    ojson value;
};

// Dispatches like the shell does (on the main loop) and waits for the answer.
inline Answer call(const Dispatcher& dispatcher, HeadlessApp& app, std::string name, json args = json::object())
{
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    app.run_on_main_and_wait([&] {
        bool known = dispatcher.dispatch(app, name, args, [promise](bool ok, const ojson& value) { promise->set_value({ ok, value }); });
        EXPECT_TRUE(known) << name;
    });
    return future.get();
}

} // namespace kelvane::test
