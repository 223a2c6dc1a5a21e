#include "extract_probe.hpp"
#include "fixtures.hpp"
#include "kelvane/core/headless_app.hpp"
#include "kelvane/game/extract.hpp"
#include "kelvane/game/zip.hpp"
#include "kelvane/test/launcher_run.hpp"
#include "zip_writer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace kelvane;
using namespace kelvane::game;
using namespace kelvane::game::testing;

namespace {

class Extract : public ::testing::Test {
protected:
    Extract()
    {
        fs::create_directories(game_);
        fs::create_directories(outside_);
        kelvane::test::write_text(outside_ / "target.txt", "outside, untouched");
    }

    GameResult<ExtractReport> run(const std::vector<RawEntry>& entries, ZipOptions options = {})
    {
        write_bytes(archive_, make_zip(entries, options));
        return extract_game_archive(app_, archive_, game_);
    }

    std::vector<std::string> progress() const
    {
        std::vector<std::string> out;
        for (const auto& e : app_.events_named("progressStatus"))
            out.push_back(to_json_text(e.payload));
        return out;
    }

    static unsigned mode_of(const fs::path& p)
    {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st.st_mode;
    }

    template <class T> static std::string text_of(const GameResult<T>& r)
    {
        return r ? std::string("<success>") : r.error().text();
    }

    // Root writes anywhere, so what depends on permissions runs as an unprivileged user: the game
    // folder becomes theirs. Why that cannot be tested here, if it cannot: only root can switch to
    // one, and they must pass every folder on the way (a private TMPDIR, which the test does not
    // change, keeps them out).
    std::optional<std::string> unprivileged_game_folder()
    {
        if (::geteuid() != 0)
            return "needs root to switch to an unprivileged user";
        fs::permissions(tmp_.path(), fs::perms(0755));
        if (::chown(game_.c_str(), kNobody, kNobody) != 0) {
            ADD_FAILURE() << "the game folder could not be given to the unprivileged user";
            return "the game folder is not the unprivileged user's";
        }
        if (auto closed = first_folder_closed_to(kNobody, game_))
            return "the unprivileged user (uid " + std::to_string(kNobody) + ") may not pass " + closed->string()
                + ", on the way to the test's game folder";
        return std::nullopt;
    }

    // An archive the unprivileged user can read.
    fs::path shared_zip(std::string_view name, const std::vector<RawEntry>& entries)
    {
        fs::path zip = tmp_ / name;
        write_bytes(zip, make_zip(entries));
        fs::permissions(zip, fs::perms(0644));
        return zip;
    }

    // What the player is told when the unprivileged user extracts `archive` into the game folder
    // (tests/game/extract_probe.cpp).
    std::string extract_as_nobody(const fs::path& archive)
    {
        return kelvane::test::tool_output(
            { "setpriv", "--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody), "--clear-groups",
                KELVANE_EXTRACT_PROBE, game_.string(), archive.string() })
            .value_or("<the probe did not run>");
    }

    // The same for an archive of one entry named `name`.
    std::string extract_one_as_nobody(const std::string& name)
    {
        return extract_as_nobody(shared_zip("one.zip", { { .name = name, .data = "new" } }));
    }

    static constexpr uid_t kNobody = 65534;
    kelvane::test::FakeHome home_; // for the tools some tests run
    kelvane::test::TempDir tmp_ { "kelvane-extract" };
    fs::path game_ = tmp_ / "game";
    fs::path outside_ = tmp_ / "outside";
    fs::path archive_ = tmp_ / "game.zip.part";
    LogCapture log_;
    HeadlessApp app_ { tmp_ / "data" };
};

} // namespace

