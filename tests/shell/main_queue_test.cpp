// The shell's main-thread queue: what command replies and events travel through.
#include "fixture_assets.hpp"
#include "kelvane/shell/shell_app.hpp"
#include <glib.h>
#include <gtest/gtest.h>
#include <map>
#include <thread>
#include <vector>

using namespace kelvane;
using namespace kelvane::shell;

TEST(ShellMainQueue, PostsNeverRunInlineAndKeepEachThreadsOrder)
{
    AppContext context = build_app_context(embedded::fixture_assets());
    ShellApp app(context, nullptr);
    std::vector<std::pair<int, int>> ran; // (thread, sequence), touched on this thread only

    // Posted from the main thread itself: still only on a later turn of the loop.
    bool inline_ran = false;
    app.post_to_main([&] { inline_ran = true; });
    EXPECT_FALSE(inline_ran) << "a post ran inside post_to_main";

    constexpr int kThreads = 4, kPosts = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPosts; ++i)
                app.post_to_main([&ran, t, i] { ran.emplace_back(t, i); });
        });
    for (auto& th : threads)
        th.join();
    while (ran.size() < kThreads * kPosts || !inline_ran)
        g_main_context_iteration(nullptr, TRUE);
    std::map<int, int> next;
    for (auto [t, i] : ran) {
        ASSERT_EQ(i, next[t]) << "thread " << t << " posts ran out of order";
        ++next[t];
    }
    // Work posted while the queue runs waits for the next turn instead of being run in the same one.
    int turns = 0;
    app.post_to_main([&] { app.post_to_main([&] { ++turns; }); EXPECT_EQ(turns, 0); });
    while (turns == 0)
        g_main_context_iteration(nullptr, TRUE);
}
