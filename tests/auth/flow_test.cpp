// Sign-in flows against the loopback https backend, on a private bus with an unlocked
// gnome-keyring: the reply classes through the callback and the start-up sign-in, the request
// body, the pending sign-in rules, the commands and the keyring interplay.
#include "auth_fixture.hpp"
#include "kelvane/app/setup.hpp"
#include "kelvane/core/settings.hpp"

#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;
using namespace kelvane;
using namespace kelvane::test;
using namespace std::chrono_literals;

namespace {

// Level 2 notices for a callback with no pending login, one past the time limit, and one whose
// backend cannot be reached.
const Notice kUnsolicited { "That sign-in link was not for a login started here. Press Login again.", 2 };
const Notice kTooLate { "That sign-in took too long. Please try again.", 2 };
const Notice kUnreachable { "Could not reach the Kelvane backend. Click Open Launcher again to retry.", 2 };

// Refuses to run unless the wrapper started a keyring, because these flows expect store_session to
// reach the keyring.
class SignInFlow : public SignInFixture {
protected:
    void SetUp() override
    {
        SignInFixture::SetUp();
        ASSERT_TRUE(bus_has_keyring()) << "run me through tests/support/private-bus --keyring";
    }
    // A fresh run of the launcher on the same machine: empty state, no events.
    void restart()
    {
        auto g = state->lock();
        *g = AppStateData {};
        // The state lock is released before clearing events, so it is never held across that call.
        g.unlock();
        app.clear_events();
    }
    // Searches the captured log for each of the three tokens these tests use.
    void expect_no_token_logged()
    {
        std::string text = log.text();
        for (const char* token : { "browser-token", "stored-token", "backend-token" })
            EXPECT_EQ(text.find(token), std::string::npos) << token << " in the log:\n" << text;
    }
};

// One class of backend reply, with its expected outcome both through the callback and through the
// start-up sign-in.
struct ReplyRow {
    const char* name;
    std::function<void(SignInFlow&)> arrange;
    // Through the callback, with a pending sign-in.
    std::vector<Notice> notices;
    std::vector<std::string> callback_states;
    std::optional<std::string> callback_session;
    // True when the callback leaves the pending sign-in in place, so the same browser page can be
    // tried again.
    bool pending_given_back;
    // Through the start-up sign-in, with "stored-token" in the keyring.
    std::optional<std::string> startup_session;
    std::vector<std::string> startup_states;
};

} // namespace