TEST_F(Extract, HostileEntriesWriteNothingOutsideTheGameFolder)
{
    fs::create_symlink(outside_, game_ / "linkdir");
    fs::create_symlink(outside_ / "target.txt", game_ / "victim.txt");
    fs::create_directories(game_ / "real");
    fs::create_symlink(game_ / "real", game_ / "inner"); // a link that stays inside is fine
    // Links at a folder's place that lead to no folder. Those that point outside (a folder moved
    // to a disk that is not connected, named absolutely, relatively, through a link out or through
    // another link of the game folder; a file or a loop out there) are links out: making that
    // place a folder would leave it outside. Those that lead to no folder inside (a missing name,
    // a file, a loop, another link to a missing name) lead to no folder; so does one met only
    // behind a link out, which counts as that link's.
    const fs::path unmounted = tmp_ / "unmounted" / "Quarrion";
    fs::create_symlink(unmounted, game_ / "dangling");
    fs::create_symlink("../unmounted/x", game_ / "climbs");
    fs::create_symlink(game_ / "linkdir" / "missing", game_ / "through");
    fs::create_symlink("hop", game_ / "via");
    fs::create_symlink(unmounted, game_ / "hop");
    fs::create_symlink("Quarrion.old", game_ / "gone");
    fs::create_symlink(game_ / "real" / ".." / "absent", game_ / "absin");
    fs::create_symlink(outside_ / "target.txt", game_ / "tofile");
    fs::create_directories(tmp_ / "loops");
    fs::create_symlink(game_ / "loopout", tmp_ / "loops" / "back");
    fs::create_symlink(tmp_ / "loops" / "back", game_ / "loopout");
    kelvane::test::write_text(game_ / "notes.txt", "a file of the game folder");
    fs::create_symlink("notes.txt", game_ / "tonotes");
    fs::create_symlink("loop", game_ / "loop");
    fs::create_symlink("nest/deeper", game_ / "nest");
    fs::create_symlink("hop-in", game_ / "via-in");
    fs::create_symlink("Quarrion.older", game_ / "hop-in");
    fs::create_symlink(unmounted, outside_ / "beyond");
    // Versions kept side by side: Quarrion leads through `current` twice, with other parts after
    // it each time, and out of the game folder at last.
    fs::create_directories(game_ / "v2");
    fs::create_symlink("v2", game_ / "current");
    fs::create_symlink("../current/shared", game_ / "v2" / "Quarrion");
    fs::create_symlink(outside_, game_ / "v2" / "shared");
    fs::create_symlink("current/Quarrion", game_ / "Quarrion");
    // The same on a disk that is not connected: the walk, not the system, says where it leads.
    fs::create_directories(game_ / "v3");
    fs::create_symlink("v3", game_ / "current3");
    fs::create_symlink("../current3/shared", game_ / "v3" / "Quarrion");
    fs::create_symlink(tmp_ / "unmounted" / "shared", game_ / "v3" / "shared");
    fs::create_symlink("current3/Quarrion", game_ / "Unplugged");
    // A chain that meets L again on its way to the game folder's parent: L is the game folder, M
    // its parent, X leads to M through L.
    fs::create_symlink("../game", game_ / "L");
    fs::create_symlink("L/..", game_ / "M");
    fs::create_symlink("L/M", game_ / "X");
    // A link to the game folder itself: none leads out alone, but ".." after it does.
    fs::create_symlink(".", game_ / "dot");
    const auto outside_before = snapshot(outside_);
    const std::string absolute = (outside_ / "abs.txt").string();

    struct Case {
        std::string name;
        std::string warning; // empty: written
    };
    const std::string unsafe = "skipping unsafe archive entry: ";
    const std::string out = "skipping archive entry that resolves outside the install: ";
    const std::string out_dir = "skipping archive directory that resolves outside the install: ";
    const std::string no_folder = "skipping archive entry on a path through a link that leads to no folder: ";
    const std::string no_folder_dir = "skipping archive directory on a path through a link that leads to no folder: ";
    const Case cases[] = {
        { "../evil.txt", unsafe + "../evil.txt" },
        { "a/../../evil.txt", unsafe + "a/../../evil.txt" },
        { absolute, unsafe + absolute },
        { std::string("nul\0name.txt", 12), unsafe + "nul" },
        { "linkdir/escaped.txt", out + "linkdir/escaped.txt" },
        { "linkdir/new/deeper.txt", out + "linkdir/new/deeper.txt" },
        { "linkdir/sub/", out_dir + "linkdir/sub/" },
        { "real/../linkdir/x/", out_dir + "real/../linkdir/x/" },
        { "linkdir/beyond/x.txt", out + "linkdir/beyond/x.txt" },
        { "dangling/Binaries/x.exe", out + "dangling/Binaries/x.exe" },
        { "dangling/", out_dir + "dangling/" },
        { "climbs/x.txt", out + "climbs/x.txt" },
        { "through/x.txt", out + "through/x.txt" },
        { "via/x.txt", out + "via/x.txt" },
        { "tofile/x.txt", out + "tofile/x.txt" },
        { "tofile/sub/", out_dir + "tofile/sub/" },
        { "loopout/x.txt", out + "loopout/x.txt" },
        { "Quarrion/Binaries/x.exe", out + "Quarrion/Binaries/x.exe" },
        { "X/file.txt", out + "X/file.txt" },
        { "Unplugged/x.txt", out + "Unplugged/x.txt" },
        { "dot/../dotted.txt", out + "dot/../dotted.txt" },
        { "dot/../dotted/", out_dir + "dot/../dotted/" },
        { "gone/x.txt", no_folder + "gone/x.txt" },
        { "gone/", no_folder_dir + "gone/" },
        { "absin/x.txt", no_folder + "absin/x.txt" },
        { "tonotes/x.txt", no_folder + "tonotes/x.txt" },
        { "tonotes/sub/", no_folder_dir + "tonotes/sub/" },
        { "loop/x.txt", no_folder + "loop/x.txt" },
        { "via-in/x.txt", no_folder + "via-in/x.txt" },
        { "a/../b.txt", "" },
        { "victim.txt", "" },
        { "inner/f.txt", "" },
    };
    std::vector<RawEntry> entries;
    for (const auto& c : cases)
        entries.push_back({ .name = c.name, .data = "payload of " + c.name.substr(0, 3) });
    auto report = run(entries);
    ASSERT_TRUE(report) << "a skipped entry must not stop the extraction";
    // Only what the link led away is reported, named by the link's real place.
    EXPECT_EQ(report->skipped_outside, 18u);
    EXPECT_EQ(report->outside_link, fs::canonical(game_) / "linkdir");
    EXPECT_EQ(report->outside_target, fs::canonical(outside_));
    EXPECT_FALSE(report->outside_is_folder);
    EXPECT_EQ(report->skipped_broken, 7u);
    EXPECT_EQ(report->broken_link, fs::canonical(game_) / "gone");
    EXPECT_EQ(report->broken_target, "Quarrion.old");
    EXPECT_FALSE(report->broken_denied);
    for (auto made : { tmp_ / "unmounted", game_ / "Quarrion.old", game_ / "absent", game_ / "Quarrion.older" })
        EXPECT_FALSE(fs::exists(made)) << "a folder was made behind a dangling link: " << made;
    for (auto link : { "dangling", "climbs", "through", "via", "hop", "gone", "absin", "tofile", "loopout", "tonotes",
             "loop", "via-in", "hop-in" })
        EXPECT_TRUE(fs::is_symlink(game_ / link)) << link;
    EXPECT_TRUE(fs::is_symlink(tmp_ / "loops" / "back"));
    EXPECT_EQ(kelvane::test::read_text(game_ / "notes.txt"), "a file of the game folder");

    EXPECT_EQ(snapshot(outside_), outside_before) << "something was written outside";
    for (auto escaped : { "evil.txt", "file.txt", "dotted.txt", "dotted" })
        EXPECT_FALSE(fs::exists(tmp_ / escaped)) << escaped;
    // The first few skips of each kind are named, the others counted.
    std::map<std::string, std::size_t> named;
    for (const auto& c : cases) {
        if (c.warning.empty())
            continue;
        const std::string kind = c.warning.starts_with(unsafe) ? "unsafe"
            : c.warning.find("outside") != std::string::npos ? "outside"
                                                             : "no folder";
        if (++named[kind] <= 5) {
            EXPECT_TRUE(log_.contains(c.warning)) << c.warning;
        } else {
            EXPECT_FALSE(log_.contains(c.warning)) << c.warning;
        }
    }
    EXPECT_TRUE(
        log_.contains("skipped 18 archive entries that resolve outside the install; only the first 5 are named"));
    EXPECT_TRUE(log_.contains(
        "skipped 7 archive entries on a path through a link that leads to no folder; only the first 5 are named"));
    EXPECT_FALSE(log_.contains("archive entries with an unsafe name")) << "all four were named";
    EXPECT_EQ(kelvane::test::read_text(game_ / "b.txt"), "payload of a/.");
    EXPECT_TRUE(fs::is_directory(game_ / "a")) << "the folder on the way is created";
    EXPECT_FALSE(fs::is_symlink(game_ / "victim.txt")) << "the link at the output path is replaced";
    EXPECT_EQ(kelvane::test::read_text(game_ / "victim.txt"), "payload of vic");
    EXPECT_EQ(kelvane::test::read_text(game_ / "real/f.txt"), "payload of inn");

    // Each link that leads to no folder on its own. Out of the game folder: named with where it
    // leads as far as that can be known, past a further link; a loop by its own text. Inside:
    // named with its text, or with where it leads when the text names only another link; one that
    // leads into itself ever deeper by its own text.
    struct Alone {
        std::string link;
        bool out;
        fs::path target;
    };
    const Alone alone_cases[] = {
        { "dangling", true, fs::canonical(tmp_.path()) / "unmounted" / "Quarrion" },
        { "climbs", true, fs::canonical(tmp_.path()) / "unmounted" / "x" },
        { "through", true, fs::canonical(outside_) / "missing" },
        { "via", true, fs::canonical(tmp_.path()) / "unmounted" / "Quarrion" },
        { "tofile", true, fs::canonical(outside_) / "target.txt" },
        { "loopout", true, fs::canonical(tmp_.path()) / "loops" / "back" },
        { "Quarrion", true, fs::canonical(outside_) },
        { "X", true, fs::canonical(tmp_.path()) },
        { "Unplugged", true, fs::canonical(tmp_.path()) / "unmounted" / "shared" },
        { "absin", false, game_ / "real" / ".." / "absent" },
        { "tonotes", false, "notes.txt" },
        { "loop", false, "loop" },
        { "nest", false, "nest/deeper" },
        { "via-in", false, fs::canonical(game_) / "Quarrion.older" },
        { "hop-in", false, "Quarrion.older" },
    };
    for (const auto& c : alone_cases) {
        SCOPED_TRACE(c.link);
        auto alone = run({ { .name = c.link + "/x.txt", .data = "x" } });
        ASSERT_TRUE(alone);
        const fs::path link = fs::canonical(game_) / c.link;
        EXPECT_EQ(alone->skipped_outside, c.out ? 1u : 0u);
        EXPECT_EQ(alone->outside_link, c.out ? std::optional(link) : std::nullopt);
        EXPECT_EQ(alone->outside_target, c.out ? c.target : fs::path());
        EXPECT_EQ(alone->skipped_broken, c.out ? 0u : 1u);
        EXPECT_EQ(alone->broken_link, c.out ? std::nullopt : std::optional(link));
        EXPECT_EQ(alone->broken_target, c.out ? fs::path() : c.target);
        EXPECT_FALSE(alone->outside_is_folder);
    }
    // Where no link leads out by itself, the folder the entry's name leaves by is named.
    for (const std::string name : { "dot/../x.txt", "dot/../sub/x.txt", "dot/../sub/" }) {
        SCOPED_TRACE(name);
        auto alone = run({ { .name = name, .data = "x" } });
        ASSERT_TRUE(alone);
        EXPECT_EQ(alone->skipped_outside, 1u);
        EXPECT_EQ(alone->outside_link, fs::canonical(game_) / "dot" / "..");
        EXPECT_EQ(alone->outside_target, fs::canonical(tmp_.path()));
        EXPECT_TRUE(alone->outside_is_folder);
        EXPECT_FALSE(fs::exists(tmp_ / "x.txt"));
        EXPECT_FALSE(fs::exists(tmp_ / "sub"));
    }

    // Unsafe names are the archive's fault, not the folder's: they leave no report.
    std::vector<RawEntry> unsafe_only;
    for (const auto& c : cases)
        if (c.warning.starts_with("skipping unsafe") || c.warning.empty())
            unsafe_only.push_back({ .name = c.name, .data = "x" });
    auto clean = run(unsafe_only);
    ASSERT_TRUE(clean);
    EXPECT_EQ(clean->skipped_outside, 0u);
    EXPECT_FALSE(clean->outside_link);
    EXPECT_EQ(clean->skipped_broken, 0u);
    EXPECT_FALSE(clean->broken_link);
}

