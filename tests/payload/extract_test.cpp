// Finding the SquashFS image inside the AppImage and taking the client files and tracks out of it,
// on images made by mksquashfs and signed by minisign.
#include "fixtures.hpp"
#include "kelvane/game/payload_files.hpp"
#include "kelvane/payload/official_launcher.hpp"
#include "kelvane/test/temp.hpp"

#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace kelvane::payload;
using namespace kelvane::payload::test;

namespace {

// Folder prefix of every client file and track inside the image; paths must start with it exactly,
// so the entry under opt/ below does not count.
constexpr std::string_view kDir = "usr/lib/kelvane-launcher/";
// Error text from locate_squashfs both when a file is too short for the search window and when no
// usable superblock lies within it.
constexpr std::string_view kNotAnAppImage = "the official launcher is not an AppImage we can read";

std::string under_prefix(std::string_view rest) { return std::string(kDir) + std::string(rest); }

// Shared fixture with one fake home, key folder and minisign key for the whole suite, and a fresh
// work folder per test that holds the AppImage and the two staging folders.
class PayloadImage : public ::testing::Test {
protected:
    // The key pair is written under keys_, which is therefore made before it.
    static void SetUpTestSuite()
    {
        home_ = std::make_unique<kelvane::test::FakeHome>();
        keys_ = std::make_unique<kelvane::test::TempDir>("kelvane-payload-keys");
        key_ = std::make_unique<MinisignKey>(MinisignKey::generate(*keys_ / "key"));
    }
    // Releases in the reverse order of creation, so the key goes before the folder holding its
    // files.
    static void TearDownTestSuite()
    {
        key_.reset();
        keys_.reset();
        home_.reset();
    }

    // Signs the AppImage with the test key and runs the real check on it.
    static VerifiedAppImage verified(const fs::path& appimage)
    {
        // The manifest text is the base64 of the whole .minisig file; a fixture that fails to
        // verify throws instead of returning, so every test may assume a valid proof.
        auto r = verify_official_launcher_signature(appimage, base64(key_->sign(appimage)), key_->public_key);
        if (!r)
            throw std::runtime_error("fixture did not verify: " + r.error().text());
        return std::move(*r);
    }

    // staged/ is never made here: extract_official_payload creates payload and music itself, which
    // the tests rely on when they check that staged is absent.
    fs::path appimage() const { return work_ / "official.AppImage"; }
    fs::path payload() const { return work_ / "staged/payload"; }
    fs::path music() const { return work_ / "staged/music"; }

    // Builds a fresh image from tree, places it behind the stub at offset (1000000 by default,
    // inside the search window) and extracts it; the result is the number of files written or the
    // error text.
    tl::expected<std::uint64_t, std::string> extract(const TreeSpec& tree, std::string_view compressor = "gzip",
        std::uint64_t offset = 1000000, const std::vector<Decoy>& decoys = {})
    {
        write_appimage(appimage(), make_squashfs(work_.path(), tree, compressor), offset, decoys);
        return extract_official_payload(verified(appimage()), payload(), music());
    }

