// The kelvane:// handler entry, written into temporary XDG folders and registered with the real
// update-desktop-database and xdg-mime, checked with desktop-file-validate and launched by GIO.
#include "kelvane/auth/scheme_handler.hpp"
#include "kelvane/core/process.hpp"
#include "kelvane/test/planted_temporaries.hpp"
#include "kelvane/test/temp.hpp"

#include <chrono>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace kelvane;
using namespace kelvane::auth;

namespace {

// Runs a program to its end; answers its exit status and standard output.
std::pair<int, std::string> run(std::vector<std::string> argv)
{
    // Takes the first element of argv as the program and the rest as its arguments, so argv must
    // not be empty; standard error is discarded so that only standard output is captured.
    ProcessSpec spec;
    spec.program = argv.front();
    spec.args.assign(argv.begin() + 1, argv.end());
    spec.out = ProcessSpec::Output::Pipe;
    spec.err = ProcessSpec::Output::Null;
    auto child = spawn_process(spec);
    // If the spawn itself fails, the status is -1 and the spawn error's message takes the place of
    // the output, so callers can still print it as a diagnostic.
    if (!child)
        return { -1, child.error().message };
    std::string out;
    char buf[4096];
    // Reads the pipe to end of file before waiting, so a child that writes more than the pipe
    // holds cannot block while this side is waiting on it.
    for (ssize_t n; (n = ::read(child->out_fd, buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(child->out_fd);
    // The pipe is closed before the child is reaped; wait_child's result becomes the status that
    // the callers compare with 0.
    return { wait_child(child->pid), out };
}

// Used to tell an in-place file from a replaced one: a rewrite through a new file gives a new
// inode even when the text is unchanged. If stat fails, the zeroed struct yields 0.
ino_t inode_of(const fs::path& p)
{
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
}

// Each test gets a fake home whose data folder receives the entry, a temporary bin folder for
// programs, and wrapped desktop tools whose runs can be read back through tool_runs.
class SchemeHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The real desktop tools, behind wrappers that note each run.
        fs::create_directories(wrappers);
        // Each wrapper appends one line, "tool arguments", to the runs file and then execs the
        // real tool with the same arguments, so registration still takes full effect.
        for (const char* tool : { "update-desktop-database", "xdg-mime" }) {
            test::write_text(wrappers / tool,
                fmt::format("#!/bin/sh\nprintf '%s\\n' \"{} $*\" >> '{}'\nexec /usr/bin/{} \"$@\"\n", tool, runs.string(), tool));
            ::chmod((wrappers / tool).c_str(), 0755);
        }
        // The wrappers come first in PATH, so the code under test finds them before the real tools
        // in /usr/bin.
        home.env().set("PATH", wrappers.string() + ":/usr/bin:/bin");
        // Clearing these variables keeps the tools' behaviour independent of the desktop session
        // that the tests happen to run in.
        home.env().unset("DISPLAY");
        home.env().unset("XDG_CURRENT_DESKTOP");
        home.env().unset("DBUS_SESSION_BUS_ADDRESS");
        // The executable lives in the temporary bin folder; the entry's file name is derived from
        // its file name, not from the product name.
        setup.executable = bin / "kelvane-launcher";
        setup.product_name = "Kelvane Launcher";
        setup.data_home = home.data_home();
    }
    fs::path apps() const { return home.data_home() / "applications"; }
    // For the executable kelvane-launcher, the entry is kelvane-launcher-handler.desktop in the
    // fake home's applications folder.
    fs::path entry() const { return apps() / "kelvane-launcher-handler.desktop"; }
    void write_entry(std::string_view content)
    {
        fs::create_directories(apps());
        test::write_text(entry(), content);
    }
    // The desktop tools run so far, with their arguments; forgets them.
    std::vector<std::string> tool_runs()
    {
        // A missing runs file reads as no lines, so the list is empty when no tool has run.
        std::vector<std::string> out;
        std::ifstream in(runs);
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        // Deleting the file makes each call report only the runs since the previous call.
        fs::remove(runs);
        return out;
    }
    std::vector<std::string> both_tools() const
    {
        // The order matters: update-desktop-database on the applications folder first, then
        // xdg-mime making the entry the default for the scheme.
        return { "update-desktop-database " + apps().string(), "xdg-mime default kelvane-launcher-handler.desktop x-scheme-handler/kelvane" };
    }
    // Calls the real xdg-mime by absolute path, so the query bypasses the wrappers and leaves no
    // record; the answer keeps its trailing newline.
    std::string xdg_default() { return run({ "/usr/bin/xdg-mime", "query", "default", "x-scheme-handler/kelvane" }).second; }

    // Members are initialised in declaration order: bin needs bin_dir, and wrappers and runs need
    // bin, so moving these lines would read paths before they exist.
    test::FakeHome home;
    test::TempDir bin_dir { "kelvane-bin" };
    fs::path bin = bin_dir.path();
    fs::path wrappers = bin / "wrappers";
    fs::path runs = bin / "tool-runs.txt";
    HandlerSetup setup;
};

} // namespace

// Expected Exec values for each path; nullopt means the path must be refused. Quotes, dollars,
// backticks and backslashes are backslash-escaped inside the quotes, and each literal % is
// doubled, so "/x/100%u/%f" becomes "/x/100%%u/%%f" followed by the field code %u.
TEST(SchemeHandlerExec, QuotesAndEscapesThePath)
{
    struct Case {
        std::string path;
        std::optional<std::string> exec;
    } cases[] = {
        { "/usr/bin/kelvane-launcher", R"("/usr/bin/kelvane-launcher" %u)" },
        { "/home/a b/Kel vane.AppImage", R"("/home/a b/Kel vane.AppImage" %u)" },
        { R"(/x/"q"/$HOME/`id`/back\slash)", R"("/x/\"q\"/\$HOME/\`id\`/back\\slash" %u)" },
        { "/x/100%u/%f", R"("/x/100%%u/%%f" %u)" },
        { "/x/\xC3\xA9t\xC3\xA9", "\"/x/\xC3\xA9t\xC3\xA9\" %u" },
        { "/x/a\nExec=/bin/evil", std::nullopt },
        { "/x/a\rb", std::nullopt },
        { "/x/a\tb", std::nullopt },
        { std::string("/x/a\x7F"), std::nullopt },
    };
    for (const auto& c : cases) {
        auto exec = handler_exec_text(c.path);
        // Presence is compared first, and values only when both are present, so a
        // refused-versus-accepted mismatch is reported without dereferencing an empty optional.
        EXPECT_EQ(exec.has_value(), c.exec.has_value()) << c.path;
        if (exec && c.exec) {
            EXPECT_EQ(*exec, *c.exec) << c.path;
        }
    }
}

TEST_F(SchemeHandlerTest, FirstRunWritesTheEntryAndRegistersIt)
{
    ASSERT_TRUE(register_scheme_handler(setup));
    EXPECT_EQ(test::read_text(entry()),
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Kelvane Launcher\n"
        "Exec=\""
            + bin.string()
            + "/kelvane-launcher\" %u\n"
              "Terminal=false\n"
              "MimeType=x-scheme-handler/kelvane\n"
              "NoDisplay=true\n");
    // desktop-file-validate exits with 0 only when it accepts the written entry.
    auto [status, out] = run({ "/usr/bin/desktop-file-validate", entry().string() });
    EXPECT_EQ(status, 0) << out;
    // The cache line shows that the real update-desktop-database ran on the applications folder.
    EXPECT_NE(test::read_text(apps() / "mimeinfo.cache").find("x-scheme-handler/kelvane=kelvane-launcher-handler.desktop"),
        std::string::npos);
    // The real xdg-mime now names the entry as the default handler.
    EXPECT_EQ(xdg_default(), "kelvane-launcher-handler.desktop\n");
    // Each tool ran exactly once, in the required order.
    EXPECT_EQ(tool_runs(), both_tools());
}

TEST_F(SchemeHandlerTest, NameFallsBackToTheFileNameWithoutAProductName)
{
    // With no product name, Name= falls back to the entry's file name.
    setup.product_name.clear();
    ASSERT_TRUE(register_scheme_handler(setup));
    EXPECT_NE(test::read_text(entry()).find("\nName=kelvane-launcher-handler.desktop\n"), std::string::npos);
}

TEST_F(SchemeHandlerTest, ExistingEntryUpdateRules)
{
    // The Exec line written for the fixture's executable, shared by the expected texts below.
    const std::string exec = "Exec=\"" + bin.string() + "/kelvane-launcher\" %u\n";
    struct Case {
        const char* what;
        std::string before;
        std::optional<std::string> after; // none: the file is not rewritten
    } cases[] = {
        { "other types only: ours goes in front",
            "[Desktop Entry]\nType=Application\nName=Mine\nMimeType=text/plain;image/png;\n" + exec,
            "[Desktop Entry]\nType=Application\nName=Mine\nMimeType=x-scheme-handler/kelvane;text/plain;image/png;\n" + exec },
        { "no MimeType key", "[Desktop Entry]\nType=Application\nName=Mine\n" + exec,
            "[Desktop Entry]\nType=Application\nName=Mine\n" + exec + "MimeType=x-scheme-handler/kelvane;\n" },
        { "a look-alike type is not ours",
            "[Desktop Entry]\nType=Application\nName=Mine\nMimeType=x-scheme-handler/kelvane2\n" + exec,
            "[Desktop Entry]\nType=Application\nName=Mine\nMimeType=x-scheme-handler/kelvane;x-scheme-handler/kelvane2\n" + exec },
        { "listed with the same Exec: untouched",
            "# mine\n[Desktop Entry]\nType=Application\nName=Mine\nMimeType=text/plain;x-scheme-handler/kelvane;\n" + exec,
            std::nullopt },
        { "moved program: only Exec changes",
            "[Desktop Entry]\nType=Application\nName=Mine\n" "Exec=\"/old/place/kelvane-launcher\" %u\nMimeType=x-scheme-handler/kelvane\nNoDisplay=true\n",
            "[Desktop Entry]\nType=Application\nName=Mine\n" + exec + "MimeType=x-scheme-handler/kelvane\nNoDisplay=true\n" },
        { "no Desktop Entry section: left alone", "[Something Else]\nKey=value\n", std::nullopt },
        { "unparseable: written new", "not an ini file\n",
            "[Desktop Entry]\nType=Application\nName=Kelvane Launcher\n" + exec
                + "Terminal=false\nMimeType=x-scheme-handler/kelvane\nNoDisplay=true\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_entry(c.before);
        // Taken before registration so that an untouched file can be told apart from one rewritten
        // with the same text.
        ino_t before = inode_of(entry());
        // Each case starts without the cache left by the previous case's update-desktop-database
        // run.
        fs::remove(apps() / "mimeinfo.cache");
        ASSERT_TRUE(register_scheme_handler(setup));
        if (c.after) {
            EXPECT_EQ(test::read_text(entry()), *c.after);
        } else {
            EXPECT_EQ(test::read_text(entry()), c.before);
            // The same inode shows that the file was left in place and not replaced.
            EXPECT_EQ(inode_of(entry()), before) << "rewritten";
        }
        // Both programs run on every path.
        EXPECT_EQ(tool_runs(), both_tools());
        // The section-less case gives xdg-mime no handler entry to report, so the default is
        // checked only where a Desktop Entry section exists.
        if (c.before.find("[Desktop Entry]") != std::string::npos) {
            EXPECT_EQ(xdg_default(), "kelvane-launcher-handler.desktop\n");
        }
    }
}

// A kill while the entry was replaced leaves its temporary in the applications folder; the next
// registration removes ours, whether it writes the entry or finds it up to date, and nothing
// that only looks like one.
TEST_F(SchemeHandlerTest, RegisteringRemovesEntryTemporariesOfKilledSavesAndNothingElse)
{
    fs::create_directories(apps());
    test::TempDir outside("kelvane-outside");
    // Plants files that carry the prefix of the entry's atomic-save temporaries, with a truncated
    // entry text such as a killed save would leave, next to files that only look like them.
    const test::PlantedTemporaries planted(
        apps(), { test::atomic_temporary_prefix(entry()) }, outside.path(), "[Desktop Entry]\nType=Appl");
    // The first pass writes the entry and the second finds it up to date; the cleanup must happen
    // on both.
    for (const char* run : { "entry written", "entry up to date" }) {
        SCOPED_TRACE(run);
        // Planted again before each pass, because the previous registration removed its own
        // temporaries.
        planted.plant();
        ASSERT_TRUE(register_scheme_handler(setup));
        planted.expect_only_ours_removed();
        EXPECT_EQ(tool_runs(), both_tools());
    }
    // After both passes the entry still lists the scheme type on its own line.
    EXPECT_NE(test::read_text(entry()).find("\nMimeType=x-scheme-handler/kelvane\n"), std::string::npos);
}

TEST_F(SchemeHandlerTest, AppImagePathWinsOverTheExecutable)
{
    setup.appimage = "/opt/apps/Kelvane Launcher.AppImage";
    ASSERT_TRUE(register_scheme_handler(setup));
    // The AppImage path replaces the executable in Exec and is quoted because it contains a blank.
    EXPECT_NE(test::read_text(entry()).find("\nExec=\"/opt/apps/Kelvane Launcher.AppImage\" %u\n"), std::string::npos);
    // The entry is still named after the running program.
    EXPECT_TRUE(fs::exists(entry()));
}

TEST_F(SchemeHandlerTest, PathWithBlanksAndQuotesLaunchesWithExactlyTheAddress)
{
    // A program at a hostile path that records its arguments; GIO launches it as the desktop would.
    // (A literal % is escaped as %% too, but GIO looks the unexpanded path up and would refuse
    // the entry, so the launch check leaves it out; the Exec table covers it.)
    fs::path odd = bin / "my games/\"quoted\" $HOME `id` back\\slash";
    fs::create_directories(odd);
    fs::path record = bin / "argv.txt";
    setup.executable = odd / "kelvane-launcher";
    // The script writes $0 and each argument on its own line to a .tmp file and then renames it,
    // so the polling below never reads a half-written record.
    test::write_text(setup.executable, "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > \"$KELVANE_RECORD.tmp\"\n"
                                       "mv \"$KELVANE_RECORD.tmp\" \"$KELVANE_RECORD\"\n");
    ::chmod(setup.executable.c_str(), 0755);
    // The launched script finds the record path in its inherited environment.
    home.env().set("KELVANE_RECORD", record.string());
    ASSERT_TRUE(register_scheme_handler(setup));
    auto [status, out] = run({ "/usr/bin/desktop-file-validate", entry().string() });
    EXPECT_EQ(status, 0) << out;

    // GIO parses the file as written, so this checks the real Exec quoting and not a copy of the
    // expected text.
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry().c_str());
    ASSERT_NE(info, nullptr);
    // The %2F must reach the program undecoded.
    const char* address = "kelvane://discordauth/tok%2Fen";
    // A one-element list on the stack holds data, next and prev, so nothing needs freeing
    // afterwards.
    GList uris { const_cast<char*>(address), nullptr, nullptr };
    GError* error = nullptr;
    ASSERT_TRUE(g_app_info_launch_uris(G_APP_INFO(info), &uris, nullptr, &error)) << (error ? error->message : "");
    g_object_unref(info);
    // The launch is asynchronous: polls for up to 3000 × 10 ms = 30 s.
    for (int i = 0; i < 3000 && !fs::exists(record); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Exactly two lines: the path as $0 and the address as a single argument, which shows that GIO
    // rebuilt the path from the quoting and %u gave one argument.
    EXPECT_EQ(test::read_text(record), setup.executable.string() + "\n" + address + "\n");
}

TEST_F(SchemeHandlerTest, PathWithALineBreakIsRefusedAndNothingIsWritten)
{
    // A line break in a folder name would start a new key in the entry, so registration must fail.
    setup.executable = bin / "evil\nExec=/bin/sh" / "kelvane-launcher";
    auto r = register_scheme_handler(setup);
    ASSERT_FALSE(r);
    // The refusal comes before any file is written and before either tool runs.
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_TRUE(tool_runs().empty());
}

TEST_F(SchemeHandlerTest, MissingUpdateDesktopDatabaseSkipsXdgMime)
{
    // A PATH with a recording xdg-mime but no update-desktop-database.
    fs::path tools = bin / "tools";
    fs::path marker = bin / "xdg-mime-ran";
    test::write_text(tools / "xdg-mime", "#!/bin/sh\n: > '" + marker.string() + "'\n");
    ::chmod((tools / "xdg-mime").c_str(), 0755);
    // PATH holds only the tools folder, so update-desktop-database cannot be found.
    home.env().set("PATH", tools.string());
    auto r = register_scheme_handler(setup);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("update-desktop-database"), std::string::npos) << r.error().message;
    // The entry is written before the tools run; the failure of the first tool stops the second,
    // so the marker never appears.
    EXPECT_TRUE(fs::exists(entry()));
    EXPECT_FALSE(fs::exists(marker));
}
