// The official launcher's files brought to the machine end to end: the manifest and the AppImage
// from the loopback https server, images made by mksquashfs and signed by minisign, the real
// signature check, extraction and move, with TMPDIR a folder of the test's own that must be empty
// after every run.
#include "app/app_fixture.hpp"
#include "fixtures.hpp"
#include "kelvane/game/payload_files.hpp"
#include "kelvane/payload/staging.hpp"
#include "kelvane/payload/test_seams.hpp"
#include "kelvane/test/launcher_run.hpp"
#include "kelvane/test/planted_temporaries.hpp"

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <sched.h>
#include <set>
#include <sstream>
#include <stop_token>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace kelvane;
using namespace kelvane::payload;
using namespace kelvane::payload::test;
using kelvane::test::HttpReply;
using kelvane::test::ServedRequest;
using kelvane::test::TempDir;
using kelvane::test::write_text;

namespace {

constexpr std::string_view kManifestPath = "/Client/UpdateLauncher";
constexpr std::string_view kAppImagePath = "/official.AppImage";
constexpr std::string_view kNotHttps = "their update manifest pointed somewhere that is not https";
constexpr std::string_view kMissingField = "their update manifest is missing a version, url or signature";
constexpr std::string_view kUnreachable = "could not reach the Kelvane backend";
constexpr std::string_view kMismatch = "the official launcher download could not be verified, so it was not used";

using Clock = std::chrono::system_clock;

// Images, signatures and keys shared by every test of the process; made once by the real tools.
struct Material {
    TempDir dir { "kelvane-staging-material" };
    MinisignKey key = MinisignKey::generate(dir / "key");
    MinisignKey other = MinisignKey::generate(dir / "other");
    fs::path full = dir / "full.AppImage"; // the five client files and three tracks
    fs::path no_tracks = dir / "no-tracks.AppImage";
    fs::path lacking = dir / "lacking.AppImage"; // without discord_krisp.dll
    std::string full_sig, full_sig_other, no_tracks_sig, lacking_sig;

    Material()
    {
        TreeSpec tree = complete_client_files_tree();
        tree.files.emplace_back("usr/lib/kelvane-launcher/music/Opening.mp3", "opening from the image");
        tree.files.emplace_back("usr/lib/kelvane-launcher/music/Theme\xC3\x9F Two.mp3", "theme from the image");
        tree.files.emplace_back("usr/lib/kelvane-launcher/music/act/Battle.mp3", "battle from the image");
        write_appimage(full, make_squashfs(dir.path(), tree), 945000);
        write_appimage(no_tracks, make_squashfs(dir.path(), complete_client_files_tree()), 945000);
        TreeSpec short_tree = complete_client_files_tree();
        short_tree.files.pop_back();
        write_appimage(lacking, make_squashfs(dir.path(), short_tree), 945000);
        full_sig = base64(key.sign(full));
        full_sig_other = base64(other.sign(full));
        no_tracks_sig = base64(key.sign(no_tracks));
        lacking_sig = base64(key.sign(lacking));
    }

