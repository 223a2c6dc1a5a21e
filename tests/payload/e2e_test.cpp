// End to end under tests/support/gui-env: the test copy of the launcher (tests/auth's probe build,
// checking the official launcher against this test's minisign key), its backend and the official
// download server one loopback https server, ALSA writing to a file through HOME's .asoundrc.
// "Get files from the official launcher" in the settings drawer is pressed through the page: the
// button says it works, the progress card walks through the download and the check, the success
// toast appears, the music controls come up playing the staged track (samples reach the file),
// and a second press answers that all is up to date.
#include "fixtures.hpp"
#include "kelvane/core/json.hpp"
#include "kelvane/test/https_server.hpp"
#include "kelvane/test/launcher_run.hpp"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>

namespace fs = std::filesystem;
using namespace kelvane;
using namespace kelvane::test;
using kelvane::payload::test::base64;
using kelvane::payload::test::complete_client_files_tree;
using kelvane::payload::test::make_squashfs;
using kelvane::payload::test::MinisignKey;
using kelvane::payload::test::TreeSpec;

namespace {

constexpr std::uint64_t kImageOffset = 945000;
// Hashing this much keeps "Verifying" on the card for more than a frame.
constexpr std::size_t kTrailingBytes = 64u << 20;

// Records, from inside the page, every label the progress card shows, every toast and every text
// of the drawer's fetch button, so short-lived states are not missed between two looks.
constexpr const char* kRecorder = R"(
  if (!window.__seen) {
    window.__seen = { labels: [], toasts: [], fetch: [] };
    const toasts = new WeakSet();
    const note = (list, text) => { if (text && list[list.length - 1] !== text) list.push(text); };
    const look = () => {
      note(window.__seen.labels, document.querySelector('[data-testid=progress-label]')?.innerText.trim());
      for (const t of document.querySelectorAll('[role=status]')) {
        if (toasts.has(t)) continue;
        toasts.add(t);
        window.__seen.toasts.push(t.firstElementChild?.innerText.trim() ?? '');
      }
      note(window.__seen.fetch, window.__fetchButton()?.innerText.trim());
    };
    window.__fetchButton = () => {
      const label = [...document.querySelectorAll('[role=dialog] div')]
        .find((d) => d.childElementCount === 0 && d.textContent === 'Get files from the official launcher');
      return label?.parentElement?.parentElement?.querySelector('button') ?? null;
    };
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  }
  return true;)";

class OfficialStagingEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* home = std::getenv("HOME");
        ASSERT_TRUE(home && std::string_view(home).find("kelvane-gui-") != std::string_view::npos)
            << "run me through tests/support/gui-env";
        fs::create_directories(probe);
        fs::create_directories(tmp);
        // The start-up check dialog would cover the view photographed here (the checks in the
        // window have a test of their own): every check is hidden from it.
        write_text(launcher_log().parent_path().parent_path() / "storage.json",
            R"({"dismissed_checks":"browser,compat,keyring,gst-audio,h264,alsa"})");

        // ALSA's default device is a file over the null device.
        write_text(fs::path(home) / ".asoundrc",
            "pcm.!default {\n  type file\n  slave.pcm \"null\"\n  file \"" + samples.string()
                + "\"\n  format \"raw\"\n}\n");

        // A real two-second tone as the one track, and bytes after the image that only the hash reads.
        const fs::path wav = work / "tone.wav";
        const fs::path mp3 = work / "Staged Track.mp3";
        ASSERT_EQ(payload::test::run({ "sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav.string(), "synth", "2",
                                         "sine", "440", "vol", "0.5" })
                      .status,
            0);
        ASSERT_EQ(payload::test::run({ "lame", "--quiet", wav.string(), mp3.string() }).status, 0);
        TreeSpec tree = complete_client_files_tree();
        tree.files.emplace_back("usr/lib/kelvane-launcher/music/Staged Track.mp3", read_text(mp3));
        payload::test::write_appimage(appimage, make_squashfs(work, tree), kImageOffset);
        {
            std::ofstream out(appimage, std::ios::binary | std::ios::app);
            out << std::string(kTrailingBytes, '\x5a');
        }
        const MinisignKey key = MinisignKey::generate(work / "key");
        const std::string signature = base64(key.sign(appimage));

        server.route("/Client/BackendStatus", [](const ServedRequest&) { return text_reply(200, "0"); });
        const std::string manifest = json {
            { "version", "2.4.0" },
            { "platforms",
                { { "linux-x86_64",
                    { { "url", server.url("/downloads/official.AppImage") }, { "signature", signature } } } } }
        }.dump();
        server.route("/Client/UpdateLauncher", [manifest](const ServedRequest&) { return json_reply(manifest); });
        server.route("/downloads/official.AppImage", [this](const ServedRequest&) {
            HttpReply reply;
            reply.body_file = appimage;
            return reply;
        });

        // The start-up check dialog would cover the drawer driven here (the checks in the window
        // have a test of their own): every check is hidden from it.
        write_text(launcher_log().parent_path().parent_path() / "storage.json",
            R"({"dismissed_checks":"browser,compat,keyring,gst-audio,h264,alsa"})");
        launcher = std::make_unique<LauncherRun>(KELVANE_E2E_LAUNCHER,
            std::vector<std::pair<std::string, std::string>> {
                { "KELVANE_E2E_API_BASE", server.base_url() },
                { "KELVANE_E2E_CA", test_pki().ca_cert.string() },
                { "KELVANE_E2E_PROBE_DIR", probe.string() },
                { "KELVANE_E2E_OFFICIAL_KEY", key.public_key },
                { "TMPDIR", tmp.string() },
            },
            output);
        ASSERT_TRUE(launcher->started());
    }
    void TearDown() override { launcher.reset(); }

    std::optional<json> page(const std::string& body) { return run_in_page(probe, *launcher, body); }
    // Waits until the page expression (a function body answering a value) gives `expected`.
    bool page_shows(const std::string& body, const json& expected, json* last = nullptr)
    {
        return wait_for_page(probe, *launcher, body, expected, last);
    }
    json seen() { return page("return window.__seen;").value_or(json()); }
    std::string diagnostics()
    {
        return "log:\n" + read_or_empty(launcher_log()) + "\noutput:\n" + read_or_empty(output);
    }
    std::uintmax_t samples_written()
    {
        std::error_code ec;
        const auto size = fs::file_size(samples, ec);
        return ec ? 0 : size;
    }

    HttpsServer server;
    TempDir work_dir { "kelvane-staging-e2e" };
    fs::path work = work_dir.path();
    fs::path probe = work / "probe";
    fs::path tmp = work / "tmp";
    fs::path appimage = work / "official.AppImage";
    fs::path samples = work / "samples.raw";
    fs::path output = work / "launcher-output.txt";
    std::unique_ptr<LauncherRun> launcher;
};

} // namespace

