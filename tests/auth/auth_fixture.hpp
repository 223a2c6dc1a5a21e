#pragma once
// A headless launcher with the sign-in commands, a loopback https backend, a clock the test
// moves by hand and a record of the page events. The test process runs on a private session bus
// (tests/support/private-bus), with or without a keyring: KELVANE_BUS_KIND says which.
#include "api/api_fixture.hpp"
#include "kelvane/auth/sign_in.hpp"
#include "kelvane/core/dispatcher.hpp"
#include "kelvane/core/headless_app.hpp"
#include "kelvane/core/state.hpp"
#include "kelvane/core/tasks.hpp"
#include "kelvane/secret/session_store.hpp"
#include <cstdlib>
#include <future>
#include <mutex>

namespace kelvane::test {

inline bool bus_has_keyring()
{
    const char* kind = std::getenv("KELVANE_BUS_KIND");
    return kind && std::string_view(kind) == "keyring";
}

struct Notice {
    std::string text;
    int level;
    friend bool operator==(const Notice&, const Notice&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Notice& n) { return os << "[" << n.text << ", " << n.level << "]"; }
};

// The sign-in address the browser hands over, and the notice a sign-in with it ends in.
inline constexpr const char* kAddress = "kelvane://discordauth/browser-token";
inline const Notice kSignedIn { "Successfully logged in!", 1 };

class SignInFixture : public LoopbackBackend {
public:
    using clock = std::chrono::steady_clock;

    void SetUp() override
    {
        LoopbackBackend::SetUp();
        app.states().manage(state);
        app.states().manage(std::make_shared<auth::SignInClock>(auth::SignInClock { [this] { return now(); } }));
        auth::register_auth_commands(dispatcher);
        server.route("/Client/BackendStatus", [](const ServedRequest&) { return text_reply(200, "0"); });
        answer_with(json_reply("{}"));
        secret::delete_session(data.path());
    }
    void TearDown() override
    {
        TaskPool::shared().wait_idle();
        secret::delete_session(data.path());
        LoopbackBackend::TearDown();
    }

    // What /Client/LauncherAuth answers from now on.
    void answer_with(HttpReply reply)
    {
        server.route("/Client/LauncherAuth", [reply](const ServedRequest&) { return reply; });
    }
    std::size_t auth_requests() const { return server.requests_to("/Client/LauncherAuth"); }

    clock::time_point now() const
    {
        std::lock_guard lock(clock_mutex_);
        return now_;
    }
    void advance(clock::duration d)
    {
        std::lock_guard lock(clock_mutex_);
        now_ += d;
    }
    void set_pending(std::optional<clock::time_point> since) { state->lock()->pending_login_since = since; }
    std::optional<clock::time_point> pending() { return state->lock()->pending_login_since; }
    std::optional<std::string> session()
    {
        auto g = state->lock();
        return g->session_token ? std::optional<std::string>(g->session_token->reveal()) : std::nullopt;
    }
    bool insecure() { return state->lock()->insecure_storage; }
    std::optional<std::string> stored() { return reveal(secret::read_stored_session(data.path())); }
    static std::optional<std::string> reveal(const std::optional<Secret>& s)
    {
        return s ? std::optional<std::string>(s->reveal()) : std::nullopt;
    }

    std::vector<Notice> notices() const
    {
        std::vector<Notice> out;
        for (const auto& e : app.events_named("notification"))
            out.push_back({ e.payload.at(0).get<std::string>(), e.payload.at(1).get<int>() });
        return out;
    }
    std::vector<std::string> published() const
    {
        std::vector<std::string> out;
        for (const auto& e : app.events_named("playButtonStatus"))
            out.push_back(e.payload.get<std::string>());
        return out;
    }

    struct Answer {
        bool ok = false;
        ojson value;
    };
    // Dispatches like the shell does (on the main loop) and waits for the answer.
    Answer call(std::string name) { return call_async(std::move(name)).get(); }
    // The same without waiting; from any thread.
    std::future<Answer> call_async(std::string name)
    {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        app.post_to_main([this, name, promise] {
            bool known = dispatcher.dispatch(app, name, json::object(),
                [promise](bool ok, const ojson& value) { promise->set_value({ ok, value }); });
            EXPECT_TRUE(known) << name;
        });
        return future;
    }

    TempDir data { "kelvane-data" };
    HeadlessApp app { data.path() };
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
    Dispatcher dispatcher;
    LogCapture log;

private:
    mutable std::mutex clock_mutex_;
    clock::time_point now_ = clock::time_point(std::chrono::hours(1000));
};

} // namespace kelvane::test