    static const Material& get()
    {
        // Made before any test points TMPDIR at its own folder, and kept until the program's
        // last test is done.
        static std::unique_ptr<Material> material;
        if (!material) {
            material = std::make_unique<Material>();
            kelvane::test::release_after_last_test([] { material.reset(); });
        }
        return *material;
    }
};

// The five client files as the full image holds them.
std::map<std::string, std::string> staged_client_files()
{
    std::map<std::string, std::string> out;
    for (const auto& [path, content] : complete_client_files_tree().files)
        out[fs::path(path).filename().string()] = content;
    return out;
}

void set_mtime(const fs::path& file, Clock::time_point when)
{
    const auto since = when.time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    const timespec times[2] = { { 0, UTIME_OMIT },
        { static_cast<time_t>(secs.count()),
            static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count()) } };
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

// The pid of a child that has ended and been reaped: no process of ours has it now; -1 when no
// child could be made.
pid_t pid_of_an_ended_process()
{
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    return pid > 0 && ::waitpid(pid, nullptr, 0) == pid ? pid : -1;
}

Clock::time_point mtime(const fs::path& file)
{
    struct stat st { };
    if (::stat(file.c_str(), &st) != 0)
        return {};
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Public: the rows of the table arrange it from outside.
class Staging : public kelvane::test::LoopbackBackend {
public:
    static void SetUpTestSuite() { Material::get(); }

    void SetUp() override
    {
        LoopbackBackend::SetUp();
        kelvane::payload::testing::set_official_key(m.key.public_key);
        appimage_reply = [this](const ServedRequest& r) { return serve_file(r, m.full); };
        manifest = manifest_for(m.full_sig);
        server.route(std::string(kManifestPath), [this](const ServedRequest&) { return manifest_reply(); });
        server.route(std::string(kAppImagePath), [this](const ServedRequest& r) { return appimage_reply(r); });
        // Last, so that no folder of the fixture lands inside it.
        env.set("TMPDIR", tmp.path().string());
    }
    void TearDown() override
    {
        EXPECT_TRUE(folder_content(tmp.path()).empty()) << "TMPDIR keeps something";
        kelvane::payload::testing::set_official_key(std::nullopt);
        LoopbackBackend::TearDown();
    }

    json manifest_for(const std::string& signature, std::string version = "1.0") const
    {
        return json { { "version", std::move(version) },
            { "platforms",
                { { "linux-x86_64", { { "url", server.url(kAppImagePath) }, { "signature", signature } } } } } };
    }
    HttpReply manifest_reply() const
    {
        return manifest_body ? kelvane::test::json_reply(*manifest_body, manifest_status)
                             : kelvane::test::json_reply(manifest.dump(), manifest_status);
    }
    static HttpReply serve_file(const ServedRequest&, const fs::path& file)
    {
        HttpReply reply;
        reply.headers.emplace_back("Content-Type", "application/octet-stream");
        reply.body_file = file;
        return reply;
    }

    // A complete earlier staging of version `version`, checked `age` ago.
    void staged_before(std::string version, std::chrono::seconds age)
    {
        for (const auto& [name, content] : staged_client_files())
            write_text(payload / name, "earlier " + name);
        write_text(marker, version);
        set_mtime(marker, Clock::now() - age);
    }

    std::vector<std::string> paths_requested() const
    {
        std::vector<std::string> out;
        for (const auto& r : server.requests())
            out.push_back(r.path);
        return out;
    }

    // The events in a short form, runs of the same line folded: "progressBar true",
    // "status Downloading the official launcher", "notification [...]".
    std::vector<std::string> event_lines() const
    {
        std::vector<std::string> out;
        for (const auto& e : app.events()) {
            std::string line = e.name == "progressStatus" ? "status " + e.payload[2].get<std::string>()
                                                          : e.name + " " + e.payload.dump();
            if (out.empty() || out.back() != line)
                out.push_back(line);
        }
        return out;
    }
    // [done,total] of every download status.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> download_figures() const
    {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
        for (const auto& e : app.events_named("progressStatus"))
            if (e.payload[2] == kDownloadingLabel)
                out.emplace_back(e.payload[0].get<std::uint64_t>(), e.payload[1].get<std::uint64_t>());
        return out;
    }

    const Material& m = Material::get();
    TempDir data { "kelvane-staging-data" };
    TempDir tmp { "kelvane-staging-tmp" };
    kelvane::test::EnvScope env;
    HeadlessApp app { data.path() };
    fs::path payload = data / "payload";
    fs::path marker = payload / ".official_version";
    fs::path music = data / "music";

    json manifest;
    std::optional<std::string> manifest_body; // replaces `manifest` when set
    int manifest_status = 200;
    std::function<HttpReply(const ServedRequest&)> appimage_reply;
};

const std::vector<std::string> kFullRun = {
    "progressBar true",
    "status Contacting the official download server",
    "status Downloading the official launcher",
    "status Verifying the official launcher",
    "status Extracting game files from the official launcher",
    "progressBar false",
};

// ---- the table ----

enum class Folders { Unchanged, Staged };

struct Row {
    std::string name;
    // Sets the earlier state, the manifest and the download on the fixture.
    std::function<void(Staging&)> arrange;
    // The error text, or nullopt for success with the staged flag below.
    std::optional<std::string> error {};
    bool staged = false;
    std::vector<std::string> events {};
    std::vector<std::string> requests {};
    Folders folders = Folders::Unchanged;
    // The marker's content afterwards; nullopt: no marker.
    std::optional<std::string> marker {};
    // The marker's time was set to the time of the run.
    bool marker_touched = false;
};
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class StagingTable : public Staging, public ::testing::WithParamInterface<Row> { };

TEST_P(StagingTable, EachInputEndsWithItsTextEventsRequestsAndFolders)
{
    const Row& row = GetParam();
    // A track the image replaces and one it does not know.
    write_text(music / "Opening.mp3", "opening the player had");
    write_text(music / "Mine.ogg", "the player's own");
    row.arrange(*this);
    const auto payload_before = folder_content(payload);
    const auto music_before = folder_content(music);
    const auto marker_time_before = mtime(marker);
    const auto started = Clock::now();

    auto result = stage_official_files(app);

    if (row.error) {
        ASSERT_FALSE(result) << "staged: " << *result;
        EXPECT_EQ(result.error().text(), *row.error);
    } else {
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_EQ(*result, row.staged);
    }
    EXPECT_EQ(event_lines(), row.events);
    EXPECT_EQ(paths_requested(), row.requests);

    auto payload_after = folder_content(payload);
    payload_after.erase(".official_version");
    auto payload_expected = payload_before;
    payload_expected.erase(".official_version");
    auto music_expected = music_before;
    if (row.folders == Folders::Staged) {
        for (const auto& [name, content] : staged_client_files())
            payload_expected[name] = content;
        music_expected["Opening.mp3"] = "opening from the image";
        music_expected["Theme: Two.mp3"] = "theme from the image";
        music_expected["Battle.mp3"] = "battle from the image";
    }
    EXPECT_EQ(payload_after, payload_expected);
    EXPECT_EQ(folder_content(music), music_expected);

    if (row.marker) {
        EXPECT_EQ(kelvane::test::read_or_empty(marker), *row.marker);
        if (row.marker_touched) {
            // Set to the time of the run: not left in the past, not left in the future.
            EXPECT_GE(mtime(marker), started - std::chrono::seconds(1));
            EXPECT_LE(mtime(marker), Clock::now() + std::chrono::seconds(1));
        } else if (row.folders == Folders::Unchanged) {
            EXPECT_EQ(mtime(marker), marker_time_before);
        }
    } else {
        EXPECT_FALSE(fs::exists(marker));
    }
}

const std::vector<std::string> kManifestOnly = { std::string(kManifestPath) };
const std::vector<std::string> kBoth = { std::string(kManifestPath), std::string(kAppImagePath) };

const std::vector<std::string> kRefusedDownload = {
    "progressBar true",
    "status Contacting the official download server",
    "progressBar false",
};

const std::vector<std::string> kCutDownload = {
    "progressBar true",
    "status Contacting the official download server",
    "status Downloading the official launcher",
    "progressBar false",
};

using std::chrono::hours;

INSTANTIATE_TEST_SUITE_P(Staging, StagingTable,
    ::testing::Values(
        // The shortcuts.
        Row { .name = "checked_five_hours_ago_asks_nothing",
            .arrange = [](Staging& t) { t.staged_before("0.9", hours(5)); },
            .marker = "0.9" },
        Row { .name = "checked_seven_hours_ago_same_version_only_touches_the_marker",
            .arrange = [](Staging& t) { t.staged_before("1.0", hours(7)); },
            .requests = kManifestOnly,
            .marker = "1.0",
            .marker_touched = true },
        Row { .name = "marker_time_in_the_future_asks_the_manifest",
            .arrange = [](Staging& t) { t.staged_before("1.0", -hours(2)); },
            .requests = kManifestOnly,
            .marker = "1.0",
            .marker_touched = true },
        Row { .name = "marker_with_a_line_break_is_the_same_version",
            .arrange = [](Staging& t) { t.staged_before("1.0\n", hours(7)); },
            .requests = kManifestOnly,
            .marker = "1.0\n",
            .marker_touched = true },
        Row { .name = "published_version_with_a_leading_blank_is_another_version",
            .arrange =
                [](Staging& t) {
                    t.staged_before("1.0", hours(7));
                    t.manifest["version"] = " 1.0";
                },
            .staged = true,
            .events = kFullRun,
            .requests = kBoth,
            .folders = Folders::Staged,
            .marker = " 1.0" },
        Row { .name = "empty_client_file_defeats_both_shortcuts",
            .arrange =
                [](Staging& t) {
                    t.staged_before("1.0", hours(5));
                    write_text(t.payload / "KelvanePatcher.exe", "");
                },
            .staged = true,
            .events = kFullRun,
            .requests = kBoth,
            .folders = Folders::Staged,
            .marker = "1.0" },
        Row { .name = "first_staging_places_files_and_replaces_a_track_of_the_same_name",
            .arrange = [](Staging&) {},
            .staged = true,
            .events = kFullRun,
            .requests = kBoth,
            .folders = Folders::Staged,
            .marker = "1.0" },
        // The manifest.
        Row { .name = "manifest_500_without_platforms",
            .arrange =
                [](Staging& t) {
                    t.manifest_status = 500;
                    t.manifest_body = R"({"version":"1.0","message":"internal"})";
                },
            .error = "their update manifest has no Linux build",
            .requests = kManifestOnly },
        Row { .name = "manifest_without_version",
            .arrange =
                [](Staging& t) {
                    t.staged_before("0.9", hours(7));
                    t.manifest.erase("version");
                },
            .error = std::string(kMissingField),
            .requests = kManifestOnly,
            .marker = "0.9" },
        Row { .name = "manifest_url_not_a_string",
            .arrange = [](Staging& t) { t.manifest["platforms"]["linux-x86_64"]["url"] = 7; },
            .error = std::string(kMissingField),
            .requests = kManifestOnly },
        Row { .name = "manifest_without_signature",
            .arrange = [](Staging& t) { t.manifest["platforms"]["linux-x86_64"].erase("signature"); },
            .error = std::string(kMissingField),
            .requests = kManifestOnly },
        Row { .name = "linux_build_not_an_object",
            .arrange = [](Staging& t) { t.manifest["platforms"]["linux-x86_64"] = "soon"; },
            .error = std::string(kMissingField),
            .requests = kManifestOnly },
        Row { .name = "manifest_not_json",
            .arrange = [](Staging& t) { t.manifest_body = "<html>down for maintenance</html>"; },
            .error = std::string(kUnreachable),
            .requests = kManifestOnly },
        Row { .name = "manifest_longer_than_a_mebibyte",
            .arrange = [](Staging& t) { t.manifest_body = t.manifest.dump() + std::string(kLargestManifest, ' '); },
            .error = std::string(kUnreachable),
            .requests = kManifestOnly },
        Row { .name = "untrusted_certificate_sends_nothing",
            .arrange =
                [](Staging& t) {
                    t.staged_before("0.9", hours(7));
                    api::testing::trust_extra_ca({});
                },
            .error = std::string(kUnreachable),
            .marker = "0.9" },
        // The download.
        Row { .name = "http_url_is_refused_before_downloading",
            .arrange =
                [](Staging& t) {
                    t.staged_before("0.9", hours(7));
                    t.manifest["platforms"]["linux-x86_64"]["url"] = "http://127.0.0.1:9/official.AppImage";
                },
            .error = std::string(kNotHttps),
            .events = { "progressBar true", "progressBar false" },
            .requests = kManifestOnly,
            .marker = "0.9" },
        Row { .name = "download_404",
            .arrange =
                [](Staging& t) {
                    t.appimage_reply = [](const ServedRequest&) { return kelvane::test::text_reply(404, "gone"); };
                },
            .error = "the official download server returned 404 Not Found",
            .events = kRefusedDownload,
            .requests = kBoth },
        Row { .name = "announced_length_above_the_limit_is_refused",
            .arrange =
                [](Staging& t) {
                    t.appimage_reply = [](const ServedRequest&) {
                        HttpReply r;
                        r.body = "never read";
                        r.announce_length = kLargestDownload + 1;
                        r.cut_after = r.body.size();
                        return r;
                    };
                },
            .error = "the official launcher download is 629145601 bytes, far larger than expected; refusing it",
            .events = kRefusedDownload,
            .requests = kBoth },
        Row { .name = "announced_length_at_the_limit_is_accepted",
            .arrange =
                [](Staging& t) {
                    t.appimage_reply = [](const ServedRequest&) {
                        HttpReply r;
                        r.body = std::string(5000, 'x');
                        r.announce_length = kLargestDownload;
                        r.cut_after = r.body.size();
                        return r;
                    };
                },
            .error = "download interrupted: transfer closed with 629140600 bytes remaining to read",
            .events = kCutDownload,
            .requests = kBoth },
        Row { .name = "cut_body",
            .arrange =
                [](Staging& t) {
                    t.staged_before("0.9", hours(7));
                    t.appimage_reply = [&t](const ServedRequest& r) {
                        HttpReply reply = Staging::serve_file(r, t.m.full);
                        reply.announce_length = 1000000;
                        reply.cut_after = 700000;
                        return reply;
                    };
                },
            .error = "download interrupted: transfer closed with 300000 bytes remaining to read",
            .events = kCutDownload,
            .requests = kBoth,
            .marker = "0.9" },
        Row { .name = "signature_by_another_key",
            .arrange =
                [](Staging& t) {
                    t.staged_before("0.9", hours(7));
                    t.manifest = t.manifest_for(t.m.full_sig_other);
                },
            .error = std::string(kMismatch),
            .events = { "progressBar true", "status Contacting the official download server",
                "status Downloading the official launcher", "status Verifying the official launcher",
                "progressBar false" },
            .requests = kBoth,
            .marker = "0.9" },
        Row { .name = "image_without_a_client_file",
            .arrange =
                [](Staging& t) {
                    t.staged_before("0.9", hours(7));
                    t.manifest = t.manifest_for(t.m.lacking_sig);
                    t.appimage_reply = [&t](const ServedRequest& r) { return Staging::serve_file(r, t.m.lacking); };
                },
            .error = "the official launcher did not contain discord_krisp.dll",
            .events = kFullRun,
            .requests = kBoth }),
    [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

// ---- beyond the table ----

TEST_F(Staging, RedirectToHttpIsNotFollowed)
{
    kelvane::test::PlainListener plain;
    appimage_reply = [&](const ServedRequest&) { return kelvane::test::redirect_reply(plain.url(kAppImagePath)); };

    auto result = stage_official_files(app);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), kUnreachable);
    EXPECT_EQ(event_lines(), kRefusedDownload);
    EXPECT_EQ(paths_requested(), kBoth);
    EXPECT_EQ(plain.connections(), 0u) << "something went to the http address";
    EXPECT_TRUE(folder_content(payload).empty());
}

TEST_F(Staging, BodyWithoutLengthEndsWithTheChunkThatPassesTheLimit)
{
    // Sparse: it takes no room on the server's side.
    TempDir served("kelvane-staging-big");
    const fs::path big = served / "big.AppImage";
    {
        kelvane::test::write_text(big, "");
        ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kLargestDownload + (1 << 20))), 0);
    }
    appimage_reply = [&](const ServedRequest& r) {
        HttpReply reply = serve_file(r, big);
        reply.omit_length = true;
        return reply;
    };

    auto result = stage_official_files(app);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "the official launcher download did not stop at a sensible size");
    EXPECT_EQ(event_lines(), kCutDownload);
    const auto figures = download_figures();
    ASSERT_FALSE(figures.empty());
    for (const auto& [done, total] : figures) {
        EXPECT_EQ(total, 0u) << "no length was announced";
        EXPECT_GT(done, 0u);
        EXPECT_LE(done, kLargestDownload);
    }
}

