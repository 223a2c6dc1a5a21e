// The depot worker and the pause and verify commands with a real child process: the custom-tool
// branch of the command builder runs the native stand-in (tests/support/windows/standin.cpp) as
// the player's wrapper, playing the tool's part from a scenario file.
#include "depot_fixture.hpp"
#include "kelvane/compat/test_seams.hpp"
#include "kelvane/core/text.hpp"
#include "kelvane/game/test_seams.hpp"
#include "kelvane/test/hanging_wineserver.hpp"
#include "kelvane/test/log_capture.hpp"
#include <atomic>
#include <csignal>
#include <sys/stat.h>
#include <utime.h>

namespace kelvane::game::testing {
namespace {

    // The native stand-in as the custom compatibility tool, its scenario in the test's folder.
    class DepotRun : public DepotFixture {
    protected:
        void SetUp() override
        {
            DepotFixture::SetUp();
            set_setting(app, "compat_tool", json("custom"));
            set_setting(app, "compat_custom_cmd", json(KELVANE_STANDIN));
            env.set("KELVANE_SCENARIO", (work / "scenario").string());
        }
        void TearDown() override
        {
            kelvane::game::testing::set_depot_stage_hook({});
            compat::testing::set_wineserver_stop_limit(std::nullopt);
            compat::testing::set_wineserver_stop_hook({});
            for (const auto& file : pid_files_)
                if (auto pid = read_pid(file))
                    ::kill(*pid, SIGKILL);
            DepotFixture::TearDown();
        }

        void scenario(const std::string& text) { kelvane::test::write_text(work / "scenario", text); }
        std::string file(const std::string& name) const { return (work / name).string(); }
        // A file a grandchild writes its pid to; the grandchild is killed after the test.
        std::string pid_file(const std::string& name)
        {
            pid_files_.push_back(work / name);
            return pid_files_.back().string();
        }
        static std::optional<pid_t> read_pid(const fs::path& file)
        {
            std::ifstream in(file);
            long pid = 0;
            return in >> pid && pid > 0 ? std::optional<pid_t>(static_cast<pid_t>(pid)) : std::nullopt;
        }
        // The single state letter of /proc/<pid>/stat; 0 when the process is gone.
        static char process_state(pid_t pid)
        {
            std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
            std::string stat((std::istreambuf_iterator<char>(in)), {});
            auto paren = stat.rfind(')');
            return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
        }
        static bool dead(pid_t pid)
        {
            char s = process_state(pid);
            return s == 0 || s == 'Z';
        }
        static std::size_t entries(const char* folder)
        {
            std::size_t n = 0;
            for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder))
                ++n;
            return n;
        }
        std::vector<json> records() const
        {
            std::vector<json> out;
            std::ifstream in(work / "record");
            for (std::string line; std::getline(in, line);)
                out.push_back(json::parse(line));
            return out;
        }

        // Verifies with a tool that ends on its own, pausing when the worker reaches `at`;
        // answers the tool's process state seen at that moment.
        char verify_pausing_at(DepotStage at)
        {
            scenario("out Validating files\nexit 0\n");
            char seen = 0;
            kelvane::game::testing::set_depot_stage_hook([&, at](DepotStage stage, pid_t tool) {
                if (stage != at)
                    return;
                seen = process_state(tool);
                EXPECT_TRUE(call_command(dispatcher, app, "pause_download").ok);
            });
            auto answer = call_command(dispatcher, app, "verify_and_repair_game_files");
            kelvane::game::testing::set_depot_stage_hook({});
            EXPECT_TRUE(answer.ok) << answer.value;
            return seen;
        }