TEST_F(Extract, PermissionBitsFollowTheRecordedSystemLimitedTo0755)
{
    const mode_t old_mask = ::umask(022);
    struct Case {
        const char* name;
        std::uint16_t made_by;
        std::uint32_t external;
        unsigned mode;
    };
    const Case cases[] = {
        { "unix755", 0x031e, 0100755u << 16, 0755 },
        { "unix777", 0x031e, 0100777u << 16, 0755 },
        { "unix-setuid", 0x031e, 0104755u << 16, 0755 },
        { "unix644", 0x031e, 0100644u << 16, 0644 },
        { "unix600", 0x031e, 0100600u << 16, 0600 },
        { "unix-link", 0x031e, 0120777u << 16, 0755 }, // written as a regular file
        { "dos", 0x0014, 0x20, 0644 },
        { "dos-readonly", 0x0014, 0x21, 0444 },
        { "no-attributes", 0x031e, 0, 0644 }, // creation bits: 0666 less the mask
        { "unix-dos-bits-only", 0x031e, 0x20, 0644 }, // an empty mode must not lock the file
        { "ntfs", 0x0a14, 0100755u << 16, 0644 }, // another system: creation bits
    };
    std::vector<RawEntry> entries;
    for (const auto& c : cases)
        entries.push_back({ .name = c.name, .data = "target-of-link", .made_by = c.made_by, .external = c.external });
    auto r = run(entries);
    ::umask(old_mask);
    ASSERT_TRUE(r) << r.error().text();
    for (const auto& c : cases) {
        unsigned mode = mode_of(game_ / c.name);
        EXPECT_TRUE(S_ISREG(mode)) << c.name;
        EXPECT_EQ(mode & 07777, c.mode) << c.name;
    }
    EXPECT_EQ(kelvane::test::read_text(game_ / "unix-link"), "target-of-link");
}