// Some rows differ between the two paths. "maintenance" shows MAINTENANCE and drops the callback
// session, yet start-up keeps stored-token and shows DOWNLOAD. "nothing listening" keeps the
// stored session but shows OFFLINE.
TEST_F(SignInFlow, EachReplyClassThroughTheCallbackAndTheStartUp)
{
    auto reply = [](HttpReply r) { return [r](SignInFlow& f) { f.answer_with(r); }; };
    const ReplyRow rows[] = {
        { "valid", reply(json_reply(R"({"status":5})")), { kSignedIn }, { "DOWNLOAD" }, "browser-token",
            false, "stored-token", { "DOWNLOAD" } },
        { "replacement token", reply(json_reply(R"({"status":1,"newToken":"backend-token"})")), { kSignedIn }, { "DOWNLOAD" },
            "backend-token", false, "backend-token", { "DOWNLOAD" } },
        { "maintenance", reply(json_reply(R"({"maintenance":true,"status":1,"ntoken":"backend-token"})")),
            { { "The Server is in Maintenance mode.", 2 } }, { "MAINTENANCE" }, std::nullopt, false, "stored-token", { "DOWNLOAD" } },
        { "banned", reply(json_reply(R"({"code":"3"})")), { { "YOU ARE BANNED!", 2 } }, {}, std::nullopt, false, std::nullopt,
            { "LOGIN" } },
        { "other refusal", reply(json_reply(R"({"status":1})")),
            { { "An error has occurred while logging in, please try again. (Err: login was refused by the server (status 1))", 2 } },
            {}, std::nullopt, false, std::nullopt, { "LOGIN" } },
        { "malformed body", reply(text_reply(200, "<html>browser-token</html>")),
            { { "An error has occurred while logging in, please try again. (Err: the server sent a response we could not read)", 2 } },
            {}, std::nullopt, false, std::nullopt, { "LOGIN" } },
        { "error status", reply(json_reply(R"({"status":5})", 503)), { kUnreachable }, {}, std::nullopt, true, "stored-token",
            { "DOWNLOAD" } },
        { "nothing listening",
            [](SignInFlow&) { api::testing::set_api_base("https://127.0.0.1:" + std::to_string(unused_port())); }, { kUnreachable },
            {}, std::nullopt, true, "stored-token", { "OFFLINE" } },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The API base is global, and the "nothing listening" row moves it, so every row sets it
        // back first.
        api::testing::set_api_base(server.base_url());
        restart();
        secret::delete_session(data.path());
        row.arrange(*this);

        // Ten seconds is well inside the 600 s limit tested below, so the reply decides the
        // outcome.
        set_pending(now() - 10s);
        auth::handle_auth_callback(app, kAddress);
        EXPECT_EQ(notices(), row.notices);
        EXPECT_EQ(published(), row.callback_states);
        EXPECT_EQ(session(), row.callback_session);
        EXPECT_EQ(stored(), row.callback_session);
        // Only the unreachable rows ("error status" and "nothing listening") keep the pending
        // sign-in.
        EXPECT_EQ(pending().has_value(), row.pending_given_back);
        EXPECT_FALSE(insecure());

        restart();
        secret::delete_session(data.path());
        // Start-up needs a session in the keyring. If the store fails, the rest of the row is
        // meaningless.
        ASSERT_EQ(secret::store_session(data.path(), Secret("stored-token")), secret::SessionStore::Keyring);
        auth::startup_auth(app);
        EXPECT_EQ(notices(), std::vector<Notice> {}) << "the start-up sign-in tells the player nothing";
        EXPECT_EQ(published(), row.startup_states);
        EXPECT_EQ(session(), row.startup_session);
        EXPECT_EQ(stored(), row.startup_session) << "a refused session is deleted, a kept one stored again";
        EXPECT_FALSE(insecure());
    }
    expect_no_token_logged();
}

TEST_F(SignInFlow, RequestBodyCarriesTheThirteenKeysInOrder)
{
    set_pending(now());
    // The address holds percent escapes, which must reach the backend undecoded.
    auth::handle_auth_callback(app, "kelvane://discordauth/a%2Fb%41.x");
    auto requests = server.requests();
    auto sent = std::find_if(requests.begin(), requests.end(), [](const ServedRequest& r) { return r.path == "/Client/LauncherAuth"; });
    ASSERT_NE(sent, requests.end());
    EXPECT_EQ(sent->method, "POST");
    EXPECT_EQ(sent->header("content-type"), "application/json");
    // ojson keeps keys in insertion order, so iterating over it gives the order in which the
    // launcher wrote them.
    ojson body = ojson::parse(sent->body);
    std::vector<std::string> keys;
    for (auto it = body.begin(); it != body.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys,
        (std::vector<std::string> { "token", "isVirtualMachine", "hypervisorVendor", "diskVolumeSerial", "smbiosUuid", "macAddress",
            "cpuId", "windowsMachineGuid", "linuxMachineId", "linuxDmiProductUuid", "monitorIdentifiers", "hidDeviceIdentifiers",
            "audioDeviceIdentifiers" }));
    EXPECT_EQ(body["token"], "a%2Fb%41.x") << "the token reaches the backend as the address held it";
    for (const char* always_null : { "diskVolumeSerial", "smbiosUuid", "windowsMachineGuid" })
        EXPECT_TRUE(body[always_null].is_null()) << always_null;
    EXPECT_TRUE(body["isVirtualMachine"].is_boolean());
    for (const char* optional_text : { "hypervisorVendor", "macAddress", "cpuId", "linuxMachineId", "linuxDmiProductUuid" })
        EXPECT_TRUE(body[optional_text].is_null() || body[optional_text].is_string()) << optional_text;
    for (const char* list : { "monitorIdentifiers", "hidDeviceIdentifiers", "audioDeviceIdentifiers" })
        EXPECT_TRUE(body[list].is_array()) << list;
    // A re-dump equal to the raw body shows the body had no extra whitespace.
    EXPECT_EQ(body.dump(), sent->body) << "compact, in the order written";
}

