// Play through the real Wine branch: Debian's Wine runs the Windows stand-in
// (tests/support/windows/standin.cpp, built with MinGW) as KelvanePatcher.exe in the binary's
// shared Wine prefix; it plays KelvanePatcher.scenario beside it.
#include "kelvane/test/log_capture.hpp"
#include "kelvane/test/wine.hpp"
#include "launch_fixture.hpp"

#include <gtest/gtest.h>

using namespace kelvane;
using namespace kelvane::launch;
using namespace kelvane::test;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

namespace {

class PlayUnderWine : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto& env = rig.desktop.env();
        env.set("PATH", "/usr/bin:/bin");
        auto prefix = shared_wine_prefix(env);
        ASSERT_TRUE(prefix) << prefix.error();
        wine_prefix = *prefix;
        link_wine_prefix(*prefix, rig.game.path());
        set_setting(rig.app, "compat_tool", json(nullptr));
        fs::copy_file(KELVANE_WINDOWS_STANDIN, rig.patcher(), fs::copy_options::overwrite_existing);
    }
    // Before the rig's HOME goes: Wine's background programs write there after a run.
    void TearDown() override
    {
        if (!wine_prefix.empty())
            stop_wine_server(wine_prefix);
    }
    void scenario(const std::string& text) { write_text(rig.game / "KelvanePatcher.scenario", text); }
    Strings lines_of(const fs::path& file)
    {
        Strings out;
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

    LogCapture log;
    LaunchRig rig;
    TempDir work { "kelvane-wine-play" };
    fs::path wine_prefix;
};

TEST_F(PlayUnderWine, StandInGetsTheFourArgumentsWithTheTokenLastAndItsExitCodeIsTheAnswer)
{
    const fs::path argv_file = work / "argv.txt";
    scenario("argv " + argv_file.string() + "\nout line one\nerr line two\nout line three\nexit 7\n");
    rig.app.clear_events();

    EXPECT_EQ(answer_text(rig.press_play()), "7");

    const Strings args = lines_of(argv_file);
    ASSERT_EQ(args.size(), 5u) << json(args).dump();
    EXPECT_TRUE(args[0].ends_with("KelvanePatcher.exe")) << args[0];
    EXPECT_EQ(Strings(args.begin() + 1, args.end()),
        (Strings { ".", "false", "C:\\windows\\system32\\rundll32.exe", kSessionToken }));

    // A Windows console program ends its lines with CR LF; both streams share the log.
    EXPECT_EQ(read_text(rig.launch_log()), "line one\r\nline two\r\nline three\r\n");
    EXPECT_TRUE(log.contains("[kelvane_launcher_lib::launch][WARN] game exited with 7: line one line two line three\n"))
        << log.text();
    EXPECT_EQ(
        flow_events(rig.app), (Strings { "state:PLAYING", "note:0:" + std::string(kWineNoticeText), "state:PLAY" }));
    EXPECT_FALSE(rig.state->lock()->busy);
}

TEST_F(PlayUnderWine, CrashedPatcherNeverAnswersZero)
{
    // Wine's crash debugger made a crashed program end with code 0 now and then: several in a row.
    constexpr int kRuns = 8;
    scenario("out starting\ncrash\n");
    int zero = 0;
    for (int run = 1; run <= kRuns; ++run) {
        SCOPED_TRACE(run);
        const std::string answer = answer_text(rig.press_play());
        EXPECT_FALSE(answer.starts_with("rejected")) << answer;
        zero += answer == "0";
    }
    EXPECT_EQ(zero, 0) << zero << " of " << kRuns << " crashed runs answered 0";
}

} // namespace