TEST_F(Extract, ZipToolModesSurvive)
{
    if (!have_tool("zip"))
        GTEST_SKIP();
    kelvane::test::write_text(tmp_ / "src/run.sh", "#!/bin/sh\n");
    kelvane::test::write_text(tmp_ / "src/private.txt", "p");
    fs::permissions(tmp_ / "src/run.sh", fs::perms(0755));
    fs::permissions(tmp_ / "src/private.txt", fs::perms(0600));
    ASSERT_EQ(run_tool({ "zip", "-q", archive_.string(), "run.sh", "private.txt" }, tmp_ / "src"), 0);
    ASSERT_TRUE(extract_game_archive(app_, archive_, game_));
    EXPECT_EQ(mode_of(game_ / "run.sh") & 07777, 0755u);
    EXPECT_EQ(mode_of(game_ / "private.txt") & 07777, 0600u);
}

TEST_F(Extract, FailuresReadAsThePlayerSeesThem)
{
    const fs::path missing_dest = tmp_ / "no-such-folder";
    EXPECT_EQ(text_of(extract_game_archive(app_, archive_, missing_dest)),
        "Failed to create extract directory " + missing_dest.string() + ": No such file or directory (os error 2)");
    EXPECT_EQ(text_of(extract_game_archive(app_, tmp_ / "missing.zip", game_)), "No such file or directory (os error 2)");
    write_bytes(archive_, random_bytes(3000, 9));
    EXPECT_EQ(text_of(extract_game_archive(app_, archive_, game_)),
        "Failed to read zip archive: not a zip archive: no end of central directory record");

    struct Case {
        const char* what;
        std::vector<RawEntry> entries;
        std::string text;
    };
    const Case cases[] = {
        { "empty archive", {}, "The downloaded archive was empty; the install was not changed." },
        { "encrypted", { { .name = "e.txt", .data = "x", .flags = 1 } },
            "unsupported Zip archive: encrypted entries are not supported" },
        { "unknown method before the name check",
            { { .name = "../unsafe.txt", .data = "x", .method = 99, .payload = "x" } },
            "unsupported Zip archive: compression method 99 is not supported" },
        { "damaged data", { { .name = "bad.txt", .data = "x", .method = 8, .payload = std::string("\xff\xff", 2) } },
            "invalid block type" },
        // Nothing can be made there: the entry is not skipped as if the install could go without it.
        { "a folder where a file of the game folder stands",
            { { .name = "plain.txt", .data = "x" }, { .name = "plain.txt/sub/" } }, "File exists (os error 17)" },
        { "a file named as the game folder itself", { { .name = ".", .data = "x" } }, "Is a directory (os error 21)" },
        { "bomb", { { .name = "bomb.bin", .data = std::string(4 << 20, '\0'), .method = 8, .uncompressed_size = 4096 } },
            "the entry's data runs past its announced size" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_of(run(c.entries)), c.text) << c.what;
    }
    EXPECT_FALSE(fs::exists(game_ / "e.txt"));
    EXPECT_LE(fs::file_size(game_ / "bomb.bin"), 4096u) << "the bomb was written past its announced size";
    EXPECT_TRUE(snapshot(game_).count("unsafe.txt") == 0);
}

