// Which files make the playlist, in which order, and the titles the page shows.
#include "music_rig.hpp"
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace kelvane::test {
namespace {

    // Reduces each path to its bare file name and keeps the order, so comparing the result with a
    // row's expected names checks the listing order as well as its contents.
    std::vector<std::string> names(const std::vector<fs::path>& paths)
    {
        std::vector<std::string> out;
        for (const auto& p : paths)
            out.push_back(p.filename().string());
        return out;
    }

    // One row of the listing table. The name becomes the test's suffix, the files are created in
    // the given order, and expected is the exact name sequence list_music_folder must return.
    struct ListCase {
        std::string name;
        std::vector<std::string> files; // "dir/" makes a folder, "x -> y" a symbolic link
        std::vector<std::string> expected;
    };

    // Lets gtest show only the case name when it prints a parameter, rather than a dump of the
    // whole struct.
    void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

    class PlaylistListing : public ::testing::TestWithParam<ListCase> { };

    // Builds a fresh folder from the row's entries, lists it, and checks both the names and that
    // each returned path sits directly in that folder.
    TEST_P(PlaylistListing, KeepsPlayableRegularFilesInByteOrder)
    {
        TempDir dir;
        for (const auto& entry : GetParam().files) {
            if (entry.ends_with("/")) {
                fs::create_directories(dir / entry);
            } else if (auto arrow = entry.find(" -> "); arrow != std::string::npos) {
                fs::create_symlink(entry.substr(arrow + 4), dir / entry.substr(0, arrow));
            } else {
                // Playable files hold a single byte, because the listing only looks at names and
                // file types.
                write_text(dir / entry, "x");
            }
        }
        auto tracks = list_music_folder(dir.path());
        EXPECT_EQ(names(tracks), GetParam().expected);
        // A link must come back under its own path, not under the resolved target, and nothing may
        // come from a subfolder.
        for (const auto& t : tracks)
            EXPECT_EQ(t.parent_path(), dir.path());
    }

    // Each instantiation is named after ListCase::name, so the names must be unique and valid
    // gtest identifiers. The rows show these rules: "d.wav/" is a folder and drops out. ".mp3",
    // with nothing before the dot, drops, while ".x.mp3" stays. Only the last extension counts, so
    // "a.mp3.txt" is out and "b.flac.mp3" is in. Broken links and links to folders drop. Sorting
    // is by raw bytes, so "B" comes before "_", "_" before "a", "track10" before "track2", and the
    // non-ASCII name comes last.
    INSTANTIATE_TEST_SUITE_P(Playlist, PlaylistListing,
        ::testing::Values(
            ListCase { "ExtensionsAnyCaseNoTextNoFolders",
                { "b.mp3", "A.FLAC", "notes.txt", "c.Ogg", "d.wav/", "e.oga", "f.WaV" }, { "A.FLAC", "b.mp3", "c.Ogg", "e.oga", "f.WaV" } },
            ListCase { "DotRules", { ".mp3", ".x.mp3", "a.mp3.txt", "mp3", "a.", "b.flac.mp3" }, { ".x.mp3", "b.flac.mp3" } },
            ListCase { "LinksFollowed",
                { "real.wav", "link.wav -> real.wav", "broken.mp3 -> nowhere.mp3", "sub/", "sub/inner.mp3", "dirlink.ogg -> sub" },
                { "link.wav", "real.wav" } },
            ListCase { "ByteOrderNotNatural", { "track2.mp3", "track10.mp3", "a.mp3", "B.mp3", "_.mp3", "\xC3\xA9.mp3" },
                { "B.mp3", "_.mp3", "a.mp3", "track10.mp3", "track2.mp3", "\xC3\xA9.mp3" } },
            ListCase { "NothingPlayable", { "cover.jpg", "sub/" }, {} }),
        [](const ::testing::TestParamInfo<ListCase>& info) { return info.param.name; });

    // A path that does not exist and a path that is a regular file both give an empty list rather
    // than an error.
    TEST(PlaylistListing, MissingOrNonFolderIsEmpty)
    {
        TempDir dir;
        write_text(dir / "file.mp3", "x");
        EXPECT_TRUE(list_music_folder(dir / "missing").empty());
        EXPECT_TRUE(list_music_folder(dir / "file.mp3").empty());
    }

    // With every permission bit cleared the folder cannot be read. The listing must treat that as
    // empty, and the mode is then restored so TempDir can remove the folder.
    TEST(PlaylistListing, UnreadableFolderIsEmpty)
    {
        // Root ignores the mode bits, so the read would succeed and the case proves nothing.
        if (::geteuid() == 0)
            GTEST_SKIP() << "root reads any folder";
        TempDir dir;
        fs::create_directories(dir / "locked");
        write_text(dir / "locked/a.mp3", "x");
        ::chmod((dir / "locked").c_str(), 0);
        EXPECT_TRUE(list_music_folder(dir / "locked").empty());
        ::chmod((dir / "locked").c_str(), 0755);
    }

    // The title is the file name without its last extension. A leading dot alone is not an
    // extension, a name without a dot stays whole, and an invalid byte becomes the replacement
    // sequence.
    TEST(PlaylistTitle, StemOfTheFileName)
    {
        struct Case {
            fs::path path;
            std::string title;
        } cases[] = {
            { "/m/01 Intro.mp3", "01 Intro" },
            { "/m/a.b.flac", "a.b" },
            { "/m/.hidden.ogg", ".hidden" },
            { "/m/.hidden", ".hidden" },
            { "/m/plain", "plain" },
            { "/m/caf\xC3\xA9.wav", "caf\xC3\xA9" },
            { "/m/bad\xFF"
              "byte.mp3",
                "bad\xEF\xBF\xBD"
                "byte" },
        };
        // Streaming the path makes a failure name the case that broke.
        for (const auto& c : cases)
            EXPECT_EQ(track_title(c.path), c.title) << c.path;
    }

    TEST(PlaylistTitle, InvalidUtf8BecomesOneReplacementPerBadSequence)
    {
        // Each rejected run of bytes is turned into this three-byte replacement sequence.
        const std::string r = "\xEF\xBF\xBD";
        struct Case {
            std::string in, out;
        } cases[] = {
            { "ascii", "ascii" },
            { "\xE2\x82\xAC", "\xE2\x82\xAC" }, // euro sign, valid
            { "\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5" }, // musical note, 4 bytes
            { "a\x80z", "a" + r + "z" }, // lone continuation byte
            { "\xE2\x82z", r + "z" }, // truncated sequence: one replacement
            { "\xC0\xAF", r + r }, // overlong
            { "\xED\xA0\x80", r + r + r }, // surrogate
            { "\xF4\x90\x80\x80", r + r + r + r }, // beyond U+10FFFF
            { "\xF0\x9F\x8E", r }, // cut at the end
        };
        // Each input is wrapped as "/m/<in>.ogg", so track_title strips the extension and only the
        // stem's bytes are compared. PrintToString shows the raw bytes on failure. The rows show
        // that a truncated sequence gives one replacement in total, while overlong, surrogate and
        // out-of-range forms give one replacement per byte.
        for (const auto& c : cases)
            EXPECT_EQ(track_title(fs::path("/m/" + c.in + ".ogg")), c.out) << testing::PrintToString(c.in);
    }

} // namespace
} // namespace kelvane::test
