// A sign-out pressed while a browser sign-in is being stored, on this process's bus: with a
// keyring the session goes there, without one to the protected file. Built into both bus kinds.
#include "auth_fixture.hpp"

#include <latch>
#include <thread>

namespace fs = std::filesystem;
using namespace kelvane;
using namespace kelvane::test;

namespace {

class SignOutBesideSignIn : public SignInFixture { };

// The logout's notification is followed by its LOGIN, whatever the sign-in emitted between.
bool logged_out_then_login(const std::vector<HeadlessApp::Event>& events)
{
    auto notice = std::find_if(events.begin(), events.end(), [](const HeadlessApp::Event& e) {
        return e.name == "notification" && e.payload.at(0) == "Successfully logged out!";
    });
    return notice != events.end() && std::any_of(notice, events.end(), [](const HeadlessApp::Event& e) {
        return e.name == "playButtonStatus" && e.payload == "LOGIN";
    });
}

} // namespace

// Whichever of the two ends last decides: signed out means nothing stored, signed in means the
// session that is stored. Many rounds from two starting points, so that the sign-out meets the
// store at every step of it.
TEST_F(SignOutBesideSignIn, SignedOutLeavesNoSessionStored)
{
    const fs::path file = data / secret::kTokenFile;
    std::mutex started_mutex;
    bool press_at_answer = false;
    std::future<Answer> started_logout;
    // Pressed the moment the backend answers the sign-in, just before its store.
    server.route("/Client/LauncherAuth", [&](const ServedRequest&) {
        std::lock_guard lock(started_mutex);
        if (press_at_answer && !started_logout.valid())
            started_logout = call_async("logout");
        return json_reply("{}");
    });

    const struct {
        const char* name;
        std::optional<std::string> before;
        bool at_answer; // else pressed together with the sign-in's start
    } rows[] = {
        { "signed out, pressed with the sign-in", std::nullopt, false },
        { "signed in, pressed with the sign-in", "stored-token", false },
        { "signed out, pressed at the backend's answer", std::nullopt, true },
        { "signed in, pressed at the backend's answer", "stored-token", true },
    };
    constexpr int kRounds = 20;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        int signed_out = 0;
        int left_stored = 0;
        for (int round = 0; round < kRounds; ++round) {
            *state->lock() = AppStateData {};
            app.clear_events();
            secret::delete_session(data.path());
            if (row.before) {
                secret::store_session(data.path(), Secret(*row.before));
                state->lock()->session_token = Secret(*row.before);
            }
            set_pending(now());
            {
                std::lock_guard lock(started_mutex);
                press_at_answer = row.at_answer;
                started_logout = {};
            }

            std::latch start(2);
            std::thread sign_in([&] {
                start.arrive_and_wait();
                auth::handle_auth_callback(app, kAddress);
            });
            start.arrive_and_wait();
            std::future<Answer> logout;
            if (!row.at_answer)
                logout = call_async("logout");
            sign_in.join();
            if (row.at_answer) {
                std::lock_guard lock(started_mutex);
                ASSERT_TRUE(started_logout.valid()) << "the sign-in reached the backend";
                logout = std::move(started_logout);
            }
            auto answer = logout.get();
            ASSERT_TRUE(answer.ok) << answer.value.dump();
            ASSERT_TRUE(logged_out_then_login(app.events())) << "round " << round;

            bool in_keyring = secret::keyring_read().has_value();
            bool in_file = fs::exists(fs::symlink_status(file));
            if (!session()) {
                ++signed_out;
                if (in_keyring || in_file)
                    ++left_stored;
            } else {
                ASSERT_EQ(stored(), session()) << "round " << round;
            }
        }
        EXPECT_EQ(left_stored, 0) << left_stored << " of the " << signed_out << " rounds (of " << kRounds
                                  << ") that ended signed out left the session stored";
    }
}
