// The launcher's page end to end with no network, under tests/support/gui-env: the test copy of
// the launcher (tests/auth's probe build: same main and modules) with its backend at a loopback
// port that refuses connections and the media host unresolvable. After the splash the main view
// says OFFLINE on the play button over the still background image, a screenshot of it goes to
// the build's artefacts, and the page's own Close button ends the process with 0.
#include "kelvane/core/json.hpp"
#include "kelvane/test/launcher_run.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>

namespace fs = std::filesystem;
using namespace kelvane;
using namespace kelvane::test;

namespace {

// A loopback port that is ours (bound) but never listens: every connection is refused at once.
class RefusingPort {
public:
    RefusingPort()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0
            && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~RefusingPort()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

class LauncherPage : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* home = std::getenv("HOME");
        ASSERT_TRUE(home && std::string_view(home).find("kelvane-gui-") != std::string_view::npos)
            << "run me through tests/support/gui-env";
        ASSERT_NE(port.port(), 0);
        fs::create_directories(probe);
        // The start-up check dialog would cover the view photographed here (the checks in the
        // window have a test of their own): every check is hidden from it.
        write_text(launcher_log().parent_path().parent_path() / "storage.json",
            R"({"dismissed_checks":"browser,compat,keyring,gst-audio,h264,alsa"})");
        launcher = std::make_unique<LauncherRun>(KELVANE_E2E_LAUNCHER,
            std::vector<std::pair<std::string, std::string>> {
                { "KELVANE_E2E_API_BASE", "https://127.0.0.1:" + std::to_string(port.port()) },
                { "KELVANE_E2E_PROBE_DIR", probe.string() },
            },
            output);
        ASSERT_TRUE(launcher->started());
    }
    void TearDown() override { launcher.reset(); }

    // Runs an async function body in the page (through the probe); its result, or nullopt when
    // the launcher ended first.
    std::optional<json> page(const std::string& body) { return run_in_page(probe, *launcher, body); }
    std::string diagnostics() { return "log:\n" + read_or_empty(launcher_log()) + "\noutput:\n" + read_or_empty(output); }

    RefusingPort port;
    TempDir work { "kelvane-page-e2e" };
    fs::path probe = work / "probe";
    fs::path output = work / "launcher-output.txt";
    std::unique_ptr<LauncherRun> launcher;
};

} // namespace

TEST_F(LauncherPage, OfflineMainViewShowsTheStillBackgroundAndCloseEndsWithZero)
{
    // The main view replaces the splash; its play button settles on OFFLINE.
    json view;
    ASSERT_TRUE(wait_for([&] {
        view = page(R"(return {
            splash: !!document.querySelector('[data-testid=splash]'),
            button: document.querySelector('main [data-testid=play-button]')?.innerText.trim() ?? null };)")
                   .value_or(json());
        return (view.is_object() && view["button"] == "OFFLINE") || !launcher->running();
    }) && launcher->running()) << view.dump() << "\n" << diagnostics();
    EXPECT_EQ(view["splash"], false);

    // The media host is unreachable: no video, the still image, drawn.
    json background;
    EXPECT_TRUE(wait_for([&] {
        background = page(R"(const img = document.querySelector('[data-testid=background-image]');
            return { video: !!document.querySelector('[data-testid=background-video]'),
                     image: !!img && img.complete && img.naturalWidth > 0 };)")
                         .value_or(json());
        return (background.is_object() && background["video"] == false && background["image"] == true)
            || !launcher->running();
    }) && launcher->running()) << background.dump() << "\n" << diagnostics();

    // The screenshot, once the entrance animations have ended and a frame has been painted.
    page(kPageSettledScript);
    const fs::path shot = fs::path(KELVANE_SHELL_ARTEFACTS) / "launcher-page-offline.png";
    ASSERT_TRUE(save_window_screenshot(shot)) << diagnostics();
    // A drawn page, not an empty window: the background image alone has thousands of colours.
    auto colours = tool_output({ "/usr/bin/identify", "-format", "%k", shot.string() });
    ASSERT_TRUE(colours);
    EXPECT_GT(std::atoi(colours->c_str()), 1000) << shot;

    // The title bar's own Close button ends the launcher, with 0.
    page("document.querySelector('button[aria-label=\"Close window\"]').click(); return true;");
    EXPECT_EQ(launcher->wait_exit(), std::optional<int>(0)) << diagnostics();
}