    // Suite-wide objects, set in SetUpTestSuite and defined at namespace scope below.
    static std::unique_ptr<kelvane::test::FakeHome> home_;
    static std::unique_ptr<kelvane::test::TempDir> keys_;
    static std::unique_ptr<MinisignKey> key_;
    // A new folder per test, so no test sees another's images or staging.
    kelvane::test::TempDir work_ { "kelvane-payload" };
};

std::unique_ptr<kelvane::test::FakeHome> PayloadImage::home_;
std::unique_ptr<kelvane::test::TempDir> PayloadImage::keys_;
std::unique_ptr<MinisignKey> PayloadImage::key_;

// One compressor and the offset at which its image is placed, so the cases also move the image
// across the search window.
struct CompressorCase {
    std::string compressor;
    std::uint64_t offset;
};
// Lets gtest print a case readably in failure messages instead of as raw bytes.
void PrintTo(const CompressorCase& c, std::ostream* os) { *os << c.compressor << " image at " << c.offset; }

class SquashExtractEveryCompressor : public PayloadImage, public ::testing::WithParamInterface<CompressorCase> { };

TEST_P(SquashExtractEveryCompressor, TakesOnlyRegularClientFilesAndTracksIntoTheirFolders)
{
    // The first five entries stay the five client files; the expected payload below is taken from
    // those indices.
    TreeSpec tree = client_files_tree();
    // Only regular files directly under the prefix count as client files, while a regular file
    // under music/ ending in lower-case .mp3 is a track, one and three levels down included; the
    // rest must be left out.
    const std::vector<std::pair<std::string, std::string>> extra = {
        { under_prefix("bin/DepotDownloader.exe"), "a second copy in a subfolder" },
        { under_prefix("music/a.mp3"), filler(140000, 10) },
        { under_prefix("music/c.MP3"), "wrong case ending" },
        { under_prefix("music/x/b.mp3"), "one level down" },
        { under_prefix("music/x/y/z/d.mp3"), "three levels down" },
        { under_prefix("music/Alpha\xC3\x9F Beta.mp3"), "sharp s" },
        { under_prefix("music/.mp3"), "ending only" },
        { under_prefix("music/\xFF\xFE.mp3"), "not UTF-8" },
        { under_prefix("music/mp3"), "no dot" },
        { under_prefix("music.mp3"), "beside the music folder" },
        { under_prefix("notes.txt"), "other file" },
        { "usr/share/music/e.mp3", "outside the prefix" },
        { "opt/" + under_prefix("KelvanePatcher.exe"), "prefix not at the start" },
    };
    tree.files.insert(tree.files.end(), extra.begin(), extra.end());
    // Links named like tracks that point outside the tree; neither may appear in the music folder.
    tree.symlinks = {
        { under_prefix("music/outside.mp3"), "/etc/passwd" },
        { under_prefix("music/up.mp3"), "../../../../../etc/hostname" },
    };
    // mksquashfs pseudo definitions for a pipe, a socket, a character device and a directory, all
    // named like tracks; none is a regular file, so none is taken.
    tree.pseudo = {
        under_prefix("music/pipe.mp3 i 644 0 0 f"),
        under_prefix("music/socket.mp3 i 644 0 0 s"),
        under_prefix("music/null.mp3 c 644 0 0 1 3"),
        under_prefix("music/folder.mp3 d 755 0 0"),
    };
    // Decoys in the stub's padding: an older format, and a size the file cannot hold.
    const std::vector<Decoy> decoys = {
        { 900100, 3, 1, 1000 },
        { 900500, 4, 0, std::uint64_t(1) << 40 },
    };

    // A decoy is kept only if its 96-byte superblock ends by the image's offset: for xz at 900000
    // neither fits (900100 + 96 > 900000), while gzip at 1000000 keeps both.
    std::vector<Decoy> fitting;
    std::copy_if(decoys.begin(), decoys.end(), std::back_inserter(fitting),
        [&](const Decoy& d) { return d.offset + 96 <= GetParam().offset; });
    const auto count = extract(tree, GetParam().compressor, GetParam().offset, fitting);
    ASSERT_TRUE(count) << count.error();
    // Five client files plus six tracks: a, b, d, the sharp-s name, the bare .mp3 and the
    // non-UTF-8 name.
    EXPECT_EQ(*count, 11u);

    std::map<std::string, std::string> expected_payload;
    // Client files land at the top of the payload folder under their name relative to the prefix;
    // bin/DepotDownloader.exe does not replace the top-level one.
    for (size_t i = 0; i < 5; ++i)
        expected_payload[tree.files[i].first.substr(kDir.size())] = tree.files[i].second;
    EXPECT_EQ(folder_content(payload()), expected_payload);

    // Tracks are flattened into one folder by file name; the sharp s becomes a colon, and the
    // non-UTF-8 name is still extracted with its invalid bytes replaced.
    const std::map<std::string, std::string> expected_music = {
        { "a.mp3", extra[1].second },
        { "b.mp3", "one level down" },
        { "d.mp3", "three levels down" },
        { "Alpha: Beta.mp3", "sharp s" },
        { ".mp3", "ending only" },
        { "\xEF\xBF\xBD\xEF\xBF\xBD.mp3", "not UTF-8" },
    };
    EXPECT_EQ(folder_content(music()), expected_music);
    // Nothing beside the two staging folders and the AppImage.
    EXPECT_EQ(folder_content(work_ / "staged").size(), 2u);
    // work_ holds only the AppImage and staged, because make_squashfs and sign remove their tree,
    // image and .minisig files.
    EXPECT_EQ(std::distance(fs::directory_iterator(work_.path()), fs::directory_iterator()), 2);
}

// xz sits at the window's start and zstd with its magic in the window's last four bytes, so both
// edges are exercised; each case is named by its compressor.
INSTANTIATE_TEST_SUITE_P(Squash, SquashExtractEveryCompressor,
    ::testing::Values(CompressorCase { "gzip", 1000000 }, CompressorCase { "xz", 900000 },
        CompressorCase { "zstd", 1299996 }, CompressorCase { "lzma", 1000000 }, CompressorCase { "lz4", 1000000 }),
    [](const auto& info) { return info.param.compressor; });

using SquashExtract = PayloadImage;

TEST_F(SquashExtract, ImageWithClientFilesAndNoTracksCountsFive)
{
    const auto count = extract(client_files_tree());
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, 5u);
    EXPECT_EQ(folder_content(payload()).size(), 5u);
    // The music folder is made even when the image holds no track.
    EXPECT_TRUE(fs::is_directory(music()));
    EXPECT_TRUE(fs::is_empty(music()));
}

