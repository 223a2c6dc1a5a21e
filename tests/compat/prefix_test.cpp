#include "compat_fixture.hpp"
#include "kelvane/compat/command.hpp"
#include "kelvane/compat/env.hpp"
#include "kelvane/core/headless_app.hpp"
#include "kelvane/compat/test_seams.hpp"
#include "kelvane/core/settings.hpp"
#include "kelvane/core/test_seams.hpp"
#include "kelvane/test/hanging_wineserver.hpp"
#include "kelvane/test/planted_temporaries.hpp"
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kelvane::compat {
namespace {

    using namespace testing;

    const std::string kRebuildLine = "[kelvane_launcher_lib::launch][INFO] compatibility tool changed build, rebuilding the wine prefix";
    const std::string kPrepareLine = "[kelvane_launcher_lib::launch][INFO] preparing the wine prefix for a new compatibility tool build";
    const std::string kNotBuiltLine = "[kelvane_launcher_lib::launch][WARN] the wine prefix was not built; will retry next launch";

    std::string kept_line(const fs::path& stash)
    {
        return "[kelvane_launcher_lib::launch][WARN] game settings kept at " + stash.string() + " until the prefix rebuilds";
    }

    using kelvane::test::read_pids;
    using kelvane::test::wait_for;

    // Gone, or ended and waiting for its new parent to reap it.
    bool gone_or_zombie(pid_t pid)
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        auto paren = stat.rfind(')');
        return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z';
    }

    // How `pid`, a child of ours, ended (WNOWAIT: the look does not reap it); nullopt while it runs
    // or once it has been reaped.
    std::optional<siginfo_t> ended_unreaped(pid_t pid)
    {
        siginfo_t info {};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid)
            return std::nullopt;
        return info;
    }

    bool reaped(pid_t pid)
    {
        siginfo_t info {};
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
    }

    // Runs `call` on a thread of its own; false when it has not come back within a minute. Then the
    // stand-ins listed in `pids` are killed until it does, so the failing test still ends.
    bool comes_back(const std::function<void()>& call, const fs::path& pids)
    {
        auto done = std::async(std::launch::async, call);
        const bool back = kelvane::test::ready_or_rescued(done, [&] { kelvane::test::kill_listed(pids); });
        done.get();
        return back;
    }

    // Holds the reap of a killed `wineserver -k` until opened, standing for a reap that does not end.
    struct ReapGate {
        void hold(pid_t server)
        {
            std::unique_lock lock(mutex);
            held.push_back(server);
            cv.wait(lock, [&] { return opened; });
        }
        void open()
        {
            std::lock_guard lock(mutex);
            opened = true;
            cv.notify_all();
        }
        std::vector<pid_t> holding()
        {
            std::lock_guard lock(mutex);
            return held;
        }
        std::mutex mutex;
        std::condition_variable cv;
        bool opened = false;
        std::vector<pid_t> held;
    };

    // A player's Steam with two Proton builds, a game folder and the fake tool's record file. The
    // launcher's environment carries all 27 packaging variables, so every started program shows
    // whether they were removed.
    class PrefixTest : public ::testing::Test {
    protected:
        PrefixTest()
            : root(make_library(home.home() / ".local/share/Steam"))
            , proton_a(add_proton(root, "Proton 8.0").string())
            , proton_b(add_proton(root, "Proton 9.0").string())
            , game(home.home() / "game")
            , exe(game / "Quarrion/Binaries/Win64/KelvanePatcher.exe")
            , paths(game)
            , record(home.home() / "record.jsonl")
            , log(home.home() / "launcher.log")
        {
            make_file(exe, "MZ");
            home.env().set("PATH", (home.home() / "bin").string());
            home.env().set("KELVANE_FAKE_RECORD", record.string());
            home.env().unset("KELVANE_FAKE_NO_PREFIX");
            home.env().unset("WINEDLLOVERRIDES");
            for (std::string_view name : kBundleEnvVars)
                home.env().set(std::string(name), name == "LD_PRELOAD" ? "" : "/bundle/" + std::string(name));
            use_build(proton_a);
        }
        ~PrefixTest() override
        {
            compat::testing::set_wineserver_stop_limit(std::nullopt);
            compat::testing::set_wineserver_stop_hook({});
            compat::testing::set_killed_wineserver_reap_hook({});
        }

        void use_build(const std::string& p)
        {
            set_setting(app, "compat_tool", json("proton"));
            set_setting(app, "proton_path", json(p));
        }

        ToolCommand build(ToolVerb verb = ToolVerb::Utility) { return build_tool_command(app, exe.string(), game, verb); }

        // Wine whose `wineserver` never ends, given 50 ms to stop. The wait begins once the server
        // has started its child, so there is a child to end; the servers' ids go to `servers`,
        // theirs and their children's to `server_pids`. Answers the path of `wine`.
        fs::path use_hanging_server()
        {
            const fs::path wine = install_fake(home.home() / "wine/bin/wine");
            kelvane::test::install_hanging_wineserver(home.home() / "wine/bin/wineserver", server_pids);
            make_file(paths.system_reg, "built");
            set_setting(app, "compat_tool", json("wine"));
            set_setting(app, "wine_path", json(wine.string()));
            compat::testing::set_wineserver_stop_limit(std::chrono::milliseconds(50));
            // On the thread that stops the server.
            compat::testing::set_wineserver_stop_hook([this](pid_t server) {
                servers.push_back(server);
                EXPECT_TRUE(wait_for([&] { return read_pids(server_pids).size() == 2 * servers.size(); }));
            });
            return wine;
        }
        std::string server_warning() const
        {
            return "[kelvane_launcher_lib::compat][WARN] wineserver -k did not end within 50 ms; killed it and went on: "
                + (home.home() / "wine/bin/wineserver").string();
        }

        // Runs of the fake that were preparation runs.
        std::vector<json> preparations() const
        {
            std::vector<json> out;
            for (json& r : read_records(record))
                if (r["argv"].size() == 3 && r["argv"][1] == "waitforexitandrun")
                    out.push_back(std::move(r));
            return out;
        }

        void write_settings(const std::string& content) { make_file(paths.settings / "GameUserSettings.ini", content); }
        std::string settings_content() const { return kelvane::test::read_text(paths.settings / "GameUserSettings.ini"); }
        std::string marker() const { return fs::exists(paths.marker) ? kelvane::test::read_text(paths.marker) : std::string("<none>"); }

        static void expect_scrubbed(const json& run)
        {
            for (std::string_view name : kBundleEnvVars)
                EXPECT_FALSE(run["env"].contains(std::string(name))) << name;
        }

        FakeHome home;
        HeadlessApp app { home.app_data() };
        fs::path root;
        std::string proton_a, proton_b;
        fs::path game, exe;
        PrefixPaths paths;
        fs::path record;
        LogCapture log;
        fs::path server_pids { home.home() / "server-pids" };
        std::vector<pid_t> servers;
    };

    TEST_F(PrefixTest, FirstLaunchPreparesOnceAndTheSameBuildThenRunsNothing)
    {
        home.env().set("WINEDLLOVERRIDES", "winemenubuilder.exe=d");
        ToolCommand first = build(ToolVerb::Game);
        ASSERT_TRUE(first.has_value());

        auto runs = preparations();
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0]["argv"], json({ proton_a, "waitforexitandrun", exe.string() }));
        const json& env = runs[0]["env"];
        EXPECT_EQ(env["STEAM_COMPAT_CLIENT_INSTALL_PATH"], root.string());
        EXPECT_EQ(env["STEAM_COMPAT_DATA_PATH"], paths.compatdata.string());
        EXPECT_EQ(env["STEAM_COMPAT_APP_ID"], "480");
        EXPECT_EQ(env["SteamAppId"], "480");
        EXPECT_EQ(env["SteamGameId"], "480");
        EXPECT_EQ(env["WINEDLLOVERRIDES"], "winemenubuilder.exe=d"); // the preparation run is not the game
        EXPECT_EQ(runs[0]["cwd"], fs::current_path().string());
        expect_scrubbed(runs[0]);
        EXPECT_FALSE(log.has("kelvane_launcher_lib::launch", "INFO", "compatibility tool changed build"));
        EXPECT_EQ(log.count(kPrepareLine), 1);
        EXPECT_EQ(marker(), proton_build_id(proton_a));
        EXPECT_EQ(proton_build_id(proton_a).find(proton_a + "\nSystemTime { tv_sec: "), 0u);

        ASSERT_TRUE(build().has_value());
        EXPECT_EQ(preparations().size(), 1u);
        EXPECT_EQ(log.count(kPrepareLine), 1);
    }

    TEST_F(PrefixTest, MarkerDecidesBetweenNothingPreparationAndRebuild)
    {
        struct Case {
            std::string name;
            std::optional<std::string> marker; // nullopt: no marker file; A/B stand for the builds' ids
            bool prepares;
            bool rebuilds;
        };
        const std::vector<Case> cases = {
            { "no marker", std::nullopt, true, false },
            { "exact build id", "A", false, false },
            { "script path only", "PATH_A", true, false },
            { "same path, older time, CRLF", "PATH_A\r\nSystemTime { tv_sec: 1, tv_nsec: 0 }", true, false },
            { "empty marker", "", true, false },
            { "marker not UTF-8", "PATH_B\n\xff", true, false },
            { "another build", "B", true, true },
            { "another path only", "PATH_B", true, true },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::error_code ec;
            fs::remove_all(paths.compatdata, ec);
            fs::remove(record, ec);
            make_dir(paths.pfx);
            make_file(paths.system_reg, "old");
            make_file(paths.tracked_files, "old");
            make_file(paths.pfx / "old-build-file", "x");
            write_settings("res=1080");
            if (c.marker) {
                std::string m = *c.marker;
                if (m == "A" || m == "B")
                    m = proton_build_id(m == "A" ? proton_a : proton_b);
                for (auto [token, value] : { std::pair { "PATH_A", proton_a }, std::pair { "PATH_B", proton_b } })
                    if (auto at = m.find(token); at != std::string::npos)
                        m.replace(at, std::string_view(token).size(), value);
                make_file(paths.marker, m);
            }
            const int rebuilds_before = log.count(kRebuildLine);

            ASSERT_TRUE(build().has_value());
            EXPECT_EQ(preparations().size(), c.prepares ? 1u : 0u);
            EXPECT_EQ(log.count(kRebuildLine) - rebuilds_before, c.rebuilds ? 1 : 0);
            EXPECT_EQ(fs::exists(paths.pfx / "old-build-file"), !c.rebuilds);
            EXPECT_EQ(settings_content(), "res=1080");
            EXPECT_FALSE(fs::exists(paths.stash));
            EXPECT_EQ(marker(), proton_build_id(proton_a));
        }
    }

    // A kill while the marker was saved leaves its temporary in compatdata; the next use of the
    // prefix removes ours, whether or not it prepares, and nothing that only looks like one.
    TEST_F(PrefixTest, UsingThePrefixRemovesMarkerTemporariesOfKilledSavesAndNothingElse)
    {
        ASSERT_TRUE(build().has_value());
        kelvane::test::TempDir outside("kelvane-outside");
        const kelvane::test::PlantedTemporaries planted(paths.compatdata,
            { kelvane::test::atomic_temporary_prefix(paths.marker) }, outside.path(), proton_build_id(proton_b));

        ASSERT_TRUE(build().has_value());
        EXPECT_EQ(preparations().size(), 1u);
        planted.expect_only_ours_removed();
        EXPECT_EQ(marker(), proton_build_id(proton_a));
    }

    TEST_F(PrefixTest, BuildUpdatedInPlacePreparesAgainWithoutRebuild)
    {
        ASSERT_TRUE(build().has_value());
        write_settings("res=1440");
        const std::string old_id = proton_build_id(proton_a);
        fs::last_write_time(proton_a, fs::last_write_time(proton_a) + std::chrono::seconds(90));
        ASSERT_NE(proton_build_id(proton_a), old_id);

        ASSERT_TRUE(build().has_value());
        EXPECT_EQ(preparations().size(), 2u);
        EXPECT_EQ(log.count(kRebuildLine), 0);
        EXPECT_EQ(settings_content(), "res=1440");
        EXPECT_EQ(marker(), proton_build_id(proton_a));
    }

    TEST_F(PrefixTest, SwitchedBuildRebuildsThePrefixAndBringsTheSettingsBack)
    {
        ASSERT_TRUE(build().has_value());
        write_settings("res=2160");
        make_file(paths.pfx / "old-build-file", "x");

        use_build(proton_b);
        ASSERT_TRUE(build(ToolVerb::Game).has_value());
        auto runs = preparations();
        ASSERT_EQ(runs.size(), 2u);
        EXPECT_EQ(runs[1]["argv"][0], proton_b);
        expect_scrubbed(runs[1]);
        EXPECT_EQ(log.count(kRebuildLine), 1);
        EXPECT_FALSE(fs::exists(paths.pfx / "old-build-file"));
        EXPECT_EQ(settings_content(), "res=2160");
        EXPECT_FALSE(fs::exists(paths.stash));
        EXPECT_EQ(marker(), proton_build_id(proton_b));
    }

    TEST_F(PrefixTest, FailedBuildKeepsTheStashUntilAPreparationBuildsThePrefix)
    {
        ASSERT_TRUE(build().has_value());
        write_settings("res=720");

        use_build(proton_b);
        home.env().set("KELVANE_FAKE_NO_PREFIX", "1");
        ToolCommand command = build(ToolVerb::Game);
        ASSERT_TRUE(command.has_value()); // the prefix is the tool's business; the command still comes back
        EXPECT_EQ(command->program, proton_b);
        EXPECT_EQ(log.count(kRebuildLine), 1);
        EXPECT_EQ(log.count(kNotBuiltLine), 1);
        EXPECT_EQ(log.count(kept_line(paths.stash)), 1);
        EXPECT_EQ(marker(), "<none>");
        EXPECT_EQ(kelvane::test::read_text(paths.stash / "GameUserSettings.ini"), "res=720");

        // Next launch: no marker, so a plain preparation; once it builds, the settings return.
        home.env().unset("KELVANE_FAKE_NO_PREFIX");
        ASSERT_TRUE(build(ToolVerb::Game).has_value());
        EXPECT_EQ(preparations().size(), 3u);
        EXPECT_EQ(log.count(kRebuildLine), 1);
        EXPECT_EQ(settings_content(), "res=720");
        EXPECT_FALSE(fs::exists(paths.stash));
        EXPECT_EQ(marker(), proton_build_id(proton_b));
    }

    TEST_F(PrefixTest, EarlierStashIsNeitherOverwrittenNorCostsTheCurrentSettings)
    {
        ASSERT_TRUE(build().has_value());
        write_settings("current");
        make_file(paths.stash / "GameUserSettings.ini", "older");

        use_build(proton_b);
        ASSERT_TRUE(build().has_value());
        EXPECT_EQ(log.count(kRebuildLine), 1);
        EXPECT_EQ(settings_content(), "current");
        EXPECT_EQ(kelvane::test::read_text(paths.stash / "GameUserSettings.ini"), "older");
        EXPECT_FALSE(fs::exists(paths.second_stash));
        EXPECT_EQ(log.count(kept_line(paths.stash)), 1);
        EXPECT_EQ(marker(), proton_build_id(proton_b));
    }

    TEST_F(PrefixTest, SettingsThatCannotBeStashedKeepTheOldPrefix)
    {
        // The settings live on another file system (the player linked AppData/Local elsewhere), so
        // they cannot be moved beside compatdata.
        EnvScope tmp;
        tmp.set("TMPDIR", "/dev/shm");
        TempDir elsewhere("kelvane-local");
        struct stat a, b;
        if (::stat(elsewhere.path().c_str(), &a) != 0 || ::stat(home.home().c_str(), &b) != 0 || a.st_dev == b.st_dev)
            GTEST_SKIP() << "needs /dev/shm on another file system than the temporary folder";

        ASSERT_TRUE(build().has_value());
        const fs::path local = paths.settings.parent_path();
        fs::remove_all(local);
        fs::create_directory_symlink(elsewhere.path(), local);
        write_settings("res=900");
        make_file(paths.pfx / "old-build-file", "x");
        const std::string old_marker = marker();

        use_build(proton_b);
        ASSERT_TRUE(build().has_value());
        EXPECT_EQ(log.count(kRebuildLine), 1);
        EXPECT_TRUE(log.has("kelvane_launcher_lib::launch", "WARN", "could not set the game settings aside, keeping the old wine prefix this time: "));
        EXPECT_EQ(preparations().size(), 2u); // the preparation still runs
        EXPECT_TRUE(fs::exists(paths.pfx / "old-build-file"));
        EXPECT_EQ(settings_content(), "res=900");
        EXPECT_FALSE(fs::exists(paths.stash));
        EXPECT_EQ(marker(), old_marker); // so the rebuild is tried again next launch
    }

    TEST_F(PrefixTest, WineserverStopPicksTheServerOfTheChosenTool)
    {
        struct Case {
            std::string name;
            std::string tool;
            std::string server_under_build; // "" none, else relative to the build folder
            std::string server_under_wine; // with tool wine: wine_path's folder holds a wineserver
            bool prefix_built;
            std::string expected; // relative to home, "" when nothing runs
        };
        const std::string build_dir = "/.local/share/Steam/steamapps/common/Proton 8.0/";
        const std::vector<Case> cases = {
            { "proton files/bin", "proton", "files/bin/wineserver", "", true, build_dir + "files/bin/wineserver" },
            { "proton dist/bin", "proton", "dist/bin/wineserver", "", true, build_dir + "dist/bin/wineserver" },
            { "proton without a server", "proton", "", "", true, "" },
            { "prefix never built", "proton", "files/bin/wineserver", "", false, "" },
            { "custom tool", "custom", "files/bin/wineserver", "", true, "" },
            { "wine_path's folder", "wine", "", "opt/wine/bin", true, "/opt/wine/bin/wineserver" },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::error_code ec;
            fs::remove(record, ec);
            fs::remove_all(paths.compatdata, ec);
            const fs::path build_folder = fs::path(proton_a).parent_path();
            fs::remove_all(build_folder / "files", ec);
            fs::remove_all(build_folder / "dist", ec);
            if (!c.server_under_build.empty())
                install_fake(build_folder / c.server_under_build);
            if (c.prefix_built) {
                make_file(paths.system_reg, "built");
                make_file(paths.tracked_files, "built");
            }
            make_file(paths.marker, proton_build_id(proton_a));
            install_fake(home.home() / "tools/wrap");
            if (!c.server_under_wine.empty()) {
                install_fake(home.home() / c.server_under_wine / "wine");
                install_fake(home.home() / c.server_under_wine / "wineserver");
            }
            set_setting(app, "compat_tool", json(c.tool));
            set_setting(app, "compat_custom_cmd", json((home.home() / "tools/wrap").string()));
            set_setting(app, "wine_path", json((home.home() / c.server_under_wine / "wine").string()));

            ToolCommand command = build_game_command(app, exe.string(), game);
            ASSERT_TRUE(command.has_value()) << command.error().text();
            EXPECT_TRUE(command->new_process_group);

            auto runs = read_records(record);
            if (c.expected.empty()) {
                EXPECT_TRUE(runs.empty()) << runs.size();
                continue;
            }
            ASSERT_EQ(runs.size(), 1u);
            EXPECT_EQ(runs[0]["argv"], json({ home.home().string() + c.expected, "-k" }));
            EXPECT_EQ(runs[0]["env"]["WINEPREFIX"], paths.pfx.string());
            EXPECT_EQ(runs[0]["pgid"], runs[0]["pid"]); // so a kill reaches whatever it started
            expect_scrubbed(runs[0]);
        }
        EXPECT_EQ(log.count("did not end within"), 0);
    }

    // A server that never stops held the run before it and the end of a paused verify, and the
    // busy state with them: after the limit `wineserver -k` is killed with its children, reaped,
    // and the call goes on.
    TEST_F(PrefixTest, WineserverThatNeverEndsIsKilledWithItsChildrenAndTheCallsGoOn)
    {
        const fs::path wine = use_hanging_server();

        ToolCommand command;
        ASSERT_TRUE(comes_back([&] { command = build_utility_command(app, exe.string(), game); }, server_pids))
            << "the run before waited for the server without end";
        ASSERT_TRUE(command.has_value()) << command.error().text();
        EXPECT_EQ(command->program, wine.string());
        EXPECT_TRUE(command->new_process_group);
        ASSERT_TRUE(comes_back([&] { stop_prefix_wineserver(app, game); }, server_pids))
            << "the stop after a pause waited without end";

        ASSERT_EQ(servers.size(), 2u);
        for (pid_t server : servers)
            EXPECT_TRUE(wait_for([&] { return reaped(server); })) << "server " << server << " was never reaped";
        const std::vector<pid_t> all = read_pids(server_pids);
        EXPECT_EQ(all.size(), 4u);
        for (pid_t pid : all)
            EXPECT_TRUE(wait_for([&] { return gone_or_zombie(pid); })) << pid << " outlived the stop";
        EXPECT_EQ(log.count(server_warning()), 2);
    }

    // After the kill, the reap of `wineserver -k` can still take without end (a sleep no signal
    // breaks, on a hung network disk): it happens later, off the call, which comes back while the
    // reap still waits; once the reap can end, the server is reaped and no zombie stays.
    TEST_F(PrefixTest, KilledWineserverWhoseReapHangsIsReapedLaterOffTheCall)
    {
        use_hanging_server();
        auto gate = std::make_shared<ReapGate>();
        struct Opener {
            ~Opener() { gate->open(); }
            std::shared_ptr<ReapGate> gate;
        } opener { gate };
        // On the thread that reaps.
        compat::testing::set_killed_wineserver_reap_hook([gate](pid_t server) { gate->hold(server); });

        auto stop = std::async(std::launch::async, [&] { stop_prefix_wineserver(app, game); });
        const bool back = kelvane::test::ready_or_rescued(stop, [&] {
            gate->open();
            kelvane::test::kill_listed(server_pids);
        });
        stop.get();
        ASSERT_TRUE(back) << "the stop waited for the reap of the killed server";
        ASSERT_EQ(servers.size(), 1u);
        const pid_t server = servers[0];
        EXPECT_EQ(log.count(server_warning()), 1);

        EXPECT_TRUE(wait_for([&] { return !gate->holding().empty() || reaped(server); }));
        EXPECT_EQ(gate->holding(), std::vector<pid_t>({ server })) << "the killed server's reap was not held";
        std::optional<siginfo_t> ended;
        EXPECT_TRUE(wait_for([&] { return (ended = ended_unreaped(server)) || reaped(server); }));
        EXPECT_TRUE(ended) << "the killed server was reaped before its reap was let go";
        if (ended) {
            EXPECT_EQ(ended->si_code, CLD_KILLED);
            EXPECT_EQ(ended->si_status, SIGKILL);
        }

        gate->open();
        EXPECT_TRUE(wait_for([&] { return reaped(server); })) << "the server stayed a zombie";
        for (pid_t pid : read_pids(server_pids))
            EXPECT_TRUE(wait_for([&] { return gone_or_zombie(pid); })) << pid << " outlived the stop";
    }

    // With no thread to be had for the reap of a killed `wineserver -k` (the process limit reached),
    // Play and the end of a pause still come back, without an exception: the server stays unreaped
    // and a warning names it.
    TEST_F(PrefixTest, KilledWineserverWithoutAThreadForItsReapLetsTheCallsGoOn)
    {
        use_hanging_server();
        const kelvane::testing::NoReapThreads no_threads;

        ToolCommand command;
        const auto play = [&] { EXPECT_NO_THROW(command = build_game_command(app, exe.string(), game)); };
        ASSERT_TRUE(comes_back(play, server_pids)) << "Play waited for the server without end";
        EXPECT_TRUE(command.has_value()) << command.error().text();
        ASSERT_TRUE(comes_back([&] { EXPECT_NO_THROW(stop_prefix_wineserver(app, game)); }, server_pids))
            << "the stop after a pause waited without end";

        ASSERT_EQ(servers.size(), 2u);
        EXPECT_EQ(log.count(server_warning()), 2);
        for (pid_t server : servers) {
            EXPECT_TRUE(log.has("kelvane_launcher_lib", "WARN",
                fmt::format("could not start a thread to reap process {}, it stays unreaped: "
                            "Resource temporarily unavailable",
                    server)))
                << server;
            EXPECT_EQ(wait_child(server), -1) << server << " was reaped elsewhere, or not killed";
        }
        for (pid_t pid : read_pids(server_pids))
            EXPECT_TRUE(wait_for([&] { return gone_or_zombie(pid); })) << pid << " outlived the stop";
    }

    // The launcher may end while a killed server still waits for its reap: the end neither hangs
    // nor crashes, with the static destructors of an exit running under the waiting reaper.
    TEST_F(PrefixTest, LauncherEndsWhileAKilledWineserverWaitsForItsReap)
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        use_hanging_server();
        EXPECT_EXIT(
            {
                // A hang ends this child (SIGALRM) and fails the test instead of holding the run.
                ::alarm(60);
                auto gate = std::make_shared<ReapGate>();
                compat::testing::set_killed_wineserver_reap_hook([gate](pid_t server) { gate->hold(server); });
                stop_prefix_wineserver(app, game);
                const bool waits = servers.size() == 1
                    && wait_for([&] { return !gate->holding().empty() || reaped(servers[0]); }) && !gate->holding().empty();
                // The exit does not unwind this test, so its folder goes first.
                std::error_code ec;
                fs::remove_all(home.home(), ec);
                std::exit(waits ? 0 : 3);
            },
            ::testing::ExitedWithCode(0), "")
            << "the launcher's end under a waiting reaper hung or crashed, or no reap waited (code 3)";
    }

    // Overrides the player set that are not UTF-8 reach the program byte for byte, ours after them.
    TEST_F(PrefixTest, OverridesThatAreNotUtf8ReachTheProgramUnchanged)
    {
        const fs::path seen = home.home() / "overrides";
        const fs::path wine = home.home() / "wine/bin/wine";
        make_file(wine, "#!/bin/sh\nprintf '%s' \"$WINEDLLOVERRIDES\" > '" + seen.string() + "'\n", 0755);
        set_setting(app, "compat_tool", json("wine"));
        set_setting(app, "wine_path", json(wine.string()));
        home.env().set("WINEDLLOVERRIDES", "d3d9\xe9=n,b;dxgi=n");

        ToolCommand command = build_game_command(app, exe.string(), game);
        ASSERT_TRUE(command.has_value()) << command.error().text();
        auto child = spawn_process(*command);
        ASSERT_TRUE(child.has_value()) << child.error().message;
        EXPECT_EQ(wait_child(child->pid), 0);
        EXPECT_EQ(kelvane::test::read_text(seen), "d3d9\xe9=n,b;dxgi=n;winedbg.exe=d");
    }

    TEST_F(PrefixTest, StartedGameCommandLeadsItsOwnGroupWithoutBundleVariables)
    {
        const fs::path wine = install_fake(home.home() / "wine/bin/wine");
        set_setting(app, "compat_tool", json("wine"));
        set_setting(app, "wine_path", json(wine.string()));

        ToolCommand command = build_game_command(app, exe.string(), game);
        ASSERT_TRUE(command.has_value());
        auto child = spawn_process(*command);
        ASSERT_TRUE(child.has_value()) << child.error().message;
        EXPECT_EQ(wait_child(child->pid), 0);

        auto runs = read_records(record);
        ASSERT_EQ(runs.size(), 1u);
        const json& run = runs[0];
        EXPECT_EQ(run["argv"], json({ wine.string(), exe.string() }));
        EXPECT_EQ(run["pid"], child->pid);
        EXPECT_EQ(run["pgid"], child->pid);
        EXPECT_NE(run["pgid"], ::getpgrp());
        EXPECT_EQ(run["cwd"], exe.parent_path().string());
        EXPECT_EQ(run["env"]["WINEPREFIX"], paths.pfx.string());
        EXPECT_EQ(run["env"]["WINEDEBUG"], "-all");
        EXPECT_EQ(run["env"]["KELVANE_FAKE_RECORD"], record.string()); // the rest is inherited
        expect_scrubbed(run);
    }

} // namespace
} // namespace kelvane::compat
