// Runs three times: on a private bus with an unlocked gnome-keyring, on a private bus with no
// Secret Service, and with no session bus at all (KELVANE_BUS_KIND says which).
#include "kelvane/secret/session_store.hpp"
#include "kelvane/secret/test_seams.hpp"
#include "kelvane/test/hanging_wineserver.hpp"
#include "kelvane/test/log_capture.hpp"
#include "kelvane/test/planted_temporaries.hpp"
#include "kelvane/test/temp.hpp"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace kelvane;
using namespace kelvane::secret;

namespace {

std::string bus_kind()
{
    const char* k = std::getenv("KELVANE_BUS_KIND");
    return k ? k : "unknown";
}

bool has_keyring() { return bus_kind() == "keyring"; }

unsigned mode_of(const fs::path& p)
{
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

void lock_login_collection()
{
    ASSERT_EQ(std::system("gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
                          "--method org.freedesktop.Secret.Service.Lock \"['/org/freedesktop/secrets/collection/login']\" >/dev/null"),
        0);
}

struct SessionStoreTest : ::testing::Test {
    test::TempDir dir;
    fs::path data = dir / "data";
    void SetUp() override { delete_session(data); }
    void TearDown() override
    {
        secret::testing::set_session_file_opening_hook({});
        delete_session(data);
    }
};

} // namespace

TEST_F(SessionStoreTest, StoreReadReplaceDelete)
{
    EXPECT_EQ(keyring_available(), has_keyring()) << bus_kind();
    EXPECT_EQ(read_stored_session(data), std::nullopt);

    SessionStore where = store_session(data, Secret("token-one"));
    EXPECT_EQ(where, has_keyring() ? SessionStore::Keyring : SessionStore::File);
    EXPECT_EQ(fs::exists(data / "session.token"), !has_keyring());
    if (!has_keyring()) {
        EXPECT_EQ(mode_of(data / "session.token"), 0600u);
    }
    EXPECT_EQ(read_stored_session(data), Secret("token-one"));

    store_session(data, Secret("token-two"));
    EXPECT_EQ(read_stored_session(data), Secret("token-two"));

    delete_session(data);
    EXPECT_EQ(read_stored_session(data), std::nullopt);
    EXPECT_FALSE(fs::exists(data / "session.token"));
    delete_session(data); // nothing stored: no error
}

TEST_F(SessionStoreTest, KeyringStoreRemovesAnOldFallbackFile)
{
    if (!has_keyring())
        GTEST_SKIP() << "needs a keyring";
    test::write_text(data / "session.token", "old-file-token");
    EXPECT_EQ(store_session(data, Secret("fresh")), SessionStore::Keyring);
    EXPECT_FALSE(fs::exists(data / "session.token"));
    EXPECT_EQ(read_stored_session(data), Secret("fresh"));
}

TEST_F(SessionStoreTest, FallbackFileContentRules)
{
    if (has_keyring())
        GTEST_SKIP() << "the keyring wins over the file";
    struct Case {
        std::string content;
        std::optional<std::string> token;
    } cases[] = {
        { "abc\n", "abc" },
        { "  abc \r\n", "abc" },
        { " \n\t ", std::nullopt },
        { "", std::nullopt },
        { "bad\xff utf8", std::nullopt },
    };
    for (const auto& c : cases) {
        test::write_text(data / "session.token", c.content);
        auto t = read_stored_session(data);
        EXPECT_EQ(t ? std::optional(t->reveal()) : std::nullopt, c.token) << c.content;
    }
}

TEST_F(SessionStoreTest, WideFallbackFileIsTightenedAndNewOnesAreOwnerOnly)
{
    if (has_keyring())
        GTEST_SKIP() << "the keyring takes the token";
    test::write_text(data / "session.token", "tok");
    fs::permissions(data / "session.token", fs::perms(0644));
    EXPECT_EQ(read_stored_session(data), Secret("tok"));
    EXPECT_EQ(mode_of(data / "session.token"), 0600u);
    fs::permissions(data / "session.token", fs::perms(0666));
    store_session(data, Secret("new"));
    EXPECT_EQ(mode_of(data / "session.token"), 0600u);
}

// Whatever stands at session.token, the read ends: a pipe there is not read (a read of it waits
// for a writer that may never come), not even one put in place of the file just before the read
// opens it, while a link to a token file still counts as the file.
TEST_F(SessionStoreTest, SessionFileThatIsNoRegularFileIsNotRead)
{
    const fs::path file = data / kTokenFile;
    test::TempDir outside { "kelvane-outside" };
    const struct {
        const char* kind;
        std::function<void()> make;
        std::optional<std::string> token;
    } rows[] = {
        { "pipe", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, std::nullopt },
        { "pipe put in place of the file just before the open",
            [&] {
                test::write_text(file, "file-token\n");
                secret::testing::set_session_file_opening_hook([](const fs::path& f) {
                    fs::remove(f);
                    ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
                });
            },
            std::nullopt },
        { "folder", [&] { fs::create_directories(file / "inside"); }, std::nullopt },
        { "link to a token file",
            [&] {
                test::write_text(outside / "token", "linked-token\n");
                fs::create_symlink(outside / "token", file);
            },
            "linked-token" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.kind);
        fs::remove_all(data);
        fs::create_directories(data);
        row.make();
        // A writer waiting for whoever opens the pipe: a read that read it would get this token.
        std::thread writer;
        if (fs::is_fifo(file))
            writer = std::thread([&] {
                // The read may close the pipe before the write: EPIPE then, not a signal that
                // ends the tests.
                sigset_t pipe_signal;
                sigemptyset(&pipe_signal);
                sigaddset(&pipe_signal, SIGPIPE);
                pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
                int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
                if (fd >= 0) {
                    (void)::write(fd, "pipe-token", 10);
                    ::close(fd);
                }
            });
        // A read that opened a pipe with no writer would wait for good: a writer that comes and
        // goes ends it, so the failing test still ends.
        auto read = std::async(std::launch::async, [&] { return read_stored_session(data); });
        const bool back = test::ready_or_rescued(read, [&] {
            int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
        });
        auto token = read.get();
        secret::testing::set_session_file_opening_hook({});
        EXPECT_TRUE(back) << "the read waited on a pipe";
        EXPECT_EQ(token ? std::optional(token->reveal()) : std::nullopt, row.token);
        if (writer.joinable()) {
            // Lets a writer that nobody read from finish.
            int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            writer.join();
            ::close(fd);
        }
    }
}

// A token is far below the bound, so a larger file is not one: it is neither read whole nor sent to
// the backend as the token. The warning says so without any of its content.
TEST_F(SessionStoreTest, SessionFileLargerThanTheBoundGivesNoToken)
{
    const std::string piece = "Tk9.x_Q-";
    const struct {
        const char* kind;
        std::size_t size;
        bool read;
    } rows[] = {
        { "exactly the bound", kTokenFileLimit, true },
        { "one byte more", kTokenFileLimit + 1, false },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.kind);
        std::string content;
        while (content.size() < row.size)
            content += piece;
        content.resize(row.size);
        test::write_text(data / kTokenFile, content);
        const test::LogCapture log;
        const auto token = read_stored_session(data);
        ASSERT_EQ(token.has_value(), row.read);
        if (token) {
            EXPECT_TRUE(token->reveal() == content) << token->reveal().size() << " bytes";
        }
        EXPECT_EQ(log.contains("[kelvane_launcher_lib::secret][WARN] not reading the session file"), !row.read)
            << log.text();
        EXPECT_FALSE(log.contains(piece)) << "the file's content reached the log";
    }
}