TEST_F(SquashExtract, LaterTrackOfTheSameNameReplacesTheEarlier)
{
    TreeSpec tree = client_files_tree();
    tree.files.push_back({ under_prefix("music/x/a.mp3"), "listed first" });
    tree.files.push_back({ under_prefix("music/y/a.mp3"), "listed second" });
    const auto count = extract(tree);
    ASSERT_TRUE(count) << count.error();
    // Seven counts both track writes, although the one under music/y overwrites the one under
    // music/x and only one file remains.
    EXPECT_EQ(*count, 7u);
    EXPECT_EQ(folder_content(music()), (std::map<std::string, std::string> { { "a.mp3", "listed second" } }));
}

TEST_F(SquashExtract, MissingClientFilesAreNamedInTheSetOrder)
{
    // Builds the client tree without the named files, matched by their name relative to the
    // prefix.
    auto without = [](std::vector<std::string_view> names) {
        TreeSpec tree = client_files_tree();
        std::erase_if(tree.files, [&](const auto& f) {
            return std::find(names.begin(), names.end(), f.first.substr(kDir.size())) != names.end();
        });
        return tree;
    };
    // Each variant keeps a file by a client name that must not count: one level down, a symlink to
    // a file elsewhere, or a name differing only in case.
    TreeSpec in_subfolder = without({ "KelvanePatcher.exe" });
    in_subfolder.files.push_back({ under_prefix("bin/KelvanePatcher.exe"), "not at the top" });
    TreeSpec as_link = without({ "KelvanePatcher.exe" });
    as_link.files.push_back({ "usr/bin/patcher", "the real file elsewhere" });
    as_link.symlinks.push_back({ under_prefix("KelvanePatcher.exe"), "../../bin/patcher" });
    TreeSpec wrong_case = without({ "DepotDownloader.exe" });
    wrong_case.files.push_back({ under_prefix("depotdownloader.exe"), "case differs" });
    // An image with a track and no client file reports all five names.
    TreeSpec none;
    none.files.push_back({ under_prefix("music/a.mp3"), "a track only" });

    // Each row pairs a tree with the expected missing names, joined by a comma and a space in
    // kPayloadFileNames' order.
    const std::vector<std::pair<TreeSpec, std::string>> rows = {
        { without({ "Kelvane.Client.dll" }), "Kelvane.Client.dll" },
        { without({ "discord_krisp.dll", "DepotDownloader.exe" }), "DepotDownloader.exe, discord_krisp.dll" },
        { in_subfolder, "KelvanePatcher.exe" },
        { as_link, "KelvanePatcher.exe" },
        { wrong_case, "DepotDownloader.exe" },
        { none, "DepotDownloader.exe, Kelvane.Client.dll, KelvanePatcher.exe, discord_partner_sdk.dll, discord_krisp.dll" },
    };
    for (const auto& [tree, missing] : rows) {
        SCOPED_TRACE(missing);
        // Clears the previous row's staging, so the checks see only this row's output.
        fs::remove_all(work_ / "staged");
        const auto r = extract(tree);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "the official launcher did not contain " + missing);
        // A link found as KelvanePatcher.exe must not be reproduced as a link in the payload.
        EXPECT_FALSE(fs::exists(payload() / "KelvanePatcher.exe") && fs::is_symlink(payload() / "KelvanePatcher.exe"));
    }
}

