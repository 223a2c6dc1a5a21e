/*
 * Tests the desktop openers against FakeDesktop, whose PATH holds only the fake programs a case
 * installs. Each case calls open_folder, open_in_browser, check_https_handler or open_steam_client
 * and then reads the fakes' JSONL records, which give the argv, environment and standard streams
 * of every run. The pure helpers are checked directly on their inputs: WSL path mapping, the
 * WSLENV value, WSL detection and the candidate lists. Openers are started without being waited
 * for, so a test polls with wait_calls_of before it counts records.
 */
#include "kelvane/compat/env.hpp"
#include "kelvane/core/log.hpp"
#include "kelvane/launch/openers.hpp"
#include "kelvane/test/log_capture.hpp"
#include "opener_fixture.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace kelvane;
using namespace kelvane::launch;
using namespace kelvane::test;
namespace fs = std::filesystem;

namespace {

using Args = std::vector<std::string>;

// Turns what xdg-mime prints into a desktop file name, for example "kelvane-test-web.desktop\n"
// into "kelvane-test-web.desktop". Surrounding whitespace is cut from both ends.
std::string trimmed(std::string s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.pop_back();
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.erase(0, 1);
    return s;
}

// Runs in a temporary working folder, so relative targets land there.
class ScopedCwd {
public:
    // The working folder belongs to the whole process. It is restored on scope exit so that later
    // cases and tests resolve paths as before.
    explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~ScopedCwd() { fs::current_path(old_); }

private:
    fs::path old_;
};

struct FolderCase {
    std::string label;
    std::vector<std::string> installed;
    std::string target;
    // When empty, no program is expected to start.
    std::string expected_program; // empty: nothing starts
    Args expected_args;
};

// The candidates come in this order: xdg-open, gio with "open", gnome-open, kde-open. The first
// one installed gets the folder. A target starting with "-" is passed as "./-rf" to the first
// three and after "--" to kde-open, so none of them reads it as an option. The relative target
// resolves inside the case's working folder and must exist as a folder afterwards.
TEST(OpenerFolder, FirstInstalledOpenerGetsTheFolderWithTheSafeTarget)
{
    const std::vector<FolderCase> cases = {
        { "all present", { "xdg-open", "gio", "gnome-open", "kde-open" }, "games/kelvane", "xdg-open", { "games/kelvane" } },
        { "no xdg-open", { "gio", "gnome-open", "kde-open" }, "games/kelvane", "gio", { "open", "games/kelvane" } },
        { "only gnome-open", { "gnome-open" }, "games/kelvane", "gnome-open", { "games/kelvane" } },
        { "dash target to xdg-open", { "xdg-open" }, "-rf", "xdg-open", { "./-rf" } },
        { "dash target to gio", { "gio" }, "-rf", "gio", { "open", "./-rf" } },
        { "dash target to gnome-open", { "gnome-open" }, "-rf", "gnome-open", { "./-rf" } },
        { "dash target to kde-open", { "kde-open" }, "-rf", "kde-open", { "--", "-rf" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeDesktop desktop;
        TempDir work;
        ScopedCwd cwd(work.path());
        for (const auto& name : c.installed)
            desktop.install(name);
        auto opened = open_folder(c.target);
        ASSERT_TRUE(opened) << opened.error().message;
        // The opener isn't waited for, so the record is polled for until it appears.
        auto calls = desktop.wait_calls_of(c.expected_program);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(FakeDesktop::args_of(calls[0]), c.expected_args);
        // Exactly one record across all programs shows the search stopped at the first opener that
        // started.
        EXPECT_EQ(desktop.calls().size(), 1u) << "later openers must not be tried";
        EXPECT_TRUE(fs::is_directory(work / c.target)) << "the folder is created before it is opened";
    }
}

// The installed xdg-open can't be started and no other opener exists. The error must name
// kde-open, so it is the last attempt's failure. The nested folder is created even though nothing
// opens it.
TEST(OpenerFolder, NoOpenerStartsGivesTheLastStartError)
{
    FakeDesktop desktop;
    desktop.install_broken("xdg-open");
    TempDir work;
    auto opened = open_folder(work / "a/b/c");
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().message.find("kde-open"), std::string::npos) << opened.error().message;
    EXPECT_TRUE(fs::is_directory(work / "a/b/c"));
}

TEST(OpenerFolder, StartedProgramsLoseTheBundleVariablesAndGetNullStreams)
{
    FakeDesktop desktop;
    desktop.install("xdg-open");
    // Every bundle variable is set: LD_PRELOAD to an empty value, the others to "/bundle/NAME".
    // Even the empty one must be gone from the child.
    for (auto name : compat::kBundleEnvVars)
        desktop.env().set(std::string(name), name == "LD_PRELOAD" ? "" : "/bundle/" + std::string(name));
    desktop.env().set("KELVANE_UNRELATED", "kept");
    TempDir work;
    ASSERT_TRUE(open_folder(work.path()));
    auto calls = desktop.wait_calls_of("xdg-open");
    ASSERT_EQ(calls.size(), 1u);
    const json& env = calls[0]["env"];
    for (auto name : compat::kBundleEnvVars)
        EXPECT_FALSE(env.contains(std::string(name))) << name;
    EXPECT_EQ(env.value("KELVANE_UNRELATED", ""), "kept");
    // All three standard streams of the started program are /dev/null.
    EXPECT_EQ(calls[0]["fds"], json::array({ "/dev/null", "/dev/null", "/dev/null" }));
}

TEST(OpenerWsl, WindowsFormOfPaths)
{
    struct Case {
        std::string path;
        std::optional<std::string> distro;
        std::string expected;
    };
    const std::vector<Case> cases = {
        { "/mnt/d/Games", std::nullopt, "D:\\Games" },
        { "/mnt/d/Games/Kelvane/game", "Ubuntu", "D:\\Games\\Kelvane\\game" },
        { "/mnt/c", "Ubuntu", "C:\\" },
        { "/mnt/C/x", std::nullopt, "C:\\x" },
        { "/home/me/.local/share/kelvane", "Ubuntu", "\\\\wsl$\\Ubuntu\\home\\me\\.local\\share\\kelvane" },
        { "/mnt/data/games", "Debian", "\\\\wsl$\\Debian\\mnt\\data\\games" },
        { "/mnt/d/\xFF", "Ubuntu", "\\\\wsl$\\Ubuntu\\mnt\\d\\\xFF" },
        { "/home/me", std::nullopt, "/home/me" },
        { "/home/me", "", "/home/me" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(windows_path_for_wsl(c.path, c.distro), c.expected);
    }
    // KELVANE_OPEN_TARGET is put in front of the existing WSLENV with a colon, or stands alone
    // when WSLENV is unset or empty. WSLENV lists the variables passed on to Windows programs.
    EXPECT_EQ(wslenv_with_target(std::nullopt), "KELVANE_OPEN_TARGET");
    EXPECT_EQ(wslenv_with_target(""), "KELVANE_OPEN_TARGET");
    EXPECT_EQ(wslenv_with_target("USERPROFILE/p"), "KELVANE_OPEN_TARGET:USERPROFILE/p");

    // A "microsoft" marker in either text counts, in lower or upper case. A true third argument
    // makes the answer false even when the marker is present.
    EXPECT_TRUE(looks_like_wsl("5.15.90.1-microsoft-standard-WSL2", std::nullopt, false));
    EXPECT_TRUE(looks_like_wsl("6.1.0-18-amd64", "Linux version 4.4.0-19041-Microsoft", false));
    EXPECT_FALSE(looks_like_wsl("5.15.90.1-microsoft-standard-WSL2", std::nullopt, true));
    EXPECT_FALSE(looks_like_wsl("6.1.0-18-amd64", "Linux version 6.1.0 (debian-kernel@lists.debian.org)", false));
    EXPECT_FALSE(looks_like_wsl(std::nullopt, std::nullopt, false));

    // On WSL there are five candidates, with powershell.exe first. PowerShell reads the target
    // from $env:KELVANE_OPEN_TARGET instead of having it written into the command string. xdg-open
    // follows, and it is first when not on WSL.
    auto wsl = folder_candidates("/mnt/d/Games", true);
    ASSERT_EQ(wsl.size(), 5u);
    EXPECT_EQ(wsl[0].program, "powershell.exe");
    EXPECT_EQ(wsl[0].args, (Args { "-NoProfile", "-NonInteractive", "-Command", "Start-Process -FilePath $env:KELVANE_OPEN_TARGET" }));
    EXPECT_EQ(wsl[1].program, "xdg-open");
    EXPECT_EQ(folder_candidates("/x", false).front().program, "xdg-open");
}

// Shortens each candidate to its program plus its first argument, for example "gio open".
std::vector<std::string> programs(const std::vector<OpenerCandidate>& list)
{
    std::vector<std::string> out;
    for (const auto& c : list)
        out.push_back(c.args.empty() ? c.program : c.program + " " + c.args[0]);
    return out;
}

// A non-blank BROWSER comes first, trimmed and kept whole, even with spaces or colons in it.
// xdg-open and "gio open" go before the fixed browsers when the handler is a browser and after
// them when it is undetermined. They are left out when it is not a browser.
TEST(OpenerBrowser, CandidateOrderFollowsBrowserVariableAndHandlerKind)
{
    const std::vector<std::string> fixed = { "x-www-browser", "sensible-browser", "firefox", "chromium", "google-chrome", "brave-browser",
        "vivaldi", "microsoft-edge", "opera", "librewolf", "zen-browser" };
    auto with = [&](std::vector<std::string> front, std::vector<std::string> back = {}) {
        front.insert(front.end(), fixed.begin(), fixed.end());
        front.insert(front.end(), back.begin(), back.end());
        return front;
    };
    struct Case {
        std::optional<std::string> browser;
        HandlerKind kind;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        { std::nullopt, HandlerKind::Browser, with({ "xdg-open", "gio open" }) },
        { std::nullopt, HandlerKind::NotBrowser, with({}) },
        { std::nullopt, HandlerKind::Undetermined, with({}, { "xdg-open", "gio open" }) },
        { "  firefox  ", HandlerKind::NotBrowser, with({ "firefox" }) },
        { "   ", HandlerKind::NotBrowser, with({}) },
        { "firefox --new-window", HandlerKind::Browser, with({ "firefox --new-window", "xdg-open", "gio open" }) },
        { "/opt/b:/usr/bin/c", HandlerKind::Undetermined, with({ "/opt/b:/usr/bin/c" }, { "xdg-open", "gio open" }) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.browser.value_or("<unset>"));
        EnvScope env;
        if (c.browser)
            env.set("BROWSER", *c.browser);
        else
            env.unset("BROWSER");
        EXPECT_EQ(programs(browser_candidates(c.kind)), c.expected);
    }
}

struct HandlerCase {
    std::string label;
    bool install_xdg_mime;
    std::string handler_id; // what xdg-mime prints
    std::optional<std::string> entry; // the desktop entry in the user's data folder
    HandlerKind expected;
    std::string warning; // a log line expected ("" none)
};

// xdg-mime is asked for the https handler, and its answer is trimmed and looked up as a desktop
// entry. The first "Categories=" line decides: WebBrowser means a browser; anything else means not
// a browser and logs the warning. "Categories =" with a space isn't recognised. A missing line or
// a missing entry leaves the kind undetermined; a missing entry also logs the warning.
TEST(OpenerBrowser, DefaultHandlerIsABrowserOnlyByItsCategoriesLine)
{
    const std::vector<HandlerCase> cases = {
        { "no xdg-mime", false, "", std::nullopt, HandlerKind::Undetermined, "" },
        { "empty answer", true, "  \n", std::nullopt, HandlerKind::Undetermined, "" },
        { "browser", true, "kelvane-test-web.desktop\n", "[Desktop Entry]\nName=Web\nCategories=Network;WebBrowser;\n", HandlerKind::Browser, "" },
        { "crlf lines", true, "kelvane-test-web.desktop", "[Desktop Entry]\r\nCategories=Network;WebBrowser;\r\n", HandlerKind::Browser, "" },
        { "not a browser", true, "kelvane-test-office.desktop", "[Desktop Entry]\nCategories=Office;\n", HandlerKind::NotBrowser,
            "the desktop's https handler is not a web browser; ignoring it entirely" },
        { "first categories line decides", true, "kelvane-test-two.desktop",
            "[Desktop Entry]\nCategories=Office;\n[Desktop Action x]\nCategories=WebBrowser;\n", HandlerKind::NotBrowser, "" },
        { "space before equals", true, "kelvane-test-space.desktop", "[Desktop Entry]\nCategories =WebBrowser;\n", HandlerKind::Undetermined, "" },
        { "no categories", true, "kelvane-test-none.desktop", "[Desktop Entry]\nName=x\n", HandlerKind::Undetermined, "" },
        { "entry nowhere", true, "kelvane-test-missing.desktop", std::nullopt, HandlerKind::Undetermined,
            "could not find kelvane-test-missing.desktop to check whether it is a browser" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeDesktop desktop;
        LogCapture log;
        if (c.install_xdg_mime) {
            desktop.install("xdg-mime");
            desktop.script_stdout("xdg-mime", c.handler_id);
        }
        // The entry is written where the user's own desktop files go, named by the trimmed handler
        // id.
        if (c.entry)
            write_text(desktop.home().data_home() / "applications" / trimmed(c.handler_id), *c.entry);
        EXPECT_EQ(check_https_handler(), c.expected);
        if (!c.warning.empty()) {
            EXPECT_NE(log.text().find(c.warning), std::string::npos) << log.text();
        }
        if (c.install_xdg_mime) {
            auto calls = desktop.calls_of("xdg-mime");
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(FakeDesktop::args_of(calls[0]), (Args { "query", "default", "x-scheme-handler/https" }));
            // FakeDesktop sets XDG_DATA_DIRS, so its absence here shows xdg-mime was started with
            // that variable removed.
            EXPECT_FALSE(calls[0]["env"].contains("XDG_DATA_DIRS")) << "xdg-mime runs scrubbed";
        }
    }
}

TEST(OpenerBrowser, HandlerEntryIsSearchedThroughTheDataFoldersInOrder)
{
    FakeDesktop desktop;
    desktop.install("xdg-mime");
    desktop.script_stdout("xdg-mime", "kelvane-test-order.desktop\n");
    // Not UTF-8 in the first system folder: skipped for the next one.
    write_text(desktop.root() / "share1/applications/kelvane-test-order.desktop", "Categories=WebBrowser;\xFF\n");
    write_text(desktop.root() / "share2/applications/kelvane-test-order.desktop", "Categories=Game;\n");
    EXPECT_EQ(check_https_handler(), HandlerKind::NotBrowser);
    // The user's own entry comes before both.
    write_text(desktop.home().data_home() / "applications/kelvane-test-order.desktop", "Categories=WebBrowser;\n");
    EXPECT_EQ(check_https_handler(), HandlerKind::Browser);
}

TEST(OpenerBrowser, HungXdgMimeCountsAsUndeterminedAfterTheLimit)
{
    FakeDesktop desktop;
    desktop.install("xdg-mime");
    desktop.script_stdout("xdg-mime", "kelvane-test-web.desktop\n");
    desktop.script_hang("xdg-mime");
    write_text(desktop.home().data_home() / "applications/kelvane-test-web.desktop", "Categories=WebBrowser;\n");
    // The hanging xdg-mime outlives the 300 ms limit, so its scripted answer is not used and the
    // handler counts as undetermined.
    EXPECT_EQ(check_https_handler(std::chrono::milliseconds(300)), HandlerKind::Undetermined);
}

// The address, with its query and its space, reaches the program as one argument, unchanged.
TEST(OpenerBrowser, FirstCandidateThatStartsGetsTheAddressUnchanged)
{
    const std::string url = "https://discord.com/oauth2/authorize?client_id=1&state=a b";
    {
        SCOPED_TRACE("handler is a browser: xdg-open first");
        FakeDesktop desktop;
        desktop.install("xdg-mime");
        desktop.script_stdout("xdg-mime", "kelvane-test-web.desktop");
        write_text(desktop.home().data_home() / "applications/kelvane-test-web.desktop", "Categories=WebBrowser;\n");
        desktop.install("xdg-open");
        desktop.install("firefox");
        ASSERT_TRUE(open_in_browser(url));
        auto calls = desktop.wait_calls_of("xdg-open");
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(FakeDesktop::args_of(calls[0]), (Args { url }));
        EXPECT_TRUE(desktop.calls_of("firefox").empty());
    }
    {
        // With a non-browser handler, xdg-open and gio are dropped and none of the fixed browsers
        // is installed. The result is the "no browser" error with xdg-mime as the only run.
        SCOPED_TRACE("handler is not a browser: generic openers never tried");
        FakeDesktop desktop;
        desktop.install("xdg-mime");
        desktop.script_stdout("xdg-mime", "kelvane-test-office.desktop");
        write_text(desktop.home().data_home() / "applications/kelvane-test-office.desktop", "Categories=Office;\n");
        desktop.install("xdg-open");
        desktop.install("gio");
        auto opened = open_in_browser(url);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().message, "no browser could be started");
        EXPECT_EQ(desktop.calls().size(), 1u) << "only xdg-mime ran";
    }
    {
        // No xdg-mime is installed, so the handler is undetermined. The trimmed BROWSER program
        // still comes before firefox, and it runs with bundle variables removed and null streams.
        SCOPED_TRACE("BROWSER first, trimmed");
        FakeDesktop desktop;
        desktop.install("my-browser");
        desktop.install("firefox");
        desktop.env().set("BROWSER", " my-browser ");
        ASSERT_TRUE(open_in_browser(url));
        auto calls = desktop.wait_calls_of("my-browser");
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(FakeDesktop::args_of(calls[0]), (Args { url }));
        EXPECT_FALSE(calls[0]["env"].contains("LD_LIBRARY_PATH"));
        EXPECT_EQ(calls[0]["fds"], json::array({ "/dev/null", "/dev/null", "/dev/null" }));
    }
    {
        // Without xdg-mime the handler is undetermined, so chromium from the fixed list starts
        // before xdg-open is reached.
        SCOPED_TRACE("undetermined: fixed browsers before the generic openers");
        FakeDesktop desktop;
        desktop.install("xdg-open");
        desktop.install("chromium");
        ASSERT_TRUE(open_in_browser(url));
        EXPECT_EQ(desktop.wait_calls_of("chromium").size(), 1u);
        EXPECT_TRUE(desktop.calls_of("xdg-open").empty());
    }
    {
        // The broken firefox fails to start and the search moves on. Opera, later in the fixed
        // list, gets the address.
        SCOPED_TRACE("a candidate that cannot start costs one attempt");
        FakeDesktop desktop;
        desktop.install_broken("firefox");
        desktop.install("opera");
        ASSERT_TRUE(open_in_browser(url));
        EXPECT_EQ(desktop.wait_calls_of("opera").size(), 1u);
    }
    {
        // When at least one candidate was tried and failed, that start error, naming firefox, is
        // returned instead of the "no browser" text.
        SCOPED_TRACE("only failures: the last start error, not 'no browser'");
        FakeDesktop desktop;
        desktop.install_broken("firefox");
        auto opened = open_in_browser(url);
        ASSERT_FALSE(opened);
        EXPECT_NE(opened.error().message, "no browser could be started");
        EXPECT_NE(opened.error().message.find("firefox"), std::string::npos);
    }
}

TEST(OpenerSteam, AsksTheDesktopToOpenSteamMain)
{
    FakeDesktop desktop;
    desktop.install("gnome-open");
    desktop.install("kde-open");
    ASSERT_TRUE(open_steam_client());
    auto calls = desktop.wait_calls_of("gnome-open");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(FakeDesktop::args_of(calls[0]), (Args { "steam://open/main" }));

    // The second FakeDesktop points PATH at its own empty bin. Nothing starts, and the error names
    // kde-open, the last opener tried.
    FakeDesktop none;
    auto opened = open_steam_client();
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().message.find("kde-open"), std::string::npos);
}

} // namespace