TEST_F(Staging, ExtractionFailureAfterACompleteStagingForgetsTheVersionSoTheNextRunDownloadsAgain)
{
    ASSERT_TRUE(stage_official_files(app).value_or(false));
    ASSERT_EQ(kelvane::test::read_or_empty(marker), "1.0");

    // Seven hours on, version 1.1 is published with a broken image.
    set_mtime(marker, Clock::now() - hours(7));
    manifest = manifest_for(m.lacking_sig, "1.1");
    appimage_reply = [this](const ServedRequest& r) { return serve_file(r, m.lacking); };
    auto failed = stage_official_files(app);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "the official launcher did not contain discord_krisp.dll");
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(folder_content(payload), staged_client_files()) << "the earlier files stay";

    // The fixed image is published under the same version; nothing says it was staged.
    manifest = manifest_for(m.full_sig, "1.1");
    appimage_reply = [this](const ServedRequest& r) { return serve_file(r, m.full); };
    auto again = stage_official_files(app);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_TRUE(*again);
    EXPECT_EQ(server.requests_to(kAppImagePath), 3u);
    EXPECT_EQ(kelvane::test::read_or_empty(marker), "1.1");
}

struct LostStagedFiles {
    std::string name;
    // The staged folder ("payload" or "music") whose files are about to be placed when the loss
    // happens.
    std::string turn_of;
    // Removed then, relative to the staging's temporary folder.
    std::vector<std::string> removed;
    std::string error;
    // The client files that keep their earlier content, and the image's tracks that were placed.
    std::set<std::string> client_files_left {};
    std::set<std::string> tracks_placed {};
};
void PrintTo(const LostStagedFiles& r, std::ostream* os) { *os << r.name; }

