/*
 * Checks compute_launcher_state, which derives one state text from backend status, sign-in, the
 * install markers in the game folder and the remote game version, and publishes it. Each StateCase
 * row sets up those facts with arrange; check then computes the state once and verifies its text,
 * that it was published exactly once, and how many version requests reached the server. The table
 * rows expect this order: unreachable backend gives OFFLINE, a nonzero status MAINTENANCE, no
 * session LOGIN and no install marker DOWNLOAD. Only after those are the version and the depot
 * marker weighed. Two further tests cover a running game and that the state lock is released while
 * the status request is in flight.
 */
#include "app_fixture.hpp"
#include "kelvane/app/launcher_state.hpp"

using namespace kelvane;
using namespace kelvane::test;

namespace {

struct StateCase {
    std::string label;
    std::optional<std::string> status; // nullopt: backend unreachable
    bool signed_in;
    bool installed;
    std::optional<std::string> version_marker; // content of .kelvane_version
    bool depot;
    std::optional<std::string> remote; // the UpdateExtraGame body; nullopt: 503
    std::string expected;
    int version_requests; // how often the game version was asked for
};

// Lets gtest print a row by its label in failure messages instead of dumping its bytes.
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.label; }

class LauncherStateTest : public AppFixture {
protected:
    void arrange(const StateCase& c)
    {
        if (c.status) {
            std::string body = *c.status;
            server.route("/Client/BackendStatus", [body](const ServedRequest&) { return text_reply(200, body); });
        } else {
            // Redirects all API requests, so the version request would fail too; the offline rows
            // expect it never to be made.
            api::testing::set_api_base("https://127.0.0.1:" + std::to_string(unused_port()));
        }
        if (c.remote) {
            std::string body = *c.remote;
            server.route("/Client/UpdateExtraGame", [body](const ServedRequest&) { return json_reply(body); });
        } else {
            // A 503 reply makes the version request fail, the row's "unreachable feed" case.
            server.route("/Client/UpdateExtraGame", [](const ServedRequest&) { return text_reply(503, "down"); });
        }
        if (c.signed_in)
            sign_in();
        // Empty files are enough; only the markers' presence counts, except the version marker,
        // whose text is read.
        if (c.installed)
            write_text(game / ".kelvane_inst", "");
        if (c.version_marker)
            write_text(game / ".kelvane_version", *c.version_marker);
        if (c.depot)
            write_text(game / ".kelvane_depot", "");
    }

    void check(const StateCase& c)
    {
        LauncherState state = app::compute_launcher_state(app);
        EXPECT_EQ(launcher_state_text(state), c.expected);
        EXPECT_EQ(published(), std::vector<std::string> { c.expected }) << "published once, the same text";
        // Counts confirm that the version is asked for only when the earlier checks pass: 0 for
        // OFFLINE, MAINTENANCE, LOGIN and not-installed rows, 1 otherwise.
        EXPECT_EQ(server.requests_to("/Client/UpdateExtraGame"), static_cast<std::size_t>(c.version_requests));
    }
};

const std::string kRemote142 = R"({"version":"1.4.2","url":"https://cdn.kelvane.example/game-1.4.2.zip"})";

// Each case runs in a fresh fixture; the table runs once per row.
class LauncherStateTable : public LauncherStateTest, public ::testing::WithParamInterface<StateCase> { };

TEST_P(LauncherStateTable, DerivesTheStateFromTheFactsInOrder)
{
    arrange(GetParam());
    check(GetParam());
}