    private:
        std::vector<fs::path> pid_files_;
    };

    const std::vector<std::string> kClosingOnly = { "progressPausable false", "progressBar false" };
    const std::vector<std::string> kOpening = { "progressBar true", "progressPausable true", "progressStatus" };

    TEST_F(DepotRun, FailuresBeforeTheToolRunsEndWithTheClosingEventsAndNoMarker)
    {
        const std::string not_executable = (work / "not-a-program").string();
        kelvane::test::write_text(not_executable, "neither ELF nor script\n");
        ::chmod(not_executable.c_str(), 0755);
        const std::string no_execute_bit = (work / "downloaded-script").string();
        kelvane::test::write_text(no_execute_bit, "#!/bin/sh\nexit 0\n");
        ::chmod(no_execute_bit.c_str(), 0644);
        const struct {
            std::string name;
            std::function<void()> arrange;
            std::string error;
            bool tool_stage; // the opening events were sent
        } cases[] = {
            { "no install marker", [&] { fs::remove(game / kInstallMarkerName); }, "The game is not installed yet.",
                false },
            { "install marker is a folder",
                [&] {
                    fs::remove(game / kInstallMarkerName);
                    fs::create_directory(game / kInstallMarkerName);
                },
                "The game is not installed yet.", false },
            { "payload files missing",
                [&] {
                    fs::remove(game / "Kelvane.Client.dll");
                    fs::remove(game / "discord_krisp.dll");
                },
                "Kelvane.Client.dll, discord_krisp.dll could not be fetched from the official launcher. Check your "
                "connection, then use "
                "Settings \u2192 Get files from the official launcher.",
                false },
            { "the builder finds no custom tool",
                [&] { set_setting(app, "compat_custom_cmd", json((work / "missing").string())); },
                "Could not execute DepotDownloader: Custom compatibility tool not found. Check the path in Settings.",
                true },
            { "the tool cannot be started", [&] { set_setting(app, "compat_custom_cmd", json(not_executable)); },
                "Could not execute DepotDownloader: Exec format error (os error 8)", true },
            { "the tool lacks its execute bit", [&] { set_setting(app, "compat_custom_cmd", json(no_execute_bit)); },
                "Could not execute DepotDownloader: Permission denied (os error 13)", true },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            fs::remove_all(game / kInstallMarkerName);
            install();
            set_setting(app, "compat_custom_cmd", json(KELVANE_STANDIN));
            c.arrange();
            app.clear_events();
            auto result = game_file_worker(app, kVerifyingLabel);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind(), GameError::Kind::Other);
            EXPECT_EQ(result.error().text(), c.error);
            std::vector<std::string> expected = kClosingOnly;
            if (c.tool_stage)
                expected.insert(expected.begin(), kOpening.begin(), kOpening.end());
            EXPECT_EQ(event_names(), expected);
            EXPECT_FALSE(fs::exists(marker()));
            EXPECT_EQ(depot_pid.load(), 0u);
        }
    }

    TEST_F(DepotRun, CleanRunShowsTheToolsProgressAndRenewsTheMarker)
    {
        kelvane::test::LogCapture log;
        scenario("record " + file("record")
            + "\n"
              "out 1200!!!!!5000!!!!!C:\\game\\Content\\Paks\\data.pak\n"
              "out 4000!!!!!5000!!!!!C:\\game\\Content\\Paks\\big.pak\n"
              "out Finished\n");
        kelvane::test::write_text(marker(), "stale");
        struct utimbuf old {
            1000000000, 1000000000
        };
        ASSERT_EQ(::utime(marker().c_str(), &old), 0);

        auto result = game_file_worker(app, kVerifyingLabel);
        ASSERT_TRUE(result) << result.error().text();

        struct stat st { };
        ASSERT_EQ(::stat(marker().c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 0);
        EXPECT_GT(st.st_mtime, old.modtime);

        auto names = event_names();
        ASSERT_GE(names.size(), 5u);
        EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3), kOpening);
        EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()), kClosingOnly);
        EXPECT_EQ(statuses().front(), json::array({ 0, 0, "Verifying game files" }));
        EXPECT_TRUE(shown(json::array({ 1200, 5000, "Downloading data.pak" }))) << json(statuses()).dump();
        // Progress lines held back by the 50 ms limit still move the counts the next status shows.
        EXPECT_EQ(statuses().back(), json::array({ 4000, 5000, "Finished" }));

        auto runs = records();
        ASSERT_EQ(runs.size(), 1u);
        const json& run = runs[0];
        EXPECT_EQ(run["argv"], json::array({ KELVANE_STANDIN, (game / "DepotDownloader.exe").string(), "." }));
        EXPECT_EQ(run["cwd"], game.path().string());
        EXPECT_EQ(run["pgid"], run["pid"]) << "the tool leads a process group of its own";
        EXPECT_EQ(run["stdin"], "/dev/null");
        EXPECT_EQ(run["env"]["WINEPREFIX"], (game / "compatdata/pfx").string());
        EXPECT_EQ(depot_pid.load(), 0u);
        EXPECT_FALSE(log.contains(KELVANE_STANDIN)) << "no command line in the log";
        EXPECT_FALSE(log.contains("KELVANE_SCENARIO")) << "no environment in the log";
    }

    TEST_F(DepotRun, FailedRunsNameTheExitAndTheLastThreeStatusLines)
    {
        const std::string fffd = "\xef\xbf\xbd";
        const struct {
            std::string name;
            std::string scenario;
            std::string error;
        } cases[] = {
            { "exit code with four status lines", "out a\nout b\nout c\nout d\nexit 3\n",
                "Verify failed (exit status: 3). b c d" },
            { "exit code without status lines", "exit 3\n", "Verify failed (exit status: 3). " },
            { "status lines on standard error count too", "err e1\nexit 4\n", "Verify failed (exit status: 4). e1" },
            { "progress lines are not status lines", "out a\nout 1!!!!!2!!!!!f\nexit 1\n",
                "Verify failed (exit status: 1). a" },
            { "killed by a signal", "out x\nsignal 9\n", "Verify failed (signal: 9 (SIGKILL)). x" },
            { "carriage returns, invalid UTF-8 and blank lines as they reach the text",
                "out-raw 50%\\r75%\\r100%\nout \nout bad \\xff\\xc3 end\nout   \nout-raw tail\nexit 2\n",
                "Verify failed (exit status: 2). 50%\r75%\r100% bad " + fffd + fffd + " end tail" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            scenario(c.scenario);
            auto result = game_file_worker(app, kVerifyingLabel);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind(), GameError::Kind::Other);
            EXPECT_EQ(result.error().text(), c.error);
            EXPECT_FALSE(fs::exists(marker()));
        }
    }

    TEST_F(DepotRun, MillionProgressLinesAreThrottledAndEndOnTheLastCounts)
    {
        scenario("repeat 1000000 out {i}!!!!!1000000!!!!!C:\\game\\file.pak\nout done\n");
        auto result = game_file_worker(app, kVerifyingLabel);
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_EQ(statuses().back(), json::array({ 1000000, 1000000, "done" }));
        // One status per 50 ms at most: thousands would take minutes.
        EXPECT_LT(statuses().size(), 2000u);
    }

    // 200 MB without a line break: the reader keeps only the line's first part, which still
    // counts as a line, drops the rest up to the break, and the line after it arrives whole.
    TEST_F(DepotRun, HugeLineWithoutBreakIsCutSoMemoryStaysBounded)
    {
        auto peak_kib = [] {
            std::ifstream in("/proc/self/status");
            for (std::string line; std::getline(in, line);)
                if (line.starts_with("VmHWM:"))
                    return std::stol(line.substr(6));
            return -1L;
        };
        // An earlier test in this process must not hide the growth behind its own peak.
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = peak_kib();
        ASSERT_GT(before, 0);

        const std::string chunk(1000, 'x');
        scenario(
            "out-raw head \nrepeat 200000 out-raw " + chunk + "\nout  tail of the long line\nout next line\nexit 0\n");
        auto result = game_file_worker(app, kVerifyingLabel);
        const long grown = peak_kib() - before;
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_LT(grown, 32L * 1024) << "KiB of peak growth";

        const std::string kept = "head " + std::string(kMaxDepotLine - 5, 'x');
        const auto all = statuses();
        ASSERT_EQ(all.size(), 3u) << "the opening status, the long line's first part and the next line";
        EXPECT_EQ(all[1], json::array({ 0, 0, kept }));
        EXPECT_EQ(all[2], json::array({ 0, 0, "next line" }));
    }

    // A process the tool left behind keeps its output open, idle or writing without end: the run
    // still ends, and no reading thread or descriptor outlives it.
    TEST_F(DepotRun, LeftoverProcessHoldingTheOutputDoesNotHoldTheRun)
    {
        // Warm the pool and the app so the counts below see only the run's own threads and files.
        scenario("exit 0\n");
        ASSERT_TRUE(game_file_worker(app, kVerifyingLabel));
        for (std::string mode : { "", "flood" }) {
            SCOPED_TRACE(mode.empty() ? "idle" : "writing");
            const std::size_t threads = entries("/proc/self/task");
            const std::size_t fds = entries("/proc/self/fd");
            const std::string pids = pid_file("grandchild-" + mode);
            scenario("child 600000 " + pids + " " + mode + "\nout bye\n");
            auto result = game_file_worker(app, kVerifyingLabel);
            ASSERT_TRUE(result) << result.error().text();
            EXPECT_TRUE(shown(json::array({ 0, 0, "bye" })));
            EXPECT_EQ(entries("/proc/self/task"), threads);
            EXPECT_EQ(entries("/proc/self/fd"), fds);
        }
    }

    TEST_F(DepotRun, PauseWithNothingRunningIsRefusedWithoutEvents)
    {
        auto answer = call_command(dispatcher, app, "pause_download");
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, "Nothing is downloading right now.");
        EXPECT_TRUE(app.events().empty());
    }

    TEST_F(DepotRun, PauseDuringVerifyKillsTheToolsWholeGroupAndEndsQuietly)
    {
        const std::string pids = pid_file("grandchild");
        scenario("child 600000 " + pids + "\nout Validating files\nsleep 600000\n");
        // A second pause while the killed tool's end is being handled still finds it.
        std::vector<CommandAnswer> late;
        kelvane::game::testing::set_depot_stage_hook([&](DepotStage stage, pid_t) {
            if (stage == DepotStage::ToolEnded)
                late.push_back(call_command(dispatcher, app, "pause_download"));
        });
        auto verify = start_command(dispatcher, app, "verify_and_repair_game_files");
        ASSERT_TRUE(wait_for([&] { return shown(json::array({ 0, 0, "Validating files" })) && read_pid(pids); }));
        const pid_t grandchild = *read_pid(pids);

        auto pause = call_command(dispatcher, app, "pause_download");
        EXPECT_TRUE(pause.ok);
        EXPECT_EQ(pause.value, nullptr);
        auto answer = verify.get();
        EXPECT_TRUE(answer.ok) << answer.value;
        EXPECT_EQ(answer.value, nullptr);
        ASSERT_EQ(late.size(), 1u);
        EXPECT_TRUE(late[0].ok);

        EXPECT_EQ(notifications(), std::vector<json>({ json::array({ "Verify stopped.", 0 }) }));
        auto names = event_names();
        EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            std::vector<std::string>({ "progressPausable false", "progressBar false", "notification" }));
        EXPECT_FALSE(busy());
        EXPECT_FALSE(fs::exists(marker()));
        EXPECT_TRUE(wait_for([&] { return dead(grandchild); })) << "the tool's whole process group is killed";
    }

    // The prefix's Wine server never stops, neither when the run starts nor after the pause: the
    // verify still ends as stopped, and the busy mark goes with it.
    TEST_F(DepotRun, PauseWithAWineServerThatNeverStopsStillEndsTheVerify)
    {
        const fs::path bin = work / "wine/bin";
        fs::create_directories(bin);
        fs::copy_file(KELVANE_STANDIN, bin / "wine");
        const fs::path servers = work / "server-pids";
        kelvane::test::install_hanging_wineserver(bin / "wineserver", servers);
        kelvane::test::write_text(game / "compatdata/pfx/system.reg", "built");
        set_setting(app, "compat_tool", json("wine"));
        set_setting(app, "wine_path", json((bin / "wine").string()));
        scenario("out Validating files\nsleep 600000\n");
        compat::testing::set_wineserver_stop_limit(std::chrono::milliseconds(50));
        std::atomic<std::size_t> stops { 0 };
        compat::testing::set_wineserver_stop_hook([&](pid_t) {
            // The wait begins once the server has started its child, so the kill meets both.
            const std::size_t n = ++stops;
            EXPECT_TRUE(wait_for([&] { return kelvane::test::read_pids(servers).size() == 2 * n; }));
        });

        auto verify = start_command(dispatcher, app, "verify_and_repair_game_files");
        const bool ran = wait_for([&] { return shown(json::array({ 0, 0, "Validating files" })); });
        if (ran) {
            EXPECT_TRUE(call_command(dispatcher, app, "pause_download").ok);
        }
        // Only when a stop hangs: its servers are killed and the tool paused until the verify
        // answers, so the failing test still ends.
        const bool answered = kelvane::test::ready_or_rescued(verify, [&] {
            kelvane::test::kill_listed(servers);
            (void)call_command(dispatcher, app, "pause_download");
        });
        ASSERT_TRUE(ran) << "the run waited for the server without end";
        ASSERT_TRUE(answered) << "the end of the paused verify waited for the server without end";

        auto answer = verify.get();
        EXPECT_TRUE(answer.ok) << answer.value;
        EXPECT_EQ(answer.value, nullptr);
        EXPECT_EQ(notifications(), std::vector<json>({ json::array({ "Verify stopped.", 0 }) }));
        EXPECT_FALSE(busy());
        EXPECT_EQ(stops.load(), 2u) << "the server is stopped before the run and after the pause";
        for (pid_t pid : kelvane::test::read_pids(servers))
            EXPECT_TRUE(wait_for([&] { return dead(pid); })) << pid;
    }

    // The tool ended on its own with code 0 but a pause reached it before the run took the flag:
    // the run ends as paused, and the tool was still unreaped ('Z'), so the group it signalled was
    // the tool's own and could not have gone to another process.
    TEST_F(DepotRun, PauseAfterTheToolEndedStillFindsItsUnreapedGroup)
    {
        EXPECT_EQ(verify_pausing_at(DepotStage::ToolEnded), 'Z');
        EXPECT_EQ(notifications(), std::vector<json>({ json::array({ "Verify stopped.", 0 }) }));
        EXPECT_FALSE(fs::exists(marker()));
        EXPECT_FALSE(busy());
    }

    // A pause between taking the flag and withdrawing the id does not change that run, and the
    // flag it leaves behind does not pause the next one.
    TEST_F(DepotRun, PauseAfterTheOutcomeWasTakenLeavesThisRunAndTheNextOneAlone)
    {
        EXPECT_EQ(verify_pausing_at(DepotStage::OutcomeTaken), 'Z');
        EXPECT_TRUE(fs::exists(marker()));
        EXPECT_TRUE(depot_pause_requested.load());

        fs::remove(marker());
        auto answer = call_command(dispatcher, app, "verify_and_repair_game_files");
        EXPECT_TRUE(answer.ok) << answer.value;
        EXPECT_TRUE(fs::exists(marker()));
        EXPECT_EQ(notifications(),
            std::vector<json>({ json::array({ "Verified and repaired all game files", 1 }),
                json::array({ "Verified and repaired all game files", 1 }) }));
        EXPECT_FALSE(busy());
    }

    TEST_F(DepotRun, VerifyRefusalsLeaveTheBusyMarkAsTheGuardFoundIt)
    {
        state->lock()->busy = true;
        auto answer = call_command(dispatcher, app, "verify_and_repair_game_files");
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, "Something else is already running. Wait for it to finish.");
        EXPECT_TRUE(app.events().empty());
        EXPECT_TRUE(busy());

        state->lock()->busy = false;
        fs::remove(game / kInstallMarkerName);
        answer = call_command(dispatcher, app, "verify_and_repair_game_files");
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, "The game is not installed yet.");
        EXPECT_EQ(event_names(), kClosingOnly);
        EXPECT_FALSE(busy());
    }

    TEST_F(DepotRun, VerifyFailureIsTheCommandsRejectionWithoutNotification)
    {
        scenario("out a\nexit 3\n");
        auto answer = call_command(dispatcher, app, "verify_and_repair_game_files");
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, "Verify failed (exit status: 3). a");
        EXPECT_TRUE(notifications().empty());
        EXPECT_FALSE(busy());
    }

} // namespace
} // namespace kelvane::game::testing
