#include "api/api_fixture.hpp"
#include "kelvane/app/setup.hpp"
#include "kelvane/core/headless_app.hpp"
#include "kelvane/core/tasks.hpp"
#include "kelvane/core/text.hpp"

#include <algorithm>
#include <atomic>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// Stands in for the sign-in module: records every callback task and every start-up task.
class IntakeFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The hooks are installed before setup_app, which runs the start-up sign-in and registers
        // the listener that later calls them.
        app::set_auth_callback([this](App&, std::string url) {
            // Callback tasks may run on pool threads at the same time, so the list is guarded by
            // the mutex.
            std::lock_guard lock(mutex_);
            callbacks_.push_back(std::move(url));
        });
        app::set_startup_auth([this](App&) { ++startups_; });
        app::setup_app(app_);
    }
    void TearDown() override
    {
        // Waits for pending tasks before clearing the hooks so no task calls a cleared hook or
        // touches the fixture after it is gone.
        TaskPool::shared().wait_idle();
        app::set_auth_callback(nullptr);
        app::set_startup_auth(nullptr);
    }
    std::vector<std::string> callbacks()
    {
        TaskPool::shared().wait_idle();
        std::lock_guard lock(mutex_);
        auto out = callbacks_;
        // Tasks can finish in any order, so the copy is sorted to compare against a fixed
        // expectation.
        std::sort(out.begin(), out.end());
        return out;
    }

    // What the shell does with a second start: the deep-link module announces exactly one argument
    // whose scheme, lower-cased, is "kelvane" in the URL parser's written-back form (imitated here:
    // scheme lower-cased, "%2f" re-cased, blanks encoded), then the program's callback runs, both
    // inside the scope that carries the raw arguments.
    void second_start(std::vector<std::string> args)
    {
        // Element zero is the program path, as in a real second start's argument list.
        std::vector<std::string> argv = { "/opt/kelvane/kelvane-launcher" };
        argv.insert(argv.end(), args.begin(), args.end());
        SecondStartScope raw(argv);
        // Only a single-argument start is announced by an event; starts with zero or two arguments
        // reach the app only through on_second_instance.
        if (args.size() == 1) {
            auto colon = args[0].find(':');
            // When there is no colon, substr takes the whole argument, so the colon check below is
            // what rejects it.
            const std::string scheme = ascii_lower(args[0].substr(0, colon));
            if (colon != std::string::npos && scheme == "kelvane") {
                std::string written = scheme + args[0].substr(colon);
                for (std::size_t at; (at = written.find("%2f")) != std::string::npos;)
                    written.replace(at, 3, "%2F");
                for (std::size_t at; (at = written.find(' ')) != std::string::npos;)
                    written.replace(at, 1, "%20");
                app_.emit("deep-link://new-url", json::array({ written }));
            }
        }
        app::on_second_instance(app_, argv, "/home/player");
    }

    // data_ is declared before app_, so the folder exists when the app is built and is removed
    // only after the app is destroyed.
    TempDir data_ { "kelvane-data" };
    HeadlessApp app_ { data_.path() };
    std::mutex mutex_;
    std::vector<std::string> callbacks_;
    // Atomic because the start-up sign-in may run on a pool thread.
    std::atomic<int> startups_ { 0 };
};

class DeepLinkIntake : public IntakeFixture { };

struct SecondStartCase {
    std::string label;
    std::vector<std::string> args;
    std::vector<std::string> tasks; // the addresses the sign-in callback receives, sorted
};

TEST_F(DeepLinkIntake, EverySecondStartRaisesTheWindowAndEachAddressStartsOneTask)
{
    const std::vector<SecondStartCase> cases = {
        { "no arguments", {}, {} },
        { "one address", { "kelvane://discordauth/tok123" }, { "kelvane://discordauth/tok123" } },
        { "two addresses", { "kelvane://discordauth/a", "kelvane://discordauth/b" }, { "kelvane://discordauth/a", "kelvane://discordauth/b" } },
        { "upper-case scheme", { "KELVANE://discordauth/tok" }, { "kelvane://discordauth/tok" } },
        { "token as given, not re-encoded", { "kelvane://discordauth/a%2fb c" }, { "kelvane://discordauth/a%2fb c" } },
        { "upper-case scheme keeps the raw token", { "KELVANE://discordauth/X%2f" }, { "kelvane://discordauth/X%2f" } },
        { "two, one upper-case", { "KELVANE://discordauth/a", "kelvane://discordauth/b" }, { "kelvane://discordauth/b" } },
        { "web address", { "https://kelvane.example/" }, {} },
        { "exactly the ten bytes", { "kelvane://" }, { "kelvane://" } },
        { "nine bytes", { "kelvane:/" }, {} },
        { "option-like argument", { "--kelvane://discordauth/x" }, {} },
    };
    // Every second start is expected to raise the window exactly once, even one with no arguments,
    // so the count grows by one per case.
    int raised = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        {
            std::lock_guard lock(mutex_);
            callbacks_.clear();
        }
        second_start(c.args);
        EXPECT_EQ(callbacks(), c.tasks);
        EXPECT_EQ(app_.focus_requests(), ++raised);
    }
    EXPECT_EQ(startups_, 1) << "set-up starts the start-up sign-in exactly once";
}

