// The built launcher as a player starts it: its window with the embedded page, its log, a second
// start that hands over and leaves no trace, and the fatal start without a display.
// Runs under tests/support/gui-env (own X server, private bus, temporary HOME and XDG folders).
#include "kelvane/test/launcher_run.hpp"
#include <glib.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace kelvane::test;

namespace {

const char* const kLauncher = KELVANE_LAUNCHER_PATH;

// Runs a program to its end with GLib (PATH search, optional environment); its standard output
// and error together. With `exit_status` its exit code goes there; without, only an exit with 0
// counts.
std::optional<std::string> run_tool(const std::vector<std::string>& argv, int* exit_status = nullptr, char** envp = nullptr)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    char* out = nullptr;
    char* err = nullptr;
    int status = 0;
    if (!g_spawn_sync(nullptr, args.data(), envp, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &status, nullptr))
        return std::nullopt;
    std::string text = std::string(out ? out : "") + std::string(err ? err : "");
    g_free(out);
    g_free(err);
    if (exit_status)
        *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return text;
}

// Every window titled "Kelvane Launcher", mapped or not.
std::vector<std::string> launcher_windows()
{
    auto out = run_tool({ "xdotool", "search", "--name", "^Kelvane Launcher$" });
    std::vector<std::string> ids;
    std::istringstream in(out.value_or(""));
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            ids.push_back(line);
    return ids;
}

} // namespace

TEST(ShellLauncher, ShowsThePageInItsWindowLogsAndASecondStartLeavesNoTrace)
{
    ASSERT_EQ(read_or_empty(launcher_log()), "") << "the test's data folder is not fresh";
    TempDir work { "kelvane-launcher-e2e" };
    const fs::path output = work / "launcher-output.txt";
    LauncherRun first(kLauncher, {}, output);
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(wait_for([] { return launcher_windows().size() == 1; })) << "no launcher window\n" << read_or_empty(output);
    ASSERT_TRUE(wait_for([] { return read_or_empty(launcher_log()).find("page loaded: kelvane-app://localhost/index.html") != std::string::npos; }))
        << read_or_empty(launcher_log());
    std::optional<WindowGeometry> window;
    ASSERT_TRUE(wait_for([&] { return (window = launcher_window()).has_value(); })) << "the window search never saw the window";
    EXPECT_EQ(window->width, 1100);
    EXPECT_EQ(window->height, 680);
    EXPECT_EQ(window->x, (1920 - 1100) / 2);
    EXPECT_EQ(window->y, (1080 - 680) / 2);
    // The page's surface colour fills the window once it has drawn.
    const std::string probe = "1x1+" + std::to_string(410 + 20) + "+" + std::to_string(200 + 600);
    EXPECT_TRUE(wait_for([&] {
        return run_tool({ "import", "-window", "root", "-crop", probe, "txt:-" }).value_or("").find("srgb(13,15,18)") != std::string::npos;
    })) << "the page never showed";
    // For the artefact, wait until the splash has drawn something beyond its background.
    wait_for([] {
        auto colours = run_tool({ "import", "-window", "root", "-crop", "1100x680+410+200", "-format", "%k", "info:" });
        return colours && std::atoi(colours->c_str()) > 50;
    });
    const fs::path shot = fs::path(KELVANE_SHELL_ARTEFACTS) / "launcher-window.png";
    fs::create_directories(shot.parent_path());
    EXPECT_TRUE(run_tool({ "import", "-window", "root", shot.string() }));

    // A second start: handed over, ends with 0, no second window, no file of its own. The first
    // launcher keeps logging meanwhile (the page's start-up checks, its refresh when the window
    // is raised), so the second start gets data and configuration folders of its own, on the same
    // bus and runtime folder: whatever it would write shows there.
    const std::string log_before = read_or_empty(launcher_log());
    const fs::path own = work / "second-start";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (!std::string(*e).starts_with("XDG_DATA_HOME=") && !std::string(*e).starts_with("XDG_CONFIG_HOME=")
            && !std::string(*e).starts_with("XDG_CACHE_HOME=") && !std::string(*e).starts_with("XDG_STATE_HOME="))
            env.emplace_back(*e);
    for (const char* name : { "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME" }) {
        fs::create_directories(own / name);
        env.push_back(std::string(name) + "=" + (own / name).string());
    }
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    int status = -1;
    auto second = run_tool({ kLauncher }, &status, envp.data());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(status, 0) << *second;
    EXPECT_EQ(*second, "") << "a second start wrote output";
    for (const auto& folder : fs::directory_iterator(own))
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            ADD_FAILURE() << "a second start left " << entry.path();
    EXPECT_TRUE(read_or_empty(launcher_log()).starts_with(log_before)) << "the running launcher's log was cut";
    EXPECT_EQ(launcher_windows().size(), 1u);
    EXPECT_TRUE(first.running());
}

TEST(ShellLauncher, StartWithoutADisplayIsFatalWithStatus101)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (!std::string(*e).starts_with("DISPLAY=") && !std::string(*e).starts_with("WAYLAND_DISPLAY="))
            env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    int status = -1;
    auto out = run_tool({ kLauncher }, &status, envp.data());
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(status, 101);
    EXPECT_NE(out->find("error while running the application: cannot open the display"), std::string::npos) << *out;
}

TEST(ShellLauncher, OpensAtTheSavedPositionOnlyWhenItLiesOnAMonitor)
{
    const char* config = std::getenv("XDG_CONFIG_HOME");
    ASSERT_NE(config, nullptr);
    const fs::path state = fs::path(config) / "cc.kelvane.launcher.community" / ".window-state.json";
    struct Case {
        const char* saved;
        int x, y;
    };
    const Case cases[] = {
        // A saved size, maximised or full-screen state never applies; the position does.
        { R"({"main":{"x":100,"y":120,"width":300,"height":200,"maximized":true}})", 100, 120 },
        // A monitor that is gone: centred as configured.
        { R"({"main":{"x":5000,"y":4000}})", (1920 - 1100) / 2, (1080 - 680) / 2 },
    };
    TempDir work { "kelvane-launcher-e2e" };
    for (const auto& c : cases) {
        ASSERT_TRUE(wait_for([] { return launcher_windows().empty(); })) << "the previous launcher's window stayed";
        write_text(state, c.saved);
        LauncherRun launcher(kLauncher, {}, work / "launcher-output.txt");
        ASSERT_TRUE(launcher.started());
        ASSERT_TRUE(wait_for([] { return launcher_windows().size() == 1; })) << c.saved;
        // The search can briefly see no window while the window is being mapped.
        std::optional<WindowGeometry> window;
        ASSERT_TRUE(wait_for([&] { return (window = launcher_window()).has_value(); })) << c.saved;
        EXPECT_EQ(window->x, c.x) << c.saved;
        EXPECT_EQ(window->y, c.y) << c.saved;
        EXPECT_EQ(window->width, 1100) << c.saved;
        EXPECT_EQ(window->height, 680) << c.saved;
    }
}
