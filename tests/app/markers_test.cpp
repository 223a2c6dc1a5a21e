/*
 * Covers reading the game folder's markers and copying payload files. read_install_markers reports
 * whether .kelvane_inst and .kelvane_depot are regular files, following links, along with the
 * trimmed version text. touch_depot_marker only updates a depot marker that already exists.
 * sync_payload_files copies the fixed set kPayloadFileNames from a payload folder into the game
 * folder and returns, in the set's order, the names the game folder still lacks. The make helper
 * builds each kind of directory entry so the same cases run for every marker, and the app
 * overloads take the game folder from settings and the payload folder from the data folder.
 */
#include "kelvane/core/headless_app.hpp"
#include "kelvane/core/settings.hpp"
#include "kelvane/game/markers.hpp"
#include "kelvane/game/payload_files.hpp"
#include "kelvane/test/temp.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

using namespace kelvane;
using namespace kelvane::game;
using namespace kelvane::test;
namespace fs = std::filesystem;

namespace {

enum class Kind { Missing, File, Dir, LinkToFile, DanglingLink };

// LinkToFile writes "<name>.target" beside the path and links to it by relative name, so the link
// resolves inside the same folder; DanglingLink points at a relative name that does not exist.
void make(const fs::path& p, Kind kind, std::string_view content = "")
{
    switch (kind) {
    case Kind::Missing: break;
    case Kind::File: write_text(p, content); break;
    case Kind::Dir: fs::create_directories(p); break;
    case Kind::LinkToFile:
        write_text(p.string() + ".target", content);
        fs::create_symlink(p.filename().string() + ".target", p);
        break;
    case Kind::DanglingLink: fs::create_symlink("nowhere", p); break;
    }
}

TEST(Markers, InstalledAndDepotFlagsCountOnlyRegularFiles)
{
    struct Case {
        Kind kind;
        bool expected;
    };
    // Only a regular file, reached directly or through a link, sets a flag; a directory, a
    // dangling link or nothing at all leaves it false.
    for (auto [kind, expected] : { Case { Kind::Missing, false }, Case { Kind::File, true }, Case { Kind::Dir, false },
             Case { Kind::LinkToFile, true }, Case { Kind::DanglingLink, false } }) {
        // Cast to int because the enum class has no printer of its own.
        SCOPED_TRACE(static_cast<int>(kind));
        TempDir game;
        make(game / ".kelvane_inst", kind);
        make(game / ".kelvane_depot", kind);
        auto m = read_install_markers(game.path());
        EXPECT_EQ(m.installed, expected);
        EXPECT_EQ(m.depot, expected);
    }
}

TEST(Markers, VersionIsTheTrimmedUtf8TextOrAbsent)
{
    struct Case {
        std::string label;
        Kind kind;
        std::string content;
        std::optional<std::string> expected;
    };
    // Blanks are trimmed at both ends, CR and LF included, and so are the bytes labelled unicode
    // blanks, while inner blanks stay, as in "1.4.2 (hotfix)". Text that is empty after trimming,
    // or not valid UTF-8 (overlong forms included), counts as no version at all.
    const std::vector<Case> cases = {
        { "missing", Kind::Missing, "", std::nullopt },
        { "plain", Kind::File, "1.4.2", "1.4.2" },
        { "line end", Kind::File, "1.4.2\n", "1.4.2" },
        { "crlf and blanks", Kind::File, "  1.4.2 (hotfix)\r\n", "1.4.2 (hotfix)" },
        { "unicode blanks", Kind::File, "\xE2\x80\x83" "2.0\xC2\xA0", "2.0" },
        { "empty", Kind::File, "", std::nullopt },
        { "only blanks", Kind::File, " \n\t\r\n", std::nullopt },
        { "invalid utf-8", Kind::File, "1.4\xFF", std::nullopt },
        { "overlong encoding", Kind::File, "\xC0\xAF", std::nullopt },
        { "symlinked", Kind::LinkToFile, "3.1\n", "3.1" },
        { "directory", Kind::Dir, "", std::nullopt },
        { "dangling link", Kind::DanglingLink, "", std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir game;
        make(game / ".kelvane_version", c.kind, c.content);
        EXPECT_EQ(read_install_markers(game.path()).version, c.expected);
    }
}

TEST(Markers, ReadThroughTheAppUsesTheGameFolderSetting)
{
    TempDir data, game;
    HeadlessApp app(data.path());
    write_text(game / ".kelvane_inst", "");
    write_text(game / ".kelvane_version", "5\n");
    EXPECT_FALSE(read_install_markers(app).installed) << "default folder: data/game, still empty";
    // The setting carries blanks on both sides and the folder is still found, so the path is
    // trimmed before use.
    set_setting(app, "game_directory", json("  " + game.path().string() + "  "));
    auto m = read_install_markers(app);
    EXPECT_TRUE(m.installed);
    EXPECT_EQ(m.version, "5");
}

TEST(Markers, TouchingTheDepotMarkerNeverCreatesIt)
{
    TempDir game;
    // No marker exists yet, and touching must leave it that way.
    touch_depot_marker(game.path());
    EXPECT_FALSE(fs::exists(game / ".kelvane_depot"));

    write_text(game / ".kelvane_depot", "");
    // Both times are set to the same old value so the check can tell which of the two the touch
    // moved.
    const timespec old_times[2] = { { 1'000'000, 0 }, { 1'000'000, 0 } };
    ASSERT_EQ(::utimensat(AT_FDCWD, (game / ".kelvane_depot").c_str(), old_times, 0), 0);
    touch_depot_marker(game.path());
    struct stat st {};
    ASSERT_EQ(::stat((game / ".kelvane_depot").c_str(), &st), 0);
    EXPECT_GT(st.st_mtim.tv_sec, 1'000'000) << "modification time moves to now";
    EXPECT_EQ(st.st_atim.tv_sec, 1'000'000) << "access time stays";
}

// Sets access and modification time together; a failed ASSERT here only returns from the helper.
void set_mtime(const fs::path& p, std::time_t sec)
{
    const timespec t[2] = { { sec, 0 }, { sec, 0 } };
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
}

// The payload names as strings in the set's order, for comparing against what sync returns.
std::vector<std::string> all_names() { return { kPayloadFileNames.begin(), kPayloadFileNames.end() }; }

TEST(Markers, PayloadSyncReportsWhatNeitherSideHas)
{
    TempDir payload, game;
    // With the payload folder removed and the game folder empty, nothing can be copied and every
    // name is reported.
    fs::remove(payload.path());
    EXPECT_EQ(sync_payload_files(payload.path(), game.path()), all_names()) << "in the set's order";

    for (auto name : kPayloadFileNames)
        write_text(game / std::string(name), "from an earlier staging");
    // Every file is already in the game folder, so nothing is reported even though the source is
    // missing.
    EXPECT_TRUE(sync_payload_files(payload.path(), game.path()).empty());
    EXPECT_EQ(read_text(game / "KelvanePatcher.exe"), "from an earlier staging") << "nothing copied without a source";
}

TEST(Markers, PayloadSyncCopiesBySizeThenAge)
{
    TempDir payload, game;
    for (auto name : kPayloadFileNames)
        write_text(payload / std::string(name), "new content");
    ::chmod((payload / "KelvanePatcher.exe").c_str(), 0751);

    // DepotDownloader.exe: missing in the game folder -> copied.
    // Kelvane.Client.dll: newer but different size -> replaced.
    write_text(game / "Kelvane.Client.dll", "stale but newer");
    set_mtime(payload / "Kelvane.Client.dll", 1'000'000);
    // KelvanePatcher.exe: same size, older -> replaced.
    write_text(game / "KelvanePatcher.exe", "old content");
    set_mtime(game / "KelvanePatcher.exe", 1'000'000);
    // discord_partner_sdk.dll: same size, as new -> kept even though it differs.
    write_text(game / "discord_partner_sdk.dll", "own content");
    set_mtime(payload / "discord_partner_sdk.dll", 2'000'000);
    set_mtime(game / "discord_partner_sdk.dll", 2'000'000);
    // discord_krisp.dll: same size, newer -> kept.
    write_text(game / "discord_krisp.dll", "mine, newer");
    set_mtime(payload / "discord_krisp.dll", 1'000'000);

    // Sizes decide first: "stale but newer" (15 bytes) differs from "new content" (11 bytes) and
    // is replaced despite being newer. At equal size, a copy happens only if the game file is
    // older, so files at the same time or newer are kept.
    EXPECT_TRUE(sync_payload_files(payload.path(), game.path()).empty());
    EXPECT_EQ(read_text(game / "DepotDownloader.exe"), "new content");
    EXPECT_EQ(read_text(game / "Kelvane.Client.dll"), "new content");
    EXPECT_EQ(read_text(game / "KelvanePatcher.exe"), "new content");
    EXPECT_EQ(read_text(game / "discord_partner_sdk.dll"), "own content");
    EXPECT_EQ(read_text(game / "discord_krisp.dll"), "mine, newer");
    // The source's permission bits, 0751, are carried over to the copy.
    EXPECT_EQ(fs::status(game / "KelvanePatcher.exe").permissions() & fs::perms::mask, static_cast<fs::perms>(0751));

    // The copies carry the time of copying, so the next sync leaves them alone.
    write_text(payload / "KelvanePatcher.exe", "NEW CONTENT");
    // Same size (11 bytes) and an older time than the copy's, so this newer payload content is not
    // copied.
    set_mtime(payload / "KelvanePatcher.exe", 1'500'000);
    EXPECT_TRUE(sync_payload_files(payload.path(), game.path()).empty());
    EXPECT_EQ(read_text(game / "KelvanePatcher.exe"), "new content");
}

TEST(Markers, FailedCopyLeavesNoPartialFileAndIsReported)
{
    TempDir payload, game;
    for (auto name : kPayloadFileNames)
        write_text(payload / std::string(name), "content");
    // Writing into a full disk: the destination is a link to /dev/full.
    fs::create_symlink("/dev/full", game / "Kelvane.Client.dll");
    // Writing through the link into /dev/full fails for lack of space; the name is reported and
    // the loop goes on with the other files.
    auto missing = sync_payload_files(payload.path(), game.path());
    EXPECT_EQ(missing, std::vector<std::string> { "Kelvane.Client.dll" });
    // symlink_status checks the entry itself, so even a leftover link would fail this.
    EXPECT_FALSE(fs::exists(fs::symlink_status(game / "Kelvane.Client.dll")));
    EXPECT_EQ(read_text(game / "discord_krisp.dll"), "content") << "the other files are still copied";
}

TEST(Markers, PayloadFolderOfTheAppIsInTheDataFolder)
{
    TempDir data, game;
    HeadlessApp app(data.path());
    for (auto name : kPayloadFileNames)
        write_text(data / "payload" / std::string(name), "staged");
    // The app overload takes its source from the payload folder inside the data folder.
    EXPECT_TRUE(sync_payload_files(app, game.path()).empty());
    EXPECT_EQ(read_text(game / "discord_krisp.dll"), "staged");
}

} // namespace
