/*
 * Exercises the commands that register_core_commands adds to a dispatcher, each called by name
 * through the fixture's run helper against a fake backend server, a fake desktop of opener
 * programs and a captured log. Each test checks the Answer, which is either ok with a JSON value
 * or a rejection whose value is a message for the player. Where it matters, a test also checks
 * what was logged, which programs were started and which launcher state texts were published.
 * Registration happens in SetUp after the base fixture is ready, so every test gets a fresh
 * dispatcher that holds only the core commands.
 */
#include "app_fixture.hpp"
#include "kelvane/app/core_commands.hpp"
#include "launch/opener_fixture.hpp"

using namespace kelvane;
using namespace kelvane::test;
namespace fs = std::filesystem;

namespace {

class CoreCommands : public AppFixture {
protected:
    void SetUp() override
    {
        AppFixture::SetUp();
        app::register_core_commands(dispatcher);
    }
    // Forwards to call with this fixture's dispatcher and app; args default to an empty JSON
    // object so commands without parameters can be run bare.
    Answer run(std::string name, json args = json::object()) { return call(dispatcher, app, std::move(name), std::move(args)); }

    Dispatcher dispatcher;
};

TEST_F(CoreCommands, CheckOnlineAnswersTheStatusOrBackendUnreachable)
{
    // Any body that parses as an integer, zero and negatives included, is answered as that number,
    // so "-3" comes back as the JSON number -3.
    for (std::string body : { "0", "7", "-3" }) {
        server.route("/Client/BackendStatus", [body](const ServedRequest&) { return text_reply(200, body); });
        Answer a = run("check_online");
        ASSERT_TRUE(a.ok) << a.value.dump();
        EXPECT_EQ(a.value, ojson(std::stoi(body)));
    }
    LogCapture log;
    // A body that is not a number gets the same answer to the player as a network failure; only
    // the log tells the two causes apart.
    server.route("/Client/BackendStatus", [](const ServedRequest&) { return text_reply(200, "busy"); });
    Answer a = run("check_online");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, ojson("could not reach the Kelvane backend"));

    // Pointing the API base at a local port nobody listens on makes the request fail before any
    // reply, which is the network-error path.
    api::testing::set_api_base("https://127.0.0.1:" + std::to_string(unused_port()));
    a = run("check_online");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, ojson("could not reach the Kelvane backend"));

    std::string text = log.text();
    std::size_t warnings = 0;
    // Counts occurrences of the warning prefix; the capture started after the successful checks,
    // so exactly two means one warning per failed check.
    for (std::size_t at = text.find("backend status check failed: "); at != std::string::npos; at = text.find("backend status check failed: ", at + 1))
        ++warnings;
    EXPECT_EQ(warnings, 2u) << text;
    EXPECT_NE(text.find("backend status check failed: unexpected response from /Client/BackendStatus: busy"), std::string::npos);
    EXPECT_NE(text.find("backend status check failed: network error: "), std::string::npos);
}

TEST_F(CoreCommands, UpdateLauncherStateAnswersTheTextItPublishes)
{
    // Status 0 means the backend is online, so the state then depends on sign-in: signed out it is
    // LOGIN, and signed in with an empty game folder it is DOWNLOAD.
    server.route("/Client/BackendStatus", [](const ServedRequest&) { return text_reply(200, "0"); });
    Answer a = run("update_launcher_state");
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.value, ojson("LOGIN"));
    // published() holds every state text sent so far; one run must publish exactly one text, equal
    // to the answer.
    EXPECT_EQ(published(), std::vector<std::string> { "LOGIN" });

    sign_in();
    a = run("update_launcher_state");
    EXPECT_EQ(a.value, ojson("DOWNLOAD"));
    EXPECT_EQ(published().back(), "DOWNLOAD");
}