TEST_F(SessionStoreTest, UnwritableOrUnresolvedFolderStoresNothing)
{
    if (has_keyring())
        GTEST_SKIP() << "the keyring takes the token";
    test::write_text(dir / "a-file", "x"); // a folder can't be made under a file
    EXPECT_EQ(store_session(dir / "a-file" / "data", Secret("t")), SessionStore::NotStored);
    EXPECT_EQ(store_session(std::nullopt, Secret("t")), SessionStore::NotStored);
    EXPECT_EQ(read_stored_session(std::nullopt), std::nullopt);
}

TEST_F(SessionStoreTest, LockedKeyringCountsAsUnavailableAndNeverPrompts)
{
    if (!has_keyring())
        GTEST_SKIP() << "needs a keyring";
    EXPECT_EQ(store_session(data, Secret("kept-in-keyring")), SessionStore::Keyring);
    lock_login_collection();
    EXPECT_FALSE(keyring_available());
    // The locked item is not read: the file (absent) decides.
    EXPECT_EQ(read_stored_session(data), std::nullopt);
    // Storing would need an unlock prompt: the file takes it instead, at once.
    EXPECT_EQ(store_session(data, Secret("in-file")), SessionStore::File);
    EXPECT_EQ(read_stored_session(data), Secret("in-file"));
}

// A kill while the file fallback was saved leaves a temporary holding the token (0600) beside
// session.token. Reading the session and signing out remove ours, and nothing that only looks
// like one; the keyring, whether present or not, changes nothing about it.
TEST_F(SessionStoreTest, ReadAndSignOutRemoveTokenTemporariesOfKilledSavesAndNothingElse)
{
    test::TempDir outside { "kelvane-outside" };
    const test::PlantedTemporaries planted(
        data, { test::atomic_temporary_prefix(data / kTokenFile) }, outside.path(), "token-of-a-killed-save");
    const struct {
        const char* point;
        std::function<void()> run;
    } points[] = {
        { "read", [&] { (void)read_stored_session(data); } },
        { "sign-out", [&] { delete_session(data); } },
    };
    for (const auto& p : points) {
        SCOPED_TRACE(p.point);
        planted.plant();
        p.run();
        planted.expect_only_ours_removed();
    }
}
