// The install and update flow on the headless app with the real pieces at its edges: the loopback
// https server as the backend and the download server, the real extraction, the official staging
// (kept quiet by a fresh payload folder) and the depot pass, whose tool is the native stand-in run
// as the player's custom compatibility tool.
#include "fixtures.hpp"
#include "kelvane/api/test_seams.hpp"
#include "kelvane/core/dispatcher.hpp"
#include "kelvane/core/headless_app.hpp"
#include "kelvane/core/process.hpp"
#include "kelvane/core/settings.hpp"
#include "kelvane/core/state.hpp"
#include "kelvane/core/tasks.hpp"
#include "kelvane/game/depot.hpp"
#include "kelvane/game/download.hpp"
#include "kelvane/game/extract.hpp"
#include "kelvane/game/install.hpp"
#include "kelvane/game/payload_files.hpp"
#include "kelvane/test/command_call.hpp"
#include "kelvane/test/https_server.hpp"
#include "kelvane/test/launcher_run.hpp"
#include "zip_writer.hpp"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utime.h>

namespace fs = std::filesystem;
using namespace kelvane;
using namespace kelvane::game;
using namespace kelvane::game::testing;
using namespace kelvane::test;
using namespace std::chrono_literals;

extern char** environ;

namespace {

// The version the fake backend reports; the name of the partial download and the expected content
// of the version marker both derive from it.
constexpr const char* kVersion = "2.0.0";

// The archive: a few folders and files, one of them large enough to take several chunks.
std::vector<RawEntry> archive_entries()
{
    // Method 8 is deflate in the zip format. base.pak keeps the entry's default method, and at
    // 600'000 bytes it is the entry that spans several chunks. The leading directory entry carries
    // no data.
    return {
        { .name = "Quarrion/" },
        { .name = "Quarrion/Binaries/Win64/Quarrion.exe", .data = random_bytes(40'000, 1), .method = 8 },
        { .name = "Quarrion/Content/Paks/base.pak", .data = random_bytes(600'000, 2) },
        { .name = "Quarrion/Content/readme.txt", .data = text_bytes(5'000, 3), .method = 8 },
    };
}

// The files the archive holds, as they must lie in the game folder.
void expect_installed(const fs::path& game)
{
    // Builds the entries again and compares them with what is on disk. This relies on
    // archive_entries yielding the same bytes on every call, since the fixture's archive was made
    // from an earlier call.
    for (const auto& e : archive_entries()) {
        // Directory entries end in '/' and have no bytes to compare, so only file entries are
        // checked.
        if (e.name.ends_with('/'))
            continue;
        // read_whole_file yields an empty optional for a missing file, so an absent file fails the
        // expectation rather than throwing.
        auto on_disk = read_whole_file(game / e.name);
        EXPECT_TRUE(on_disk && *on_disk == e.data) << e.name;
    }
}

// Gives every name in kPayloadFileNames placeholder text and writes the official version file as
// well, so the staging step finds a complete payload folder and has nothing to fetch.
void fill_payload(const fs::path& payload)
{
    fs::create_directories(payload);
    for (auto name : kPayloadFileNames)
        write_text(payload / name, "official " + std::string(name));
    write_text(payload / kOfficialVersionFileName, "9.9");
}

// The events of one run as short lines: "state UPDATING", "bar true", "pausable false",
// "note 1 <text>", "status <label>" (a run of one label is one line; the body's own download
// statuses are left out, since how many arrive depends on timing), "refresh".
std::vector<std::string> story(const HeadlessApp& app)
{
    // Keeps the events in the order the app recorded them. Names with no special form, such as
    // "refresh", become their own line.
    std::vector<std::string> out;
    for (const auto& e : app.events()) {
        std::string line;
        if (e.name == "playButtonStatus")
            line = "state " + e.payload.get<std::string>();
        else if (e.name == "progressBar")
            line = std::string("bar ") + (e.payload.get<bool>() ? "true" : "false");
        else if (e.name == "progressPausable")
            line = std::string("pausable ") + (e.payload.get<bool>() ? "true" : "false");
        else if (e.name == "notification")
            line = fmt::format("note {} {}", e.payload[1].get<int>(), e.payload[0].get<std::string>());
        else if (e.name == "progressStatus") {
            // Element 2 of a progressStatus payload is its label. The repeated downloading label
            // is dropped, because how often it arrives depends on timing.
            std::string label = e.payload[2].get<std::string>();
            if (label == kDownloadingLabel)
                continue;
            line = "status " + label;
        } else
            line = e.name;
        // Only consecutive identical status lines collapse. For example, "status A", "status A",
        // "bar true", "status A" gives three lines, while two "bar true" events in a row stay as
        // two lines.
        if (out.empty() || out.back() != line || !line.starts_with("status "))
            out.push_back(line);
    }
    return out;
}

// The launcher as an unprivileged player for the object's life (root passes every permission
// check). glibc changes the ids of every thread of the process, so the task that runs a command's
// body is the player's too.
class AsPlayer {
public:
    // The uid and gid the tests switch to. The game folder is chowned to these ids so the player
    // owns it.
    static constexpr uid_t kNobody = 65534;
    // The group goes first, while the effective uid is still root. Once the uid is dropped, the
    // process no longer has the privilege to change its effective group. ok_ is true only if both
    // calls succeed.
    AsPlayer() { ok_ = ::setegid(kNobody) == 0 && ::seteuid(kNobody) == 0; }
    // Restores in the opposite order. seteuid(0) succeeds because the saved uid is still root, and
    // only then may the group return to 0.
    ~AsPlayer()
    {
        EXPECT_EQ(::seteuid(0), 0);
        EXPECT_EQ(::setegid(0), 0);
    }
    // Copying is deleted so that the ids are restored exactly once, by the single owner.
    AsPlayer(const AsPlayer&) = delete;
    AsPlayer& operator=(const AsPlayer&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

// Runs install_game through a real Dispatcher on a HeadlessApp. The loopback HTTPS server plays
// both the backend and the download server.
class InstallFlow : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The loopback server's certificate comes from the test PKI, so its CA must be trusted
        // before any request.
        api::testing::trust_extra_ca(test_pki().ca_cert);
        api::testing::set_api_base(server.base_url());
        // The commands look up the shared AppState through the app. The tests read and set its
        // busy flag directly.
        app.states().manage(state);
        // The callback emits "refresh", which is the "refresh" line expected at the end of a
        // successful or paused run.
        register_install_commands(dispatcher, [](App& a) { a.emit("refresh", nullptr); });
        register_depot_commands(dispatcher);
        set_setting(app, "compat_tool", json("custom"));
        set_setting(app, "compat_custom_cmd", json(KELVANE_STANDIN));
        env.set("KELVANE_SCENARIO", (work / "scenario").string());
        // The backend answers with kVersion and the URL of this server's archive. Tests replace
        // this route to simulate backend failures.
        server.route("/Client/UpdateExtraGame", [this](const ServedRequest&) {
            return json_reply(json { { "version", kVersion }, { "url", archive_url } }.dump());
        });
        // The request is passed along so the reply can answer a range header. This is what lets
        // kept partial downloads resume.
        server.route("/game.zip", [this](const ServedRequest& r) { return content_reply(r, archive); });
    }
    void TearDown() override
    {
        // Command bodies may still be running on the shared pool. Waiting first means none of them
        // sees the API base reset underneath it.
        TaskPool::shared().wait_idle();
        api::testing::set_api_base(std::nullopt);
    }

    // The game folder in its default place under the launcher's data folder. It is used wherever
    // the game_directory setting is left unset.
    fs::path game() { return launcher_data_dir(app) / "game"; }
    fs::path partial() { return game() / partial_download_name(kVersion); }

    // Members are initialised in declaration order. server must come before archive_url, which
    // asks it for a URL, and data must come before app, which takes its path.
    FakeHome home;
    TempDir data { "kelvane-install" };
    TempDir work { "kelvane-install-work" };
    EnvScope env;
    HttpsServer server;
    std::string archive = make_zip(archive_entries());
    std::string archive_url = server.url("/game.zip");
    LogCapture log;
    HeadlessApp app { data.path() };
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
    Dispatcher dispatcher;
};

} // namespace

TEST_F(InstallFlow, EventsAnswerAndFilesOfEachEnd)
{
    // The prefix of every failure notification. Its severity is 2, while 1 marks success and 0
    // marks information or pause.
    const std::string failed = "note 2 Failed to download and extract: ";
    // The events of a run that downloads and extracts, up to the point where the depot pass
    // begins. Cases that reach extraction start with these lines.
    const std::vector<std::string> download_card
        = { "state UPDATING", "bar true", "status Connecting to download server...",
              "status Download complete, flushing...", "status Extracting game files", "bar false" };
    // Takes the first list by value and returns it with the second appended. This lets each case
    // build its events from download_card.
    auto then = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::string missing_all
        = "DepotDownloader.exe, Kelvane.Client.dll, KelvanePatcher.exe, discord_partner_sdk.dll, "
          "discord_krisp.dll";

    // The rows rely on aggregate initialisation in member order. Trailing members a row leaves out
    // keep these defaults, e.g. the damaged-archive row expects one archive request and no version
    // marker.
    struct Case {
        std::string name;
        std::function<void()> setup;
        std::string scenario; // the depot tool's part
        std::vector<std::string> events; // a line ending in "…" matches by its beginning
        // When set, the command must fail with this text. When empty, the answer must be ok with a
        // null value.
        std::optional<std::string> error; // the command's rejection; nullopt: null
        bool pause = false;
        bool partial_after = false;
        std::optional<std::string> version_after; // .kelvane_version
        bool depot_after = false;
        bool installed_files = false;
        // Counted as the difference from before the case, because the server's counters run across
        // all cases.
        std::size_t archive_requests = 1;
    };
    const std::vector<Case> cases = {
        { "fresh install", [] {}, "out Validating files\nexit 0\n",
            then(download_card,
                { "bar true", "pausable true", "status Preparing game download", "status Validating files",
                    "pausable false", "bar false", "note 1 The game is installed and ready to play!", "refresh" }),
            std::nullopt, false, false, kVersion, true, true },
        { "paused in the depot pass", [] {}, "out Validating files\nsleep 60000\n",
            then(download_card,
                { "bar true", "pausable true", "status Preparing game download", "status Validating files",
                    "pausable false", "bar false", "note 0 Download paused. Press Play to resume.", "refresh" }),
            std::nullopt, true, false, kVersion, false, true },
        { "the depot pass fails", [] {}, "out Validating files\nexit 1\n",
            then(download_card,
                { "bar true", "pausable true", "status Preparing game download", "status Validating files",
                    "pausable false", "bar false", failed + "Verify failed (exit status: 1). Validating files",
                    "state RETRY UPDATE" }),
            "Verify failed (exit status: 1). Validating files", false, false, kVersion, false, true },
        { "the download server fails: the partial stays",
            [&] {
                // A 1000-byte partial plus a 503 from the download server. The row expects the
                // partial to survive, and the loop then checks that kKeepingPartialLine was
                // logged.
                fs::create_directories(game());
                write_bytes(partial(), archive.substr(0, 1000));
                server.route("/game.zip", [](const ServedRequest&) { return text_reply(503, "busy"); });
            },
            "exit 0\n",
            { "state UPDATING", "bar true", "status Connecting to download server...", "bar false",
                failed
                    + "Download interrupted (the server returned 503 Service Unavailable). Press Play again to resume "
                      "where it stopped.",
                "state RETRY UPDATE" },
            "Download interrupted (the server returned 503 Service Unavailable). Press Play again to resume where it "
            "stopped.",
            false, true },
        { "a damaged archive: the partial goes",
            [&] {
                // The body downloads fine but is not a zip. Extraction fails, and the row expects
                // the partial to be gone afterwards.
                server.route("/game.zip", [](const ServedRequest& r) { return content_reply(r, "not a zip archive"); });
            },
            "exit 0\n",
            { "state UPDATING", "bar true", "status Connecting to download server...",
                "status Download complete, flushing...", "bar false", failed + "Failed to read zip archive: …",
                "state RETRY UPDATE" },
            "Failed to read zip archive: …" },
        { "not enough space: the partial goes",
            [&] {
                fs::create_directories(game());
                write_bytes(partial(), archive.substr(0, 1000));
                // A 206 reply continuing after the 1000 bytes already on disk, with a total of
                // 2^60 bytes. announce_length is that total minus the 1000 kept. The row expects
                // the space check to fail and the partial to be removed.
                server.route("/game.zip", [](const ServedRequest&) {
                    HttpReply r;
                    r.status = 206;
                    r.headers.emplace_back("Content-Range", "bytes 1000-1152921504606846975/1152921504606846976");
                    r.announce_length = (std::uint64_t(1) << 60) - 1000;
                    return r;
                });
            },
            "exit 0\n",
            { "state UPDATING", "bar true", "status Connecting to download server...", "bar false",
                failed + "not enough free space: 3145728.0 TiB needed, …", "state RETRY UPDATE" },
            "not enough free space: 3145728.0 TiB needed, …" },
        { "the installed version is current: straight to the depot pass",
            [&] {
                // Both markers are present and name kVersion, padded with a space and a newline.
                // The row expects no archive request and the version marker left exactly as
                // written.
                fs::create_directories(game());
                write_text(game() / kInstallMarkerName, "");
                write_text(game() / kVersionMarkerName, std::string(" ") + kVersion + "\n");
            },
            "exit 0\n",
            { "state UPDATING", "bar true", "pausable true", "status Preparing game download", "pausable false",
                "bar false", "note 1 The game is installed and ready to play!", "refresh" },
            std::nullopt, false, false, std::string(" ") + kVersion + "\n", true, false, 0 },
        { "the backend cannot tell the version",
            [&] {
                // The backend's 500 stops the run before the download. The row expects no archive
                // request and no bar events.
                server.route("/Client/UpdateExtraGame", [](const ServedRequest&) { return text_reply(500, "down"); });
            },
            "exit 0\n", { "state UPDATING", failed + "could not reach the Kelvane backend", "state RETRY UPDATE" },
            "could not reach the Kelvane backend", false, false, std::nullopt, false, false, 0 },
        { "no client files anywhere", [&] { fs::remove_all(launcher_data_dir(app) / kPayloadDirName); }, "exit 0\n",
            then(download_card,
                { "pausable false", "bar false",
                    failed + missing_all
                        + " could not be fetched from the official launcher. Check your connection, then use Settings "
                          "\u2192 "
                          "Get files from the official launcher.",
                    "state RETRY UPDATE" }),
            missing_all
                + " could not be fetched from the official launcher. Check your connection, then use Settings \u2192 "
                  "Get "
                  "files from the official launcher.",
            false, false, kVersion, false, true },
        { "another operation holds the launcher", [&] { state->lock()->busy = true; }, "exit 0\n", {},
            "Something else is already running. Wait for it to finish.", false, false, std::nullopt, false, false, 0 },
    };

    // Each row resets the game folder, the payload, both routes and the scenario. This way a row's
    // setup, which may replace a route, does not carry over to the next row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(game());
        fill_payload(launcher_data_dir(app) / kPayloadDirName);
        server.route("/game.zip", [this](const ServedRequest& r) { return content_reply(r, archive); });
        server.route("/Client/UpdateExtraGame", [this](const ServedRequest&) {
            return json_reply(json { { "version", kVersion }, { "url", archive_url } }.dump());
        });
        write_text(work / "scenario", c.scenario);
        const std::size_t archive_requests_before = server.requests_to("/game.zip");
        // Runs after the reset so it can override the default routes and payload.
        c.setup();
        app.clear_events();

        // Started asynchronously so the pause row can send pause_download while the command is
        // still running.
        auto pending = start_command(dispatcher, app, "install_game");
        if (c.pause) {
            ASSERT_TRUE(wait_for([&] { return std::ranges::count(story(app), "status Validating files") > 0; }))
                << "the depot pass never started";
            EXPECT_TRUE(call_command(dispatcher, app, "pause_download").ok);
        }
        // Caps the wait at 60 seconds. The pause row's scenario sleeps longer than that, so that
        // row can finish only through pause_download.
        ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
        CommandAnswer answer = pending.get();

        auto seen = story(app);
        // That row also produces an information note whose text depends on the payload file list.
        // It is checked here against missing_payload_text, then removed so the rest compares
        // against the row's fixed lines.
        if (c.name == "no client files anywhere") {
            // The information notification with all five names comes right after extraction.
            auto note = "note 0 " + missing_payload_text({ kPayloadFileNames.begin(), kPayloadFileNames.end() });
            auto at = std::find(seen.begin(), seen.end(), note);
            ASSERT_NE(at, seen.end()) << fmt::format("{}", fmt::join(seen, "\n"));
            // The note must come right before the bar is hidden, as the row's comment above says.
            EXPECT_EQ(*std::next(at), "bar false");
            seen.erase(at);
        }
        // "…" is 3 bytes in UTF-8, so an expected line ending in it matches by everything before
        // those bytes. For example, "Failed to read zip archive: …" matches any text starting with
        // "Failed to read zip archive: ".
        bool same = seen.size() == c.events.size();
        for (std::size_t i = 0; same && i < seen.size(); ++i)
            same = c.events[i].ends_with("…") ? seen[i].starts_with(c.events[i].substr(0, c.events[i].size() - 3))
                                              : seen[i] == c.events[i];
        EXPECT_TRUE(same) << "seen:\n" << fmt::format("{}", fmt::join(seen, "\n"));

        if (c.error) {
            ASSERT_FALSE(answer.ok);
            std::string text = answer.value.get<std::string>();
            if (c.error->ends_with("…"))
                EXPECT_TRUE(text.starts_with(c.error->substr(0, c.error->size() - 3))) << text;
            else
                EXPECT_EQ(text, *c.error);
        } else {
            EXPECT_TRUE(answer.ok) << answer.value.dump();
            EXPECT_TRUE(answer.value.is_null());
        }
        // The partial must exist exactly when the row expects it. The install marker must exist
        // exactly when a version marker is expected.
        EXPECT_EQ(fs::exists(partial()), c.partial_after);
        EXPECT_EQ(read_whole_file(game() / kVersionMarkerName), c.version_after);
        EXPECT_EQ(fs::exists(game() / kInstallMarkerName), c.version_after.has_value());
        EXPECT_EQ(fs::exists(game() / kDepotMarkerName), c.depot_after);
        if (c.installed_files)
            expect_installed(game());
        EXPECT_EQ(server.requests_to("/game.zip") - archive_requests_before, c.archive_requests);
        // The refusal must not clear a busy flag it did not set. The test then clears the flag
        // itself so the following rows are not refused.
        if (c.name == "another operation holds the launcher") {
            EXPECT_TRUE(state->lock()->busy) << "the refusal leaves the other operation's mark";
            state->lock()->busy = false;
        } else {
            EXPECT_FALSE(state->lock()->busy);
        }
        if (c.partial_after) {
            EXPECT_TRUE(log.contains(std::string(kKeepingPartialLine)));
        }
    }
}

// The launcher killed with SIGKILL in the middle of the download (the command driver, the real
// bodies, as its own process), then started again: the second run asks for the bytes after those
// on disk and the installed files are the archive's.
TEST_F(InstallFlow, KilledMidDownloadResumesAtTheBytesOnDisk)
{
    // The first run's body trickles, so it is surely still downloading when it is killed.
    server.route("/game.zip", [this](const ServedRequest& r) {
        // Only the first request, which has no range header, trickles. The resumed request of the
        // second run, with a range, is served at full speed.
        HttpReply reply = content_reply(r, archive);
        if (!r.header("range")) {
            reply.trickle_bytes = 8192;
            reply.trickle_pause = 20ms;
        }
        return reply;
    });
    // The driver is a separate process that resolves its data folder through the fake home. Its
    // payload and its settings file are therefore written there, not through the in-process app.
    fill_payload(home.app_data() / kPayloadDirName);
    write_text(home.app_data() / "storage.json",
        json { { "compat_tool", "custom" }, { "compat_custom_cmd", KELVANE_STANDIN } }.dump());
    write_text(work / "scenario", "exit 0\n");
    // The driver reads its commands from stdin. This file becomes its stdin, and its stdout goes
    // to the given output file.
    write_text(work / "commands", "install_game\n");
    const fs::path game = home.app_data() / "game";
    const fs::path part = game / partial_download_name(kVersion);

    auto run_driver = [&](const fs::path& output) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, (work / "commands").c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The driver inherits this process's whole environment, including the scenario variable.
        // Two variables are appended so it uses the loopback backend and trusts the test CA.
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            env.emplace_back(*e);
        env.push_back("KELVANE_E2E_API_BASE=" + server.base_url());
        env.push_back("KELVANE_E2E_CA=" + test_pki().ca_cert.string());
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        // argv and envp need mutable char pointers. These point into strings that outlive the
        // posix_spawn call.
        std::string program = KELVANE_DRIVER;
        char* argv[] = { program.data(), nullptr };
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        return pid;
    };

    pid_t first = run_driver(work / "first.txt");
    ASSERT_GT(first, 0);
    std::error_code ec;
    // file_size with an error code returns the largest uintmax_t while the partial does not exist
    // yet. That value passes the comparison, so !ec is what keeps the wait going until the file is
    // real and has at least 100'000 bytes.
    ASSERT_TRUE(wait_for([&] { return fs::file_size(part, ec) >= 100'000 && !ec; }))
        << read_or_empty(work / "first.txt");
    ::kill(first, SIGKILL);
    int status = 0;
    ::waitpid(first, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    // Smaller than the archive means the download was cut short. The kept bytes must equal the
    // archive's first bytes.
    const std::uint64_t kept = fs::file_size(part);
    ASSERT_LT(kept, archive.size()) << "the first run finished before it was killed";
    EXPECT_TRUE(read_text(part) == archive.substr(0, kept)) << "the partial holds the archive's first bytes";
    EXPECT_FALSE(fs::exists(game / kInstallMarkerName));

    pid_t second = run_driver(work / "second.txt");
    ASSERT_GT(second, 0);
    ::waitpid(second, &status, 0);
    std::string out = read_or_empty(work / "second.txt");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    // The driver's output must report the first command's answer as ok with a null value.
    EXPECT_NE(out.find("answer 1 ok null"), std::string::npos) << out;

    auto requests = server.requests();
    std::vector<std::optional<std::string>> ranges;
    for (const auto& r : requests)
        if (r.path == "/game.zip")
            ranges.push_back(r.header("range"));
    // Exactly two archive requests overall: the killed run's request without a range, then the
    // second run's request asking for the bytes after the kept ones.
    EXPECT_EQ(ranges, (std::vector<std::optional<std::string>> { std::nullopt, fmt::format("bytes={}-", kept) }));
    expect_installed(game);
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(read_whole_file(game / kVersionMarkerName), std::optional<std::string>(kVersion));
    EXPECT_TRUE(fs::exists(game / kDepotMarkerName));
}

// Stopped between the end of the download and the end of the extraction: the partial file is
// the whole archive, the server answers the next range with 416 naming that size, and the
// install goes on with it instead of downloading everything again.
TEST_F(InstallFlow, ACompletePartialIsExtractedNotFetchedAgain)
{
    fill_payload(launcher_data_dir(app) / kPayloadDirName);
    fs::create_directories(game());
    // The partial already holds the whole archive. The test's comment says the server answers the
    // resulting range with 416.
    write_bytes(partial(), archive);
    write_text(work / "scenario", "exit 0\n");

    auto answer = call_command(dispatcher, app, "install_game");
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    // The single request must ask for bytes starting at the archive's size, i.e. only for
    // confirmation that the file is whole.
    ASSERT_EQ(server.requests_to("/game.zip"), 1u);
    EXPECT_EQ(server.requests().back().header("range"), fmt::format("bytes={}-", archive.size()));
    expect_installed(game());
    EXPECT_FALSE(fs::exists(partial()));
}

// Failures that leave good bytes on disk keep them: the next Play asks only for what is missing
// (or, for a whole archive, only for the server's word that it is whole), fails the same way
// while nothing is mended, and completes the install once it is.
TEST_F(InstallFlow, AKeptDownloadServesTheNextPlay)
{
    PlainListener plain;
    const fs::path elsewhere = work / "other-disk";
    // The expected text when a link of the game folder leads to no folder. The target is given as
    // the test expects it to appear.
    auto no_folder_text = [](const fs::path& link, const std::string& target) {
        return fmt::format("The game files in {} were not installed: it is a link to {}, which does not exist or is "
                           "not a folder. Remove the link or make its target a folder, then press Play again.",
            link.string(), target);
    };
    // The expected text when the player may not open a link's target.
    auto denied_text = [](const fs::path& link, const std::string& target) {
        return fmt::format("The game files in {} were not installed: it is a link to {}, which the launcher may not "
                           "open. Fix the folder's permissions or remove the link, then press Play again.",
            link.string(), target);
    };
    struct Case {
        std::string name;
        std::string partial_before;
        std::function<void()> break_it; // before the first Play
        std::function<std::string()> first_error;
        std::function<void()> mend; // before the last Play
        std::string later_range;
        // These rows need root, to become kNobody. They are skipped otherwise, or when kNobody
        // cannot reach the test's folders.
        bool as_player = false; // the Plays before the mend run as an unprivileged user
    };
    const Case cases[] = {
        { "a mirror redirects the resumed download to http", archive.substr(0, 1000),
            [&] {
                // Points the resumed download at a plain http URL. The loop checks that this
                // listener never receives a connection.
                server.route("/game.zip", [&](const ServedRequest&) { return redirect_reply(plain.url("/game.zip")); });
            },
            [] { return std::string(kInsecureRedirectText); },
            [&] { server.route("/game.zip", [this](const ServedRequest& r) { return content_reply(r, archive); }); },
            "bytes=1000-" },
        { "the player linked a folder of the game out of the game folder", "",
            [&] {
                // The target exists as a folder outside the game folder, so the install must not
                // write through the link.
                fs::create_directories(elsewhere);
                fs::create_symlink(elsewhere, game() / "Quarrion");
            },
            [&] { return outside_link_text(fs::canonical(game()) / "Quarrion", fs::canonical(elsewhere)); },
            [&] { fs::remove(game() / "Quarrion"); }, fmt::format("bytes={}-", archive.size()) },
        // Once connected, the disk's folder would still lie outside: the first Play says so.
        { "the folder's link leads to a disk that is not connected", "",
            [&] { fs::create_symlink(elsewhere / "Quarrion", game() / "Quarrion"); },
            [&] {
                // other-disk is never created here, and fs::canonical throws on a missing path. So
                // only work's path is canonicalised and the rest is appended as written.
                return outside_link_text(
                    fs::canonical(game()) / "Quarrion", fs::canonical(work.path()) / "other-disk/Quarrion");
            },
            [&] { fs::remove(game() / "Quarrion"); }, fmt::format("bytes={}-", archive.size()) },
        { "the folder's link leads to a name in the game folder that is not there", "",
            [&] { fs::create_symlink("Quarrion.old", game() / "Quarrion"); },
            [&] { return no_folder_text(fs::canonical(game()) / "Quarrion", "Quarrion.old"); },
            [&] { fs::remove(game() / "Quarrion"); }, fmt::format("bytes={}-", archive.size()) },
        // A file or a loop out there: made a folder, it would still lie outside.
        { "the folder's link leads to a file", "",
            [&] {
                write_text(elsewhere / "Quarrion", "a file, not a folder");
                fs::create_symlink(elsewhere / "Quarrion", game() / "Quarrion");
            },
            [&] {
                return outside_link_text(fs::canonical(game()) / "Quarrion", fs::canonical(elsewhere) / "Quarrion");
            },
            [&] { fs::remove(game() / "Quarrion"); }, fmt::format("bytes={}-", archive.size()) },
        { "the folder's link is a loop", "",
            [&] {
                // game/Quarrion leads to other-disk/loop, which leads back to game/Quarrion.
                fs::create_directories(elsewhere);
                fs::create_symlink(game() / "Quarrion", elsewhere / "loop");
                fs::create_symlink(elsewhere / "loop", game() / "Quarrion");
            },
            [&] { return outside_link_text(fs::canonical(game()) / "Quarrion", fs::canonical(elsewhere) / "loop"); },
            [&] { fs::remove(game() / "Quarrion"); }, fmt::format("bytes={}-", archive.size()) },
        { "the folder's link leads to a file of the game folder", "",
            [&] {
                // The target is inside the game folder but is a file. The expected text keeps the
                // link's relative text "Quarrion.txt".
                write_text(game() / "Quarrion.txt", "a file, not a folder");
                fs::create_symlink("Quarrion.txt", game() / "Quarrion");
            },
            [&] { return no_folder_text(fs::canonical(game()) / "Quarrion", "Quarrion.txt"); },
            [&] { fs::remove(game() / "Quarrion"); }, fmt::format("bytes={}-", archive.size()) },
        // Named by where the chain leads, not by the link in between.
        { "the folder's link leads through another link to a disk that is not connected", "",
            [&] {
                // Quarrion leads to Quarrion.hop, which leads to the missing other-disk/Quarrion.
                // The expected text names that end and not the hop.
                fs::create_symlink(elsewhere / "Quarrion", game() / "Quarrion.hop");
                fs::create_symlink("Quarrion.hop", game() / "Quarrion");
            },
            [&] {
                return outside_link_text(
                    fs::canonical(game()) / "Quarrion", fs::canonical(work.path()) / "other-disk/Quarrion");
            },
            [&] { fs::remove(game() / "Quarrion"); }, fmt::format("bytes={}-", archive.size()) },
        { "the folder's link leads through another link to a name that is not there", "",
            [&] {
                // Unlike the direct row, the expected target is the resolved absolute path of
                // Quarrion.old, not the link's relative text.
                fs::create_symlink("Quarrion.old", game() / "Quarrion.hop");
                fs::create_symlink("Quarrion.hop", game() / "Quarrion");
            },
            [&] {
                return no_folder_text(
                    fs::canonical(game()) / "Quarrion", (fs::canonical(game()) / "Quarrion.old").string());
            },
            [&] { fs::remove(game() / "Quarrion"); }, fmt::format("bytes={}-", archive.size()) },
        { "the folder's link leads into another user's folder", "",
            [&] {
                // other-disk is made 0700. When run as root, the player cannot enter it to reach
                // the Quarrion folder inside.
                fs::create_directories(elsewhere / "Quarrion");
                fs::permissions(elsewhere, fs::perms(0700));
                fs::create_symlink(elsewhere / "Quarrion", game() / "Quarrion");
            },
            [&] {
                return outside_link_text(
                    fs::canonical(game()) / "Quarrion", fs::canonical(work.path()) / "other-disk/Quarrion");
            },
            [&] { fs::remove(game() / "Quarrion"); }, fmt::format("bytes={}-", archive.size()), true },
        { "the folder's link leads to a folder with mode 0000", "",
            [&] {
                // The folder itself has no permission bits at all.
                fs::create_directories(elsewhere / "Quarrion");
                fs::permissions(elsewhere / "Quarrion", fs::perms::none);
                fs::create_symlink(elsewhere / "Quarrion", game() / "Quarrion");
            },
            [&] {
                return outside_link_text(fs::canonical(game()) / "Quarrion", fs::canonical(elsewhere) / "Quarrion");
            },
            [&] { fs::remove(game() / "Quarrion"); }, fmt::format("bytes={}-", archive.size()), true },
        // Versions kept side by side: the link meets `current` twice on its way, with other parts
        // after it each time, and leaves the game folder at last.
        { "the folder's link leads out through a link it meets twice", "",
            [&] {
                // Tracing: Quarrion -> current/Quarrion -> v2/Quarrion -> ../current/shared, i.e.
                // game/current/shared -> v2/shared -> other-disk. So current is passed twice
                // before the chain leaves the game folder.
                fs::create_directories(game() / "v2");
                fs::create_directories(elsewhere);
                fs::create_symlink("v2", game() / "current");
                fs::create_symlink("../current/shared", game() / "v2" / "Quarrion");
                fs::create_symlink(elsewhere, game() / "v2" / "shared");
                fs::create_symlink("current/Quarrion", game() / "Quarrion");
            },
            [&] { return outside_link_text(fs::canonical(game()) / "Quarrion", fs::canonical(elsewhere)); },
            [&] { fs::remove(game() / "Quarrion"); }, fmt::format("bytes={}-", archive.size()) },
        // L is the game folder, M its parent: Quarrion leads to the launcher's data folder.
        { "the folder's link leads to the game folder's parent through a link it meets twice", "",
            [&] {
                // Tracing: Quarrion -> L/M. L is ../game, the game folder itself, so this is
                // game/M, which is L/.., the game folder's parent. The expected text names
                // data.path().
                fs::create_symlink("../game", game() / "L");
                fs::create_symlink("L/..", game() / "M");
                fs::create_symlink("L/M", game() / "Quarrion");
            },
            [&] { return outside_link_text(fs::canonical(game()) / "Quarrion", fs::canonical(data.path())); },
            [&] { fs::remove(game() / "Quarrion"); }, fmt::format("bytes={}-", archive.size()) },
        // Fetching the archive again cannot help a folder the launcher may not write.
        { "a folder of the game left root's by an earlier install", "",
            [&] {
                // Made by the test's own user, which is root for this row, with mode 0755. The
                // player can enter it but not write. The mend chowns it to the player.
                fs::create_directories(game() / "Quarrion");
                fs::permissions(game() / "Quarrion", fs::perms(0755));
            },
            [&] { return unwritable_folder_text(fs::canonical(game()) / "Quarrion", EACCES); },
            [&] { ASSERT_EQ(::chown((game() / "Quarrion").c_str(), AsPlayer::kNobody, AsPlayer::kNobody), 0); },
            fmt::format("bytes={}-", archive.size()), true },
        { "the folder's link leads to a folder of the game folder the player may enter but not write", "",
            [&] {
                // v1 and v1/Quarrion both stay with the creating user at 0755. Following the link
                // leads to a folder the player cannot write.
                fs::create_directories(game() / "v1" / "Quarrion");
                fs::permissions(game() / "v1", fs::perms(0755));
                fs::permissions(game() / "v1" / "Quarrion", fs::perms(0755));
                fs::create_symlink("v1/Quarrion", game() / "Quarrion");
            },
            [&] { return unwritable_folder_text(fs::canonical(game()) / "v1" / "Quarrion", EACCES); },
            [&] { fs::remove(game() / "Quarrion"); }, fmt::format("bytes={}-", archive.size()), true },
        { "the folder's link leads into a folder of the game folder the player may not enter", "",
            [&] {
                // private is made 0700, so the player cannot pass it. The expected text keeps the
                // link's relative text.
                fs::create_directories(game() / "private" / "Quarrion");
                fs::permissions(game() / "private", fs::perms(0700));
                fs::create_symlink("private/Quarrion", game() / "Quarrion");
            },
            [&] { return denied_text(fs::canonical(game()) / "Quarrion", "private/Quarrion"); },
            [&] { fs::remove(game() / "Quarrion"); }, fmt::format("bytes={}-", archive.size()), true },
        { "the folder's link leads through another link into a folder the player may not enter", "",
            [&] {
                // The same closed folder reached through Quarrion.hop. The expected text names the
                // resolved absolute path of the folder the hop leads to.
                fs::create_directories(game() / "private" / "Quarrion");
                fs::permissions(game() / "private", fs::perms(0700));
                fs::create_symlink("private/Quarrion", game() / "Quarrion.hop");
                fs::create_symlink("Quarrion.hop", game() / "Quarrion");
            },
            [&] {
                return denied_text(
                    fs::canonical(game()) / "Quarrion", (fs::canonical(game()) / "private/Quarrion").string());
            },
            [&] { fs::remove(game() / "Quarrion"); }, fmt::format("bytes={}-", archive.size()), true },
    };
    // What lies at the links' side, which nothing may change; nullopt: nothing. Links are listed
    // by their text and never followed: one of them is a loop.
    auto target_side = [&]() -> std::optional<std::map<std::string, std::string>> {
        // symlink_status tells whether other-disk exists at all without following anything. The
        // directory iterator does not follow directory links by default, so the loop row cannot
        // recurse forever.
        if (!fs::exists(fs::symlink_status(elsewhere)))
            return std::nullopt;
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(elsewhere)) {
            std::string rel = e.path().lexically_relative(elsewhere).string();
            out[rel] = e.is_symlink() ? "link:" + fs::read_symlink(e.path()).string()
                : e.is_directory()    ? "dir"
                                      : "file:" + read_text(e.path());
        }
        return out;
    };
    // The unprivileged player reads the server's CA, the launcher's data and the other disk's
    // folder, and owns the game folder.
    const fs::path ca = work / "ca.pem";
    // The player reads the CA through this world-readable copy, since the original may lie where
    // the player cannot reach.
    fs::copy_file(test_pki().ca_cert, ca);
    fs::permissions(ca, fs::perms(0644));
    api::testing::trust_extra_ca(ca);
    for (const fs::path& folder : { data.path(), work.path() })
        fs::permissions(folder, fs::perms(0755));
    // Only root can become another user, and the player must reach those folders: a private
    // TMPDIR above them, which this test does not change, leaves their rows untested.
    const bool root = ::geteuid() == 0;
    // Asked only when root. The first of the two folders that kNobody may not pass is remembered,
    // and it makes every player row skip.
    std::optional<fs::path> closed;
    for (const fs::path& folder : { data.path(), work.path() })
        if (root && !closed)
            closed = first_folder_closed_to(AsPlayer::kNobody, folder);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.as_player && (!root || closed))
            continue;
        // Each row starts from an empty game folder and no other-disk. When root, the game folder
        // is handed to kNobody so the player owns it.
        fs::remove_all(game());
        fs::remove_all(elsewhere);
        fs::create_directories(game());
        if (root) {
            ASSERT_EQ(::chown(game().c_str(), AsPlayer::kNobody, AsPlayer::kNobody), 0);
        }
        fill_payload(launcher_data_dir(app) / kPayloadDirName);
        write_text(work / "scenario", "exit 0\n");
        server.route("/game.zip", [this](const ServedRequest& r) { return content_reply(r, archive); });
        if (!c.partial_before.empty())
            write_bytes(partial(), c.partial_before);
        // Runs after the partial is written and before the snapshot, so the snapshot holds what
        // the row itself placed on the far side of its links.
        c.break_it();
        const auto target_before = target_side();
        const std::size_t before = server.requests_to("/game.zip");
        // With no partial beforehand, the first Play downloads the whole archive, then fails. The
        // kept partial must then be the complete archive.
        const std::string kept = c.partial_before.empty() ? archive : c.partial_before;

        // Two failing Plays check that the failure repeats unchanged while nothing is mended, and
        // that the kept bytes are not fetched again.
        for (const char* play : { "the first Play", "a Play before the mend" }) {
            SCOPED_TRACE(play);
            app.clear_events();
            CommandAnswer failed;
            {
                // The block ends the AsPlayer's life before the checks. Those checks run as the
                // original user, even when an ASSERT returns early.
                std::optional<AsPlayer> player;
                if (c.as_player) {
                    ASSERT_TRUE(player.emplace().ok()) << "could not become an unprivileged user";
                }
                failed = call_command(dispatcher, app, "install_game");
            }
            ASSERT_FALSE(failed.ok);
            EXPECT_EQ(failed.value.get<std::string>(), c.first_error());
            EXPECT_EQ(app.events_named("notification").back().payload[0].get<std::string>(),
                "Failed to download and extract: " + c.first_error());
            EXPECT_EQ(app.events_named("playButtonStatus").back().payload.get<std::string>(), "RETRY UPDATE");
            ASSERT_TRUE(fs::exists(partial())) << "the download was thrown away";
            EXPECT_TRUE(read_text(partial()) == kept) << "the partial changed";
            EXPECT_FALSE(fs::exists(game() / kInstallMarkerName));
            EXPECT_FALSE(fs::exists(game() / kVersionMarkerName));
            EXPECT_FALSE(fs::exists(game() / kDepotMarkerName));
            EXPECT_EQ(target_side(), target_before) << "written through the link";
            // Guards the row whose link leads to the launcher's data folder. An entry written
            // through it would appear there as Binaries or Content.
            for (auto escaped : { "Binaries", "Content" })
                EXPECT_FALSE(fs::exists(fs::symlink_status(data.path() / escaped))) << "written through the link";
            EXPECT_TRUE(log.contains(std::string(kKeepingPartialLine)));
            EXPECT_EQ(plain.connections(), 0u);
        }
        // One archive request per failing Play. Each request carries later_range, so only the
        // missing bytes, or just confirmation that the file is whole, are asked for.
        ASSERT_EQ(server.requests_to("/game.zip") - before, 2u);
        EXPECT_EQ(server.requests().back().header("range"), c.later_range) << "the kept download was fetched again";

        c.mend();
        auto mended = call_command(dispatcher, app, "install_game");
        EXPECT_TRUE(mended.ok) << mended.value.dump();
        ASSERT_EQ(server.requests_to("/game.zip") - before, 3u);
        EXPECT_EQ(server.requests().back().header("range"), c.later_range);
        // After the mend, Quarrion must be a real directory, not a link.
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(game() / "Quarrion")));
        expect_installed(game());
        EXPECT_FALSE(fs::exists(partial()));
        EXPECT_EQ(read_whole_file(game() / kVersionMarkerName), std::optional<std::string>(kVersion));
    }
    // The skips come after the loop, so the rows that did run still count. The skip message then
    // says why the player rows were left out.
    if (!root)
        GTEST_SKIP() << "the rows of an unprivileged player need root to switch to one";
    if (closed)
        GTEST_SKIP() << "the rows of an unprivileged player were skipped: the player (uid " << AsPlayer::kNobody
                     << ") may not pass " << closed->string() << ", on the way to the test's folders";
}

// Two links of the game folder at once, one to no folder inside it (met first in the archive) and
// one to a file outside it: the link out is named first, since that is what a player must mend by
// other means; once it is gone the next Play names the other, and then the install completes.
TEST_F(InstallFlow, ALinkOutIsNamedBeforeALinkToNoFolder)
{
    const fs::path elsewhere = work / "other-disk";
    fill_payload(launcher_data_dir(app) / kPayloadDirName);
    write_text(work / "scenario", "exit 0\n");
    // Inside Quarrion, Binaries links to the missing Binaries.old, while Content links to a file
    // outside the game folder.
    fs::create_directories(game() / "Quarrion");
    write_text(elsewhere / "Content", "a file, not a folder");
    fs::create_symlink("Binaries.old", game() / "Quarrion" / "Binaries");
    fs::create_symlink(elsewhere / "Content", game() / "Quarrion" / "Content");
    const fs::path quarrion = fs::canonical(game()) / "Quarrion";

    struct Play {
        std::string text;
        std::string log_line;
        fs::path mended; // the link the player then removes
    };
    // The expected log counts follow the archive. Two entries lie below Content (base.pak and
    // readme.txt) and one lies below Binaries (Quarrion.exe).
    const Play plays[] = {
        { outside_link_text(quarrion / "Content", fs::canonical(elsewhere) / "Content"),
            fmt::format("2 archive entries were skipped below {}, a link to {}", (quarrion / "Content").string(),
                (fs::canonical(elsewhere) / "Content").string()),
            game() / "Quarrion" / "Content" },
        { broken_link_text(quarrion / "Binaries", "Binaries.old"),
            fmt::format("1 archive entries were skipped at or below {}, a link to Binaries.old that leads to no folder",
                (quarrion / "Binaries").string()),
            game() / "Quarrion" / "Binaries" },
    };
    for (const auto& play : plays) {
        SCOPED_TRACE(play.text);
        auto failed = call_command(dispatcher, app, "install_game");
        ASSERT_FALSE(failed.ok);
        EXPECT_EQ(failed.value.get<std::string>(), play.text);
        EXPECT_TRUE(log.contains(play.log_line)) << play.log_line;
        EXPECT_TRUE(fs::exists(partial())) << "the download was thrown away";
        EXPECT_FALSE(fs::exists(game() / kVersionMarkerName));
        // The player removes the named link before the next Play. Each failing Play must keep the
        // partial so the next one resumes from it.
        fs::remove(play.mended);
    }
    auto mended = call_command(dispatcher, app, "install_game");
    EXPECT_TRUE(mended.ok) << mended.value.dump();
    expect_installed(game());
    // The file at the outside link's target must be untouched after all three Plays.
    EXPECT_EQ(read_text(elsewhere / "Content"), "a file, not a folder");
    // Three archive requests in total: two failing Plays and the successful one.
    EXPECT_EQ(server.requests_to("/game.zip"), 3u);
}

// No link leads out by itself, but an entry's name leaves through ".." after a link to the game
// folder: the folder is named, nothing lands outside, and without the link the entry lands inside.
TEST_F(InstallFlow, AnEntryThatLeavesThroughALinkToTheGameFolderNamesItsFolder)
{
    auto entries = archive_entries();
    // With game/self linking to ".", "self/../escaped.txt" leads through self to the game folder,
    // then through ".." to its parent, which the expected text gives as data.path().
    entries.push_back({ .name = "self/../escaped.txt", .data = "escaped" });
    archive = make_zip(entries);
    fill_payload(launcher_data_dir(app) / kPayloadDirName);
    write_text(work / "scenario", "exit 0\n");
    fs::create_directories(game());
    fs::create_symlink(".", game() / "self");

    auto failed = call_command(dispatcher, app, "install_game");
    ASSERT_FALSE(failed.ok);
    EXPECT_EQ(failed.value.get<std::string>(),
        outside_folder_text(fs::canonical(game()) / "self" / "..", fs::canonical(data.path())));
    EXPECT_FALSE(fs::exists(data.path() / "escaped.txt")) << "written outside the game folder";
    EXPECT_TRUE(fs::exists(partial())) << "the download was thrown away";
    EXPECT_FALSE(fs::exists(game() / kVersionMarkerName));

    // Without the link, the name resolves to the game folder's own escaped.txt. The last request
    // asks for bytes from the archive's size, since the kept partial is already whole.
    fs::remove(game() / "self");
    auto mended = call_command(dispatcher, app, "install_game");
    EXPECT_TRUE(mended.ok) << mended.value.dump();
    EXPECT_EQ(read_text(game() / "escaped.txt"), "escaped");
    EXPECT_EQ(server.requests().back().header("range"), fmt::format("bytes={}-", archive.size()));
}

// The game folder, or a folder above it, is a link to a disk that is not connected: the player
// hears which link and what to do, nothing is fetched or made on the way, and once the disk is
// back the install completes there.
TEST_F(InstallFlow, AGameFolderOnADiskThatIsNotConnectedIsNamed)
{
    const fs::path usb = work / "usb";
    const fs::path hop = work / "hop";
    struct Case {
        std::string name;
        std::string game; // the setting, as the player wrote it
        fs::path link;
        fs::path target;
        std::string text;
        // A chain link -> hop -> target. The expected text of such rows uses real_usb, the
        // resolved end of the chain.
        bool through_hop = false; // the link leads to `hop`, a link to the target
    };
    const std::string advice = ", which does not exist (is the disk it is on connected?). Connect the disk or choose "
                               "another Install directory in Settings, then press Play again.";
    // usb never exists while a row fails, and fs::canonical throws on a missing path. So only work
    // is canonicalised, and usb is appended as written.
    const fs::path real_usb = fs::canonical(work.path()) / "usb";
    const Case cases[] = {
        { "the game folder is the link", (work / "Kelvane").string(), work / "Kelvane", usb / "Kelvane",
            "The game folder " + (work / "Kelvane").string() + " could not be made: it is a link to "
                + (usb / "Kelvane").string() + advice },
        { "a folder above it is the link", (work / "Games" / "Kelvane").string(), work / "Games", usb / "Games",
            "The game folder " + (work / "Games" / "Kelvane").string() + " could not be made: "
                + (work / "Games").string() + " is a link to " + (usb / "Games").string() + advice },
        { "the game folder, written with a trailing slash, is the link", (work / "Kelvane").string() + "/",
            work / "Kelvane", usb / "Kelvane",
            "The game folder " + (work / "Kelvane").string() + "/ could not be made: it is a link to "
                + (usb / "Kelvane").string() + advice },
        // Named by what is missing at the chain's end, not by the link in between.
        { "the game folder is a link to a link", (work / "Kelvane").string(), work / "Kelvane", usb / "Kelvane",
            "The game folder " + (work / "Kelvane").string() + " could not be made: it is a link to "
                + (real_usb / "Kelvane").string() + advice,
            true },
        { "a folder above it is a link to a link", (work / "Games" / "Kelvane").string(), work / "Games", usb / "Games",
            "The game folder " + (work / "Games" / "Kelvane").string() + " could not be made: "
                + (work / "Games").string() + " is a link to " + (real_usb / "Games").string() + advice,
            true },
    };
    fill_payload(launcher_data_dir(app) / kPayloadDirName);
    write_text(work / "scenario", "exit 0\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The target is removed at the start of every row, so each first Play meets a missing
        // disk.
        fs::remove_all(usb);
        if (c.through_hop) {
            fs::create_symlink(c.target, hop);
            fs::create_symlink(hop, c.link);
        } else {
            fs::create_symlink(c.target, c.link);
        }
        set_setting(app, "game_directory", json(c.game));
        const std::size_t before = server.requests_to("/game.zip");
        app.clear_events();

        auto failed = call_command(dispatcher, app, "install_game");
        ASSERT_FALSE(failed.ok);
        EXPECT_EQ(failed.value.get<std::string>(), c.text);
        // The expected events hold no "bar true" and no download status. The run must stop before
        // any fetch.
        EXPECT_EQ(story(app),
            (std::vector<std::string> { "state UPDATING", "bar false",
                "note 2 Failed to download and extract: " + c.text, "state RETRY UPDATE" }));
        EXPECT_EQ(server.requests_to("/game.zip"), before) << "fetched with nowhere to put it";
        EXPECT_FALSE(fs::exists(fs::symlink_status(usb))) << "made on the way to the disk";
        EXPECT_TRUE(fs::is_symlink(c.link));

        // Making the target counts as connecting the disk. The next Play must install through the
        // link.
        fs::create_directories(c.target);
        auto mended = call_command(dispatcher, app, "install_game");
        EXPECT_TRUE(mended.ok) << mended.value.dump();
        expect_installed(c.game);
        EXPECT_EQ(read_whole_file(fs::path(c.game) / kVersionMarkerName), std::optional<std::string>(kVersion));
        // The link and hop are removed so the next row can create its own at the same paths.
        fs::remove(c.link);
        fs::remove(hop);
    }
}

// A launcher killed while it wrote a marker leaves the marker's temporary; the next install
// removes those, and nothing that only looks like one.
TEST_F(InstallFlow, MarkerTemporariesOfAKilledRunAreSweptAndNothingElse)
{
    fill_payload(launcher_data_dir(app) / kPayloadDirName);
    fs::create_directories(game());
    write_text(game() / kInstallMarkerName, "");
    write_text(game() / kVersionMarkerName, kVersion);
    write_text(work / "scenario", "exit 0\n");
    // Temporaries whose names the test expects the install to sweep: two leading dots, a marker
    // name, then six letters or digits after a dot.
    const std::vector<std::string> ours = { "..kelvane_version.a1B2c3", "..kelvane_inst.XyZ789" };
    // Variants the test expects to be kept: five or seven trailing characters, an underscore, one
    // or three leading dots, the depot marker's name, a directory, a link and a settings-file
    // name.
    const std::vector<std::string> not_ours = { "..kelvane_version.abc12", "..kelvane_version.abc1234",
        "..kelvane_version.ab_123", ".kelvane_version.abc123", "...kelvane_inst.abc123", "..kelvane_depot.abc123",
        "..kelvane_inst.Dir123", "..kelvane_inst.Lnk123", "..storage.json.abc123" };
    for (const auto& name : ours)
        write_text(game() / name, "2.0");
    // Two of the names are created below as a directory and a link instead of as files.
    for (const auto& name : not_ours)
        if (name != "..kelvane_inst.Dir123" && name != "..kelvane_inst.Lnk123")
            write_text(game() / name, "keep");
    fs::create_directories(game() / "..kelvane_inst.Dir123");
    write_text(work / "link-target", "keep");
    // If the install followed this link, the check on link-target below would catch it.
    fs::create_symlink(work / "link-target", game() / "..kelvane_inst.Lnk123");

    auto answer = call_command(dispatcher, app, "install_game");
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    for (const auto& name : ours)
        EXPECT_FALSE(fs::exists(game() / name)) << name;
    // symlink_status is used so the link is checked for itself and not for its target.
    for (const auto& name : not_ours)
        EXPECT_TRUE(fs::exists(fs::symlink_status(game() / name))) << name;
    EXPECT_EQ(read_text(work / "link-target"), "keep");
}