TEST_F(SquashExtract, DamagedImageIsReportedAsUnreadable)
{
    // One good image; each row overwrites bytes of a copy at the offset of a superblock field.
    const std::string image = make_squashfs(work_.path(), client_files_tree());
    auto damaged = [&](size_t at, std::string_view bytes) {
        std::string copy = image;
        copy.replace(at, bytes.size(), bytes);
        return copy;
    };
    const std::string le_u64_far("\x00\x00\x00\x00\x00\x00\x00\x01", 8);
    const std::vector<std::pair<std::string, std::string>> rows = {
        { "block size not a power of two", damaged(12, std::string("\x39\x30\x00\x00", 4)) },
        { "unknown compressor", damaged(20, std::string("\x09\x00", 2)) },
        { "directory table outside the image", damaged(72, le_u64_far) },
        { "id table outside the image", damaged(48, le_u64_far) },
        { "lzo, which the reader cannot unpack", make_squashfs(work_.path(), client_files_tree(), "lzo") },
    };
    for (const auto& [name, bytes] : rows) {
        SCOPED_TRACE(name);
        // At 900000, the window's start, locating succeeds and only reading the image can fail.
        write_appimage(appimage(), bytes, 900000);
        const auto r = extract_official_payload(verified(appimage()), payload(), music());
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("could not read the official launcher: ")) << r.error();
        EXPECT_FALSE(fs::exists(work_ / "staged")) << "folders are made only once the image reads";
    }
}

TEST_F(SquashExtract, DataThatDoesNotUnpackFailsTheFileWithoutLeavingAPartialOne)
{
    TreeSpec tree;
    tree.files.push_back({ under_prefix("DepotDownloader.exe"), filler(300000, 9) });
    // 300000 bytes make two full blocks and a tail, so the file has data blocks right after the
    // superblock.
    std::string image = make_squashfs(work_.path(), tree);
    // The first data block follows the 96-byte superblock.
    image.replace(96 + 64, 64, std::string(64, '\x55'));
    // With 64 bytes of its compressed data overwritten, the block no longer unpacks.
    write_appimage(appimage(), image, 900000);

    const auto r = extract_official_payload(verified(appimage()), payload(), music());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("could not write DepotDownloader.exe: ")) << r.error();
    // The payload folder exists, since extraction reached the writing step, but holds no partial
    // DepotDownloader.exe.
    EXPECT_TRUE(fs::is_empty(payload()));
}

TEST_F(SquashExtract, StagingFolderThatCannotBeMadeIsIoErrorText)
{
    // A regular file used as a parent makes creating either staging folder fail with ENOTDIR.
    kelvane::test::write_text(work_ / "plain-file", "x");
    write_appimage(appimage(), make_squashfs(work_.path(), client_files_tree()), 900000);
    // One proof serves both rows; the image is not rewritten between them.
    const VerifiedAppImage proof = verified(appimage());
    const std::vector<std::pair<fs::path, fs::path>> rows = {
        { work_ / "plain-file/payload", music() },
        { payload(), work_ / "plain-file/music" },
    };
    for (const auto& [payload_dir, music_dir] : rows) {
        const auto r = extract_official_payload(proof, payload_dir, music_dir);
        ASSERT_FALSE(r);
        // The text is the OS message followed by the errno number in parentheses.
        EXPECT_EQ(r.error(), "Not a directory (os error 20)");
    }
}

TEST_F(SquashExtract, ReadsTheVerifiedFileEvenWhenThePathIsSwappedAfterTheCheck)
{
    TreeSpec genuine = client_files_tree();
    write_appimage(appimage(), make_squashfs(work_.path(), genuine), 900000);
    // The proof is taken while appimage() still names the genuine file.
    const VerifiedAppImage proof = verified(appimage());

    TreeSpec forged = client_files_tree();
    for (auto& f : forged.files)
        f.second = "forged";
    write_appimage(work_ / "forged.AppImage", make_squashfs(work_.path(), forged), 900000);
    // rename puts a different inode under the verified path; extraction keeps reading the checked
    // one, so the genuine KelvanePatcher.exe (files[2]) comes out.
    fs::rename(work_ / "forged.AppImage", appimage());

    const auto count = extract_official_payload(proof, payload(), music());
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(read_text(payload() / "KelvanePatcher.exe"), genuine.files[2].second);
}