TEST_F(Extract, DamagedChecksumStopsAndKeepsTheFilesBeforeIt)
{
    auto r = run({ { .name = "first.txt", .data = "first" }, { .name = "second.txt", .data = "second", .crc = 7 },
        { .name = "third.txt", .data = "third" } });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Invalid checksum");
    EXPECT_EQ(kelvane::test::read_text(game_ / "first.txt"), "first");
    EXPECT_FALSE(fs::exists(game_ / "third.txt"));
}

TEST_F(Extract, ExistingFilesAreOverwrittenAndOthersLeftAlone)
{
    kelvane::test::write_text(game_ / "data/pak.bin", std::string(10000, 'o'));
    kelvane::test::write_text(game_ / "saved.cfg", "keep me");
    fs::create_directories(game_ / "folder.bin");
    ASSERT_TRUE(run({ { .name = "data/pak.bin", .data = "new" } }));
    EXPECT_EQ(kelvane::test::read_text(game_ / "data/pak.bin"), "new") << "an older, longer file must be truncated";
    EXPECT_EQ(kelvane::test::read_text(game_ / "saved.cfg"), "keep me");

    auto r = run({ { .name = "folder.bin", .data = "x" } });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Is a directory (os error 21)");
}

TEST_F(Extract, ProgressCountsPositionsAndSkipsDirectoriesAndSkippedEntries)
{
    std::vector<RawEntry> entries;
    for (int i = 0; i < 100; ++i)
        entries.push_back({ .name = "f" + std::to_string(i), .data = "x" });
    ASSERT_TRUE(run(entries));
    EXPECT_EQ(progress(),
        (std::vector<std::string> { "[1,100,\"Extracting game files\"]", "[33,100,\"Extracting game files\"]",
            "[65,100,\"Extracting game files\"]", "[97,100,\"Extracting game files\"]",
            "[100,100,\"Extracting game files\"]" }));

    app_.clear_events();
    entries[32] = { .name = "dir32/" };
    entries[64] = { .name = "../skipped" };
    entries[99] = { .name = "lastdir/" };
    ASSERT_TRUE(run(entries));
    EXPECT_EQ(progress(),
        (std::vector<std::string> { "[1,100,\"Extracting game files\"]", "[97,100,\"Extracting game files\"]" }));
    EXPECT_TRUE(fs::is_directory(game_ / "lastdir"));
}

