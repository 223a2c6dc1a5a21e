// The system checks in the real window, under tests/support/gui-env (Xvfb, a private bus with no
// Secret Service, a temporary HOME): the test copy of the launcher runs with an empty PATH folder,
// so no Wine is found and a blocking check fails. The start-up dialog must show the distribution's
// name and the failing checks with their install commands, and the drawer's System section must
// list them with the colour of their severity. Screenshots of both go to the build's artefacts.
// What the page must show is worked out here by the same checks over the same machine and PATH.
#include "kelvane/core/headless_app.hpp"
#include "kelvane/launch/checks.hpp"
#include "kelvane/test/https_server.hpp"
#include "kelvane/test/launcher_run.hpp"

#include <algorithm>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace kelvane;
using namespace kelvane::launch;
using namespace kelvane::test;

namespace {

// The rows of the check list under `root` (a selector), the theme's two dot colours as computed
// colours, and the texts around them.
constexpr const char* kReadRows = R"(
    const colour = (name) => {
        const probe = document.createElement('div');
        probe.style.backgroundColor = `var(${name})`;
        document.body.appendChild(probe);
        const c = getComputedStyle(probe).backgroundColor;
        probe.remove();
        return c;
    };
    const rowsUnder = (root) => root ? [...root.querySelectorAll('[data-testid=check-row]')].map((r) => {
        const dot = r.querySelector('[data-testid=check-dot]');
        const text = r.children[1];
        return { id: r.dataset.checkId, severity: dot.dataset.severity, dot: getComputedStyle(dot).backgroundColor,
                 title: text.children[0].textContent, impact: text.children[1].textContent,
                 install: r.querySelector('button')?.textContent ?? null };
    }) : null;
    const danger = colour('--color-danger'), warn = colour('--color-warn');
)";

// The boxes of the texts of the elements under `selector` that the window shows: in view, and
// neither covered nor scrolled away.
constexpr const char* kShownTexts = R"(
    const box = (e) => { const range = document.createRange(); range.selectNodeContents(e); return range.getBoundingClientRect(); };
    return [...document.querySelectorAll(selector)].filter((e) => {
        const r = box(e);
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return r.width > 0 && hit && e.contains(hit);
    }).map((e) => {
        const r = box(e);
        return { x: Math.round(r.left), y: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height) };
    });)";

class ChecksInTheWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* home = std::getenv("HOME");
        ASSERT_TRUE(home && std::string_view(home).find("kelvane-gui-") != std::string_view::npos)
            << "run me through tests/support/gui-env";
        fs::create_directories(bin);
        fs::create_directories(probe);

        // The checks as the launcher will see them: the same HOME, bus and machine, this PATH.
        EnvScope env;
        env.set("PATH", bin.string());
        PreflightInputs inputs = PreflightInputs::current();
        inputs.compat_scan = [] { return compat::scan_compat_tools(); };
        HeadlessApp app(work / "data");
        expected = run_system_checks(app, inputs);
        ASSERT_TRUE(expected.has_blocking()) << "no Wine on an empty PATH should block";

        launcher = std::make_unique<LauncherRun>(KELVANE_E2E_LAUNCHER,
            std::vector<std::pair<std::string, std::string>> {
                { "KELVANE_E2E_API_BASE", "https://127.0.0.1:" + std::to_string(unused_port()) },
                { "KELVANE_E2E_PROBE_DIR", probe.string() },
                { "PATH", bin.string() },
            },
            output);
        ASSERT_TRUE(launcher->started());
    }
    void TearDown() override { launcher.reset(); }

    std::optional<json> page(const std::string& body) { return run_in_page(probe, *launcher, body); }
    std::string diagnostics()
    {
        return "log:\n" + read_or_empty(launcher_log()) + "\noutput:\n" + read_or_empty(output);
    }

    // Waits until `body` answers an object whose "rows" is a non-empty list.
    json wait_rows(const std::string& body)
    {
        json got;
        EXPECT_TRUE(wait_for([&] {
            got = page(kReadRows + body).value_or(json());
            return (got.is_object() && got["rows"].is_array() && !got["rows"].empty()) || !launcher->running();
        }) && launcher->running())
            << got.dump() << "\n"
            << diagnostics();
        return got;
    }

    // Every failing check of the expected report, in order, drawn with its own texts and the
    // colour of its severity.
    void expect_failing_rows(const json& got, const std::string& where)
    {
        std::vector<const CheckItem*> failing;
        for (const CheckItem& c : expected.checks)
            if (!c.ok)
                failing.push_back(&c);
        const json& rows = got["rows"];
        ASSERT_EQ(rows.size(), failing.size()) << where << ": " << got.dump();
        for (std::size_t i = 0; i < failing.size(); ++i) {
            const CheckItem& c = *failing[i];
            const json& row = rows[i];
            EXPECT_EQ(row["id"], c.id) << where;
            EXPECT_EQ(row["title"], c.title) << where;
            EXPECT_EQ(row["impact"], c.impact) << where;
            EXPECT_EQ(row["install"], c.install ? json(*c.install) : json(nullptr)) << where;
            EXPECT_EQ(row["severity"], c.degraded ? "degraded" : "blocking") << where;
            EXPECT_EQ(row["dot"], c.degraded ? got["warn"] : got["danger"]) << where << " " << c.id;
        }
        EXPECT_NE(got["danger"], got["warn"]);
    }

    // Keeps a picture of the window once it shows the texts under `checked` (a selector) that the
    // page shows: the screen lags the page.
    void screenshot(const std::string& name, const std::string& checked)
    {
        page(kPageSettledScript);
        std::optional<WindowGeometry> window;
        ASSERT_TRUE(wait_for([&] { return (window = launcher_window()).has_value(); })) << diagnostics();
        const json texts = page("const selector = " + json(checked).dump() + ";" + kShownTexts).value_or(json());
        ASSERT_TRUE(texts.is_array() && !texts.empty()) << texts.dump();
        const fs::path shot = fs::path(KELVANE_ARTEFACTS) / name;
        EXPECT_TRUE(save_window_screenshot_showing(*window, shot,
            [&](const fs::path& picture) {
                return std::all_of(texts.begin(), texts.end(),
                    [&](const json& text) { return text_in_box(picture, screen_box(text)); });
            }))
            << shot << " does not show " << texts.dump();
    }

    TempDir work { "kelvane-checks-gui" };
    fs::path bin = work / "bin";
    fs::path probe = work / "probe";
    fs::path output = work / "launcher-output.txt";
    PreflightReport expected;
    std::unique_ptr<LauncherRun> launcher;
};

} // namespace

TEST_F(ChecksInTheWindow, StartUpDialogAndDrawerShowTheFailingChecks)
{
    // The start-up dialog, once the splash has ended.
    json dialog = wait_rows(R"(
        const d = document.querySelector('[role=dialog][aria-labelledby=preflight-title]');
        return { heading: d?.querySelector('#preflight-title')?.textContent ?? null,
                 line: d?.querySelector('#preflight-title + p')?.textContent ?? null,
                 rows: rowsUnder(d), danger, warn };)");
    ASSERT_TRUE(dialog.is_object());
    EXPECT_EQ(dialog["heading"], "Some things are missing");
    EXPECT_EQ(dialog["line"],
        "Detected " + expected.distro
            + ". The launcher still opens, but parts of it will not work until you install these.");
    expect_failing_rows(dialog, "dialog");
    const auto compat
        = std::find_if(dialog["rows"].begin(), dialog["rows"].end(), [](const json& r) { return r["id"] == "compat"; });
    ASSERT_NE(compat, dialog["rows"].end()) << dialog.dump();
    EXPECT_EQ((*compat)["title"], "Wine (selected in Settings)");
    screenshot("preflight-dialog.png", "#preflight-title, [data-testid=check-row] > :nth-child(2) > :first-child");

    // Continue closes it; the drawer's System section lists the same checks.
    page("[...document.querySelectorAll('button')].find((b) => b.textContent === 'Continue').click(); return true;");
    page("document.querySelector('button[aria-label=Settings]').click(); return true;");
    json drawer = wait_rows(R"(
        const aside = document.querySelector('aside[aria-labelledby=settings-title]');
        const system = aside && [...aside.querySelectorAll('section')].find((s) => s.querySelector('h3')?.textContent === 'System');
        system?.scrollIntoView();
        return { dialog: !!document.querySelector('[aria-labelledby=preflight-title]'), rows: rowsUnder(system), danger, warn };)");
    ASSERT_TRUE(drawer.is_object());
    EXPECT_EQ(drawer["dialog"], false);
    expect_failing_rows(drawer, "drawer");
    screenshot("preflight-drawer.png", "#settings-title, [data-testid=check-row] > :nth-child(2) > :first-child");
}