TEST_F(SquashExtract, FileRewrittenInPlaceAfterTheCheckIsNotExtracted)
{
    // Bytes that do not compress are stored as they are, so the forgery below is a valid image
    // that unpacks to other content.
    auto noise = [](unsigned seed) {
        std::mt19937 gen(seed);
        // 131072 bytes is exactly one 128 KiB block, so the noise fills one data block that
        // mksquashfs stores raw.
        std::string out(131072, '\0');
        for (auto& c : out)
            c = static_cast<char>(gen());
        return out;
    };
    TreeSpec tree = client_files_tree();
    tree.files[1].second = noise(1);
    const std::string image = make_squashfs(work_.path(), tree);
    write_appimage(appimage(), image, 900000);
    std::string forged_bytes = read_text(appimage());
    // Finding the noise verbatim in the AppImage shows the block was stored raw; swapping it for
    // other noise of the same length keeps the file's size.
    const auto at = forged_bytes.find(tree.files[1].second);
    ASSERT_NE(at, std::string::npos) << "the block was compressed after all";
    forged_bytes.replace(at, 131072, noise(2));

    // Overwrites the whole file from offset 0 with the forgery, then restores the access and
    // modification times read before, so only the content and the change time differ.
    const auto same_size_times_put_back = [&](int fd) {
        struct stat before { };
        ASSERT_EQ(::fstat(fd, &before), 0);
        ASSERT_EQ(::pwrite(fd, forged_bytes.data(), forged_bytes.size(), 0), ssize_t(forged_bytes.size()));
        const struct timespec times[2] = { before.st_atim, before.st_mtim };
        ASSERT_EQ(::futimens(fd, times), 0);
    };
    // Each rewrite keeps the inode and the size; the later ones even put the times back.
    struct Rewrite {
        std::string what;
        std::function<void(int)> rewrite;
        // When set, the rewrite goes through a second name for the same inode.
        bool through_new_hard_link = false;
    };
    const Rewrite rewrites[] = {
        { "truncated and written anew",
            [&](int fd) {
                ASSERT_EQ(::ftruncate(fd, 0), 0);
                ASSERT_EQ(::pwrite(fd, forged_bytes.data(), forged_bytes.size(), 0), ssize_t(forged_bytes.size()));
            } },
        { "same size, times put back", same_size_times_put_back },
        { "same size through a new hard link, times put back", same_size_times_put_back, true },
    };
    const fs::path second_name = work_ / "second-name.AppImage";
    for (const auto& [what, rewrite, through_new_hard_link] : rewrites) {
        SCOPED_TRACE(what);
        write_appimage(appimage(), image, 900000);
        const VerifiedAppImage proof = verified(appimage());
        // The change time steps with the kernel's clock: let it step past the check first.
        struct stat checked { };
        ASSERT_EQ(::stat(appimage().c_str(), &checked), 0);
        const fs::path tick = work_ / "tick";
        struct stat probe { };
        // Rewrites a scratch file until its change time differs from the checked one, so the
        // rewrite that follows gets a distinct ctime even on a coarse clock.
        do {
            kelvane::test::write_text(tick, "t");
            ASSERT_EQ(::stat(tick.c_str(), &probe), 0);
        } while (probe.st_ctim.tv_sec == checked.st_ctim.tv_sec && probe.st_ctim.tv_nsec == checked.st_ctim.tv_nsec);

        if (through_new_hard_link) {
            fs::remove(second_name);
            // Adding a link changes the inode's link count and ctime while its content and path
            // stay.
            fs::create_hard_link(appimage(), second_name);
        }
        // O_WRONLY without O_TRUNC keeps the inode; only the first rewrite truncates it.
        const int fd = ::open((through_new_hard_link ? second_name : appimage()).c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        rewrite(fd);
        ::close(fd);

        const auto r = extract_official_payload(proof, payload(), music());
        ASSERT_FALSE(r) << "extracted " << *r << " files from bytes nobody verified";
        // Every rewrite must be caught and reported with the changed-file text before anything is
        // staged.
        EXPECT_EQ(r.error(), VerifiedAppImage::kChangedText);
        EXPECT_FALSE(fs::exists(work_ / "staged")) << "nothing is made for a changed file";
    }
}

class SquashLocate : public PayloadImage { };

TEST_F(SquashLocate, FindsAVersionFourImageOnlyInsideTheSearchWindow)
{
    const std::string image = make_squashfs(work_.path(), client_files_tree());
    struct Row {
        std::string name;
        std::uint64_t image_offset;
        std::vector<Decoy> decoys;
        std::optional<std::uint64_t> found;
    };
    // The file's length when the image starts at offset, used as a decoy's bytes_used.
    const auto length_at = [&](std::uint64_t offset) { return offset + image.size(); };
    // The magic must lie wholly within offsets 900000 to 1299999, so 1299996 is the last start
    // found; 3.1 and 4.1 decoys are passed over, and a 4.0 decoy whose bytes_used equals the file
    // length is skipped while one less wins over the real image.
    const std::vector<Row> rows = {
        { "one byte before the window", 899999, {}, std::nullopt },
        { "at the window's start", 900000, {}, 900000 },
        { "magic in the window's last four bytes", 1299996, {}, 1299996 },
        { "magic crossing the window's end", 1299997, {}, std::nullopt },
        { "after a version 3.1 decoy", 1000000, { { 950000, 3, 1, 1000 } }, 1000000 },
        { "after a version 4.1 decoy", 1000000, { { 950000, 4, 1, 1000 } }, 1000000 },
        { "after a decoy as long as the file", 1000000, { { 950000, 4, 0, length_at(1000000) } }, 1000000 },
        { "decoy one byte shorter than the file wins", 1000000, { { 950000, 4, 0, length_at(1000000) - 1 } }, 950000 },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        write_appimage(appimage(), image, row.image_offset, row.decoys);
        // locate_squashfs works on an open descriptor, not a path.
        const int fd = ::open(appimage().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const auto r = locate_squashfs(fd);
        ::close(fd);
        if (row.found) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, *row.found);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), kNotAnAppImage);
        }
    }
}