TEST_F(DeepLinkIntake, EventPayloadThatIsNotAListOfAddressesIsDropped)
{
    struct Case {
        std::string label;
        json payload;
        std::vector<std::string> tasks;
    };
    // An array that holds anything other than strings is dropped whole, as is a bare string or an
    // object; within an array of strings, non-kelvane addresses are skipped one by one, as the
    // last case shows.
    const std::vector<Case> cases = {
        { "empty list", json::array(), {} },
        { "bare string", json("kelvane://discordauth/t"), {} },
        { "number in the list", json::array({ "kelvane://discordauth/t", 5 }), {} },
        { "not an address", json::array({ "not a url" }), {} },
        { "object", json { { "url", "kelvane://discordauth/t" } }, {} },
        { "two addresses", json::array({ "kelvane://discordauth/x", "https://kelvane.example/" }), { "kelvane://discordauth/x" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        {
            std::lock_guard lock(mutex_);
            callbacks_.clear();
        }
        app_.emit("deep-link://new-url", c.payload);
        EXPECT_EQ(callbacks(), c.tasks);
    }
    EXPECT_EQ(app_.focus_requests(), 0) << "an event alone does not raise the window";
}

TEST_F(DeepLinkIntake, AnEventOnItsOwnDoesNotSwallowTheNextSecondStart)
{
    // An event with no second start behind it, then a second start that the module did not
    // announce (two arguments): both addresses still arrive.
    app_.emit("deep-link://new-url", json::array({ "kelvane://discordauth/event" }));
    second_start({ "kelvane://discordauth/a", "kelvane://discordauth/b" });
    // Sorted, the event's address comes last; all three still become tasks.
    EXPECT_EQ(callbacks(), (std::vector<std::string> { "kelvane://discordauth/a", "kelvane://discordauth/b", "kelvane://discordauth/event" }));
}

TEST(DeepLinkIntakePlaceholder, LogsTheAddressWithoutItsToken)
{
    TempDir data;
    HeadlessApp app(data.path());
    LogCapture log;
    // The log may show the scheme and the path prefix, but not the token or the query after it,
    // and no event is sent.
    app::placeholder_auth_callback(app, "kelvane://discordauth/SECRET-TOKEN-123?state=x");
    EXPECT_NE(log.text().find("kelvane://discordauth"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("SECRET-TOKEN-123"), std::string::npos);
    EXPECT_TRUE(app.events().empty());
}

class CoreCommandsSetup : public IntakeFixture { };

TEST_F(CoreCommandsSetup, TrayHasTheLauncherMenuAndItsChoicesAct)
{
    auto tray = app_.tray();
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->id, "main");
    EXPECT_EQ(tray->tooltip, "Kelvane Launcher");
    ASSERT_EQ(tray->items.size(), 2u);
    EXPECT_EQ(tray->items[0].id, "show");
    EXPECT_EQ(tray->items[0].label, "Show launcher");
    EXPECT_EQ(tray->items[1].id, "quit");
    EXPECT_EQ(tray->items[1].label, "Quit");

    // Menu ids are matched exactly: empty, different case, a trailing blank and the tray's own id
    // all do nothing.
    for (std::string other : { "", "Show", "QUIT", "show ", "main" })
        tray->on_menu(other);
    EXPECT_EQ(app_.focus_requests(), 0);
    EXPECT_FALSE(app_.exit_code());

    tray->on_menu("show");
    EXPECT_EQ(app_.focus_requests(), 1);
    EXPECT_FALSE(app_.exit_code());
    tray->on_menu("quit");
    // Before quit no exit code is set; quit sets it to 0.
    EXPECT_EQ(app_.exit_code(), 0);
}

TEST(CoreCommandsSetupFailure, TrayFailureOnlyWarnsAndStartUpGoesOn)
{
    TempDir data;
    HeadlessApp app(data.path());
    // Presetting tray_result makes tray creation fail with this message.
    app.tray_result = fail("asset not found: bundled window icon");
    std::atomic<int> startups { 0 };
    std::atomic<int> callbacks { 0 };
    app::set_startup_auth([&](App&) { ++startups; });
    app::set_auth_callback([&](App&, std::string) { ++callbacks; });
    LogCapture log;
    // Setup has to carry on past the failed tray: the start-up sign-in still runs and the
    // deep-link listener is still registered.
    app::setup_app(app);
    app.emit("deep-link://new-url", json::array({ "kelvane://discordauth/t" }));
    TaskPool::shared().wait_idle();
    app::set_auth_callback(nullptr);
    app::set_startup_auth(nullptr);

    EXPECT_NE(log.text().find("[WARN] could not create the tray icon: asset not found: bundled window icon"), std::string::npos) << log.text();
    EXPECT_FALSE(app.tray());
    EXPECT_EQ(startups, 1);
    EXPECT_EQ(callbacks, 1) << "the deep-link listener works without a tray";
}

} // namespace
