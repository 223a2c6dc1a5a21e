// End to end: the launcher's window under Xvfb on a private bus with a keyring, its backend a
// loopback https server. "Login" on the page opens the authorize link in a (fake) browser, the
// desktop hands kelvane://discordauth/<token> to a second start through the registered handler,
// the page says so, the session is in the keyring, and a restart restores it. No token in any log.
#include "kelvane/auth/scheme_handler.hpp"
#include "kelvane/auth/sign_in.hpp"
#include "kelvane/core/json.hpp"
#include "kelvane/core/process.hpp"
#include "kelvane/secret/session_store.hpp"
#include "kelvane/test/https_server.hpp"
#include "kelvane/test/temp.hpp"

#include <csignal>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace fs = std::filesystem;
using namespace kelvane;
using namespace kelvane::test;
using namespace std::chrono_literals;

namespace {

// The backend route accepts only this exact value, and the final check searches every log for it.
constexpr const char* kToken = "e2e-Tok3n.abc_DEF-123";

// Gives an empty string for a missing file, so failure messages can include the launcher's output
// before it has written any.
std::string read_or_empty(const fs::path& p)
{
    std::error_code ec;
    return fs::exists(p, ec) ? read_text(p) : std::string();
}

// Drives a real launcher process. Its output goes to run_log, its page is reached through files in
// the probe folder, and its browser is a script that appends each argument as a line to
// browser.txt.
class SignInEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* home = std::getenv("HOME");
        // A HOME containing "kelvane-bus-" shows the test runs inside the private-bus wrapper, so
        // the keyring and desktop entries it touches are not the user's.
        ASSERT_TRUE(home && std::string_view(home).find("kelvane-bus-") != std::string_view::npos)
            << "run me through tests/support/gui-env and tests/support/private-bus --keyring";
        ASSERT_TRUE(std::getenv("DISPLAY"));

        server.route("/Client/BackendStatus", [](const ServedRequest&) { return text_reply(200, "0"); });
        // Answers status 5 only when the JSON body's token is kToken. Any other token, or a body
        // that does not parse, gets status 1.
        server.route("/Client/LauncherAuth", [](const ServedRequest& r) {
            auto body = json::parse(r.body, nullptr, false);
            bool ours = !body.is_discarded() && body.value("token", "") == kToken;
            return json_reply(ours ? R"({"status":5})" : R"({"status":1})");
        });

        fs::create_directories(bin);
        fs::create_directories(probe);
        // The fake browser records its arguments, one per line, so the test can compare the exact
        // link it was given.
        write_text(bin / "browser", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + (work / "browser.txt").string() + "'\n");
        ::chmod((bin / "browser").c_str(), 0755);
    }
    void TearDown() override { stop(); }

    void start()
    {
        ProcessSpec spec;
        spec.program = KELVANE_E2E_LAUNCHER;
        spec.set_env = {
            { "KELVANE_E2E_API_BASE", server.base_url() },
            { "KELVANE_E2E_CA", test_pki().ca_cert.string() },
            { "KELVANE_E2E_PROBE_DIR", probe.string() },
            { "BROWSER", (bin / "browser").string() },
            { "PATH", bin.string() + ":/usr/bin:/bin" },
        };
        // A new process group lets stop() signal -pid, which reaches the launcher and any children
        // it started.
        spec.new_process_group = true;
        spec.out = ProcessSpec::Output::AppendFile;
        spec.err = ProcessSpec::Output::AppendFile;
        spec.out_file = run_log;
        auto child = spawn_process(spec);
        ASSERT_TRUE(child) << child.error().message;
        pid = child->pid;
    }
    // Resets pid after reaping, so the TearDown call after an explicit stop() does nothing.
    void stop()
    {
        if (pid <= 0)
            return;
        ::kill(-pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }

    // Runs an async function body in the page; answers its result.
    json page(const std::string& body)
    {
        // Any old answer is removed first, so a stale file cannot be taken for this reply.
        fs::path answer = probe / "answer.json";
        fs::remove(answer);
        write_text(probe / "request.js.tmp", body);
        // The script is written under a temporary name and then renamed, so the probe never reads
        // a half-written request.
        fs::rename(probe / "request.js.tmp", probe / "request.js");
        EXPECT_TRUE(wait_for([&] { return fs::exists(answer) || !running(); })) << "the page never answered";
        // Parsing without exceptions turns a bad answer into a discarded value. That value is
        // reported with the run log, and null is returned.
        json reply = json::parse(read_or_empty(answer), nullptr, false);
        fs::remove(answer);
        if (reply.is_discarded() || !reply.contains("value")) {
            ADD_FAILURE() << "page script failed: " << reply.dump() << "\n" << read_or_empty(run_log);
            return nullptr;
        }
        return reply["value"];
    }
    // waitpid with WNOHANG returns 0 only while the child is alive and not yet reaped.
    bool running() const { return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }
    // Gives the button text as a JSON dump, such as "\"LOGIN\"", or "null" when the button is
    // absent. Callers compare against dumps.
    std::string button() { return page("return document.querySelector('[data-testid=play-button]')?.innerText.trim() ?? null;").dump(); }
    bool page_says(std::string_view text)
    {
        json shown = page("return document.body.innerText;");
        return shown.is_string() && shown.get_ref<const std::string&>().find(text) != std::string::npos;
    }
    bool wait_for_button(std::string_view state)
    {
        // The wait ends early if the launcher exits, and the trailing running() turns that exit
        // into a failure.
        return wait_for([&] { return button() == json(state).dump() || !running(); }) && running();
    }
    // The page is shown and its own start-up has run.
    bool wait_for_page_start()
    {
        return wait_for([&] {
            std::string shown = button();
            // "null" means the button is not in the page yet, and "LOADING" means the page's
            // start-up has not finished.
            return (shown != "null" && shown != "\"LOADING\"") || !running();
        }) && running();
    }
    std::vector<std::string> all_logs() const
    {
        std::vector<std::string> logs { read_or_empty(run_log) };
        // The launcher's own log files live under the data folder's app-id directory. Both they
        // and the run output are searched for the token.
        fs::path dir = fs::path(std::getenv("XDG_DATA_HOME")) / "cc.kelvane.launcher.community" / "logs";
        std::error_code ec;
        // The error_code overload ends the loop quietly when the logs folder does not exist.
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            logs.push_back(read_text(it->path()));
        return logs;
    }

    HttpsServer server;
    TempDir work_dir { "kelvane-e2e" };
    fs::path work = work_dir.path();
    fs::path bin = work / "bin";
    fs::path probe = work / "probe";
    fs::path run_log = work / "launcher-output.txt";
    pid_t pid = -1;
};

} // namespace

