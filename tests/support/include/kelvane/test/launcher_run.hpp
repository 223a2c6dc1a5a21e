#pragma once
// A built launcher run as its own process group under tests/support/gui-env, and the few things
// an end-to-end test asks of it: is it alive, how did it end, where is its window. Waits poll a
// condition; their deadline only guards against a hang.
#include "kelvane/core/json.hpp"
#include "kelvane/core/process.hpp"
#include "kelvane/test/labelled_number.hpp"
#include "kelvane/test/temp.hpp"
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kelvane::test {

inline std::string read_or_empty(const std::filesystem::path& file)
{
    std::error_code ec;
    return std::filesystem::exists(file, ec) ? read_text(file) : std::string();
}

// Runs a program (argv, no shell) to its end; its standard output when it ended with 0.
inline std::optional<std::string> tool_output(const std::vector<std::string>& argv)
{
    ProcessSpec spec;
    spec.program = argv.at(0);
    spec.args.assign(argv.begin() + 1, argv.end());
    spec.out = ProcessSpec::Output::Pipe;
    auto child = spawn_process(spec);
    if (!child)
        return std::nullopt;
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(child->out_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(child->out_fd);
    if (wait_child(child->pid) != 0)
        return std::nullopt;
    return out;
}

// The launcher's folders inside the test's XDG folders.
inline std::filesystem::path launcher_log()
{
    const char* data = std::getenv("XDG_DATA_HOME");
    return std::filesystem::path(data ? data : "") / "cc.kelvane.launcher.community" / "logs" / "kelvane-launcher.log";
}
inline std::filesystem::path launcher_config_dir()
{
    const char* config = std::getenv("XDG_CONFIG_HOME");
    return std::filesystem::path(config ? config : "") / "cc.kelvane.launcher.community";
}

struct WindowGeometry {
    int x = 0, y = 0, width = 0, height = 0;
};

// The mapped window titled "Kelvane Launcher" when there is exactly one.
inline std::optional<WindowGeometry> launcher_window()
{
    auto ids = tool_output({ "/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Kelvane Launcher$" });
    std::istringstream in(ids.value_or(""));
    std::vector<std::string> found;
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            found.push_back(line);
    if (found.size() != 1)
        return std::nullopt;
    auto info = tool_output({ "/usr/bin/xwininfo", "-id", found[0] });
    if (!info || info->find("IsViewable") == std::string::npos)
        return std::nullopt;
    auto field = [&](const char* name) { return labelled_number(*info, name).value_or(-1); };
    return WindowGeometry { field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height") };
}

// Saves the screen area of `window` as an image file (ImageMagick's import); false when that fails.
inline bool save_window_screenshot(const WindowGeometry& window, const std::filesystem::path& file)
{
    std::filesystem::create_directories(file.parent_path());
    const std::string crop = std::to_string(window.width) + "x" + std::to_string(window.height) + "+"
        + std::to_string(window.x) + "+" + std::to_string(window.y);
    return tool_output({ "/usr/bin/import", "-window", "root", "-crop", crop, "+repage", file.string() }).has_value();
}

struct Rgb {
    int r = 0, g = 0, b = 0;
};

// The pixels of an area of an image file, row by row (ImageMagick's convert); nullopt when the
// tool fails or the area does not lie inside the image.
inline std::optional<std::vector<std::vector<Rgb>>> image_area(
    const std::filesystem::path& file, int x, int y, int width, int height)
{
    const std::string crop
        = std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" + std::to_string(y);
    auto ppm = tool_output(
        { "/usr/bin/convert", file.string(), "-crop", crop, "+repage", "-depth", "8", "-compress", "none", "ppm:-" });
    if (!ppm)
        return std::nullopt;
    std::istringstream in(*ppm);
    std::string magic;
    int w = 0, h = 0, max = 0;
    if (!(in >> magic >> w >> h >> max) || magic != "P3" || w != width || h != height)
        return std::nullopt;
    std::vector<std::vector<Rgb>> rows(static_cast<std::size_t>(h), std::vector<Rgb>(static_cast<std::size_t>(w)));
    for (auto& row : rows)
        for (Rgb& p : row)
            if (!(in >> p.r >> p.g >> p.b))
                return std::nullopt;
    return rows;
}

// A box in the window's pixels, as the page lays it out (one CSS pixel per screen pixel).
struct ScreenBox {
    int x = 0, y = 0, width = 0, height = 0;
};
inline ScreenBox screen_box(const json& b)
{
    return { b.at("x").get<int>(), b.at("y").get<int>(), b.at("width").get<int>(), b.at("height").get<int>() };
}

// Whether a picture shows a light text where the page laid it out: its light pixels reach both
// ends of the text's box and none lie just beside it. Another text in its place (an older one,
// painted late) is longer or shorter, and no text at all has no light pixels.
inline bool text_in_box(const std::filesystem::path& picture, const ScreenBox& text)
{
    constexpr int kMargin = 6; // beside the box: padding or a gap
    constexpr int kBearing = 3; // the glyphs' own blank edges
    auto area = image_area(picture, text.x - kMargin, text.y, text.width + 2 * kMargin, text.height);
    if (!area)
        return false;
    int first = -1, last = -1;
    for (const auto& row : *area)
        for (int x = 0; x < static_cast<int>(row.size()); ++x)
            if (row[x].r + row[x].g + row[x].b > 200) {
                first = first < 0 ? x : std::min(first, x);
                last = std::max(last, x);
            }
    return first >= 0 && std::abs(first - kMargin) <= kBearing
        && std::abs(last - (kMargin + text.width - 1)) <= kBearing;
}

// Saves pictures of `window` to `file` until one `shows` what the test checked: the screen lags
// the page, and parts of a page may reach it at different times. False when none did before the
// guard; the last picture stays.
inline bool save_window_screenshot_showing(const WindowGeometry& window, const std::filesystem::path& file,
    const std::function<bool(const std::filesystem::path&)>& shows,
    std::chrono::seconds guard = std::chrono::seconds(20))
{
    return wait_for([&] { return save_window_screenshot(window, file) && shows(file); }, guard);
}

class LauncherRun {
public:
    // Starts `program` as the leader of its own process group (its web processes join it);
    // standard output and error go to `output`.
    LauncherRun(const std::string& program, std::vector<std::pair<std::string, std::string>> env,
        const std::filesystem::path& output)
    {
        ProcessSpec spec;
        spec.program = program;
        spec.set_env = std::move(env);
        spec.new_process_group = true;
        spec.out = ProcessSpec::Output::AppendFile;
        spec.err = ProcessSpec::Output::AppendFile;
        spec.out_file = output;
        if (auto child = spawn_process(spec))
            pid_ = child->pid;
    }
    ~LauncherRun()
    {
        if (pid_ <= 0)
            return;
        // The whole group: the launcher if still there, and any web process it left behind. The
        // launcher is reaped only now, so its id (the group's) cannot have been reused meanwhile.
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    LauncherRun(const LauncherRun&) = delete;
    LauncherRun& operator=(const LauncherRun&) = delete;

    bool started() const { return pid_ > 0; }
    bool running()
    {
        poll();
        return pid_ > 0 && !status_;
    }
    // The exit code once it ended (-1 for a signal); nullopt while it runs past the guard.
    std::optional<int> wait_exit(std::chrono::seconds guard = std::chrono::seconds(60))
    {
        wait_for([&] { return !running(); }, guard);
        return status_;
    }

private:
    void poll()
    {
        if (pid_ <= 0 || status_)
            return;
        // Looks without reaping (WNOWAIT): the destructor reaps.
        siginfo_t info {};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_)
            status_ = info.si_code == CLD_EXITED ? info.si_status : -1;
    }
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Runs an async function body in the page of the launcher copy built with tests/auth's probe,
// which watches `probe` for "request.js" and answers in "answer.json". The script's result, or
// nullopt when the launcher ended first; a script that throws answers null and fails the test.
inline std::optional<json> run_in_page(const std::filesystem::path& probe, LauncherRun& launcher, const std::string& body)
{
    namespace fs = std::filesystem;
    const fs::path answer = probe / "answer.json";
    fs::remove(answer);
    write_text(probe / "request.js.tmp", body);
    fs::rename(probe / "request.js.tmp", probe / "request.js");
    if (!wait_for([&] { return fs::exists(answer) || !launcher.running(); }) || !fs::exists(answer))
        return std::nullopt;
    json reply = json::parse(read_or_empty(answer), nullptr, false);
    fs::remove(answer);
    EXPECT_TRUE(reply.is_object() && reply.contains("value")) << "page script failed: " << reply.dump();
    return reply.is_object() ? reply.value("value", json()) : json();
}

// Runs the page script until it answers `expected` (its last answer goes to `last`); false when
// the launcher ended first or the guard passed.
inline bool wait_for_page(const std::filesystem::path& probe, LauncherRun& launcher, const std::string& body,
    const json& expected, json* last = nullptr)
{
    json seen;
    const bool ok = wait_for([&] {
        seen = run_in_page(probe, launcher, body).value_or(json());
        return seen == expected || !launcher.running();
    }) && launcher.running();
    if (last)
        *last = seen;
    return ok;
}

// A page script that waits for the page's finite animations and two painted frames: run it before
// a screenshot.
inline constexpr const char* kPageSettledScript = R"(await Promise.all(document.getAnimations()
        .filter((a) => a.effect?.getComputedTiming().iterations !== Infinity)
        .map((a) => a.finished.catch(() => {})));
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return true;)";

// Saves the launcher's window, as the X server shows it, to `file` (PNG); false when the window or
// the tool fails.
inline bool save_window_screenshot(const std::filesystem::path& file)
{
    std::optional<WindowGeometry> window;
    if (!wait_for([&] { return (window = launcher_window()).has_value(); }))
        return false;
    return save_window_screenshot(*window, file);
}

} // namespace kelvane::test