TEST_F(Extract, Zip64ArchiveFromOurWriterExtracts)
{
    ASSERT_TRUE(run({ { .name = "big/a.bin", .data = random_bytes(70000, 4), .method = 8 },
                        { .name = "big/b.txt", .data = "b" } },
        { .zip64 = true }));
    EXPECT_EQ(kelvane::test::read_text(game_ / "big/a.bin"), random_bytes(70000, 4));
}

TEST_F(Extract, StopRequestEndsTheExtraction)
{
    std::stop_source stop;
    stop.request_stop();
    write_bytes(archive_, make_zip({ { .name = "a.txt", .data = "a" } }));
    auto r = extract_game_archive(app_, archive_, game_, { stop.get_token() });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kExtractCancelledText);
    EXPECT_FALSE(fs::exists(game_ / "a.txt"));
}

TEST_F(Extract, ReadOnlyFileFromAnEarlierInstallIsReplacedByAnUpdate)
{
    if (auto why = unprivileged_game_folder())
        GTEST_SKIP() << *why;
    auto readonly = [](const std::string& data) {
        return RawEntry { .name = "ro.dll", .data = data, .made_by = 0x0014, .external = 0x21 };
    };
    const fs::path v1 = shared_zip("v1.zip", { readonly("version one") });
    const fs::path v2 = shared_zip("v2.zip", { readonly("version two") });

    ASSERT_EQ(extract_as_nobody(v1), "<success>") << "the first install";
    EXPECT_EQ(extract_as_nobody(v2), "<success>") << "the update";
    EXPECT_EQ(kelvane::test::read_text(game_ / "ro.dll"), "version two");
    EXPECT_EQ(mode_of(game_ / "ro.dll") & 07777, 0444u);
}