TEST_F(SignInEndToEnd, LoginThroughBrowserAndDesktopHandlerSurvivesARestart)
{
    start();
    // LOGIN shows that the launcher started signed out and that the page reached the backend.
    ASSERT_TRUE(wait_for_button("LOGIN")) << button() << "\n" << read_or_empty(run_log);

    // The start-up task registered the handler the desktop will use.
    fs::path entry = fs::path(std::getenv("XDG_DATA_HOME")) / "applications" / "kelvane-launcher-handler.desktop";
    ASSERT_TRUE(fs::exists(entry));
    // The Exec line must quote the launcher path and pass %u, so the desktop hands the address
    // over as an argument.
    EXPECT_NE(read_text(entry).find(std::string("Exec=\"") + KELVANE_E2E_LAUNCHER + "\" %u\n"), std::string::npos) << read_text(entry);

    // "Login" on the page: the browser gets the authorize link.
    page("document.querySelector('[data-testid=play-button]').click(); return true;");
    ASSERT_TRUE(wait_for([&] { return !read_or_empty(work / "browser.txt").empty(); }));
    // The browser must get exactly one line: the authorize link for the built-in client id.
    EXPECT_EQ(read_text(work / "browser.txt"), auth::build_authorize_url(auth::builtin_client_id()) + "\n");

    // The browser's redirect, opened through the desktop: a second start with the address.
    ProcessSpec open;
    // gio open resolves the kelvane scheme through the registered handler, which starts the
    // launcher a second time with the address.
    open.program = "/usr/bin/gio";
    open.args = { "open", std::string("kelvane://discordauth/") + kToken };
    open.out = ProcessSpec::Output::AppendFile;
    open.err = ProcessSpec::Output::AppendFile;
    open.out_file = run_log;
    auto opener = spawn_process(open);
    ASSERT_TRUE(opener) << opener.error().message;
    EXPECT_EQ(wait_child(opener->pid), 0) << read_or_empty(run_log);

    // The notice must appear in the first instance's page while it keeps running, so the second
    // start passed the address on.
    ASSERT_TRUE(wait_for([&] { return page_says("Successfully logged in!") || !running(); }) && running()) << read_or_empty(run_log);
    EXPECT_TRUE(wait_for_button("DOWNLOAD")) << button();
    EXPECT_EQ(secret::keyring_read(), kToken) << "the session is in the keyring";
    // One request means the address was checked once, not once per start.
    EXPECT_EQ(server.requests_to("/Client/LauncherAuth"), 1u);

    // A new run restores the session from the keyring once the backend has checked it again.
    stop();
    start();
    // The second run checks the keyring session with the backend again, which is why two auth
    // requests are expected below.
    ASSERT_TRUE(wait_for_page_start()) << read_or_empty(run_log);
    const std::string signed_in = R"({"loggedIn":true,"insecureStorage":false})";
    std::string info;
    EXPECT_TRUE(wait_for([&] {
        // JSON.stringify makes the answer a string, so it can be compared byte for byte with
        // signed_in.
        info = page("return JSON.stringify(await window.__KELVANE_IPC__.invoke('session_info'));").get<std::string>();
        return info == signed_in || !running();
    }) && running()) << info << "\n" << read_or_empty(run_log);
    EXPECT_EQ(server.requests_to("/Client/LauncherAuth"), 2u);
    stop();

    // Every log is searched: the captured stdout and stderr and each file in the launcher's logs
    // folder.
    for (const auto& log : all_logs())
        EXPECT_EQ(log.find(kToken), std::string::npos) << "a log holds the token:\n" << log;
}
