// Play on the headless launcher: the ways out with the real music state, the Wine notice, Steam
// autostart with fake programs, the patcher's arguments, the launch log and the Proton branch.
#include "compat/compat_fixture.hpp"
#include "kelvane/app/launcher_state.hpp"
#include "kelvane/compat/command.hpp"
#include "kelvane/core/log.hpp"
#include "kelvane/core/process_watch.hpp"
#include "kelvane/game/depot.hpp"
#include "kelvane/test/command_call.hpp"
#include "kelvane/test/launcher_run.hpp"
#include "kelvane/test/log_capture.hpp"
#include "launch_fixture.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <thread>

using namespace kelvane;
using namespace kelvane::launch;
using namespace kelvane::test;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

namespace {

// The Windows path that the patcher receives as the third of its four arguments, between "false"
// and the session token.
const std::string kRundll = "C:\\windows\\system32\\rundll32.exe";

// Where this test process's standard input points, read through /proc; a launched program that
// inherits standard input records the same target in its own fd list.
std::string self_stdin() { return fs::read_symlink("/proc/self/fd/0").string(); }

// ---- The ways out ----------------------------------------------------------------------------

struct WayOut {
    // Shown by SCOPED_TRACE, so a failing expectation names its case.
    std::string label;
    // Runs on the fresh rig after the music is set and before events are cleared, so whatever it
    // changes is in place when Play is pressed.
    std::function<void(LaunchRig&)> arrange;
    bool music_at_start;
    // Compared with answer_text of the press: "rejected: " plus the message for a refusal, else
    // the exit code as text.
    std::string answer;
    // The flow events in the order they were sent; empty when the launch is refused before
    // anything changes.
    Strings events;
    // Expected busy flag after the press; it stays true only where the busy guard refused, since
    // that refusal leaves the busy flag it found.
    bool busy_after;
    bool music_after;
    // What the state derivation saw: busy cleared, and the music as it was to be left.
    std::vector<std::pair<bool, bool>> refreshes;
    // Zero when the launch is refused before the wrapper is started.
    std::size_t wrapper_runs; // the update check's depot run and the patcher's
    // Defaults to false, so rows that give nine values leave it off; only the paused update check
    // sets it.
    bool pause_the_check = false;
};

// The player's pause, as the page sends it, once the update check's depot tool runs.
std::thread pause_when_the_check_runs(LaunchRig& rig)
{
    // Takes the rig by reference, so the caller must join this thread before the rig is destroyed.
    return std::thread([&rig] {
        // A dispatcher holding only the depot commands, so the pause takes the same command path
        // that the page uses.
        Dispatcher dispatcher;
        game::register_depot_commands(dispatcher);
        // Running, and far enough to have recorded its run.
        ASSERT_TRUE(wait_for([&rig] { return game::depot_pid.load() != 0 && !rig.wrapper_runs().empty(); }));
        // The pause lands while the depot run sleeps, so the check stops and the launch goes no
        // further.
        EXPECT_TRUE(call_command(dispatcher, rig.app, "pause_download").ok);
    });
}

TEST(GameLaunchWaysOut, EachWayOutClearsBusyRestoresOnlyItsOwnPausePublishesThenAnswers)
{
    const std::string corrupted = "Install Corrupted! KelvanePatcher.exe, discord_krisp.dll missing. "
                                  "Use Settings \u2192 Get files from the official launcher.";
    // Each row gives the label, arrange, the music at start, the answer, the events, busy after,
    // music after, the refreshes, the wrapper runs and the pause flag. In the first row busy is
    // already set, so the press is refused with no event, no refresh and no run, and busy stays
    // true.
    const std::vector<WayOut> cases = {
        { "busy guard refuses", [](LaunchRig& r) { r.state->lock()->busy = true; }, true,
            "rejected: Something else is already running. Wait for it to finish.", {}, true, true, {}, 0 },
        { "no session", [](LaunchRig& r) { r.state->lock()->session_token.reset(); }, true,
            "rejected: Sign in before playing.", {}, false, true, {}, 0 },
        { "update check paused",
            [](LaunchRig& r) {
                // An aged depot marker makes the update check due, so the depot tool runs first
                // and UPDATING is sent.
                r.age_depot_marker();
                // The wrapper sleeps far longer than the test waits, so only the player's pause
                // ends the check; that depot run is the single recorded run.
                r.scenario("sleep 120000\n");
            },
            true, "0", { "state:UPDATING", "note:0:Update check stopped. Press Play to try again.", "state:PLAY" },
            false, true, { { false, true } }, 1, true },
        { "launch fails after the pause",
            [](LaunchRig& r) {
                // Both files gone, so the message names both; the events show the music paused
                // before this check fails, then restored.
                fs::remove(r.game / "KelvanePatcher.exe");
                fs::remove(r.game / "discord_krisp.dll");
            },
            true, "rejected: " + corrupted,
            { "state:PLAYING", "music:false", "music:true", "state:PLAY", "note:2:" + corrupted }, false, true,
            { { false, true } }, 0 },
        { "patcher not a regular file",
            [](LaunchRig& r) {
                // A directory at the patcher's path exists but is no regular file, which gives the
                // "could not find" refusal.
                fs::remove(r.patcher());
                // The music is off in this row, so no music events are expected.
                fs::create_directories(r.patcher());
            },
            false, "rejected: Could not find the game launcher. Try Verify & Repair from Settings.",
            { "state:PLAYING", "state:PLAY",
                "note:2:Could not find the game launcher. Try Verify & Repair from Settings." },
            false, false, { { false, false } }, 0 },
        { "game ended", [](LaunchRig& r) { r.scenario("exit 3\n"); }, true, "3",
            { "state:PLAYING", "music:false", "music:true", "state:PLAY" }, false, true, { { false, true } }, 1 },
        { "music off stays off", [](LaunchRig&) {}, false, "0", { "state:PLAYING", "state:PLAY" }, false, false,
            { { false, false } }, 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        LaunchRig rig;
        rig.music_player(c.music_at_start);
        c.arrange(rig);
        // Events from setup are dropped, so only those of the press are compared.
        rig.app.clear_events();

        // The pauser starts before the press, because press_play returns only once the launch has
        // answered.
        std::optional<std::thread> pauser;
        if (c.pause_the_check)
            pauser.emplace(pause_when_the_check_runs(rig));
        EXPECT_EQ(answer_text(rig.press_play()), c.answer);
        // Joined before the rig goes out of scope at the end of the iteration.
        if (pauser)
            pauser->join();
        EXPECT_EQ(rig.wrapper_runs().size(), c.wrapper_runs);
        EXPECT_EQ(flow_events(rig.app), c.events);
        EXPECT_EQ(rig.state->lock()->busy, c.busy_after);
        EXPECT_EQ(rig.music->playback_status().playing, c.music_after);
        // Each refresh is reduced to (busy, music playing), so the order and count of state
        // derivations are compared.
        std::vector<std::pair<bool, bool>> seen;
        for (const auto& r : rig.refreshes)
            seen.emplace_back(r.busy, r.music_playing);
        EXPECT_EQ(seen, c.refreshes);
    }
}

TEST(GameLaunchWaysOut, FailingUpdateCheckWarnsRenewsTheMarkerAndStillLaunches)
{
    LogCapture log;
    LaunchRig rig;
    rig.music_player(true);
    // Not installed as far as the depot pass can tell: the check fails at once.
    fs::remove(rig.game / game::kInstallMarkerName);
    // The aged marker makes the check due; its path is kept so the renewal can be checked
    // afterwards.
    const fs::path marker = rig.age_depot_marker();
    rig.app.clear_events();

    // The failed check only warns, and the launch goes on to answer with the game's exit code.
    EXPECT_EQ(answer_text(rig.press_play()), "0");
    EXPECT_EQ(flow_events(rig.app),
        (Strings { "state:UPDATING", "state:PLAYING", "music:false", "music:true", "state:PLAY" }));
    EXPECT_TRUE(log.contains(
        "[kelvane_launcher_lib][WARN] game update check failed, launching anyway: The game is not installed yet."))
        << log.text();
    // The marker's time is renewed even though the check failed, so the next press does not retry
    // at once.
    EXPECT_FALSE(update_check_due(rig.game.path(), realtime_now())) << "the marker was renewed";
    EXPECT_EQ(read_text(marker), "");
    // The check failed before the depot tool ran, so the single run is the patcher's.
    EXPECT_EQ(rig.wrapper_runs().size(), 1u) << "the patcher ran";
}

TEST(GameLaunchCommand, DispatcherRunsTheBodyAndTheDerivedStateFollowsTheGame)
{
    LaunchRig rig;
    // A fresh marker makes no update check due, so no UPDATING event appears.
    write_text(rig.game / game::kDepotMarkerName, "");
    rig.scenario("exit 7\n");
    Dispatcher dispatcher;
    // The derived launcher state is computed through the callback given at registration.
    register_launch_commands(dispatcher, [](App& a) { app::compute_launcher_state(a); });
    rig.app.clear_events();

    CommandAnswer answer = call_command(dispatcher, rig.app, "game_launch");
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    // The command's value is the game's exit code as JSON, 7 from the scenario.
    EXPECT_EQ(answer.value, ojson(7));
    EXPECT_EQ(flow_events(rig.app), (Strings { "state:PLAYING", "state:PLAY" }));
    EXPECT_FALSE(rig.state->lock()->busy);
}

// ---- Wine notice --------------------------------------------------------------------------------

TEST(GameLaunchWineNotice, ShownForWineOrNoChoiceOnlyAndDoesNotStopTheLaunch)
{
    struct Case {
        std::optional<std::string> tool;
        bool notice;
    };
    // Unset, blank and "wine" with surrounding whitespace get the notice; the match is
    // case-sensitive, so "Wine" does not.
    const std::vector<Case> cases = {
        { std::nullopt, true },
        { "   ", true },
        { "wine", true },
        { " wine\t", true },
        { "Wine", false },
        { "proton", false },
        { "custom", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool.value_or("(unset)"));
        LaunchRig rig;
        // An unset choice is written as JSON null rather than left at its default.
        if (c.tool)
            set_setting(rig.app, "compat_tool", json(*c.tool));
        else
            set_setting(rig.app, "compat_tool", json(nullptr));
        // The launch then stops at the first check after the notice.
        fs::remove(rig.game / "discord_krisp.dll");
        rig.app.clear_events();
        auto answer = rig.press_play();
        // The missing DLL makes every case fail, which shows the notice does not stop the launch
        // by itself.
        ASSERT_FALSE(answer);
        auto events = flow_events(rig.app);
        const std::string notice = std::string("note:0:") + std::string(kWineNoticeText);
        EXPECT_EQ(std::count(events.begin(), events.end(), notice), c.notice ? 1 : 0);
        if (c.notice) {
            // Index 0 is state:PLAYING, so the notice has to come next.
            EXPECT_EQ(events.at(1), notice) << "right after PLAYING, before the failure";
        }
    }
}

// ---- The patcher's command and the launch log ---------------------------------------------------

TEST(GameLaunchPatcher, FourArgumentsTokenLastUnchangedBothStreamsInOneLogAndNoTokenOutside)
{
    LogCapture log;
    LaunchRig rig;
    // An older log, readable by everyone.
    write_text(rig.launch_log(), "output of an older run that was much longer than this one\n");
    ::chmod(rig.launch_log().c_str(), 0644);
    // Someone else who opened that log while everyone could read it.
    std::ifstream reader_of_the_old_log(rig.launch_log());
    ASSERT_TRUE(reader_of_the_old_log);
    // "out" lines go to standard output and "err" lines to standard error, each without its tag;
    // the run ends with code 3.
    rig.scenario(std::string("out out one\nerr err one\nout args: . false ") + kSessionToken
        + "\nerr err two\nout out three\nexit 3\n");

    EXPECT_EQ(answer_text(rig.press_play()), "3");

    auto runs = rig.wrapper_runs();
    ASSERT_EQ(runs.size(), 1u);
    // The wrapper, then the patcher, then four arguments with the token last and unchanged.
    EXPECT_EQ(runs[0]["argv"],
        json::array({ rig.wrapper.string(), rig.patcher().string(), ".", "false", kRundll, kSessionToken }));
    EXPECT_EQ(runs[0]["cwd"], fs::canonical(rig.game.path()).string());
    // A process group ID equal to the PID means the game was made the leader of a new group.
    EXPECT_EQ(runs[0]["pgid"], runs[0]["pid"]) << "the game leads a process group of its own";
    EXPECT_EQ(runs[0]["stdin"], self_stdin()) << "standard input is inherited";

    // Both streams at one shared position: nothing overwritten, in the order written.
    EXPECT_EQ(read_text(rig.launch_log()),
        std::string("out one\nerr one\nargs: . false ") + kSessionToken + "\nerr two\nout three\n");
    struct stat st { };
    ASSERT_EQ(::stat(rig.launch_log().c_str(), &st), 0);
    // 0600 although the older log was 0644, so the log is made again rather than reused.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Read after the run, so a shared file would now show the token.
    const std::string old_view { std::istreambuf_iterator<char>(reader_of_the_old_log), {} };
    EXPECT_EQ(old_view.find(kSessionToken), std::string::npos) << "the new log is a file of its own";

    // The warning joins the log's lines with spaces, shows the token as [redacted] and stops
    // before "out three".
    EXPECT_TRUE(log.contains(
        "[kelvane_launcher_lib::launch][WARN] game exited with 3: out one err one args: . false [redacted] err two"))
        << log.text();
    EXPECT_FALSE(log.contains(kSessionToken)) << "no token in the log";
    EXPECT_FALSE(log.contains("tok en")) << "no piece of it either";
    // Every event payload is searched as well, not just the log.
    for (const auto& e : rig.app.events())
        EXPECT_EQ(e.payload.dump().find("tok en"), std::string::npos) << e.name;
}

TEST(GameLaunchPatcher, ExitCodesSignalAndTheWarningExcerpt)
{
    struct Case {
        std::string label;
        std::string scenario; // after the wrapper's record
        std::string answer;
        std::optional<std::string> warning; // the line's message; nullopt: no warning at all
    };
    // A run ended by a signal answers -1, and its stderr line is still quoted.
    const std::vector<Case> cases = {
        { "clean exit", "out all good\nexit 0\n", "0", std::nullopt },
        { "short log quoted whole", "out only line\nexit 1\n", "1", "game exited with 1: only line" },
        { "empty log", "exit 2\n", "2", "game exited with 2: " },
        { "ended by a signal", "err crashing\nsignal 9\n", "-1", "game exited with -1: crashing" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        LogCapture log;
        LaunchRig rig;
        rig.scenario(c.scenario);
        EXPECT_EQ(answer_text(rig.press_play()), c.answer);
        if (c.warning) {
            // The trailing newline pins the whole message; with an empty log nothing follows "2:
            // ".
            EXPECT_TRUE(log.contains("[kelvane_launcher_lib::launch][WARN] " + *c.warning + "\n")) << log.text();
        } else {
            EXPECT_FALSE(log.contains("game exited")) << log.text();
        }
    }
}

TEST(GameLaunchPatcher, BuilderAndStartFailuresAreErrorNotificationsAndTheLogIsTruncatedFirst)
{
    struct Case {
        std::string label;
        std::string wine_path; // empty: unset, with no wine on PATH
        std::string text;
    };
    // The first fails because no wine is found; the second gets an OS error from starting a path
    // that names nothing.
    const std::vector<Case> cases = {
        { "no wine", "", compat::kWineNotInstalledText },
        { "wine path names nothing", "/nonexistent/wine",
            "Could not start Game: No such file or directory (os error 2)" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        LaunchRig rig;
        // Wine is chosen so the notice comes right after PLAYING, as the expected events show.
        set_setting(rig.app, "compat_tool", json("wine"));
        if (!c.wine_path.empty())
            set_setting(rig.app, "wine_path", json(c.wine_path));
        // Output of an older run that must be gone even though the launch fails to start.
        write_text(rig.launch_log(), "an older run\n");
        rig.app.clear_events();

        EXPECT_EQ(answer_text(rig.press_play()), "rejected: " + c.text);
        // PLAY comes before the error note: the state is restored first, then the failure is
        // reported.
        EXPECT_EQ(flow_events(rig.app),
            (Strings { "state:PLAYING", "note:0:" + std::string(kWineNoticeText), "state:PLAY", "note:2:" + c.text }));
        EXPECT_EQ(read_text(rig.launch_log()), "");
        EXPECT_FALSE(rig.state->lock()->busy);
    }
}

// ---- Steam --------------------------------------------------------------------------------------

// The running processes whose executable is `program` (also once the file is gone).
std::vector<pid_t> processes_of(const fs::path& program)
{
    std::vector<pid_t> out;
    std::error_code ec;
    // The error-code increment keeps a process that vanishes mid-scan from throwing; the loop ends
    // at the first error.
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename();
        // Only the numeric entries of /proc are processes; names such as "self" are skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A separate code, so an unreadable or vanished process gives an empty path and is
        // skipped.
        std::error_code link_ec;
        const std::string exe = fs::read_symlink(it->path() / "exe", link_ec).string();
        // Linux appends " (deleted)" to the exe link once the binary is removed, as happens when a
        // case's folder is cleaned up.
        if (exe == program.string() || exe == program.string() + " (deleted)")
            out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

// Fake Steam processes are found by the launcher's process scan, machine-wide: every case kills
// the ones it made, and sees them gone, before the next begins.
TEST(GameLaunchSteam, AutostartThroughTheDesktopElseDirectlyThenAtMostTwentyPolls)
{
    // OpensOnly installs an xdg-open with no script, so it succeeds but starts nothing;
    // StartsSteam makes it spawn the fake steam.
    enum Opener { None, OpensOnly, StartsSteam };
    struct Case {
        std::string label;
        bool autorun;
        bool running_before;
        Opener opener; // an xdg-open on PATH, so the desktop opener succeeds
        bool steam_on_path;
        bool started_directly;
        int polls_min, polls_max;
    };
    // If the opener works but no Steam appears, all 20 polls run; if steam is started directly,
    // one poll sees it.
    const std::vector<Case> cases = {
        { "autorun off", false, false, StartsSteam, true, false, 0, 0 },
        { "already running", true, true, StartsSteam, true, false, 0, 0 },
        { "the desktop starts steam", true, false, StartsSteam, true, false, 1, 19 },
        { "the desktop opens, no steam appears", true, false, OpensOnly, true, false, 20, 20 },
        { "no desktop opener: steam directly", true, false, None, true, true, 1, 1 },
        { "no opener and no steam", true, false, None, false, false, 20, 20 },
    };
    // Orphans of the fake opener come to us, so we can reap what we kill.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The check is machine-wide, so a Steam left over from the previous case also fails here.
        ASSERT_FALSE(is_steam_running()) << "a Steam process runs on this machine; these cases need none";
        LaunchRig rig;
        // Runs the case; the Steam processes it made are killed afterwards however it ended.
        [&] {
            set_setting(rig.app, "autorun_steam", json(c.autorun));
            // Desktop variables set so the direct start can be checked for removing them.
            rig.desktop.env().set("APPDIR", "/tmp/bundle");
            rig.desktop.env().set("GTK_THEME", "Bundled");
            fs::path steam;
            if (c.steam_on_path) {
                steam = rig.desktop.install("steam");
                // The fake steam hangs, so it stays running until it is killed below.
                rig.script("steam", "hang", "");
            }
            if (c.opener != None)
                rig.desktop.install("xdg-open");
            if (c.opener == StartsSteam) {
                rig.script("xdg-open", "spawn", steam.string());
                // Long enough that a Steam started by the desktop shows up well within the 20 polls.
                launch::testing::set_steam_poll_interval(std::chrono::milliseconds(2000));
            }
            // A Steam started by the test before the press, so the launcher finds it already
            // running and neither opens nor polls.
            std::optional<HangingProgram> before;
            if (c.running_before) {
                before.emplace(steam);
                ASSERT_TRUE(wait_for([] { return is_steam_running(); }));
            }

            EXPECT_EQ(answer_text(rig.press_play()), "0");

            // The opener is tried only with autorun on, no Steam running, and an xdg-open on PATH.
            const bool opens = c.autorun && !c.running_before && c.opener != None;
            // Openers are not waited for: their record may come a moment after the launch.
            const auto opened = opens ? rig.desktop.wait_calls_of("xdg-open") : rig.desktop.calls_of("xdg-open");
            EXPECT_EQ(opened.size(), opens ? 1u : 0u);
            for (const auto& call : opened)
                EXPECT_EQ(FakeDesktop::args_of(call), Strings { "steam://open/main" });
            const int polls = launch::testing::steam_polls();
            EXPECT_GE(polls, c.polls_min);
            EXPECT_LE(polls, c.polls_max);
            EXPECT_EQ(rig.wrapper_runs().size(), 1u) << "the game starts either way";

            // Exactly one steam record is expected when one was running before, the opener started
            // it, or the launcher started it itself.
            const bool one_steam = c.running_before || (opens && c.opener == StartsSteam) || c.started_directly;
            // Seen running is not yet recorded: the fake writes its record a moment after it started.
            const auto steams = one_steam ? rig.desktop.wait_calls_of("steam") : rig.desktop.calls_of("steam");
            ASSERT_EQ(steams.size(), one_steam ? 1u : 0u);
            if (c.started_directly) {
                EXPECT_EQ(FakeDesktop::args_of(steams[0]), Strings {});
                // Started directly, Steam inherits standard input, and its output and errors go to
                // /dev/null.
                EXPECT_EQ(steams[0]["fds"], json::array({ self_stdin(), "/dev/null", "/dev/null" }));
                EXPECT_FALSE(steams[0]["env"].contains("APPDIR"));
                EXPECT_FALSE(steams[0]["env"].contains("GTK_THEME"));
            }
        }();
        // A Steam the launcher started is reaped by the launcher, the one the test started by the
        // test, an orphan of the opener by us as its subreaper; none is left running or a zombie.
        for (pid_t pid : processes_of(rig.desktop.bin() / "steam")) {
            ::kill(pid, SIGKILL);
            EXPECT_TRUE(wait_for(
                [&] {
                    // The launcher reaps a Steam it started itself; any other is a child or an
                    // orphan of this test, which must reap it.
                    if (!c.started_directly)
                        ::waitpid(pid, nullptr, WNOHANG);
                    // A zombie keeps its /proc entry, so the entry vanishes only once the process
                    // is reaped.
                    return !fs::exists("/proc/" + std::to_string(pid));
                },
                std::chrono::seconds(30)))
                << "steam " << pid << " was left behind";
        }
    }
}

// ---- Proton -------------------------------------------------------------------------------------

TEST(GameLaunchProton, PatcherRunsThroughProtonWithItsVerbInItsOwnGroupAndNoWineNotice)
{
    LogCapture log;
    LaunchRig rig;
    // A Steam library under the rig's home, where the Proton lookup finds "Proton 9.0".
    const fs::path library = compat::testing::make_library(rig.desktop.home().home() / ".local/share/Steam");
    const fs::path proton = compat::testing::add_proton(library, "Proton 9.0");
    const fs::path record = rig.desktop.root() / "proton.jsonl";
    // The fake Proton writes its records here, kept apart from the desktop's record.
    rig.desktop.env().set("KELVANE_FAKE_RECORD", record.string());
    rig.desktop.env().set("KELVANE_FAKE_EXIT", "5");
    // Unset so the WINEDLLOVERRIDES value checked below can only come from the launcher.
    rig.desktop.env().unset("WINEDLLOVERRIDES");
    set_setting(rig.app, "compat_tool", json("proton"));
    rig.app.clear_events();

    EXPECT_EQ(answer_text(rig.press_play()), "5");
    EXPECT_EQ(flow_events(rig.app), (Strings { "state:PLAYING", "state:PLAY" })) << "no Wine notice";

    auto runs = compat::testing::read_records(record);
    // The first record is the prefix preparation, so the game run is the second.
    ASSERT_EQ(runs.size(), 2u) << "the prefix preparation, then the patcher";
    const json& game_run = runs[1];
    // Proton's verb comes before the patcher and its four arguments.
    EXPECT_EQ(game_run["argv"],
        json::array(
            { proton.string(), "waitforexitandrun", rig.patcher().string(), ".", "false", kRundll, kSessionToken }));
    EXPECT_EQ(game_run["pgid"], game_run["pid"]);
    EXPECT_EQ(game_run["env"]["WINEDLLOVERRIDES"], "conhost.exe=d;winedbg.exe=d");
    // The compat data path is the game folder's "compatdata".
    EXPECT_EQ(game_run["env"]["STEAM_COMPAT_DATA_PATH"], (rig.game / "compatdata").string());
    EXPECT_TRUE(log.contains("game exited with 5: ")) << log.text();
}

} // namespace