TEST_F(CoreCommands, FolderCommandsCreateAndOpenTheGameAndDataFolders)
{
    FakeDesktop desktop;
    desktop.install("xdg-open");
    // The folder does not exist yet, so the command has to create it, parents included, before
    // handing it to the opener.
    fs::path wanted = game / "not/yet/there";
    set_setting(app, "game_directory", json(wanted.string()));

    Answer a = run("view_game_install");
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_TRUE(a.value.is_null());
    EXPECT_TRUE(fs::is_directory(wanted));
    auto calls = desktop.wait_calls_of("xdg-open");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(FakeDesktop::args_of(calls[0]), std::vector<std::string> { wanted.string() });

    a = run("view_launcher_install");
    ASSERT_TRUE(a.ok);
    // Waits until two calls are recorded; the second opens the app's data folder rather than the
    // game folder.
    calls = desktop.wait_calls_of("xdg-open", 2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(FakeDesktop::args_of(calls[1]), std::vector<std::string> { data.path().string() });
}

TEST_F(CoreCommands, FolderCommandWithoutAnyOpenerRejectsAndWarnsOnce)
{
    // Nothing is installed on this fake desktop, so every opener the command tries fails to start.
    FakeDesktop desktop;
    LogCapture log;
    Answer a = run("view_game_install");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, ojson("could not open the file manager"));
    std::string text = log.text();
    // Without a game_directory setting the game folder's default path is opened; the warning names
    // that path and the opener that failed.
    EXPECT_NE(text.find("failed to open " + game.path().string() + ": kde-open"), std::string::npos) << text;
}

TEST_F(CoreCommands, ExternalLinksMustBeWebAddressesByteForByte)
{
    struct Case {
        std::string url;
        bool opened;
    };
    const std::vector<Case> cases = {
        { "https://kelvane.example/news", true },
        { "http://", true },
        { "HTTPS://kelvane.example", false },
        { " https://kelvane.example", false },
        { "ftp://kelvane.example", false },
        { "javascript:alert(1)", false },
        { "kelvane://discordauth/token", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // A fresh desktop and log for each case keep one address's calls and log lines from
        // showing up in the next case.
        FakeDesktop desktop;
        desktop.install("firefox");
        LogCapture log;
        Answer a = run("open_external_url", { { "url", c.url } });
        if (c.opened) {
            ASSERT_TRUE(a.ok) << a.value.dump();
            auto calls = desktop.wait_calls_of("firefox");
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(FakeDesktop::args_of(calls[0]), std::vector<std::string> { c.url });
        } else {
            EXPECT_FALSE(a.ok);
            EXPECT_EQ(a.value, ojson("only web links can be opened"));
            EXPECT_TRUE(desktop.calls().empty()) << "no program is started";
            EXPECT_NE(log.text().find("refused to open a non-web url"), std::string::npos);
            EXPECT_EQ(log.text().find(c.url), std::string::npos) << "the address itself is not logged";
        }
    }
    // A desktop with no browser installed: the address passes the check, but starting a browser
    // fails, which gives a different message from a refusal.
    FakeDesktop nothing;
    LogCapture log;
    Answer a = run("open_external_url", { { "url", "https://kelvane.example" } });
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, ojson("could not open your browser"));
    EXPECT_NE(log.text().find("failed to open link: no browser could be started"), std::string::npos) << log.text();
}

TEST_F(CoreCommands, VersionAndTheMissingUpdateFeed)
{
    Answer a = run("app_version");
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.value, ojson("0.1.0"));
    // Two rounds show that repeating the calls changes nothing; the second round passes an onEvent
    // channel string, and install_update still rejects without sending any event.
    for (int i = 0; i < 2; ++i) {
        a = run("fetch_update");
        ASSERT_TRUE(a.ok);
        EXPECT_TRUE(a.value.is_null());
        a = run("install_update", i == 0 ? json::object() : json { { "onEvent", "__CHANNEL__:7" } });
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value, ojson("no update feed is configured yet"));
    }
    EXPECT_TRUE(app.events().empty()) << "none of these sends anything";
}

} // namespace