class StagingLosingStagedFiles : public Staging, public ::testing::WithParamInterface<LostStagedFiles> {
protected:
    void TearDown() override
    {
        kelvane::payload::testing::set_staged_folder_hook({});
        Staging::TearDown();
    }
};

// A sweep elsewhere that cannot tell a live staging's folder from an abandoned one (where the
// temporary folder refuses locks and the other launcher is in another pid namespace) may remove
// staged files before they are placed. The staging fails with why, writes no version marker,
// and the next staging places everything again instead of answering that it is up to date.
TEST_P(StagingLosingStagedFiles, FailsWithoutAMarkerAndTheNextStagingPlacesEverything)
{
    const LostStagedFiles& row = GetParam();
    const std::map<std::string, std::string> image_tracks = { { "Opening.mp3", "opening from the image" },
        { "Theme: Two.mp3", "theme from the image" }, { "Battle.mp3", "battle from the image" } };
    staged_before("0.9", hours(7));
    write_text(music / "Opening.mp3", "opening the player had");
    write_text(music / "Mine.ogg", "the player's own");
    const auto payload_before = folder_content(payload);
    const auto music_before = folder_content(music);
    int turns = 0;
    kelvane::payload::testing::set_staged_folder_hook([&](const fs::path& staged) {
        if (staged.filename() != row.turn_of)
            return;
        ++turns;
        const fs::path temp = staged.parent_path().parent_path();
        for (const auto& name : row.removed)
            EXPECT_TRUE(fs::remove_all(temp / name)) << name;
    });

    auto lost = stage_official_files(app);
    kelvane::payload::testing::set_staged_folder_hook({});

    EXPECT_EQ(turns, 1);
    ASSERT_FALSE(lost) << "staged: " << *lost;
    EXPECT_EQ(lost.error().text(), row.error);
    EXPECT_EQ(event_lines(), kFullRun);
    EXPECT_FALSE(fs::exists(marker)) << kelvane::test::read_or_empty(marker);
    auto payload_expected = staged_client_files();
    for (const auto& name : row.client_files_left)
        payload_expected[name] = payload_before.at(name);
    auto payload_after = folder_content(payload);
    EXPECT_EQ(payload_after, payload_expected);
    auto music_expected = music_before;
    for (const auto& name : row.tracks_placed)
        music_expected[name] = image_tracks.at(name);
    EXPECT_EQ(folder_content(music), music_expected);

    app.clear_events();
    auto again = stage_official_files(app);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_TRUE(*again) << "answered up to date with files missing";
    EXPECT_EQ(event_lines(), kFullRun);
    EXPECT_EQ(kelvane::test::read_or_empty(marker), "1.0");
    payload_after = folder_content(payload);
    payload_after.erase(".official_version");
    EXPECT_EQ(payload_after, staged_client_files());
    music_expected = image_tracks;
    music_expected["Mine.ogg"] = "the player's own";
    EXPECT_EQ(folder_content(music), music_expected);
}

const std::set<std::string> kEveryClientFile(game::kPayloadFileNames.begin(), game::kPayloadFileNames.end());

INSTANTIATE_TEST_SUITE_P(Staging, StagingLosingStagedFiles,
    ::testing::Values(LostStagedFiles { .name = "music_folder_gone_once_the_client_files_were_placed",
                          .turn_of = "music",
                          .removed = { "staged/music" },
                          .error = "No such file or directory (os error 2)" },
        LostStagedFiles { .name = "track_gone_before_the_tracks_were_placed",
            .turn_of = "music",
            .removed = { "staged/music/Battle.mp3" },
            .error = "some staged files went missing before they were placed: Battle.mp3",
            .tracks_placed = { "Opening.mp3", "Theme: Two.mp3" } },
        LostStagedFiles { .name = "client_files_gone_before_the_client_files_were_placed",
            .turn_of = "payload",
            .removed = { "staged/payload/KelvanePatcher.exe", "staged/payload/discord_krisp.dll" },
            .error = "some staged files went missing before they were placed: KelvanePatcher.exe, discord_krisp.dll",
            .client_files_left = { "KelvanePatcher.exe", "discord_krisp.dll" } },
        LostStagedFiles { .name = "temporary_folder_emptied_before_anything_was_placed",
            .turn_of = "payload",
            .removed = { "official.AppImage", "staged" },
            .error = "No such file or directory (os error 2)",
            .client_files_left = kEveryClientFile }),
    [](const ::testing::TestParamInfo<LostStagedFiles>& info) { return info.param.name; });

