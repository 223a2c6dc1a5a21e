// Play end to end under tests/support/gui-env: the test copy of the launcher (tests/auth's probe
// build) signed in through the protected session file, its backend a loopback https server, ALSA
// writing the music to a file through HOME's .asoundrc, and an installed game folder whose
// KelvanePatcher.exe is the Windows stand-in, run by Debian's Wine in the binary's shared prefix.
// Play is pressed on the page: PLAYING shows and the music pauses while the stand-in runs (a
// screenshot of that goes to the build's artefacts), then the button says PLAY again, the music
// plays again and the exit code is the answer.
#include "kelvane/test/launcher_run.hpp"
#include "kelvane/test/wine.hpp"
#include "launch_fixture.hpp"

#include <gtest/gtest.h>
#include <memory>

using namespace kelvane;
using namespace kelvane::test;
namespace fs = std::filesystem;

namespace {

constexpr const char* kToken = "play-e2e Tok3n;$(x)";
constexpr const char* kButton
    = "return document.querySelector('main [data-testid=play-button]')?.innerText.trim() ?? null;";
constexpr const char* kMusicPlaying = "return (await window.__KELVANE_IPC__.invoke('music_status'))[2];";
constexpr const char* kMusicButton
    = "return document.querySelector('[data-testid=music-controls] button[aria-label=Play], "
      "[data-testid=music-controls] button[aria-label=Pause]')?.getAttribute('aria-label') ?? null;";

class PlayEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* home = std::getenv("HOME");
        ASSERT_TRUE(home && std::string_view(home).find("kelvane-gui-") != std::string_view::npos)
            << "run me through tests/support/gui-env";
        auto prefix = shared_wine_prefix(env);
        ASSERT_TRUE(prefix) << prefix.error();

        // ALSA's default device is a file over the null device, so the music really plays.
        write_text(fs::path(home) / ".asoundrc",
            "pcm.!default {\n  type file\n  slave.pcm \"null\"\n  file \"" + (work / "samples.raw").string()
                + "\"\n  format \"raw\"\n}\n");

        fs::create_directories(work / "probe");
        const fs::path data = fs::path(std::getenv("XDG_DATA_HOME")) / "cc.kelvane.launcher.community";
        fs::create_directories(data / "music");
        ASSERT_TRUE(tool_output({ "/usr/bin/sox", "-n", "-r", "44100", "-c", "2", "-b", "16",
            (data / "music/Tone.wav").string(), "synth", "3", "sine", "440", "vol", "0.5" }));
        // No Steam start, and no start-up check dialog over the view photographed here.
        write_text(data / "storage.json",
            json { { "game_directory", game.path().string() }, { "autorun_steam", false },
                { "dismissed_checks", "browser,compat,keyring,gst-audio,h264,alsa" } }
                .dump());
        write_text(data / "session.token", kToken);
        ::chmod((data / "session.token").c_str(), 0600);
        launch_log = data / launch::kLaunchLogName;

        make_installed_game(game.path());
        write_text(game / game::kDepotMarkerName, "");
        link_wine_prefix(*prefix, game.path());
        fs::copy_file(KELVANE_WINDOWS_STANDIN, game / launch::kPatcherName, fs::copy_options::overwrite_existing);
        // Long enough for the looks below; the button comes back once it has passed.
        scenario(
            "argv " + argv_file.string() + "\nout stand-in playing\nerr stand-in error line\nsleep 30000\nexit 7\n");

        server.route("/Client/BackendStatus", [](const ServedRequest&) { return text_reply(200, "0"); });
        server.route("/Client/LauncherAuth", [](const ServedRequest& r) {
            auto body = json::parse(r.body, nullptr, false);
            const bool ours = !body.is_discarded() && body.value("token", "") == kToken;
            return json_reply(ours ? R"({"status":5})" : R"({"status":1})");
        });
        server.route("/Client/UpdateExtraGame", [this](const ServedRequest&) {
            return json_reply(json { { "version", "1.0" }, { "url", server.url("/game.zip") } }.dump());
        });