// Rows read as follows. The marker "1.4.2\n" trims to 1.4.2 and matches the remote, giving PLAY
// with a depot marker and DOWNLOAD without. A remote "1.4.2 " with a blank is not trimmed and
// differs, and an older or empty remote also differs, giving UPDATE. The number 7 matches the
// marker "7". A missing or blank marker gives PLAY. A failed request or an unusable body gives
// PLAY with a depot marker and DOWNLOAD without.
INSTANTIATE_TEST_SUITE_P(LauncherState, LauncherStateTable,
    ::testing::Values(
        StateCase { "offline", std::nullopt, true, true, "1.4.2", true, kRemote142, "OFFLINE", 0 },
        StateCase { "maintenance", "1", true, true, "1.4.2", true, kRemote142, "MAINTENANCE", 0 },
        StateCase { "negative_maintenance", "-1", false, false, std::nullopt, false, kRemote142, "MAINTENANCE", 0 },
        StateCase { "signed_out", "0", false, true, "1.4.2", true, kRemote142, "LOGIN", 0 },
        StateCase { "not_installed", "0", true, false, "1.4.2", true, kRemote142, "DOWNLOAD", 0 },
        StateCase { "no_version_marker", "0", true, true, std::nullopt, false, kRemote142, "PLAY", 1 },
        StateCase { "blank_version_marker", "0", true, true, " \n\t", false, R"({"version":"9","url":"u"})", "PLAY", 1 },
        StateCase { "same_version_with_depot", "0", true, true, "1.4.2\n", true, kRemote142, "PLAY", 1 },
        StateCase { "same_version_without_depot", "0", true, true, "1.4.2\n", false, kRemote142, "DOWNLOAD", 1 },
        StateCase { "remote_with_trailing_blank", "0", true, true, "1.4.2", true, R"({"version":"1.4.2 ","url":"u"})", "UPDATE", 1 },
        StateCase { "remote_older", "0", true, true, "1.4.2", true, R"({"version":"1.4.1","url":"u"})", "UPDATE", 1 },
        StateCase { "remote_empty", "0", true, true, "1.4.2", true, R"({"version":"","url":""})", "UPDATE", 1 },
        StateCase { "remote_number", "0", true, true, "7", true, R"({"version":7,"url":"u"})", "PLAY", 1 },
        StateCase { "version_request_fails_with_depot", "0", true, true, "1.4.2", true, std::nullopt, "PLAY", 1 },
        StateCase { "version_request_fails_without_depot", "0", true, true, "1.4.2", false, std::nullopt, "DOWNLOAD", 1 },
        StateCase { "version_body_unusable", "0", true, true, "1.4.2", false, R"({"nothing":1})", "DOWNLOAD", 1 }),
    [](const auto& info) { return info.param.label; });

TEST_F(LauncherStateTest, RunningGameShowsPlayingOnlyForASignedInPlayerOfAReachableBackend)
{
    // Keeps is_game_running true while the object lives.
    FakeGameProcess game_process;
    ASSERT_TRUE(is_game_running());

    // Signed in: PLAYING, without reading markers or asking for the version.
    arrange({ "playing", "0", true, false, std::nullopt, false, kRemote142, "PLAYING", 0 });
    check({ "playing", "0", true, false, std::nullopt, false, kRemote142, "PLAYING", 0 });

    app.clear_events();
    // Dropping the session gives LOGIN even while the game runs, so sign-in is checked before the
    // running game.
    state->lock()->session_token.reset();
    EXPECT_EQ(app::compute_launcher_state(app), LauncherState::Login);

    app.clear_events();
    // A 503 status gives OFFLINE even while the game runs and the player is signed in.
    server.route("/Client/BackendStatus", [](const ServedRequest&) { return text_reply(503, "0"); });
    EXPECT_EQ(app::compute_launcher_state(app), LauncherState::Offline);
}

TEST_F(LauncherStateTest, DerivationDoesNotHoldTheStateLockAcrossRequests)
{
    // The status request stalls; meanwhile another task must still get the lock.
    api::testing::set_read_limit(std::chrono::milliseconds(2000));
    server.route("/Client/BackendStatus", [](const ServedRequest&) {
        HttpReply r = text_reply(200, "0");
        r.stall_before_head = true;
        return r;
    });
    sign_in();
    std::promise<void> started;
    auto derived = std::async(std::launch::async, [&] {
        started.set_value();
        return app::compute_launcher_state(app);
    });
    started.get_future().wait();
    // Polls until the status request has reached the server, so the lock below is taken while that
    // request is in flight.
    while (server.requests_to("/Client/BackendStatus") == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    {
        auto guard = state->lock(); // would wait for the stall if the lock were held across it
        EXPECT_TRUE(guard->session_token);
    }
    server.release_stalls();
    // The stalled request ends up counted as unreachable, hence Offline.
    EXPECT_EQ(derived.get(), LauncherState::Offline);
}

} // namespace
