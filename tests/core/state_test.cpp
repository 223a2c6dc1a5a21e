/*
 * Checks the busy guard and the detection of game and steam processes. ensure_idle hands out one
 * BusyLease at a time and also refuses while a game process runs, which FakeGame provides by
 * running a copy of /bin/sleep under the game's file name. Name tests and a fake process table
 * built in a temporary folder cover how matching goes by comm first and then by the exe link's
 * file name.
 */
#include "kelvane/core/process.hpp"
#include "kelvane/core/process_watch.hpp"
#include "kelvane/core/state.hpp"
#include "kelvane/test/temp.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <thread>

namespace fs = std::filesystem;
using namespace kelvane;

namespace {

// A harmless program running under the game's name.
struct FakeGame {
    test::TempDir dir;
    pid_t pid = -1;
    explicit FakeGame(std::string name = "Quarrion-Win64-Shipping.exe")
    {
        // The copy makes the kernel report the game's file name as comm; Linux keeps only its
        // first 15 bytes, a form the name rules below still accept.
        fs::copy_file("/bin/sleep", dir / name);
        fs::permissions(dir / name, fs::perms::owner_all);
        ProcessSpec spec;
        spec.program = (dir / name).string();
        // Sixty seconds outlasts the test; the destructor ends it sooner.
        spec.args = { "60" };
        auto child = spawn_process(spec);
        EXPECT_TRUE(child);
        pid = child->pid;
        // comm is set at exec; wait until the kernel shows the new name.
        for (int i = 0; i < 500 && !is_game_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // SIGKILL then wait_child, so the child is reaped and no process outlives the test.
    ~FakeGame()
    {
        ::kill(pid, SIGKILL);
        wait_child(pid);
    }
};

} // namespace

TEST(BusyGuard, AdmitsOneAndRefusesTheNextUntilReleased)
{
    AppState state;
    auto first = ensure_idle(state);
    ASSERT_TRUE(first);
    auto second = ensure_idle(state);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "Something else is already running. Wait for it to finish.");
    EXPECT_TRUE(state.lock()->busy) << "a refusal leaves the first holder's mark";
    first->release();
    EXPECT_FALSE(state.lock()->busy);
    {
        auto third = ensure_idle(state);
        ASSERT_TRUE(third);
    }
    // third's destructor ran at the end of the block, so dropping a lease clears busy without an
    // explicit release.
    EXPECT_FALSE(state.lock()->busy) << "the lease clears busy on every way out";
}

TEST(BusyGuard, ConcurrentCallersExactlyOnePasses)
{
    AppState state;
    std::atomic<int> passed { 0 };
    std::vector<std::thread> threads;
    // Winning leases live until the end so busy stays set; a lease dropped inside its thread would
    // let a later thread pass too.
    std::vector<std::optional<BusyLease>> leases(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            auto r = ensure_idle(state);
            if (r) {
                ++passed;
                leases[i].emplace(std::move(*r));
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(passed.load(), 1);
}

TEST(BusyGuard, RefusesWhileAGameProcessRuns)
{
    AppState state;
    FakeGame game;
    ASSERT_TRUE(is_game_running());
    auto r = ensure_idle(state);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "The game is already running. Close it first.");
    // A refusal because the game runs leaves no busy mark.
    EXPECT_FALSE(state.lock()->busy);
    // busy is tested first: the launcher's own launch reads as "something else".
    state.lock()->busy = true;
    EXPECT_EQ(ensure_idle(state).error().text(), "Something else is already running. Wait for it to finish.");
}

TEST(GameWatch, NameTests)
{
    // A game name matches as a prefix or after a space, never inside a word; steam matches only
    // the exact word, so a trailing blank or a longer name fails.
    struct Case {
        std::string_view name;
        bool game;
        bool steam;
    } cases[] = {
        { "quarrion-win64-shipping.exe", true, false },
        { "quarrion-win64-", true, false },
        { "quarrion-win64", true, false },
        { "wine64-preloader quarrion-win64-shipping", true, false },
        { "xquarrion-win64", false, false },
        { "steam", false, true },
        { "steamwebhelper", false, false },
        { "steam.sh", false, false },
        { "steam ", false, false },
        { "", false, false },
    };
    for (auto c : cases) {
        EXPECT_EQ(matches_game(c.name), c.game) << c.name;
        EXPECT_EQ(matches_steam(c.name), c.steam) << c.name;
    }
}

TEST(GameWatch, ProcessTableByNameThenExecutableFileName)
{
    struct Proc {
        std::string comm;
        std::optional<std::string> exe;
    };
    struct Case {
        std::vector<Proc> procs;
        bool game;
        bool steam;
    };
    // wine64-preloade is a comm cut to 15 bytes, so the game is found through the exe link's file
    // name, with or without the " (deleted)" the kernel appends; upper-case comm values match too.
    std::vector<Case> cases {
        { {}, false, false },
        { { { "bash", "/usr/bin/bash" } }, false, false },
        { { { "QUARRION-WIN64-", std::nullopt } }, true, false },
        { { { "wine64-preloade", "/games/bin/Quarrion-Win64-Shipping.exe" } }, true, false },
        { { { "wine64-preloade", "/games/bin/Quarrion-Win64-Shipping.exe (deleted)" } }, true, false },
        { { { "bash", std::nullopt }, { "Steam", std::nullopt } }, false, true },
        { { { "reaper", "/home/u/.steam/ubuntu12_32/steam" } }, false, true },
        { { { "steamwebhelper", "/x/steamwebhelper" } }, false, false },
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        test::TempDir proc;
        int pid = 100;
        for (const auto& p : cases[i].procs) {
            fs::path d = proc / std::to_string(pid++);
            test::write_text(d / "comm", p.comm + "\n");
            if (p.exe)
                fs::create_symlink(*p.exe, d / "exe");
        }
        // A directory whose name is not a number must be skipped, not read as a process.
        fs::create_directories(proc / "self-not-a-pid");
        EXPECT_EQ(is_game_running_in(proc.path()), cases[i].game) << i;
        EXPECT_EQ(is_steam_running_in(proc.path()), cases[i].steam) << i;
    }
}
