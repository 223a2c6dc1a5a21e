/*
 * Tests for the command dispatcher. The fixture pairs a fake home and a headless app with a fresh
 * Dispatcher, and `call` turns the callback-style `dispatch` into a blocking answer. The tests
 * swap in stub bodies with `set_body`, then check several things: exact name lookup, the default
 * rejection of a row with no body, the rules for keyed arguments and their rejection texts, which
 * thread a body runs on, how error text survives JSON, and that a blocked task does not hold up
 * the others.
 */
#include "kelvane/core/dispatcher.hpp"
#include "kelvane/core/headless_app.hpp"
#include "kelvane/core/tasks.hpp"
#include "kelvane/test/temp.hpp"

#include <future>
#include <gtest/gtest.h>
#include <thread>

using namespace kelvane;

namespace {

// One reply from a command: whether it succeeded, and its JSON value or rejection text.
struct Answer {
    bool ok;
    ojson value;
};

// Each test gets its own home, app and dispatcher, so bodies set in one test do not leak into the
// next.
struct DispatcherTest : ::testing::Test {
    test::FakeHome home;
    HeadlessApp app;
    Dispatcher dispatcher;

    // Returns nullopt when `dispatch` reports the name as unhandled. Otherwise it blocks on the
    // future until the callback fires, whether that happens inline or on a worker thread.
    std::optional<Answer> call(std::string_view name, CommandPayload payload = json::object())
    {
        std::promise<Answer> p;
        auto f = p.get_future();
        // The move-only promise sits behind a shared_ptr so that the lambda capturing it stays
        // copyable. The future was taken beforehand, so it is still bound to the same shared
        // state.
        auto shared = std::make_shared<std::promise<Answer>>(std::move(p));
        bool handled = dispatcher.dispatch(app, name, std::move(payload), [shared](bool ok, const ojson& v) { shared->set_value({ ok, v }); });
        if (!handled)
            return std::nullopt;
        return f.get();
    }
};

// Records the keyed arguments a body saw.
CommandBody echo_args()
{
    // Only three command names get keys copied into the reply; any other command gets an empty
    // object. `text`/`number` treat a key as required, while the `opt_` forms fall back through
    // `value_or` when the key is absent.
    return [](CommandInput& in) -> CommandResult {
        ojson out = ojson::object();
        if (in.command == "open_external_url")
            out["url"] = in.text("url");
        if (in.command == "switch_song")
            out["mode"] = in.opt_text("mode").value_or("<none>");
        if (in.command == "change_volume") {
            out["volume"] = in.number("volume");
            out["commit"] = in.opt_bool("commit").value_or(false);
        }
        return out;
    };
}

} // namespace

// Counts every name in the table and how many of them run on the main thread. The other run modes
// are checked only through the total.
TEST_F(DispatcherTest, TableHoldsTheTwentySixCommandsAndTheirRunModes)
{
    auto names = dispatcher.names();
    EXPECT_EQ(names.size(), 26u);
    int main_count = 0;
    for (auto n : names)
        main_count += dispatcher.find(n)->runs == Runs::Main;
    EXPECT_EQ(main_count, 10);
}

TEST_F(DispatcherTest, NameMustMatchExactly)
{
    // A different case, stray whitespace, a suffix or an empty name all make `dispatch` report the
    // name as unhandled, so `call` returns nullopt.
    for (std::string_view name : { "Login", "login ", " login", "logins", "", "plugin:store|load" })
        EXPECT_FALSE(call(name)) << "'" << name << "'";
    EXPECT_EQ(command_not_found_text("Login"), "Command Login not found");
    EXPECT_TRUE(call("login"));
}

// `install_game` has no body by default. It is still handled, but it answers ok=false with a fixed
// text.
TEST_F(DispatcherTest, RowWithoutBodyRejectsAsNotAvailableYet)
{
    auto a = call("install_game");
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->value, "install_game is not available yet in this build of the launcher.");
}

