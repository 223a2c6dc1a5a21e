// The depot worker end to end through Debian's Wine: the Windows stand-in
// (tests/support/windows/standin.cpp, built with MinGW) lies in the game folder as
// DepotDownloader.exe and plays the tool from DepotDownloader.scenario beside it, in the binary's
// shared Wine prefix.
#include "depot_fixture.hpp"
#include "kelvane/core/process.hpp"
#include "kelvane/test/wine.hpp"
#include <sys/stat.h>

namespace kelvane::game::testing {
namespace {

    class DepotUnderWine : public DepotFixture {
    protected:
        void SetUp() override
        {
            DepotFixture::SetUp();
            auto shared = kelvane::test::shared_wine_prefix(env);
            ASSERT_TRUE(shared) << shared.error();
            kelvane::test::link_wine_prefix(*shared, game.path());
            env.set("PATH", "/usr/bin:/bin");
            env.unset("KELVANE_SCENARIO");
            fs::copy_file(KELVANE_WINDOWS_STANDIN, game / "DepotDownloader.exe", fs::copy_options::overwrite_existing);
        }
        // A run that left the prefix up must not leave it to the next test.
        void TearDown() override
        {
            if (!kelvane::test::processes_of_wine_prefix(prefix()).empty()) {
                ProcessSpec stop;
                stop.program = "wineserver";
                stop.args = { "-k" };
                stop.set_env = { { "WINEPREFIX", prefix().native() } };
                if (auto child = spawn_process(stop))
                    wait_child(child->pid);
            }
            DepotFixture::TearDown();
        }
        void scenario(const std::string& text) { kelvane::test::write_text(game / "DepotDownloader.scenario", text); }
        fs::path prefix() const { return game / "compatdata/pfx"; }
    };

    TEST_F(DepotUnderWine, ToolRunsThroughWineWithItsProgressExitCodeAndMarker)
    {
        const fs::path argv_file = work / "argv";
        scenario("argv " + argv_file.string()
            + "\n"
              "out 1200!!!!!5000!!!!!C:\\game\\Content\\Paks\\data.pak\n"
              "err warning on the error stream\n"
              "out 4000!!!!!5000!!!!!C:\\game\\Content\\Paks\\big.pak\n"
              "out Finished\n");
        auto result = game_file_worker(app, kVerifyingLabel);
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_TRUE(fs::is_regular_file(marker()));
        EXPECT_EQ(statuses().front(), json::array({ 0, 0, "Verifying game files" }));
        EXPECT_TRUE(shown(json::array({ 4000, 5000, "Finished" })));
        const auto all = statuses();
        EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const json& s) {
            return s[2] == "warning on the error stream";
        })) << json(all).dump();
        auto names = event_names();
        EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()),
            std::vector<std::string>({ "progressPausable false", "progressBar false" }));

        std::vector<std::string> args;
        std::ifstream in(argv_file);
        for (std::string line; std::getline(in, line);)
            args.push_back(line);
        ASSERT_EQ(args.size(), 2u);
        EXPECT_TRUE(args[0].ends_with("DepotDownloader.exe")) << args[0];
        EXPECT_EQ(args[1], ".");

        // A failed run names the exit code and leaves the marker of the last good run as it was.
        struct stat before { };
        ASSERT_EQ(::stat(marker().c_str(), &before), 0);
        scenario("out one\nout two\nexit 3\n");
        result = game_file_worker(app, kVerifyingLabel);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), "Verify failed (exit status: 3). one two");
        struct stat after { };
        ASSERT_EQ(::stat(marker().c_str(), &after), 0);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }

    TEST_F(DepotUnderWine, CrashedToolFailsEveryRunAndWritesNoMarker)
    {
        // Wine's crash debugger made such a run end with code 0 now and then: several in a row.
        constexpr int kRuns = 8;
        scenario("out Validating files\ncrash\n");
        int passed = 0;
        for (int run = 1; run <= kRuns; ++run) {
            SCOPED_TRACE(run);
            auto result = game_file_worker(app, kVerifyingLabel);
            if (result) {
                ++passed;
                fs::remove(marker());
                continue;
            }
            EXPECT_TRUE(result.error().text().starts_with("Verify failed (exit status: ")) << result.error().text();
            EXPECT_FALSE(fs::exists(marker()));
        }
        EXPECT_EQ(passed, 0) << passed << " of " << kRuns << " crashed runs passed for success and wrote the marker";
    }

    TEST_F(DepotUnderWine, PauseLeavesNoProcessOfThePrefixAlive)
    {
        scenario("out Validating files\nsleep 120000\n");
        auto verify = start_command(dispatcher, app, "verify_and_repair_game_files");
        ASSERT_TRUE(wait_for([&] { return shown(json::array({ 0, 0, "Validating files" })); }));
        EXPECT_FALSE(kelvane::test::processes_of_wine_prefix(prefix()).empty());

        auto pause = call_command(dispatcher, app, "pause_download");
        EXPECT_TRUE(pause.ok) << pause.value;
        auto answer = verify.get();
        EXPECT_TRUE(answer.ok) << answer.value;
        EXPECT_EQ(notifications(), std::vector<json>({ json::array({ "Verify stopped.", 0 }) }));
        EXPECT_FALSE(fs::exists(marker()));
        EXPECT_FALSE(busy());
        // The wine server outlives its last client by a few seconds at most.
        EXPECT_TRUE(wait_for([&] { return kelvane::test::processes_of_wine_prefix(prefix()).empty(); }))
            << kelvane::test::processes_of_wine_prefix(prefix()).size() << " processes of the prefix remain";
    }

    TEST_F(DepotUnderWine, PauseAlsoEndsAChildTheToolStartedDetached)
    {
        // Wine gives such a child a session of its own, out of reach of the signal to the tool's group.
        const fs::path started = work / "child-started";
        kelvane::test::write_text(work / "child.scenario", "argv " + started.string() + "\nsleep 120000\n");
        scenario("detached " + (work / "child.scenario").string() + "\nout Validating files\nsleep 120000\n");
        auto verify = start_command(dispatcher, app, "verify_and_repair_game_files");
        ASSERT_TRUE(wait_for([&] {
            return fs::exists(started) && shown(json::array({ 0, 0, "Validating files" }));
        }));

        auto pause = call_command(dispatcher, app, "pause_download");
        EXPECT_TRUE(pause.ok) << pause.value;
        auto answer = verify.get();
        EXPECT_TRUE(answer.ok) << answer.value;
        EXPECT_EQ(notifications(), std::vector<json>({ json::array({ "Verify stopped.", 0 }) }));
        EXPECT_TRUE(wait_for([&] { return kelvane::test::processes_of_wine_prefix(prefix()).empty(); }))
            << kelvane::test::processes_of_wine_prefix(prefix()).size() << " processes of the prefix remain";
    }

} // namespace
} // namespace kelvane::game::testing