TEST_F(Staging, LongestTrackNameStagesWhenTmpdirIsOnAnotherFileSystem)
{
    // 255 bytes, the longest name a file system takes.
    const std::string track = std::string(251, 'L') + ".mp3";
    TreeSpec tree = complete_client_files_tree();
    tree.files.emplace_back("usr/lib/kelvane-launcher/music/" + track, "the longest name");
    TempDir made("kelvane-staging-long");
    const fs::path image = made / "long.AppImage";
    write_appimage(image, make_squashfs(made.path(), tree), 945000);
    manifest = manifest_for(base64(m.key.sign(image)));
    appimage_reply = [&](const ServedRequest& r) { return serve_file(r, image); };

    // TMPDIR on a tmpfs in a mount namespace of this thread alone, so every staged file is copied
    // across to the data folder; the server's threads keep the machine's view.
    TempDir own_tmp("kelvane-staging-tmpfs");
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
        || ::mount("tmpfs", own_tmp.path().c_str(), "tmpfs", 0, "size=16m") != 0)
        GTEST_SKIP() << "mounting a tmpfs is not allowed here (needs root with CAP_SYS_ADMIN); the copy across "
                        "file systems is untested";
    env.set("TMPDIR", own_tmp.path().string());

    auto result = stage_official_files(app);
    const auto left_in_tmpfs = folder_content(own_tmp.path());
    ::umount2(own_tmp.path().c_str(), MNT_DETACH);

    ASSERT_TRUE(result) << result.error().text();
    EXPECT_TRUE(*result);
    EXPECT_EQ(folder_content(music), (std::map<std::string, std::string> { { track, "the longest name" } }));
    auto placed = folder_content(payload);
    EXPECT_EQ(placed[".official_version"], "1.0") << "the next run must not download it all again";
    placed.erase(".official_version");
    EXPECT_EQ(placed, staged_client_files());
    EXPECT_TRUE(left_in_tmpfs.empty());
}

struct LinkCase {
    std::string name;
    bool other_file_system;
};
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class StagedTreeMove : public ::testing::TestWithParam<LinkCase> { };

// A link placed at a destination name must not carry the staged bytes to wherever it points.
TEST_P(StagedTreeMove, LinkAtTheDestinationIsReplacedAndItsTargetLeftAlone)
{
    TempDir destination("kelvane-staged-dest");
    TempDir outside("kelvane-staged-outside");
    std::optional<TempDir> same_fs;
    fs::path source_root;
    if (GetParam().other_file_system) {
        if (!fs::is_directory("/dev/shm"))
            GTEST_SKIP() << "no /dev/shm here";
        source_root = fs::path("/dev/shm") / fmt::format("kelvane-staged-{}", ::getpid());
        fs::create_directories(source_root);
    } else {
        same_fs.emplace("kelvane-staged-src");
        source_root = same_fs->path();
    }
    struct stat a {
    }, b {};
    ASSERT_EQ(::stat(source_root.c_str(), &a), 0);
    ASSERT_EQ(::stat(destination.path().c_str(), &b), 0);
    if (GetParam().other_file_system && a.st_dev == b.st_dev) {
        fs::remove_all(source_root);
        GTEST_SKIP() << "/dev/shm is on the same file system here";
    }

    write_text(source_root / "DepotDownloader.exe", "staged bytes");
    fs::permissions(
        source_root / "DepotDownloader.exe", fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
    write_text(source_root / "Song.mp3", "new song");
    write_text(outside / "precious", "not yours");
    fs::create_symlink(outside / "precious", destination / "DepotDownloader.exe");
    write_text(destination / "Song.mp3", "old song");
    write_text(destination / "Other.mp3", "stays");

    auto moved = copy_staged_tree(source_root, destination.path());
    if (GetParam().other_file_system)
        fs::remove_all(source_root);

    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(read_text(outside / "precious"), "not yours");
    EXPECT_EQ(folder_content(destination.path()),
        (std::map<std::string, std::string> {
            { "DepotDownloader.exe", "staged bytes" }, { "Other.mp3", "stays" }, { "Song.mp3", "new song" } }));
    EXPECT_EQ(fs::status(destination / "DepotDownloader.exe").permissions() & fs::perms::all,
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
}

INSTANTIATE_TEST_SUITE_P(Staging, StagedTreeMove,
    ::testing::Values(LinkCase { "rename", false }, LinkCase { "copy_across_file_systems", true }),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return info.param.name; });

TEST(TempStagingFolder, IsPrivateFromTheStartAndGoesWithItsContent)
{
    TempDir tmp("kelvane-staging-tmp");
    kelvane::test::EnvScope env;
    env.set("TMPDIR", tmp.path().string());
    const mode_t old_mask = ::umask(0);
    auto folder = TempStagingFolder::create();
    ::umask(old_mask);
    ASSERT_TRUE(folder) << folder.error();

    fs::path path = folder->path();
    EXPECT_EQ(path.parent_path(), tmp.path());
    EXPECT_TRUE(path.filename().string().starts_with(fmt::format("kelvane-official-{}-", ::getpid()))) << path;
    struct stat st { };
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    write_text(path / "staged/payload/KelvanePatcher.exe", "x");
    {
        auto owner = std::move(*folder);
    }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(folder_content(tmp.path()).empty());
}

// The staging's folder is locked from its creation to its removal, so that a sweep in any pid
// namespace leaves it alone; the lock is not handed to the programs a staging starts.
TEST(TempStagingFolder, HoldsItsLockForItsWholeLifeAndNoChildInheritsIt)
{
    TempDir tmp("kelvane-staging-tmp");
    kelvane::test::EnvScope env;
    env.set("TMPDIR", tmp.path().string());
    auto folder = TempStagingFolder::create();
    ASSERT_TRUE(folder) << folder.error();
    const fs::path path = folder->path();

    const int other = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    const int taken = ::flock(other, LOCK_EX | LOCK_NB);
    const int error = errno;
    ::close(other);
    EXPECT_EQ(taken, -1) << "another descriptor took the folder's lock";
    if (taken == -1) {
        EXPECT_EQ(error, EWOULDBLOCK);
    }
    // The descriptors of this process open on the folder are closed on exec.
    int holding = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec) != path)
            continue;
        ++holding;
        const int fd = std::stoi(entry.path().filename().string());
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
    }
    EXPECT_EQ(holding, 1);

    {
        auto owner = std::move(*folder);
    }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(folder_content(tmp.path()).empty());
}

// Stands for a sweep elsewhere that took folders' locks and was then stopped for good (a frozen
// container sharing TMPDIR): it holds them until it goes. Should anyone of this process wait for
// a lock meanwhile, it lets them all go and records it, so that the wait shows as a failure and
// not as a hang.
class StoppedSweep {
public:
    StoppedSweep()
        : watcher_([this](std::stop_token stop) { watch(stop); })
    {
    }
    ~StoppedSweep()
    {
        watcher_.request_stop();
        watcher_.join();
        release();
    }
    StoppedSweep(const StoppedSweep&) = delete;
    StoppedSweep& operator=(const StoppedSweep&) = delete;