TEST_F(Extract, AFolderThePlayerMayNotWriteIsNamedAndKeepsTheDownload)
{
    if (auto why = unprivileged_game_folder())
        GTEST_SKIP() << *why;
    // A folder of the install that belongs to someone else, with one of their files in it.
    fs::create_directories(game_ / "locked");
    kelvane::test::write_text(game_ / "locked" / "theirs.txt", "theirs");

    // Fetching the archive again cannot help: the player is told which folder to fix, and the
    // download stays for the next Play.
    const std::string locked = unwritable_folder_text(fs::canonical(game_) / "locked", EACCES) + "\n" + kKeepsTheDownload;
    const std::pair<std::string, std::string> cases[] = {
        { "locked/new.txt", locked },
        { "locked/theirs.txt", locked },
        { "locked/sub/x.txt", locked },
        { "locked/sub/", locked },
        { "mine.txt", "<success>" },
    };
    for (const auto& [name, text] : cases)
        EXPECT_EQ(extract_one_as_nobody(name), text) << name;
    EXPECT_EQ(kelvane::test::read_text(game_ / "locked" / "theirs.txt"), "theirs");
    EXPECT_FALSE(fs::exists(game_ / "locked" / "new.txt"));
    EXPECT_FALSE(fs::exists(game_ / "locked" / "sub"));
    EXPECT_EQ(kelvane::test::read_text(game_ / "mine.txt"), "new");
}

TEST_F(Extract, LinksIntoFoldersThePlayerMayNotEnterAreSkippedAndNamed)
{
    if (auto why = unprivileged_game_folder())
        GTEST_SKIP() << *why;
    // Outside: another user's folder, and a folder with mode 0000. Inside the game folder: a
    // folder of someone else's, and one with mode 0000. The folders are root's.
    fs::create_directories(tmp_ / "closed" / "Quarrion");
    fs::permissions(tmp_ / "closed", fs::perms(0700));
    fs::create_directories(tmp_ / "zero");
    fs::permissions(tmp_ / "zero", fs::perms::none);
    fs::create_directories(game_ / "locked" / "Quarrion");
    fs::permissions(game_ / "locked", fs::perms(0700));
    fs::create_directories(game_ / "zero-inside");
    fs::permissions(game_ / "zero-inside", fs::perms::none);
    fs::create_symlink(tmp_ / "closed" / "Quarrion", game_ / "into-closed");
    fs::create_symlink(tmp_ / "zero", game_ / "to-zero");
    fs::create_symlink("locked/Quarrion", game_ / "into-locked");
    fs::create_symlink("zero-inside", game_ / "to-zero-inside");
    // Through a further link, each judged and named by where it leads.
    fs::create_symlink("into-locked", game_ / "via-locked");
    fs::create_symlink("into-closed", game_ / "via-closed");
    const std::string game = fs::canonical(game_).string();
    const std::string tmp = fs::canonical(tmp_.path()).string();
    const std::string into_closed = "<success>\noutside 1 " + game + "/into-closed -> " + tmp + "/closed/Quarrion";
    const std::string to_zero = "<success>\noutside 1 " + game + "/to-zero -> " + tmp + "/zero";
    const std::string into_locked = "<success>\ndenied 1 " + game + "/into-locked -> locked/Quarrion";
    const std::string to_zero_inside = "<success>\ndenied 1 " + game + "/to-zero-inside -> zero-inside";
    const std::string via_locked = "<success>\ndenied 1 " + game + "/via-locked -> " + game + "/locked/Quarrion";
    const std::string via_closed = "<success>\noutside 1 " + game + "/via-closed -> " + tmp + "/closed/Quarrion";
    auto closed_folder = [](const fs::path& folder) {
        return unwritable_folder_text(fs::canonical(folder), EACCES) + "\n" + kKeepsTheDownload;
    };

    const std::pair<std::string, std::string> cases[] = {
        { "into-closed/Binaries/x.exe", into_closed },
        { "into-closed/", into_closed },
        { "to-zero/Binaries/x.exe", to_zero },
        { "to-zero/Binaries/", to_zero },
        { "into-locked/x.txt", into_locked },
        { "into-locked/", into_locked },
        { "to-zero-inside/x.txt", to_zero_inside },
        { "to-zero-inside/sub/x.txt", to_zero_inside },
        { "to-zero-inside/sub/", to_zero_inside },
        { "via-locked/x.txt", via_locked },
        { "via-locked/", via_locked },
        { "via-closed/x.txt", via_closed },
        // A folder we may not enter that no link leads to: the folder is named, the download kept.
        { "zero-inside/x.txt", closed_folder(game_ / "zero-inside") },
        { "zero-inside/sub/x.txt", closed_folder(game_ / "zero-inside") },
        { "locked/Quarrion/x.txt", closed_folder(game_ / "locked") },
    };
    for (const auto& [name, text] : cases)
        EXPECT_EQ(extract_one_as_nobody(name), text) << name;
    for (const fs::path& folder : { tmp_ / "closed" / "Quarrion", tmp_ / "zero", game_ / "locked" / "Quarrion",
             game_ / "zero-inside" })
        EXPECT_TRUE(fs::is_empty(folder)) << "written behind the link: " << folder;
    for (auto link : { "into-closed", "to-zero", "into-locked", "to-zero-inside", "via-locked", "via-closed" })
        EXPECT_TRUE(fs::is_symlink(game_ / link)) << link;
}