// The limit is 600 s and exclusive: 599.9 s is accepted and 600.0 s is refused. A start time later
// than now is also accepted.
TEST_F(SignInFlow, PendingSignInRules)
{
    struct Row {
        const char* name;
        std::optional<std::chrono::milliseconds> started_ago; // none: no login before
        std::vector<Notice> notices;
        std::size_t requests;
    } rows[] = {
        { "no login before", std::nullopt, { kUnsolicited }, 0 },
        { "599.9 s after login", 599'900ms, { kSignedIn }, 1 },
        { "600.0 s after login", 600'000ms, { kTooLate }, 0 },
        { "a clock that reads earlier than the start", -5'000ms, { kSignedIn }, 1 },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        restart();
        // The server counts requests across rows, so each row compares only its own difference.
        std::size_t before = auth_requests();
        if (row.started_ago)
            set_pending(now() - *row.started_ago);
        auth::handle_auth_callback(app, kAddress);
        EXPECT_EQ(notices(), row.notices);
        EXPECT_EQ(auth_requests() - before, row.requests);
        EXPECT_FALSE(pending()) << "the pending sign-in is taken whatever the outcome";
        // The same address again: the pending sign-in is gone.
        app.clear_events();
        auth::handle_auth_callback(app, kAddress);
        EXPECT_EQ(notices(), std::vector<Notice> { kUnsolicited });
    }
}

// At 30 s the backend is unreachable, so the pending sign-in is given back. The retry at 90 s
// total is still inside the limit and succeeds.
TEST_F(SignInFlow, UnreachableBackendGivesThePendingSignInBack)
{
    answer_with(json_reply("{}", 502));
    auto started = now();
    set_pending(started);
    advance(30s);
    auth::handle_auth_callback(app, kAddress);
    EXPECT_EQ(notices(), std::vector<Notice> { kUnreachable });
    EXPECT_EQ(pending(), started) << "the first start time, not the time of the failure";

    // The same browser page again, within the first limit: asked again, and this time it works.
    answer_with(json_reply("{}"));
    advance(60s);
    app.clear_events();
    auth::handle_auth_callback(app, kAddress);
    EXPECT_EQ(notices(), std::vector<Notice> { kSignedIn });
    EXPECT_EQ(auth_requests(), 2u);
    EXPECT_EQ(session(), "browser-token");

    // Unreachable while a newer login started: the newer one stays.
    restart();
    set_pending(started);
    auto newer = now() + 5s;
    // The route sets a newer pending time while the request is in flight. The failure path must
    // keep that time rather than restore the older start.
    server.route("/Client/LauncherAuth", [this, newer](const ServedRequest&) {
        set_pending(newer);
        return json_reply("{}", 500);
    });
    auth::handle_auth_callback(app, kAddress);
    EXPECT_EQ(pending(), newer);
}

TEST_F(SignInFlow, OneAddressDeliveredTwiceSignsInOnce)
{
    // Makes the callbacks run as tasks, so the two deliveries can overlap.
    auth::install_sign_in_tasks();
    set_pending(now());
    app::handle_urls(app, { kAddress, kAddress });
    TaskPool::shared().wait_idle();
    auto got = notices();
    // The two tasks finish in no fixed order, so the notices are sorted before comparing.
    std::sort(got.begin(), got.end(), [](const Notice& a, const Notice& b) { return a.text < b.text; });
    EXPECT_EQ(got, (std::vector<Notice> { kSignedIn, kUnsolicited }));
    EXPECT_EQ(auth_requests(), 1u);
    // The hooks are cleared so later tests do not run these sign-in tasks.
    app::set_auth_callback(nullptr);
    app::set_startup_auth(nullptr);
}

TEST_F(SignInFlow, AddressThatIsNoCallbackOnlyLogsItsScheme)
{
    auto since = now();
    set_pending(since);
    // A wrong host, an empty token, and a query instead of a path each count as no callback. They
    // leave the pending time as it was.
    for (const char* address : { "kelvane://other/browser-token", "kelvane://discordauth/", "kelvane://discordauth?browser-token" }) {
        auth::handle_auth_callback(app, address);
        EXPECT_EQ(pending(), since) << address;
    }
    EXPECT_TRUE(notices().empty());
    EXPECT_EQ(auth_requests(), 0u);
    std::string text = log.text();
    // Only the scheme is logged, so no token from these addresses reaches the log.
    EXPECT_NE(text.find("deep link was not a discordauth callback: kelvane://\n"), std::string::npos) << text;
    expect_no_token_logged();
}

TEST_F(SignInFlow, LoginOpensTheAuthorizeLinkAndRestartsThePendingClock)
{
    TempDir bin { "kelvane-browser" };
    fs::path opened = bin / "opened.txt";
    write_text(bin / "browser", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + opened.string() + "'\n");
    ::chmod((bin / "browser").c_str(), 0755);
    EnvScope env;
    env.set("PATH", bin.path().string());
    env.set("BROWSER", (bin / "browser").string());
    // The surrounding spaces are trimmed, giving the client id 4242 in the expected link.
    set_setting(app, "discord_client_id", json("  4242  "));

    auto first = now();
    auto answer = call("login");
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value, nullptr);
    EXPECT_EQ(pending(), first);
    std::string expected = auth::build_authorize_url("4242");
    // The browser runs without being waited for, so this polls for up to 1000 × 10 ms, which is 10
    // s.
    for (int i = 0; i < 1000 && read_text(opened).empty(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(read_text(opened), expected + "\n");

    advance(42s);
    EXPECT_TRUE(call("login").ok);
    EXPECT_EQ(pending(), first + 42s) << "pressing Login again restarts the clock";

    auto link = call("sign_in_link");
    EXPECT_TRUE(link.ok);
    EXPECT_EQ(link.value, expected);
    // A blank client id setting falls back to the built-in id.
    set_setting(app, "discord_client_id", json("   "));
    EXPECT_EQ(call("sign_in_link").value, auth::build_authorize_url(auth::builtin_client_id()));
}

TEST_F(SignInFlow, LoginWithoutABrowserFailsButTheCopiedLinkStillWorks)
{
    TempDir empty { "kelvane-nobin" };
    EnvScope env;
    env.set("PATH", empty.path().string());
    env.unset("BROWSER");
    auto answer = call("login");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "Could not open a browser. Use Settings -> Copy sign-in link and paste it into your browser.");
    EXPECT_NE(log.text().find("could not open the browser: no browser could be started"), std::string::npos) << log.text();
    // The pending sign-in is set even though the browser failed, so a link opened by hand is still
    // accepted.
    ASSERT_TRUE(pending());

    // Advancing 599 s stays under the 600 s limit.
    advance(599s);
    auth::handle_auth_callback(app, kAddress);
    EXPECT_EQ(notices(), std::vector<Notice> { kSignedIn });
}

TEST_F(SignInFlow, SignInSurvivesARestartAndLogoutForgetsIt)
{
    set_pending(now());
    auth::handle_auth_callback(app, kAddress);
    EXPECT_EQ(secret::keyring_read(), "browser-token") << "stored in the keyring";
    // With a working keyring no file is written.
    EXPECT_FALSE(fs::exists(data / "session.token"));
    EXPECT_EQ(call("session_info").value.dump(), R"({"loggedIn":true,"insecureStorage":false})");

    restart();
    EXPECT_EQ(call("session_info").value.dump(), R"({"loggedIn":false,"insecureStorage":false})");
    auth::startup_auth(app);
    EXPECT_EQ(session(), "browser-token");
    EXPECT_EQ(published(), std::vector<std::string> { "DOWNLOAD" });
    EXPECT_EQ(call("session_info").value.dump(), R"({"loggedIn":true,"insecureStorage":false})");

    // A pending sign-in is set so the check after logout shows that logout clears it too.
    set_pending(now());
    app.clear_events();
    auto answer = call("logout");
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, nullptr);
    EXPECT_EQ(notices(), std::vector<Notice>({ { "Successfully logged out!", 1 } }));
    EXPECT_EQ(published(), std::vector<std::string> { "LOGIN" });
    EXPECT_EQ(session(), std::nullopt);
    EXPECT_FALSE(pending());
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_EQ(call("session_info").value.dump(), R"({"loggedIn":false,"insecureStorage":false})");

    // Logging out when signed out still tells the player and shows LOGIN.
    app.clear_events();
    EXPECT_TRUE(call("logout").ok);
    EXPECT_EQ(notices(), std::vector<Notice>({ { "Successfully logged out!", 1 } }));
    EXPECT_EQ(published(), std::vector<std::string> { "LOGIN" });
}

// A file session found at start-up is moved into the keyring, and the file is deleted, so storage
// is not insecure.
TEST_F(SignInFlow, StartUpMovesAFileSessionIntoTheWorkingKeyring)
{
    write_text(data / "session.token", "stored-token\n");
    ::chmod((data / "session.token").c_str(), 0600);
    auth::startup_auth(app);
    EXPECT_EQ(session(), "stored-token");
    EXPECT_EQ(secret::keyring_read(), "stored-token");
    EXPECT_FALSE(fs::exists(data / "session.token"));
    EXPECT_FALSE(insecure());
}

TEST_F(SignInFlow, StartUpCallbackThatFinishedFirstWins)
{
    ASSERT_EQ(secret::store_session(data.path(), Secret("stored-token")), secret::SessionStore::Keyring);
    // The browser sign-in completes while the start-up check waits for the backend.
    server.route("/Client/LauncherAuth", [this](const ServedRequest& r) {
        // Only the start-up request carries stored-token, so the callback's own request does not
        // start the callback again.
        if (r.body.find("stored-token") != std::string::npos) {
            set_pending(now());
            auth::handle_auth_callback(app, kAddress);
        }
        return json_reply("{}");
    });
    auth::startup_auth(app);
    // The browser token that arrived during the start-up check must not be replaced by the older
    // stored one.
    EXPECT_EQ(session(), "browser-token");
    EXPECT_EQ(stored(), "browser-token");
}

// The player signs out while the start-up check of the last run's session waits for the backend:
// the check must not bring the session back, whatever the backend answers.
TEST_F(SignInFlow, SignOutWhileTheStartUpCheckWaitsStays)
{
    // Runs once with an empty reply and once with a reply that carries a token, so that neither
    // can bring the session back.
    for (const char* reply : { "{}", R"({"token":"replacement-token"})" }) {
        SCOPED_TRACE(reply);
        *state->lock() = AppStateData {};
        ASSERT_EQ(secret::store_session(data.path(), Secret("stored-token")), secret::SessionStore::Keyring);
        server.route("/Client/LauncherAuth", [this, reply](const ServedRequest&) {
            // The logout runs while the start-up request is still outstanding.
            EXPECT_TRUE(call("logout").ok);
            return json_reply(reply);
        });
        app.clear_events();
        auth::startup_auth(app);
        EXPECT_EQ(session(), std::nullopt);
        EXPECT_EQ(stored(), std::nullopt);
        EXPECT_FALSE(secret::keyring_read().has_value()) << "still in the keyring";
        // Only the last published state is checked, because start-up may have published others
        // before the logout.
        EXPECT_EQ(published().back(), "LOGIN");
    }
}

TEST_F(SignInFlow, FileSessionUnderALockedKeyringCountsAsInsecure)
{
    // A locked keyring still answers "no entry" to the probe, but the store can't reach it and
    // the token lands in the file: that must show as insecure storage.
    write_text(data / "session.token", "stored-token");
    // Locks the login collection over D-Bus. The test cannot continue unless gdbus exits with 0.
    ASSERT_EQ(std::system("gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
                          "--method org.freedesktop.Secret.Service.Lock \"['/org/freedesktop/secrets/collection/login']\" >/dev/null"),
        0);
    auth::startup_auth(app);
    EXPECT_EQ(session(), "stored-token");
    // The file stays because the keyring could not take the token.
    EXPECT_TRUE(fs::exists(data / "session.token"));
    EXPECT_TRUE(insecure());
    EXPECT_EQ(call("session_info").value.dump(), R"({"loggedIn":true,"insecureStorage":true})");
}