    // Through a descriptor of its own, as another process would.
    bool lock(const fs::path& folder)
    {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return false;
        std::lock_guard guard(mutex_);
        held_.push_back(fd);
        return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    }
    bool someone_waited() const { return waited_; }

private:
    // /proc/locks lists a process waiting for a flock as "N: -> FLOCK ADVISORY WRITE <pid> ...".
    static bool waiter_in_this_process()
    {
        std::ifstream locks("/proc/locks");
        const std::string self = std::to_string(::getpid());
        for (std::string line; std::getline(locks, line);) {
            std::istringstream fields(line);
            std::string index, arrow, kind, advisory, mode, pid;
            if (fields >> index >> arrow >> kind >> advisory >> mode >> pid && arrow == "->" && kind == "FLOCK"
                && pid == self)
                return true;
        }
        return false;
    }
    // Runs on its own thread.
    void watch(const std::stop_token& stop)
    {
        while (!stop.stop_requested()) {
            if (waiter_in_this_process()) {
                waited_ = true;
                release();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    void release()
    {
        std::lock_guard guard(mutex_);
        for (const int fd : held_)
            ::close(fd);
        held_.clear();
    }

    std::mutex mutex_;
    std::vector<int> held_;
    std::atomic<bool> waited_ { false };
    std::jthread watcher_;
};

enum class Before { Removed, Locked };
struct NameRace {
    std::string name;
    Before before;
    int times; // the first names this happens to
    std::optional<std::string> error;
};

// One race from its own empty TMPDIR. Returns early only from this race, so the next one still runs.
void check_name_race(const NameRace& race)
{
    kelvane::test::LogCapture log;
    TempDir tmp("kelvane-staging-tmp");
    kelvane::test::EnvScope env;
    env.set("TMPDIR", tmp.path().string());
    StoppedSweep sweep;
    std::vector<fs::path> given_up;
    int made = 0;
    kelvane::payload::testing::set_temp_folder_made_hook([&](const fs::path& folder) {
        if (++made > race.times)
            return;
        given_up.push_back(folder);
        if (race.before == Before::Removed)
            EXPECT_EQ(::rmdir(folder.c_str()), 0) << folder;
        else
            EXPECT_TRUE(sweep.lock(folder)) << folder;
    });
    auto folder = TempStagingFolder::create();
    kelvane::payload::testing::set_temp_folder_made_hook({});

    EXPECT_FALSE(sweep.someone_waited()) << "the staging waited for a lock someone else holds";
    EXPECT_EQ(made, std::min(race.times + 1, kTempFolderAttempts)) << "names tried";
    for (const auto& path : given_up)
        EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    if (race.error) {
        ASSERT_FALSE(folder) << folder->path();
        EXPECT_EQ(folder.error(), *race.error);
        EXPECT_TRUE(log.contains(fmt::format("[kelvane_launcher_lib::payload][WARN] gave up making a temporary "
                                             "folder in {} after {} names: {}",
            tmp.path().string(), kTempFolderAttempts, *race.error)))
            << log.text();
        EXPECT_TRUE(fs::is_empty(tmp.path()));
        return;
    }
    ASSERT_TRUE(folder) << folder.error();
    const fs::path path = folder->path();
    EXPECT_EQ(std::count(given_up.begin(), given_up.end(), path), 0) << path;
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(tmp.path()), fs::directory_iterator()),
        std::vector<fs::path> { path });
    EXPECT_FALSE(sweep.lock(path)) << "the staging does not hold its folder's lock";
    {
        auto owner = std::move(*folder);
    }
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// Until a staging holds its new folder's lock, a sweep in another pid namespace (where the
// staging's pid is dead) may remove the folder or take its lock. The staging then takes the next
// name, without ever waiting for a lock, and gives up after a bounded number of names; nothing
// of the names it gave up stays behind.
TEST(TempStagingFolder, FolderRemovedOrLockedBeforeItIsHeldGivesWayToTheNextName)
{
    const std::vector<NameRace> races = {
        { "removed once", Before::Removed, 1, std::nullopt },
        { "removed three times", Before::Removed, 3, std::nullopt },
        { "locked once", Before::Locked, 1, std::nullopt },
        { "removed every time", Before::Removed, kTempFolderAttempts, "No such file or directory (os error 2)" },
        { "locked every time", Before::Locked, kTempFolderAttempts, "Resource temporarily unavailable (os error 11)" },
    };
    for (const auto& race : races) {
        SCOPED_TRACE(race.name);
        check_name_race(race);
    }
}

// Only a folder that is gone gives way to the next name: a link put in its place is an error of
// its own, reported at once, and neither followed nor removed.
TEST(TempStagingFolder, FolderSwappedForALinkBeforeItIsHeldFailsWithoutFollowingIt)
{
    TempDir outside("kelvane-staging-outside");
    write_text(outside / "precious", "not yours");
    TempDir tmp("kelvane-staging-tmp");
    kelvane::test::EnvScope env;
    env.set("TMPDIR", tmp.path().string());
    int made = 0;
    fs::path swapped;
    kelvane::payload::testing::set_temp_folder_made_hook([&](const fs::path& folder) {
        ++made;
        swapped = folder;
        EXPECT_EQ(::rmdir(folder.c_str()), 0) << folder;
        fs::create_directory_symlink(outside.path(), folder);
    });
    auto folder = TempStagingFolder::create();
    kelvane::payload::testing::set_temp_folder_made_hook({});

    ASSERT_FALSE(folder) << folder->path();
    EXPECT_EQ(folder.error(), "Not a directory (os error 20)");
    EXPECT_EQ(made, 1);
    EXPECT_EQ(fs::read_symlink(swapped), outside.path());
    EXPECT_EQ(folder_content(outside.path()), (std::map<std::string, std::string> { { "precious", "not yours" } }));
    fs::remove(swapped);
}

// A staging that was killed never removed its folder. The next one removes such folders of
// processes that are gone, and nothing else: not a folder of a live process (this one's own
// included), not another name, a link, a plain file or another user's folder.
TEST_F(Staging, StartingAStagingRemovesFoldersLeftByDeadStagingsAndNothingElse)
{
    const pid_t dead = pid_of_an_ended_process();
    ASSERT_GT(dead, 0);
    TempDir outside("kelvane-staging-outside");
    write_text(outside / "precious", "not yours");

    enum class Kind { Folder, LinkToAFolderElsewhere, PlainFile, OtherUsersFolder };
    struct Entry {
        std::string name;
        Kind kind;
        bool removed;
    };
    std::vector<Entry> entries = {
        { fmt::format("kelvane-official-{}-1712345678901234567", dead), Kind::Folder, true },
        { fmt::format("kelvane-official-{}-0", dead), Kind::Folder, true },
        { fmt::format("kelvane-official-{}-5", ::getpid()), Kind::Folder, false },
        { "kelvane-official-1-5", Kind::Folder, false },
        { "kelvane-official-12x-3", Kind::Folder, false },
        { fmt::format("kelvane-official-{}-2-3", dead), Kind::Folder, false },
        { fmt::format("kelvane-official-{}-", dead), Kind::Folder, false },
        { fmt::format("kelvane-official-{}-7.old", dead), Kind::Folder, false },
        { fmt::format("kelvane-official-0{}-7", dead), Kind::Folder, false },
        { fmt::format("old-kelvane-official-{}-7", dead), Kind::Folder, false },
        { fmt::format("kelvane-official-{}-8", dead), Kind::LinkToAFolderElsewhere, false },
        { fmt::format("kelvane-official-{}-9", dead), Kind::PlainFile, false },
    };
    if (::geteuid() == 0)
        entries.push_back({ fmt::format("kelvane-official-{}-10", dead), Kind::OtherUsersFolder, false });
    for (const auto& e : entries) {
        const fs::path path = tmp / e.name;
        switch (e.kind) {
        case Kind::Folder:
        case Kind::OtherUsersFolder:
            write_text(path / "official.AppImage", "partial download");
            write_text(path / "staged/music/Track.mp3", "staged track");
            // A link inside leads out of TMPDIR: removing it must not reach what it points to.
            fs::create_directory_symlink(outside.path(), path / "staged/payload");
            if (e.kind == Kind::OtherUsersFolder) {
                ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
            }
            break;
        case Kind::LinkToAFolderElsewhere: fs::create_directory_symlink(outside.path(), path); break;
        case Kind::PlainFile: write_text(path, "a file of that name"); break;
        }
    }
    staged_before("1.0", hours(1));

    try_stage_official_payload(app);

    for (const auto& e : entries) {
        SCOPED_TRACE(e.name);
        const fs::path path = tmp / e.name;
        EXPECT_EQ(fs::symlink_status(path).type() == fs::file_type::not_found, e.removed);
        if (!e.removed && (e.kind == Kind::Folder || e.kind == Kind::OtherUsersFolder)) {
            EXPECT_EQ(kelvane::test::read_or_empty(path / "official.AppImage"), "partial download");
        }
    }
    EXPECT_EQ(folder_content(outside.path()), (std::map<std::string, std::string> { { "precious", "not yours" } }));
    EXPECT_TRUE(server.requests().empty()) << "the staged files were fresh";
    for (const auto& e : entries)
        fs::remove_all(tmp / e.name);
}

// A staging in another pid namespace (a launcher in a container sharing /tmp) names its folder
// with a pid that means nothing here: dead, or someone else. Its folder stays for as long as its
// staging holds the folder's lock, and goes with the first staging after the lock is free.
TEST_F(Staging, FolderOfALiveStagingInAnotherPidNamespaceStaysWhileItsLockIsHeld)
{
    const pid_t dead = pid_of_an_ended_process();
    ASSERT_GT(dead, 0);
    const fs::path folder = tmp / fmt::format("kelvane-official-{}-1712345678901234567", dead);
    write_text(folder / "official.AppImage", "still downloading");

    // The other staging: a process holding the folder's lock until told to end.
    int ready[2], release[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    const std::string folder_text = folder.string();
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // Its own copy of the write end would keep it from ever seeing the end of the pipe.
        ::close(release[1]);
        const int fd = ::open(folder_text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        char c = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(release[0], &c, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    std::optional<pid_t> running = holder;
    const auto end_holder = [&] {
        if (!running)
            return;
        ::close(release[1]);
        ::waitpid(*running, nullptr, 0);
        running.reset();
    };
    struct Ending {
        std::function<void()> f;
        ~Ending() { f(); }
    } ending { [&] {
        end_holder();
        ::close(ready[0]);
        fs::remove_all(folder);
    } };
    char locked = 0;
    ASSERT_EQ(::read(ready[0], &locked, 1), 1);
    ASSERT_EQ(locked, 'y');
    staged_before("1.0", hours(1));

    try_stage_official_payload(app);
    EXPECT_EQ(kelvane::test::read_or_empty(folder / "official.AppImage"), "still downloading");

    end_holder();
    try_stage_official_payload(app);
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder))) << "abandoned once its lock was free";
    EXPECT_TRUE(server.requests().empty()) << "the staged files were fresh";
}

struct RefusedLock {
    std::string name;
    int error; // what every lock on a temporary folder fails with
    std::string error_text;
    // Locks are refused by the file system, not held by someone: the sweep goes by the pid and the
    // staging goes on without its lock.
    bool refused_by_the_file_system;
};
void PrintTo(const RefusedLock& r, std::ostream* os) { *os << r.name; }

class StagingWithRefusedLocks : public Staging, public ::testing::WithParamInterface<RefusedLock> {
protected:
    void SetUp() override
    {
        Staging::SetUp();
        kelvane::payload::testing::set_temp_folder_lock_error(GetParam().error);
    }
    void TearDown() override
    {
        kelvane::payload::testing::set_temp_folder_lock_error(std::nullopt);
        for (const auto& planted : planted_)
            fs::remove_all(planted);
        Staging::TearDown();
    }
    fs::path plant(const std::string& name)
    {
        const fs::path folder = tmp / name;
        write_text(folder / "official.AppImage", "partial download");
        planted_.push_back(folder);
        return folder;
    }

private:
    std::vector<fs::path> planted_;
};

// Where the file system refuses directory locks (a network file system without lock support),
// the folders of killed stagings still go by their dead pids, folders of live pids stay, and a
// staging goes on without its own lock and says so once. Only a lock someone holds keeps a
// folder; held for every name, it ends the staging with the I/O error's text.
TEST_P(StagingWithRefusedLocks, OnlyALockSomeoneHoldsKeepsAFolderFromTheSweepOrFailsTheStaging)
{
    const RefusedLock& row = GetParam();
    const pid_t dead = pid_of_an_ended_process();
    ASSERT_GT(dead, 0);
    const fs::path killed = plant(fmt::format("kelvane-official-{}-1712345678901234567", dead));
    const fs::path ours = plant(fmt::format("kelvane-official-{}-5", ::getpid()));
    const fs::path of_init = plant("kelvane-official-1-5");
    kelvane::test::LogCapture log;

    auto result = stage_official_files(app);

    EXPECT_EQ(fs::exists(killed), !row.refused_by_the_file_system);
    EXPECT_EQ(kelvane::test::read_or_empty(ours / "official.AppImage"), "partial download");
    EXPECT_EQ(kelvane::test::read_or_empty(of_init / "official.AppImage"), "partial download");
    const std::string text = log.text();
    const std::string unlocked = "][WARN] could not lock the temporary folder ";
    std::size_t said = 0;
    for (auto at = text.find(unlocked); at != std::string::npos; at = text.find(unlocked, at + 1))
        ++said;
    if (row.refused_by_the_file_system) {
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_TRUE(*result);
        EXPECT_EQ(event_lines(), kFullRun);
        EXPECT_EQ(folder_content(payload).size(), staged_client_files().size() + 1) << "the files and the marker";
        EXPECT_EQ(said, 1u) << text;
        EXPECT_TRUE(log.contains(", going on without the lock: " + row.error_text)) << text;
    } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), row.error_text);
        EXPECT_EQ(event_lines(), (std::vector<std::string> { "progressBar true", "progressBar false" }));
        EXPECT_EQ(said, 0u) << text;
    }
    // The fixture's end finds nothing but the planted folders in TMPDIR: the names given up and
    // the staging's own folder are gone.
}

