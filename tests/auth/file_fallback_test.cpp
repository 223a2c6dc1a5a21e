// Sign-in on a private session bus with no Secret Service: the session goes to the protected
// file, the player is told, and the launcher reports insecure storage.
#include "auth_fixture.hpp"

#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace kelvane;
using namespace kelvane::test;
using namespace std::chrono_literals;

namespace {

// Level 0 notice that follows the signed-in notice when the session falls back to the file.
const Notice kFileNotice { "No system keyring found. Your session is stored in a protected file instead.", 0 };

// Refuses to run unless the bus has no keyring, judged both by the wrapper's variable and by
// asking the secret store itself.
class SignInWithoutKeyring : public SignInFixture {
protected:
    void SetUp() override
    {
        SignInFixture::SetUp();
        ASSERT_FALSE(bus_has_keyring());
        ASSERT_FALSE(secret::keyring_available());
    }
};

// Returns only the permission bits. If stat fails, st stays zeroed, so a missing file reads as
// mode 0.
unsigned mode_of(const fs::path& p)
{
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

} // namespace

// A pending sign-in set to now makes the callback count as solicited.
TEST_F(SignInWithoutKeyring, SessionGoesToTheProtectedFileAndThePlayerIsTold)
{
    set_pending(now());
    auth::handle_auth_callback(app, kAddress);
    EXPECT_EQ(notices(), (std::vector<Notice> { kSignedIn, kFileNotice }));
    EXPECT_EQ(published(), std::vector<std::string> { "DOWNLOAD" });
    // The file holds the raw token with mode 0600, only the owner can read or write it.
    EXPECT_EQ(read_text(data / "session.token"), "browser-token");
    EXPECT_EQ(mode_of(data / "session.token"), 0600u);
    EXPECT_EQ(call("session_info").value.dump(), R"({"loggedIn":true,"insecureStorage":true})");

    // Logout forgets the file; where the session lived stays reported.
    EXPECT_TRUE(call("logout").ok);
    EXPECT_FALSE(fs::exists(data / "session.token"));
    EXPECT_EQ(call("session_info").value.dump(), R"({"loggedIn":false,"insecureStorage":true})");
    EXPECT_EQ(log.text().find("browser-token"), std::string::npos) << log.text();
}

// Start-up reads the file, trims the surrounding whitespace, and writes the trimmed token back. It
// tells the player nothing.
TEST_F(SignInWithoutKeyring, RestartRestoresTheFileSessionAsInsecure)
{
    write_text(data / "session.token", "  stored-token\n");
    auth::startup_auth(app);
    EXPECT_EQ(session(), "stored-token");
    EXPECT_TRUE(insecure());
    EXPECT_EQ(read_text(data / "session.token"), "stored-token") << "stored again, trimmed";
    EXPECT_EQ(published(), std::vector<std::string> { "DOWNLOAD" });
    EXPECT_TRUE(notices().empty());
}

// A second HeadlessApp whose data path is a regular file. It shares the fixture's state but
// records its own events.
TEST_F(SignInWithoutKeyring, SessionThatCannotBeSavedStillSignsInForThisRun)
{
    // The data folder is a file: neither the keyring nor the file can take the session.
    TempDir other { "kelvane-blocked" };
    write_text(other / "data", "not a folder");
    HeadlessApp blocked { other / "data" };
    blocked.states().manage(state);
    set_pending(now());
    // The blocked app needs its own SignInClock, because the fixture registered one only on app.
    blocked.states().manage(std::make_shared<auth::SignInClock>(auth::SignInClock { [this] { return now(); } }));
    auth::handle_auth_callback(blocked, kAddress);
    std::vector<Notice> got;
    for (const auto& e : blocked.events_named("notification"))
        got.push_back({ e.payload.at(0).get<std::string>(), e.payload.at(1).get<int>() });
    EXPECT_EQ(got,
        (std::vector<Notice> { kSignedIn, { "Your session could not be saved, so you will have to sign in again next time.", 2 } }));
    EXPECT_EQ(session(), "browser-token");
    EXPECT_FALSE(insecure());
    EXPECT_EQ(log.text().find("browser-token"), std::string::npos) << log.text();
}