TEST_F(OfficialStagingEndToEnd, DrawerFetchStagesFilesStartsTheStagedTrackAndThenIsUpToDate)
{
    // The main view is up and has no music to control yet.
    json state;
    ASSERT_TRUE(page_shows(
        "return document.querySelector('main [data-testid=play-button]')?.innerText.trim() ?? null;", "LOGIN", &state))
        << state.dump() << "\n"
        << diagnostics();
    EXPECT_EQ(page("return !!document.querySelector('[data-testid=music-controls]');"), json(false));

    ASSERT_TRUE(page(kRecorder));
    page("document.querySelector('button[aria-label=Settings]').click(); return true;");
    ASSERT_TRUE(page_shows("return window.__fetchButton()?.innerText.trim() ?? null;", "Fetch", &state))
        << state.dump();
    page("window.__fetchButton().click(); return true;");

    const std::string staged = "Game files staged from the official launcher.";
    json recorded;
    ASSERT_TRUE(wait_for([&] {
        recorded = seen();
        return (recorded.is_object() && !recorded["toasts"].empty() && recorded["fetch"].size() >= 3)
            || !launcher->running();
    }) && launcher->running())
        << recorded.dump() << "\n"
        << diagnostics();
    EXPECT_EQ(recorded["toasts"], json::array({ staged })) << diagnostics();
    EXPECT_EQ(recorded["fetch"], json::array({ "Fetch", "Working…", "Fetch" }));
    // A progress label the page has not shown yet is replaced by a newer one while the page lags,
    // and the last can fall together with the card's closing: the card shows some of the steps,
    // always in their order. That each step ran is shown by the files staged below.
    const json labels = recorded["labels"];
    const json steps = json::array({ "Contacting the official download server", "Downloading the official launcher",
        "Verifying the official launcher", "Extracting game files from the official launcher" });
    EXPECT_FALSE(labels.empty());
    auto step = steps.begin();
    for (const auto& label : labels)
        step = std::find(step, steps.end(), label);
    EXPECT_NE(step, steps.end()) << "labels out of order or unknown: " << labels.dump();
    EXPECT_EQ(page("return !!document.querySelector('[data-testid=progress-card]');"), json(false))
        << "the card closes at the end";

    // musicStaged set the music up: the staged track plays and its samples reach the device.
    const fs::path data = fs::path(std::getenv("XDG_DATA_HOME")) / "cc.kelvane.launcher.community";
    EXPECT_EQ(payload::test::folder_content(data / "payload").size(), 6u) << "five client files and the version marker";
    EXPECT_TRUE(fs::exists(data / "music" / "Staged Track.mp3"));
    EXPECT_TRUE(page_shows(R"(const c = document.querySelector('[data-testid=music-controls]');
        return c ? { title: c.querySelector('[data-testid=music-title]')?.innerText.trim(),
                     pause: !!c.querySelector('button[aria-label=Pause]') } : null;)",
        json { { "title", "Staged Track" }, { "pause", true } }, &state))
        << state.dump() << "\n"
        << diagnostics();
    EXPECT_TRUE(wait_for([&] { return samples_written() > 0; })) << "no samples reached ALSA\n" << diagnostics();

    // The screenshot: the drawer closed, the music controls showing the staged track.
    page("document.querySelector('button[aria-label=\"Close settings\"]').click(); return true;");
    EXPECT_TRUE(page_shows("return !!document.querySelector('[aria-labelledby=settings-title]');", false));
    page(kPageSettledScript);
    std::optional<WindowGeometry> window;
    ASSERT_TRUE(wait_for([&] { return (window = launcher_window()).has_value(); })) << diagnostics();
    EXPECT_TRUE(save_window_screenshot(*window, fs::path(KELVANE_ARTEFACTS) / "official-staging-music.png"));

    // Pressed again within six hours: nothing is asked, the page hears it is up to date.
    page("document.querySelector('button[aria-label=Settings]').click(); return true;");
    ASSERT_TRUE(page_shows("return window.__fetchButton()?.innerText.trim() ?? null;", "Fetch", &state))
        << state.dump();
    page("window.__fetchButton().click(); return true;");
    ASSERT_TRUE(wait_for([&] {
        recorded = seen();
        return (recorded.is_object() && recorded["fetch"].size() >= 5) || !launcher->running();
    }) && launcher->running())
        << recorded.dump() << "\n"
        << diagnostics();
    EXPECT_EQ(recorded["toasts"], json::array({ staged, "Already up to date with the official launcher." }));
    EXPECT_EQ(recorded["fetch"], json::array({ "Fetch", "Working…", "Fetch", "Working…", "Fetch" }));
    EXPECT_EQ(server.requests_to("/Client/UpdateLauncher"), 1u);
    EXPECT_EQ(server.requests_to("/downloads/official.AppImage"), 1u);
    EXPECT_EQ(payload::test::folder_content(tmp).size(), 0u)
        << "the download and the staged files are gone from TMPDIR";
}
