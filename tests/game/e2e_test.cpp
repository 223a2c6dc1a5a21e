// End to end under tests/support/gui-env: the test copy of the launcher (tests/auth's probe build)
// on a fresh data folder holding only a stored session, the client files of an earlier staging and
// the player's custom compatibility tool (the native stand-in playing DepotDownloader). Its
// backend and the download server are one loopback https server announcing a zip made here.
// Play is pressed through the page: the progress card shows the download with its sizes, the
// extraction and the depot pass, the success toast appears and the button reads PLAY. A
// screenshot of the window showing the download a third of the way is kept in the build's
// artefacts.
#include "fixtures.hpp"
#include "kelvane/core/json.hpp"
#include "kelvane/game/payload_files.hpp"
#include "kelvane/test/https_server.hpp"
#include "kelvane/test/launcher_run.hpp"
#include "zip_writer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace kelvane;
using namespace kelvane::test;
using namespace kelvane::game::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* kToken = "e2e-install-Tok3n";

// Records from inside the page every label of the progress card with the sizes under it, and
// every toast, so short-lived states are not missed between two looks.
constexpr const char* kRecorder = R"(
  if (!window.__seen) {
    window.__seen = { cards: [], toasts: [], labels: [] };
    // Every label the page received: a short stage (extracting three files) may come and go
    // between two renders of the card.
    const t = window.__KELVANE_IPC__;
    const id = t.transformCallback((msg) => {
      const label = msg.payload[2];
      const labels = window.__seen.labels;
      if (labels[labels.length - 1] !== label) labels.push(label);
    });
    t.invoke('plugin:event|listen', { event: 'progressStatus', target: { kind: 'Any' }, handler: id });
    const toasts = new WeakSet();
    const look = () => {
      const label = document.querySelector('[data-testid=progress-label]')?.innerText.trim();
      if (label) {
        const counts = document.querySelector('[data-testid=progress-counts]')?.innerText.trim() ?? '';
        const last = window.__seen.cards[window.__seen.cards.length - 1];
        if (!last || last.label !== label) window.__seen.cards.push({ label, counts: [counts] });
        else if (last.counts[last.counts.length - 1] !== counts) last.counts.push(counts);
      }
      for (const t of document.querySelectorAll('[role=status]')) {
        if (toasts.has(t)) continue;
        toasts.add(t);
        window.__seen.toasts.push(t.firstElementChild?.innerText.trim() ?? '');
      }
    };
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  }
  return true;)";

// The card's label, and where its parts lie in the window: the bar's track, the colours of track
// and fill, and the boxes of the label, the percentage and the sizes.
constexpr const char* kCardLayout = R"(
  const fill = document.querySelector('[data-testid=progress-fill]');
  if (!fill) return null;
  const box = (e) => {
    const r = e.getBoundingClientRect();
    return { x: Math.round(r.left), y: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height) };
  };
  const colour = (e) => getComputedStyle(e).backgroundColor.match(/\d+/g).slice(0, 3).map(Number);
  const texts = ['progress-label', 'progress-percent', 'progress-counts']
    .map((id) => box(document.querySelector(`[data-testid=${id}]`)));
  return { label: document.querySelector('[data-testid=progress-label]').innerText.trim(),
           bar: box(fill.parentElement), fill: colour(fill), track: colour(fill.parentElement), texts };)";

Rgb rgb(const json& c) { return { c.at(0).get<int>(), c.at(1).get<int>(), c.at(2).get<int>() }; }

// The share of a picture's bar covered from its left end by the fill of a known total, told by
// its light stripes; nullopt without such a fill: no card yet, or the plain fill of an unknown
// total, which moves along the track.
std::optional<double> striped_fill(const fs::path& picture, const ScreenBox& bar, Rgb fill, Rgb track)
{
    auto area = image_area(picture, bar.x, bar.y + bar.height / 2, bar.width, 1);
    if (!area)
        return std::nullopt;
    const std::vector<Rgb>& row = area->front();
    auto distance = [](Rgb a, Rgb b) { return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b); };
    std::size_t run = 0;
    bool striped = false;
    for (; run < row.size() && distance(row[run], fill) < distance(row[run], track); ++run)
        striped = striped || row[run].r + row[run].g + row[run].b > fill.r + fill.g + fill.b + 30;
    if (run == 0 || !striped)
        return std::nullopt;
    return static_cast<double>(run) / static_cast<double>(row.size());
}

class InstallEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* home = std::getenv("HOME");
        ASSERT_TRUE(home && std::string_view(home).find("kelvane-gui-") != std::string_view::npos)
            << "run me through tests/support/gui-env";
        fs::create_directories(probe);

        // The fresh data folder: a session, the client files of an earlier staging (checked
        // minutes ago, so staging asks nothing), the custom tool. No game folder.
        const fs::path data = fs::path(std::getenv("XDG_DATA_HOME")) / "cc.kelvane.launcher.community";
        fs::create_directories(data / "payload");
        write_text(data / "session.token", kToken);
        fs::permissions(data / "session.token", fs::perms::owner_read | fs::perms::owner_write);
        for (auto name : game::kPayloadFileNames)
            write_text(data / "payload" / name, "official " + std::string(name));
        write_text(data / "payload" / ".official_version", "2.4.0");
        // The start-up check dialog would cover the view (the checks have tests of their own).
        write_text(data / "storage.json",
            json { { "compat_tool", "custom" }, { "compat_custom_cmd", KELVANE_STANDIN },
                { "dismissed_checks", "browser,compat,keyring,gst-audio,h264,alsa" } }
                .dump());
        // Progress lines far enough apart that each one shows.
        std::string lines = "out Validating files\n";
        for (int done : { 5, 10, 20 })
            lines += fmt::format("sleep 150\nout {}!!!!!20!!!!!C:\\game\\Quarrion\\Content\\Paks\\base.pak\n", done);
        write_text(scenario, lines + "sleep 1000\nout Download complete\n");

        server.route("/Client/BackendStatus", [](const ServedRequest&) { return text_reply(200, "0"); });
        server.route("/Client/LauncherAuth", [](const ServedRequest& r) {
            auto body = json::parse(r.body, nullptr, false);
            bool ours = !body.is_discarded() && body.value("token", "") == kToken;
            return json_reply(ours ? R"({"status":5})" : R"({"status":1})");
        });
        server.route("/Client/UpdateExtraGame", [this](const ServedRequest&) {
            return json_reply(json { { "version", "3.1.0" }, { "url", server.url("/files/game.zip") } }.dump());
        });
        // A trickle, so the card shows sizes on the way, held a third of the way in until the
        // screenshot is taken.
        server.route("/files/game.zip", [this](const ServedRequest& r) {
            HttpReply reply = content_reply(r, archive);
            reply.trickle_bytes = 64 << 10;
            reply.trickle_pause = 30ms;
            reply.hold_after = archive.size() / 3;
            return reply;
        });

        launcher = std::make_unique<LauncherRun>(KELVANE_E2E_LAUNCHER,
            std::vector<std::pair<std::string, std::string>> {
                { "KELVANE_E2E_API_BASE", server.base_url() },
                { "KELVANE_E2E_CA", test_pki().ca_cert.string() },
                { "KELVANE_E2E_PROBE_DIR", probe.string() },
                { "KELVANE_SCENARIO", scenario.string() },
            },
            output);
        ASSERT_TRUE(launcher->started());
    }
    void TearDown() override { launcher.reset(); }

    std::optional<json> page(const std::string& body) { return run_in_page(probe, *launcher, body); }
    bool page_shows(const std::string& body, const json& expected, json* last = nullptr)
    {
        return wait_for_page(probe, *launcher, body, expected, last);
    }
    // Waits for the running entrance animations to end and for a frame to be painted after them.
    void settle() { page(kPageSettledScript); }
    std::string button()
    {
        return "return document.querySelector('main [data-testid=play-button]')?.innerText.trim() ?? null;";
    }
    std::string diagnostics()
    {
        return "log:\n" + read_or_empty(launcher_log()) + "\noutput:\n" + read_or_empty(output);
    }

    // 6 MiB that deflate cannot shrink, and a few small files.
    const std::vector<RawEntry> entries = {
        { .name = "Quarrion/Binaries/Win64/Quarrion.exe", .data = random_bytes(200'000, 11), .method = 8 },
        { .name = "Quarrion/Content/Paks/base.pak", .data = random_bytes(6u << 20, 12) },
        { .name = "Quarrion/Content/readme.txt", .data = text_bytes(4'000, 13), .method = 8 },
    };
    const std::string archive = make_zip(entries);
    HttpsServer server;
    TempDir work_dir { "kelvane-install-e2e" };
    fs::path work = work_dir.path();
    fs::path probe = work / "probe";
    fs::path scenario = work / "depot.scenario";
    fs::path output = work / "launcher-output.txt";
    std::unique_ptr<LauncherRun> launcher;
};

} // namespace

TEST_F(InstallEndToEnd, PlayOnAFreshMachineDownloadsExtractsCompletesAndEndsReadyToPlay)
{
    json state;
    ASSERT_TRUE(page_shows(button(), "DOWNLOAD", &state)) << state.dump() << "\n" << diagnostics();
    ASSERT_TRUE(page_shows("return !!document.querySelector('[data-testid=splash]');", false)) << diagnostics();
    settle();
    ASSERT_TRUE(page(kRecorder));
    page("document.querySelector('main [data-testid=play-button]').click(); return true;");

    // The card during the download, caught on screen.
    ASSERT_TRUE(page_shows("return document.querySelector('[data-testid=progress-label]')?.innerText.trim() ?? null;",
        "Downloading game files", &state))
        << state.dump() << "\n"
        << diagnostics();
    // Once the card's entrance has ended, so the bar stays where the page lays it out.
    settle();
    EXPECT_EQ(page("return document.querySelector('[data-testid=progress-label]')?.innerText.trim() ?? null;"),
        json("Downloading game files"));
    ASSERT_EQ(page("return window.devicePixelRatio;"), json(1)) << "page pixels are not screen pixels";
    std::optional<WindowGeometry> window;
    ASSERT_TRUE(wait_for([&] { return (window = launcher_window()).has_value(); })) << diagnostics();
    // The page's layout is read again for each picture: the server holds the body a third of the
    // way in, for less than the client's 30 s read limit.
    const fs::path shot = fs::path(KELVANE_ARTEFACTS) / "install-downloading.png";
    json card;
    std::optional<double> filled;
    bool texts = false;
    EXPECT_TRUE(save_window_screenshot_showing(*window, shot,
        [&](const fs::path& picture) {
            filled.reset();
            texts = false;
            card = page(kCardLayout).value_or(json());
            if (!card.is_object() || card["label"] != "Downloading game files")
                return false;
            filled = striped_fill(picture, screen_box(card["bar"]), rgb(card["fill"]), rgb(card["track"]));
            texts = std::all_of(card["texts"].begin(), card["texts"].end(),
                [&](const json& text) { return text_in_box(picture, screen_box(text)); });
            return filled && std::abs(*filled - 1.0 / 3) < 0.03 && texts;
        }))
        << "the last picture's bar: " << (filled ? std::to_string(*filled) : "no striped fill from its left end")
        << ", its texts in their boxes: " << texts << ", the card: " << card.dump() << "\n"
        << diagnostics();
    server.release_stalls();

    const std::string ready = "The game is installed and ready to play!";
    json seen;
    ASSERT_TRUE(wait_for([&] {
        seen = page("return window.__seen;").value_or(json());
        return (seen.is_object() && !seen["toasts"].empty()) || !launcher->running();
    }) && launcher->running())
        << seen.dump() << "\n"
        << diagnostics();
    EXPECT_EQ(seen["toasts"], json::array({ ready })) << diagnostics();
    EXPECT_TRUE(page_shows(button(), "PLAY", &state)) << state.dump() << "\n" << diagnostics();
    EXPECT_EQ(page("return !!document.querySelector('[data-testid=progress-card]');"), json(false))
        << "the card closes at the end";

    // The story, in order: download with sizes, extraction, the depot pass. The card showed the
    // download and the depot pass; the extraction of three files is too short to be sure of a
    // render, so its place is checked among the labels the page received.
    auto position = [](const json& list, std::string_view label) {
        return std::find(list.begin(), list.end(), json(label)) - list.begin();
    };
    json card_labels = json::array();
    for (const auto& card : seen["cards"])
        card_labels.push_back(card["label"]);
    const auto download = position(card_labels, "Downloading game files");
    const auto depot = position(card_labels, "Verifying base.pak");
    ASSERT_LT(download, static_cast<long>(card_labels.size())) << seen.dump();
    EXPECT_LT(download, depot) << seen.dump();
    EXPECT_LT(depot, static_cast<long>(card_labels.size())) << seen.dump();
    const json& labels = seen["labels"];
    EXPECT_LT(position(labels, "Downloading game files"), position(labels, "Extracting game files")) << seen.dump();
    EXPECT_LT(position(labels, "Extracting game files"), position(labels, "Verifying base.pak")) << seen.dump();
    EXPECT_LT(position(labels, "Verifying base.pak"), static_cast<long>(labels.size())) << seen.dump();
    const json& sizes = seen["cards"][static_cast<std::size_t>(download)]["counts"];
    EXPECT_TRUE(std::any_of(sizes.begin(), sizes.end(), [&](const json& c) {
        const std::string text = c.get<std::string>();
        return text.ends_with(" / " + fmt::format("{:.1f} MiB", archive.size() / 1048576.0))
            && !text.starts_with("0 B");
    })) << sizes.dump();

    // What the player now has: the archive's files and the three markers, no partial download.
    const fs::path game = fs::path(std::getenv("XDG_DATA_HOME")) / "cc.kelvane.launcher.community" / "game";
    for (const auto& e : entries) {
        auto on_disk = read_or_empty(game / e.name);
        EXPECT_TRUE(on_disk == e.data) << e.name;
    }
    EXPECT_EQ(read_or_empty(game / ".kelvane_version"), "3.1.0");
    EXPECT_TRUE(fs::exists(game / ".kelvane_inst"));
    EXPECT_TRUE(fs::exists(game / ".kelvane_depot"));
    EXPECT_FALSE(fs::exists(game / ".kelvane_download-3.1.0"));
    EXPECT_EQ(server.requests_to("/Client/UpdateLauncher"), 0u) << "the staged files were fresh";
    EXPECT_EQ(read_or_empty(launcher_log()).find(kToken), std::string::npos) << "a log holds the token";
}
