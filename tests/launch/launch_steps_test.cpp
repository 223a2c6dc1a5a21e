// The launch's own file steps: when the weekly update check falls due, how Quarrion.exe is made,
// and what the warning quotes of the launch log.
#include "kelvane/game/payload_files.hpp"
#include "kelvane/launch/game_launch.hpp"
#include "launch_fixture.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>

using namespace kelvane;
using namespace kelvane::launch;
using namespace kelvane::test;
namespace fs = std::filesystem;

namespace {

// Returns the inode number, which tells a file left in place from a rewritten one, and a hard link
// from a copy. A failed stat is reported as a test failure, and the zeroed stat then gives inode
// 0.
ino_t inode_of(const fs::path& p)
{
    struct stat st { };
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_ino;
}

// Normalises after adding, so tv_nsec ends in 0..999999999. Example: marked {1700000000,
// 250000000} plus (604799, 999999999) first gives 1249999999 ns; one carry makes it {1700604799,
// 249999999}, which is one nanosecond before the week ends at {1700604800, 250000000}.
std::timespec plus(std::timespec t, std::int64_t seconds, long nanos)
{
    t.tv_sec += seconds;
    t.tv_nsec += nanos;
    while (t.tv_nsec >= 1'000'000'000) {
        t.tv_nsec -= 1'000'000'000;
        ++t.tv_sec;
    }
    // Negative nanoseconds borrow whole seconds the same way, keeping the same range.
    while (t.tv_nsec < 0) {
        t.tv_nsec += 1'000'000'000;
        --t.tv_sec;
    }
    return t;
}

// The week is 604800 s counted from the marker's full mtime, nanoseconds included. Only a now
// strictly later than that is due. A missing marker, a dangling link or a marker dated after now
// is not due. A symlink is judged by its target's time.
TEST(UpdateCheckDue, MoreThanAWeekToTheNanosecondAndNeverWithoutAPastMarker)
{
    const std::timespec marked { 1'700'000'000, 250'000'000 };
    struct Case {
        const char* label;
        const char* marker; // "file", "link" (to an old file), "dangling", "none"
        std::timespec now;
        bool due;
    };
    const std::vector<Case> cases = {
        { "exactly 604800 s", "file", plus(marked, 604800, 0), false },
        { "one nanosecond less", "file", plus(marked, 604799, 999'999'999), false },
        { "604800 s and a nanosecond", "file", plus(marked, 604800, 1), true },
        { "604800 s and most of a second", "file", plus(marked, 604800, 749'999'999), true },
        { "a month", "file", plus(marked, 2'592'000, 0), true },
        { "marker in the future", "file", plus(marked, -1, 0), false },
        { "no marker", "none", plus(marked, 2'592'000, 0), false },
        { "link to an old marker is followed", "link", plus(marked, 604800, 1), true },
        { "dangling link", "dangling", plus(marked, 2'592'000, 0), false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets a fresh game folder, so one case's marker or link never reaches the next.
        // For "none", nothing is written at all.
        TempDir game;
        const fs::path marker = game / game::kDepotMarkerName;
        const std::string kind = c.marker;
        if (kind == "file") {
            write_text(marker, "");
            set_mtime(marker, marked);
        } else if (kind == "link") {
            // The link itself is created with the current time. A due answer therefore shows that
            // the target's old mtime was the one read.
            write_text(game / "elsewhere", "");
            set_mtime(game / "elsewhere", marked);
            fs::create_symlink(game / "elsewhere", marker);
        } else if (kind == "dangling") {
            fs::create_symlink(game / "gone", marker);
        }
        EXPECT_EQ(update_check_due(game.path(), c.now), c.due);
    }
}

class GameExecutable : public ::testing::Test {
protected:
    fs::path folder() const { return game / kClientFolder; }
    fs::path shipping() const { return folder() / kShippingExeName; }
    fs::path client() const { return folder() / kClientExeName; }
    TempDir game;
};

TEST_F(GameExecutable, SameSizeIsKeptOtherSizeOrMissingBecomesAHardLink)
{
    write_text(shipping(), "shipping build 2");

    // Equal sizes: left alone, whatever the contents.
    write_text(client(), "SHIPPING BUILD 1");
    const ino_t kept = inode_of(client());
    ASSERT_TRUE(prepare_game_executable(game.path()));
    EXPECT_EQ(inode_of(client()), kept);
    EXPECT_EQ(read_text(client()), "SHIPPING BUILD 1");

    // Another size: replaced by a hard link to the shipping executable.
    write_text(client(), "old");
    ASSERT_TRUE(prepare_game_executable(game.path()));
    EXPECT_EQ(inode_of(client()), inode_of(shipping()));

    fs::remove(client());
    ASSERT_TRUE(prepare_game_executable(game.path()));
    EXPECT_EQ(inode_of(client()), inode_of(shipping()));
}

TEST_F(GameExecutable, MissingShippingExecutableOrNoWayToMakeTheClientAreTheirTexts)
{
    // Nothing has been written yet, so the shipping executable is missing and the error text must
    // be exactly kIncompleteGameText.
    auto missing = prepare_game_executable(game.path());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), kIncompleteGameText);

    // A folder in the client's place can be neither removed, linked over nor copied onto.
    write_text(shipping(), "the game client");
    // Writing "keep" inside makes client() a non-empty directory in the file's place.
    write_text(client() / "keep", "");
    auto blocked = prepare_game_executable(game.path());
    ASSERT_FALSE(blocked);
    // rfind at position 0 checks for a prefix. The text must also carry the "(os error N)" part
    // with the system's error number.
    EXPECT_EQ(blocked.error().text().rfind("Could not prepare the game client: ", 0), 0u) << blocked.error().text();
    EXPECT_NE(blocked.error().text().find("(os error "), std::string::npos) << blocked.error().text();
}

// A tmpfs of our own, mounted for the test's life when this machine lets us mount.
class SmallTmpfs {
public:
    // Mounting needs privilege; when it fails, mounted_ stays false and the destructor unmounts
    // nothing.
    SmallTmpfs() { mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=1m") == 0; }
    ~SmallTmpfs()
    {
        // MNT_DETACH unmounts even while the mount is still busy. The destructor body runs before
        // dir_ is destroyed, so the folder is removed only after the unmount.
        if (mounted_)
            ::umount2(dir_.path().c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const fs::path& path() const { return dir_.path(); }

private:
    TempDir dir_ { "kelvane-tmpfs" };
    bool mounted_ = false;
};

// A hard link cannot cross file systems, and shipping() is a symlink into the tmpfs. The client
// must end up a regular file with the target's contents: not a symlink, and not the tmpfs file's
// inode.
TEST_F(GameExecutable, ShippingExecutableOnAnotherFileSystemIsCopied)
{
    SmallTmpfs other;
    if (!other.mounted())
        GTEST_SKIP()
            << "mounting a tmpfs is not allowed here (needs root with CAP_SYS_ADMIN); the copy fallback is untested";
    write_text(other.path() / "shipping.exe", "the game client, elsewhere");
    fs::create_directories(folder());
    fs::create_symlink(other.path() / "shipping.exe", shipping());
    write_text(client(), "old");

    ASSERT_TRUE(prepare_game_executable(game.path()));
    EXPECT_FALSE(fs::is_symlink(client()));
    EXPECT_NE(inode_of(client()), inode_of(other.path() / "shipping.exe"));
    EXPECT_EQ(read_text(client()), "the game client, elsewhere");
}

// The first four lines are joined with single spaces and their CR and LF are dropped. An empty
// line still adds its separator, which gives "one  three". A log that is not valid UTF-8 gives an
// empty excerpt. The token is matched in the joined text, so "tok\nen" becomes "tok en" and is
// redacted.
TEST(LaunchLogExcerpt, FirstFourLinesJoinedWithoutLineEndsOrTheToken)
{
    const Secret token("tok en");
    struct Case {
        std::string log;
        std::string excerpt;
    };
    const std::vector<Case> cases = {
        { "one\ntwo\nthree\nfour\nfive\n", "one two three four" },
        { "one\r\ntwo\r\n", "one two" },
        { "only line", "only line" },
        { "", "" },
        { "one\n\nthree\n", "one  three" },
        { "bad \xff byte\n", "" },
        { "args: . false tok en\n", "args: . false [redacted]" },
        // A token with a blank split over two lines comes back together in the joined quote.
        { "x tok\nen y\n", "x [redacted] y" },
        { "tok entok en", "[redacted][redacted]" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(log_excerpt(c.log, token), c.excerpt) << c.log;
}

} // namespace