TEST_F(SquashLocate, FileEndingBeforeTheWindowHoldsNoImage)
{
    // 900003 bytes end three bytes into the window, too few for the four-byte magic at 900000.
    for (std::uint64_t size : { 4096u, 900003u }) {
        kelvane::test::write_text(appimage(), std::string(size, '\0'));
        const int fd = ::open(appimage().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const auto r = locate_squashfs(fd);
        ::close(fd);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), kNotAnAppImage);
    }
}

TEST(PayloadNames, TrackNamesTurnSharpSIntoColon)
{
    // Each sharp s becomes one colon, so two in a row give two colons.
    const std::vector<std::pair<std::string, std::string>> rows = {
        { "Alpha\xC3\x9F Beta.mp3", "Alpha: Beta.mp3" },
        { "\xC3\x9F\xC3\x9F.mp3", "::.mp3" },
        { "plain.mp3", "plain.mp3" },
        { "Stra\xE1\xBA\x9E" "e.mp3", "Stra\xE1\xBA\x9E" "e.mp3" }, // capital sharp s stays
        { "\xC3\x9E.mp3", "\xC3\x9E.mp3" }, // a neighbour of the sharp s stays
    };
    for (const auto& [in, out] : rows)
        EXPECT_EQ(track_file_name(in), out) << in;
}

TEST(PayloadNames, MissingNamesFollowTheSetOrder)
{
    const std::vector<std::string> all(kelvane::game::kPayloadFileNames.begin(), kelvane::game::kPayloadFileNames.end());
    // An empty set misses every name; the full set in reverse misses none, so input order does not
    // matter; an unknown name is ignored.
    EXPECT_EQ(missing_payload_names({}), all);
    EXPECT_TRUE(missing_payload_names({ all.rbegin(), all.rend() }).empty());
    EXPECT_EQ(missing_payload_names({ "discord_krisp.dll", "other.dll", "DepotDownloader.exe" }),
        (std::vector<std::string> { "Kelvane.Client.dll", "KelvanePatcher.exe", "discord_partner_sdk.dll" }));
}

} // namespace