TEST_F(DispatcherTest, KeyedArgumentRules)
{
    for (auto name : { "open_external_url", "switch_song", "change_volume" })
        dispatcher.set_body(name, echo_args());
    struct Case {
        std::string command;
        CommandPayload payload;
        bool ok;
        std::string expect; // the answer's JSON, or a fragment of the rejection
    };
    // A byte payload: keyed commands reject it, as the cases below show.
    std::vector<std::uint8_t> bytes { 1, 2, 3 };
    // Required keys reject absent, null or wrongly typed values, and extra keys are ignored. An
    // optional key treats null, or a payload that is not an object, as absent, yet a present value
    // of the wrong type still rejects. `volume` comes back as 25.0, so `number` yields a floating
    // value.
    const std::vector<Case> cases {
        { "open_external_url", json { { "url", "https://x.example" } }, true, R"({"url":"https://x.example"})" },
        { "open_external_url", json::object(), false, "missing required key `url`" },
        { "open_external_url", json { { "url", nullptr } }, false, "found null, expected a string" },
        { "open_external_url", json { { "url", 5 } }, false, "found a number, expected a string" },
        { "open_external_url", json::array(), false, "not an object" },
        { "open_external_url", bytes, false, "bytes payload" },
        { "open_external_url", json { { "url", "u" }, { "extra", 1 } }, true, R"({"url":"u"})" },
        { "switch_song", json::object(), true, R"({"mode":"<none>"})" },
        { "switch_song", json { { "mode", nullptr } }, true, R"({"mode":"<none>"})" },
        { "switch_song", json("not an object"), true, R"({"mode":"<none>"})" },
        { "switch_song", json { { "mode", "next" } }, true, R"({"mode":"next"})" },
        { "switch_song", json { { "mode", 1 } }, false, "found a number, expected a string" },
        { "switch_song", bytes, false, "bytes payload" },
        { "change_volume", json { { "volume", 25 } }, true, R"({"volume":25.0,"commit":false})" },
        { "change_volume", json { { "volume", 12.5 }, { "commit", true } }, true, R"({"volume":12.5,"commit":true})" },
        { "change_volume", json { { "commit", true } }, false, "missing required key `volume`" },
        { "change_volume", json { { "volume", "25" } }, false, "found a string, expected a number" },
        { "change_volume", json { { "volume", 1 }, { "commit", "yes" } }, false, "found a string, expected a boolean" },
        { "change_volume", json { { "volume", 1 }, { "commit", nullptr } }, true, R"({"volume":1.0,"commit":false})" },
    };
    // For a rejection, the text must contain the expected fragment and also name the command that
    // was called.
    for (const auto& c : cases) {
        auto a = call(c.command, c.payload);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->ok, c.ok) << c.command << " " << a->value.dump();
        if (c.ok)
            EXPECT_EQ(a->value.dump(), c.expect) << c.command;
        else {
            ASSERT_TRUE(a->value.is_string());
            std::string text = a->value.get<std::string>();
            EXPECT_NE(text.find(c.expect), std::string::npos) << text;
            EXPECT_NE(text.find(c.command), std::string::npos) << "names the command: " << text;
        }
    }
}

// A command that reads no keys accepts both a byte payload and unrelated keys.
TEST_F(DispatcherTest, CommandsWithoutKeysIgnoreBytesAndExtraKeys)
{
    dispatcher.set_body("app_version", [](CommandInput&) -> CommandResult { return ojson("0.1.0"); });
    EXPECT_EQ(call("app_version", std::vector<std::uint8_t> { 9 })->value, "0.1.0");
    EXPECT_EQ(call("app_version", json { { "url", "x" } })->value, "0.1.0");
}

// The music_status body writes `main_seen` inside `dispatch`, before it returns, so reading it
// right after needs no locking. The check_online body runs on another thread; `call` waits on the
// future, and that wait orders its write before the read of `task_seen`.
TEST_F(DispatcherTest, MainCommandsAnswerInlineAndTasksRunOnWorkers)
{
    std::thread::id caller = std::this_thread::get_id();
    std::thread::id main_seen, task_seen;
    dispatcher.set_body("music_status", [&](CommandInput&) -> CommandResult {
        main_seen = std::this_thread::get_id();
        return ojson::array({ 0.0, false, false });
    });
    dispatcher.set_body("check_online", [&](CommandInput&) -> CommandResult {
        task_seen = std::this_thread::get_id();
        return tl::unexpected(CommandError::backend_unreachable());
    });
    bool answered_inline = false;
    dispatcher.dispatch(app, "music_status", json::object(), [&](bool, const ojson&) { answered_inline = true; });
    EXPECT_TRUE(answered_inline);
    EXPECT_EQ(main_seen, caller);
    auto a = call("check_online");
    EXPECT_FALSE(a->ok);
    // `backend_unreachable` is serialized to a fixed sentence.
    EXPECT_EQ(a->value, "could not reach the Kelvane backend");
    EXPECT_NE(task_seen, caller);
}

// Quotes, backslashes and control characters in a message reach the answer as the same string.
// Dumping the value and parsing it back also round-trips to the same text.
TEST_F(DispatcherTest, ErrorTextsSurviveJsonEscaping)
{
    std::string nasty = "quote \" backslash \\ newline \n tab \t done";
    dispatcher.set_body("login", [&](CommandInput&) -> CommandResult { return tl::unexpected(CommandError::message(nasty)); });
    auto a = call("login");
    EXPECT_EQ(a->value.get<std::string>(), nasty);
    EXPECT_EQ(serialize_command_error(CommandError::paused()), "Download paused. Press Play to resume.");
    EXPECT_EQ(ojson::parse(a->value.dump()).get<std::string>(), nasty);
}

// Four `install_game` calls all wait on one shared future. `session_info` must still answer while
// they hold their workers.
TEST_F(DispatcherTest, ManyConcurrentTasksAllAnswer)
{
    // A task that blocks for a long time (an install) must not starve the others.
    std::promise<void> release;
    auto released = release.get_future().share();
    dispatcher.set_body("install_game", [released](CommandInput&) -> CommandResult {
        released.wait();
        return ojson(nullptr);
    });
    dispatcher.set_body("session_info", [](CommandInput&) -> CommandResult { return ojson { { "loggedIn", false }, { "insecureStorage", false } }; });
    std::vector<std::future<Answer>> blocked;
    for (int i = 0; i < 4; ++i) {
        auto p = std::make_shared<std::promise<Answer>>();
        blocked.push_back(p->get_future());
        dispatcher.dispatch(app, "install_game", json::object(), [p](bool ok, const ojson& v) { p->set_value({ ok, v }); });
    }
    auto a = call("session_info");
    EXPECT_EQ(a->value.dump(), R"({"loggedIn":false,"insecureStorage":false})");
    // Releasing the future lets all four blocked bodies return null with ok=true.
    release.set_value();
    for (auto& f : blocked)
        EXPECT_TRUE(f.get().ok);
}