// A skipped entry is named up to a few times for each reason, then counted: an archive whose
// thousands of entries lie behind one link leaves the log before it in place.
TEST_F(Extract, ThousandsOfSkippedEntriesLeaveTheLogBeforeThemInPlace)
{
    fs::create_symlink(outside_, game_ / "moved");
    fs::create_symlink("Quarrion.old", game_ / "gone");
    log::info(log::kGame, "the line before the extraction");
    constexpr int kEach = 2000;
    std::vector<RawEntry> entries;
    for (int i = 0; i < kEach; ++i) {
        entries.push_back({ .name = fmt::format("moved/f{}.txt", i), .data = "x" });
        entries.push_back({ .name = fmt::format("gone/f{}.txt", i), .data = "x" });
        entries.push_back({ .name = fmt::format("../f{}.txt", i), .data = "x" });
    }
    entries.push_back({ .name = "kept.txt", .data = "kept" });
    auto report = run(entries);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->skipped_outside, std::size_t(kEach));
    EXPECT_EQ(report->skipped_broken, std::size_t(kEach));
    EXPECT_EQ(kelvane::test::read_text(game_ / "kept.txt"), "kept");

    const std::string log = log_.text();
    EXPECT_NE(log.find("the line before the extraction"), std::string::npos) << "the log lost what came before";
    const std::pair<std::string, std::string> named[] = {
        { "skipping archive entry that resolves outside the install: moved/f", "that resolve outside the install" },
        { "skipping archive entry on a path through a link that leads to no folder: gone/f",
            "on a path through a link that leads to no folder" },
        { "skipping unsafe archive entry: ../f", "with an unsafe name" },
    };
    for (const auto& [line, why] : named) {
        for (int i = 0; i < 5; ++i)
            EXPECT_NE(log.find(fmt::format("{}{}.txt\n", line, i)), std::string::npos) << line << i;
        EXPECT_EQ(log.find(fmt::format("{}5.txt\n", line)), std::string::npos) << line << 5;
        EXPECT_NE(log.find(fmt::format("skipped {} archive entries {}; only the first 5 are named", kEach, why)),
            std::string::npos)
            << why;
    }
    EXPECT_LT(log.size(), std::size_t(10'000));

    // An extraction that fails after its skips still counts them.
    entries.assign(7, RawEntry { .name = "../again.txt", .data = "x" });
    entries.push_back({ .name = "bad.txt", .data = "x", .crc = 7 });
    ASSERT_FALSE(run(entries));
    EXPECT_TRUE(log_.contains("skipped 7 archive entries with an unsafe name; only the first 5 are named"));
}