INSTANTIATE_TEST_SUITE_P(Staging, StagingWithRefusedLocks,
    ::testing::Values(RefusedLock { "no_locks_on_the_file_system", ENOLCK, "No locks available (os error 37)", true },
        RefusedLock { "locks_not_supported", EOPNOTSUPP, "Operation not supported (os error 95)", true },
        RefusedLock { "lock_not_valid_here", EINVAL, "Invalid argument (os error 22)", true },
        RefusedLock { "held_by_someone_else", EWOULDBLOCK, "Resource temporarily unavailable (os error 11)", false }),
    [](const ::testing::TestParamInfo<RefusedLock>& info) { return info.param.name; });

// A kill during a save of the version marker, or during a copy across file systems (up to a
// whole client file), leaves a temporary in the payload or the music folder. A staging starts by
// removing ours, even when the staged files are fresh, and nothing that only looks like one.
TEST_F(Staging, StartingAStagingRemovesTemporariesOfKilledSavesAndCopiesAndNothingElse)
{
    TempDir outside("kelvane-staging-outside");
    staged_before("1.0", hours(1));
    write_text(music / "Mine.ogg", "the player's own");
    const kelvane::test::PlantedTemporaries in_payload(payload,
        { kelvane::test::atomic_temporary_prefix(marker), std::string(kelvane::test::kCopyTemporaryPrefix) },
        outside.path());
    const kelvane::test::PlantedTemporaries in_music(
        music, { std::string(kelvane::test::kCopyTemporaryPrefix) }, outside.path());

    try_stage_official_payload(app);

    in_payload.expect_only_ours_removed();
    in_music.expect_only_ours_removed();
    EXPECT_EQ(kelvane::test::read_or_empty(marker), "1.0");
    EXPECT_EQ(kelvane::test::read_or_empty(music / "Mine.ogg"), "the player's own");
    EXPECT_TRUE(server.requests().empty()) << "the staged files were fresh";
}