        launcher = std::make_unique<LauncherRun>(KELVANE_E2E_LAUNCHER,
            std::vector<std::pair<std::string, std::string>> {
                { "KELVANE_E2E_API_BASE", server.base_url() },
                { "KELVANE_E2E_CA", test_pki().ca_cert.string() },
                { "KELVANE_E2E_PROBE_DIR", (work / "probe").string() },
            },
            work / "launcher-output.txt");
        ASSERT_TRUE(launcher->started());
    }
    void TearDown() override { launcher.reset(); }

    std::optional<json> page(const std::string& body) { return run_in_page(work / "probe", *launcher, body); }
    // Waits until the page script answers `expected` while the launcher runs; `last` gets the last answer.
    bool page_shows(const std::string& body, const json& expected, json* last)
    {
        return wait_for_page(work / "probe", *launcher, body, expected, last);
    }

    void scenario(const std::string& text) { write_text(game / "KelvanePatcher.scenario", text); }
    std::string diagnostics()
    {
        return "log:\n" + read_or_empty(launcher_log()) + "\noutput:\n" + read_or_empty(work / "launcher-output.txt");
    }
    void screenshot(const std::string& name)
    {
        page(kPageSettledScript);
        const fs::path shot = fs::path(KELVANE_LAUNCH_ARTEFACTS) / name;
        ASSERT_TRUE(save_window_screenshot(shot)) << diagnostics();
        auto colours = tool_output({ "/usr/bin/identify", "-format", "%k", shot.string() });
        ASSERT_TRUE(colours);
        EXPECT_GT(std::atoi(colours->c_str()), 1000) << "a drawn page: " << shot;
    }

    EnvScope env;
    HttpsServer server;
    TempDir work { "kelvane-play-e2e" };
    TempDir game { "kelvane-play-game" };
    fs::path argv_file = work / "argv.txt";
    fs::path launch_log;
    std::unique_ptr<LauncherRun> launcher;
};

TEST_F(PlayEndToEnd, PlayShowsPlayingPausesTheMusicRunsThePatcherUnderWineAndAnswersItsExitCode)
{
    json seen;
    ASSERT_TRUE(page_shows(kButton, "PLAY", &seen)) << seen.dump() << "\n" << diagnostics();
    ASSERT_TRUE(page_shows(kMusicPlaying, true, &seen)) << seen.dump() << "\n" << diagnostics();
    EXPECT_TRUE(page_shows(kMusicButton, "Pause", &seen)) << seen.dump();

    page("document.querySelector('main [data-testid=play-button]').click(); return true;");

    // While the patcher runs under Wine.
    ASSERT_TRUE(page_shows(kButton, "PLAYING", &seen)) << seen.dump() << "\n" << diagnostics();
    ASSERT_TRUE(wait_for([&] { return fs::exists(argv_file) || !launcher->running(); }) && launcher->running())
        << diagnostics();
    EXPECT_EQ(page(kMusicPlaying), std::optional<json>(false));
    EXPECT_TRUE(page_shows(kMusicButton, "Play", &seen)) << seen.dump();
    EXPECT_EQ(page(kButton), std::optional<json>("PLAYING")) << "still running: the looks came in time";
    screenshot("launcher-playing.png");

    // Once it has ended.
    ASSERT_TRUE(page_shows(kButton, "PLAY", &seen)) << seen.dump() << "\n" << diagnostics();
    EXPECT_TRUE(page_shows(kMusicPlaying, true, &seen)) << seen.dump();
    EXPECT_TRUE(page_shows(kMusicButton, "Pause", &seen)) << seen.dump();

    std::vector<std::string> args;
    std::ifstream in(argv_file);
    for (std::string line; std::getline(in, line);)
        args.push_back(line);
    ASSERT_EQ(args.size(), 5u) << json(args).dump();
    EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()),
        (std::vector<std::string> { ".", "false", "C:\\windows\\system32\\rundll32.exe", kToken }));
    EXPECT_EQ(read_or_empty(launch_log), "stand-in playing\r\nstand-in error line\r\n");
    EXPECT_TRUE(wait_for([&] {
        return read_or_empty(launcher_log()).find("game exited with 7: stand-in playing stand-in error line")
            != std::string::npos;
    })) << diagnostics();

    // The answer the page gets for Play, asked once more without the wait.
    scenario("exit 7\n");
    EXPECT_EQ(page("return await window.__KELVANE_IPC__.invoke('game_launch');"), std::optional<json>(7))
        << diagnostics();

    for (const auto& text : { read_or_empty(launcher_log()), read_or_empty(work / "launcher-output.txt") })
        EXPECT_EQ(text.find("Tok3n"), std::string::npos) << "the session token reached a log";
}

} // namespace
