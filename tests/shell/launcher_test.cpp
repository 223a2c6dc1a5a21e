// The built launcher as a player starts it: its window with the embedded page, its log, a second
// start that hands over and leaves no trace, and the fatal start without a display.
// Runs under tests/support/gui-env (own X server, private bus, temporary HOME and XDG folders).
#include "kelvane/test/temp.hpp"
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <glib.h>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char* const kLauncher = KELVANE_LAUNCHER_PATH;

// Polls `done` until it holds; the deadline only guards against a hang.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds guard = std::chrono::seconds(60))
{
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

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

int field(const std::string& text, const std::string& name)
{
    std::smatch m;
    return std::regex_search(text, m, std::regex(name + R"(:\s+(-?\d+))")) ? std::stoi(m[1]) : -99999;
}

fs::path log_file()
{
    const char* data = std::getenv("XDG_DATA_HOME");
    return fs::path(data ? data : "") / "cc.kelvane.launcher.community" / "logs" / "kelvane-launcher.log";
}

std::string read_or_empty(const fs::path& p)
{
    std::error_code ec;
    return fs::exists(p, ec) ? kelvane::test::read_text(p) : std::string();
}

class Launcher {
public:
    Launcher()
    {
        char* argv[] = { const_cast<char*>(kLauncher), nullptr };
        GError* error = nullptr;
        EXPECT_TRUE(g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid_, &error))
            << (error ? error->message : "");
        if (error)
            g_error_free(error);
    }
    ~Launcher()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    GPid pid_ = 0;
};

} // namespace

TEST(ShellLauncher, ShowsThePageInItsWindowLogsAndASecondStartLeavesNoTrace)
{
    ASSERT_EQ(read_or_empty(log_file()), "") << "the test's data folder is not fresh";
    Launcher first;
    ASSERT_TRUE(wait_for([] { return launcher_windows().size() == 1; })) << "no launcher window";
    ASSERT_TRUE(wait_for([] { return read_or_empty(log_file()).find("page loaded: kelvane-app://localhost/index.html") != std::string::npos; }))
        << read_or_empty(log_file());
    std::string id;
    ASSERT_TRUE(wait_for([&] {
        auto windows = launcher_windows();
        id = windows.empty() ? "" : windows.front();
        return !id.empty();
    }));
    const std::string info = run_tool({ "xwininfo", "-id", id }).value_or("");
    EXPECT_EQ(field(info, "Width"), 1100) << info;
    EXPECT_EQ(field(info, "Height"), 680) << info;
    EXPECT_EQ(field(info, "Absolute upper-left X"), (1920 - 1100) / 2) << info;
    EXPECT_EQ(field(info, "Absolute upper-left Y"), (1080 - 680) / 2) << info;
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

    // A second start: handed over, ends with 0, no second window, not one byte more in the log.
    const std::string log_before = read_or_empty(log_file());
    int status = -1;
    auto second = run_tool({ kLauncher }, &status);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(status, 0) << *second;
    EXPECT_EQ(*second, "") << "a second start wrote output";
    EXPECT_EQ(read_or_empty(log_file()), log_before);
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
    for (const auto& c : cases) {
        ASSERT_TRUE(wait_for([] { return launcher_windows().empty(); })) << "the previous launcher's window stayed";
        kelvane::test::write_text(state, c.saved);
        Launcher launcher;
        ASSERT_TRUE(wait_for([] { return launcher_windows().size() == 1; })) << c.saved;
        std::string info;
        EXPECT_TRUE(wait_for([&] {
            // The search can briefly see no window while the window is being mapped.
            auto windows = launcher_windows();
            if (windows.empty())
                return false;
            info = run_tool({ "xwininfo", "-id", windows.front() }).value_or("");
            return info.find("IsViewable") != std::string::npos;
        }));
        EXPECT_EQ(field(info, "Absolute upper-left X"), c.x) << c.saved;
        EXPECT_EQ(field(info, "Absolute upper-left Y"), c.y) << c.saved;
        EXPECT_EQ(field(info, "Width"), 1100) << c.saved;
        EXPECT_EQ(field(info, "Height"), 680) << c.saved;
    }
}