// ---- the quiet caller and the command ----

TEST_F(Staging, QuietStagingLogsAFailureAndAnnouncesAStagingWithoutTracks)
{
    kelvane::test::LogCapture log;
    manifest = manifest_for(m.full_sig_other);
    try_stage_official_payload(app);
    EXPECT_TRUE(app.events_named("musicStaged").empty());
    EXPECT_TRUE(log.contains(
        "[kelvane_launcher_lib::payload][WARN] the official 1.0 download does not match their published signature"))
        << log.text();
    EXPECT_TRUE(log.contains(
        std::string("[kelvane_launcher_lib][WARN] could not stage the official payload: ") + std::string(kMismatch)))
        << log.text();

    app.clear_events();
    manifest = manifest_for(m.no_tracks_sig);
    appimage_reply = [this](const ServedRequest& r) { return serve_file(r, m.no_tracks); };
    try_stage_official_payload(app);
    ASSERT_EQ(app.events_named("musicStaged").size(), 1u);
    EXPECT_TRUE(app.events_named("musicStaged")[0].payload.is_null());
    EXPECT_TRUE(log.contains("[kelvane_launcher_lib::payload][INFO] staged 5 files from the official launcher 1.0"))
        << log.text();
}

class StagingCommand : public Staging {
protected:
    void SetUp() override
    {
        Staging::SetUp();
        app.states().manage(state);
        // The launcher state as a recorded event, so its place among the others shows.
        register_payload_commands(dispatcher, [](App& a) { a.emit("refreshed", nullptr); });
    }
    void TearDown() override
    {
        TaskPool::shared().wait_idle();
        Staging::TearDown();
    }
    kelvane::test::Answer run() { return kelvane::test::call(dispatcher, app, "stage_official_payload"); }
    bool busy() { return state->lock()->busy; }

    Dispatcher dispatcher;
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
};

TEST_F(StagingCommand, StagingThenUpToDateThenFailureReportEachOutcome)
{
    auto first = run();
    EXPECT_TRUE(first.ok) << first.value.dump();
    EXPECT_TRUE(first.value.is_null());
    auto expected = kFullRun;
    expected.insert(expected.end(),
        { "musicStaged null", R"(notification ["Game files staged from the official launcher.",1])",
            "refreshed null" });
    // The pipeline's own progressBar false and the command's fold into one line here.
    EXPECT_EQ(event_lines(), expected);
    EXPECT_EQ(app.events_named("progressBar").size(), 3u);
    EXPECT_FALSE(busy());

    app.clear_events();
    auto second = run();
    EXPECT_TRUE(second.ok);
    EXPECT_EQ(event_lines(),
        (std::vector<std::string> { "progressBar false",
            R"(notification ["Already up to date with the official launcher.",0])", "refreshed null" }));
    EXPECT_EQ(server.requests_to(kManifestPath), 1u) << "within six hours nothing is asked";

    app.clear_events();
    set_mtime(marker, Clock::now() - hours(7));
    manifest = manifest_for(m.full_sig_other, "1.1");
    auto third = run();
    EXPECT_FALSE(third.ok);
    EXPECT_EQ(third.value, std::string(kMismatch));
    EXPECT_TRUE(app.events_named("notification").empty());
    EXPECT_TRUE(app.events_named("refreshed").empty()) << "a failure publishes no state";
    EXPECT_EQ(app.events().back().name, "progressBar");
    EXPECT_FALSE(busy()) << "the next command may start at once";
}

TEST_F(StagingCommand, RefusedWhileAnotherOperationHoldsTheLauncher)
{
    state->lock()->busy = true;
    auto answer = run();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, std::string(kBusyText));
    EXPECT_TRUE(app.events().empty());
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(busy()) << "the other operation's mark is left alone";
}

} // namespace
