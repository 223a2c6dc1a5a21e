// The game archive's download against the loopback https server: every answer a server can give,
// what the player reads, what stays on disk and what the server saw.
#include "fixtures.hpp"
#include "kelvane/api/http.hpp"
#include "kelvane/api/test_seams.hpp"
#include "kelvane/core/headless_app.hpp"
#include "kelvane/game/download.hpp"
#include "kelvane/test/https_server.hpp"
#include "zip_writer.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <set>
#include <sys/mount.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace kelvane;
using namespace kelvane::game;
using namespace kelvane::game::testing;
using namespace kelvane::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kVersion = "1.4.2";

// Builds the exact error text the table expects for failures that leave a resumable download; for
// example, interrupted("the server returned 503 Service Unavailable") puts that cause in
// parentheses before the advice to press Play again.
std::string interrupted(std::string_view cause)
{
    return fmt::format("Download interrupted ({}). Press Play again to resume where it stopped.", cause);
}

// Each test gets its own temporary folder, a headless app that records the events the player would
// see, a log capture and a shared loopback https server.
class Download : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The loopback server's certificate only verifies once the test CA is trusted, and the
        // game folder must exist before a partial can be written inside it.
        api::testing::trust_extra_ca(test_pki().ca_cert);
        fs::create_directories(game);
    }
    void TearDown() override
    {
        // The read limit and the extra CA are process-wide seams that table rows change (stalls
        // shorten the limit, the untrusted row trusts an empty path), so both are put back here or
        // they would leak into the next test.
        api::testing::set_read_limit(std::nullopt);
        api::testing::trust_extra_ca(test_pki().ca_cert);
    }

    // Uses the fixture's app, game folder and kVersion, so a successful result is expected to
    // equal `partial`.
    GameResult<fs::path> download(const std::string& url) { return download_game_archive(app, game, kVersion, url); }
    std::optional<std::string> partial_content() const
    {
        std::error_code ec;
        // The error_code overload keeps a missing folder from throwing; nullopt means no partial
        // file, which differs from an empty one (""), and the table tells the two apart.
        return fs::exists(partial, ec) ? std::optional(read_text(partial)) : std::nullopt;
    }
    std::vector<std::optional<std::string>> ranges_seen() const
    {
        std::vector<std::optional<std::string>> out;
        // One entry per request the shared server received, in order, with nullopt where the
        // request carried no Range header.
        for (const auto& r : server.requests())
            out.push_back(r.header("range"));
        return out;
    }
    std::vector<std::string> events() const
    {
        std::vector<std::string> out;
        // Flattens each event to "name json", such as "progressBar true", so the progress test can
        // compare strings and parse the payload after the first space.
        for (const auto& e : app.events())
            out.push_back(e.name + " " + to_json_text(e.payload));
        return out;
    }

    // 300,000 bytes from seed 7, the same on every run; random bytes make any misplaced offset
    // show as a content mismatch.
    const std::string content = random_bytes(300'000, 7);
    HttpsServer server;
    TempDir tmp { "kelvane-download" };
    fs::path game = tmp / "game";
    // Must equal partial_download_name(kVersion); the name test below shows the dots of "1.4.2"
    // are kept.
    fs::path partial = game / ".kelvane_download-1.4.2";
    LogCapture log;
    HeadlessApp app { tmp / "data" };
};

// What the partial file holds after a call.
struct Disk {
    // Nothing: no partial file; Whole: the partial equals `content`; Prefix: it holds the first
    // `bytes` of `content`; AsBefore: it is unchanged from the row's partial_before, absence
    // included.
    enum Kind { Nothing, Whole, Prefix, AsBefore } kind;
    std::size_t bytes = 0;
};

} // namespace

TEST_F(Download, EveryServerAnswerEndsWithItsTextItsPartialAndItsRequests)
{
    // A plain TCP listener that is checked after the loop to have had no connection, so every
    // redirect to http and every plain http address must be refused before connecting.
    PlainListener plain;
    // The stalls' read limit also covers the connection and the TLS handshake, which take more
    // than half a second in the sanitizer build on a loaded machine.
    constexpr auto kStallLimit = 2s;
    // The total used in Content-Range values, e.g. "bytes 0-299999/300000".
    const std::size_t n = content.size();
    const std::optional<std::string> none;
    // serve(false) has content_reply ignore the Range header, which the "range ignored" row
    // expects the client to detect and answer by starting over.
    auto serve = [this](bool honour = true) {
        return [this, honour](const ServedRequest& r) { return content_reply(r, content, honour); };
    };
    // The archive as content_reply serves it, then changed.
    auto served = [this](std::function<void(HttpReply&)> change) {
        return [this, change](const ServedRequest& r) {
            HttpReply reply = content_reply(r, content);
            change(reply);
            return reply;
        };
    };
    // Always sends the archive from byte 1000 with status 206 whatever was asked; only the
    // Content-Range varies, so these rows check that the header's start is compared with the
    // 1000-byte partial.
    auto partial206 = [this](std::optional<std::string> content_range) {
        return [this, content_range](const ServedRequest&) {
            HttpReply r;
            r.status = 206;
            r.body = content.substr(1000);
            if (content_range)
                r.headers.emplace_back("Content-Range", *content_range);
            return r;
        };
    };
    // An empty body with the given status and headers, for answers whose body does not matter.
    auto status_only = [](int status, std::vector<std::pair<std::string, std::string>> headers = {}) {
        return [status, headers](const ServedRequest&) {
            HttpReply r;
            r.status = status;
            r.headers = headers;
            return r;
        };
    };
    using Url = std::function<std::string(const HttpsServer&)>;
    const Url archive = [](const HttpsServer& s) { return s.url("/game.zip"); };
    // The scheme in capitals must still count as https; the "scheme in capitals" row expects a
    // normal download.
    const Url capitals
        = [](const HttpsServer& s) { return "HTTPS://127.0.0.1:" + std::to_string(s.port()) + "/game.zip"; };
    const Url plain_http = [&](const HttpsServer&) { return plain.url("/game.zip"); };
    // unused_port() gives an address where nothing listens, so the connection fails before any
    // request reaches the row server.
    const Url nobody
        = [](const HttpsServer&) { return "https://127.0.0.1:" + std::to_string(unused_port()) + "/game.zip"; };
    const Url not_url = [](const HttpsServer&) { return std::string("game.zip"); };

    struct Case {
        std::string name;
        // nullopt means no partial file at all, "" an empty one; the table treats the empty one as
        // no partial and sends no Range.
        std::optional<std::string> partial_before;
        Handler reply;
        Url url;
        std::optional<std::string> error; // nullopt: success
        Disk disk;
        // The Range header of each request the row's server saw, in order; an empty list means no
        // request reached it.
        std::vector<std::optional<std::string>> ranges;
        // Text that must appear exactly once in the row's log, to catch a decision that is logged
        // on every pass.
        std::string log_once = {};
        // A second call after the first failed, with this handler; the first must have left
        // `kept` bytes of the archive for it and said they are worth keeping.
        Handler then = {};
        // When false, an empty CA path is trusted, so the loopback certificate fails to verify.
        bool trusted = true;
        std::optional<std::chrono::milliseconds> read_limit = {};
        // The default matches the cut-body row's cut_after of 120,000; the http-redirect row sets
        // 1000, the length of its partial.
        std::size_t kept = 120'000;
    };
    // A 1000-byte partial, so rows using it expect the request "bytes=1000-".
    const std::string prefix = content.substr(0, 1000);
    const std::string unreachable = "could not reach the Kelvane backend";
    // Only the start of the timeout text is fixed; the comparison below uses starts_with for this
    // one error.
    const std::string timed_out = "Download interrupted (operation timed out";
    // For example, the partial longer than the archive is 300,005 bytes and asks "bytes=300005-",
    // while a complete 300,000-byte partial asks "bytes=300000-" and ends as Whole without a body.
    const std::vector<Case> cases = {
        { "fresh download", none, serve(), archive, std::nullopt, { Disk::Whole }, { none } },
        { "range honoured", prefix, serve(), archive, std::nullopt, { Disk::Whole }, { "bytes=1000-" },
            "resuming download at 1000.0 B" },
        { "empty partial counts as none", "", serve(), archive, std::nullopt, { Disk::Whole }, { none } },
        { "range ignored: restart from zero, truncate", std::string(5000, 'x'), serve(false), archive, std::nullopt,
            { Disk::Whole }, { "bytes=5000-" }, "the server ignored the range request; starting the download over" },
        { "206 with a wrong start", prefix, partial206(fmt::format("bytes 0-{}/{}", n - 1, n)), archive,
            interrupted(kWrongRangeCause), { Disk::Nothing }, { "bytes=1000-" } },
        { "206 without Content-Range", prefix, partial206(std::nullopt), archive, interrupted(kWrongRangeCause),
            { Disk::Nothing }, { "bytes=1000-" } },
        { "206 with a malformed Content-Range", prefix, partial206(fmt::format("items 1000-{}/{}", n - 1, n)), archive,
            interrupted(kWrongRangeCause), { Disk::Nothing }, { "bytes=1000-" } },
        { "206 to a request without Range is a fresh download", none, served([n](HttpReply& r) {
             // A 206 whose range starts at 0, sent when no Range was asked, is accepted as the
             // whole archive.
             r.status = 206;
             r.headers.emplace_back("Content-Range", fmt::format("bytes 0-{}/{}", n - 1, n));
         }),
            archive, std::nullopt, { Disk::Whole }, { none } },
        { "416 without a partial", none, status_only(416, { { "Content-Range", fmt::format("bytes */{}", n) } }),
            archive, interrupted("the server returned 416 Range Not Satisfiable"), { Disk::Nothing }, { none } },
        { "416 for a partial longer than the archive", content + "extra", serve(), archive,
            interrupted(kPartialMismatchCause), { Disk::Nothing }, { fmt::format("bytes={}-", n + 5) } },
        { "416 without Content-Range", prefix, status_only(416), archive, interrupted(kPartialMismatchCause),
            { Disk::Nothing }, { "bytes=1000-" } },
        { "416 for a complete partial goes on with it", content, serve(), archive, std::nullopt, { Disk::Whole },
            { fmt::format("bytes={}-", n) }, "the saved partial download is already complete" },
        { "5xx keeps the partial", prefix, status_only(503), archive,
            interrupted("the server returned 503 Service Unavailable"), { Disk::AsBefore }, { "bytes=1000-" } },
        { "status without a standard phrase", none, status_only(599), archive,
            interrupted("the server returned 599 <unknown status code>"), { Disk::Nothing }, { none } },
        { "cut body: the partial holds what arrived, the next call resumes there", none,
            served([](HttpReply& r) { r.cut_after = 120'000; }), archive, std::nullopt, { Disk::Whole },
            { none, "bytes=120000-" }, {}, serve() },
        { "chunked without a length", none, served([](HttpReply& r) { r.chunked = true; }), archive, std::nullopt,
            { Disk::Whole }, { none } },
        { "redirect to http is refused before anything is sent", none,
            [&](const ServedRequest&) { return redirect_reply(plain.url("/game.zip")); }, archive,
            std::string(kInsecureRedirectText), { Disk::Nothing }, { none } },
        { "a resumed download redirected to http keeps its partial; the next call resumes it", prefix,
            [&](const ServedRequest&) { return redirect_reply(plain.url("/game.zip")); }, archive, std::nullopt,
            { Disk::Whole }, { "bytes=1000-", "bytes=1000-" }, {}, serve(), true, {}, 1000 },
        { "redirect to https is followed", none, [](const ServedRequest&) { return redirect_reply("/real.zip", 301); },
            archive, std::nullopt, { Disk::Whole }, { none, none } },
        { "untrusted certificate", prefix, serve(), archive, unreachable, { Disk::AsBefore }, {}, {}, {}, false },
        { "stall in the body keeps what arrived", none, served([](HttpReply& r) { r.stall_after = 50'000; }), archive,
            timed_out, { Disk::Prefix, 50'000 }, { none }, {}, {}, true, kStallLimit },
        { "stall before the head", prefix, served([](HttpReply& r) { r.stall_before_head = true; }), archive,
            unreachable, { Disk::AsBefore }, { "bytes=1000-" }, {}, {}, true, kStallLimit },
        { "nothing listening", prefix, serve(), nobody, unreachable, { Disk::AsBefore }, {} },
        { "plain http address", prefix, serve(), plain_http, std::string(kNotHttpsUrlText), { Disk::AsBefore }, {} },
        { "not an address", none, serve(), not_url, std::string(kNotHttpsUrlText), { Disk::Nothing }, {} },
        { "scheme in capitals", none, serve(), capitals, std::nullopt, { Disk::Whole }, { none } },
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Recreating the folder removes the previous row's partial so each row starts from its own
        // partial_before.
        fs::remove_all(game);
        fs::create_directories(game);
        if (c.partial_before)
            write_bytes(partial, *c.partial_before);
        // A server of the row's own, so the requests seen are the row's alone.
        HttpsServer row;
        row.route("/game.zip", c.reply);
        // Target of the 301 redirect row, whose two requests, the redirect and this one, both
        // carry no Range.
        row.route("/real.zip", serve());
        // An empty path trusts no extra CA for the untrusted row; every other row restores the
        // test CA.
        api::testing::trust_extra_ca(c.trusted ? test_pki().ca_cert : fs::path());
        // nullopt for most rows, which puts the default limit back after a stall row.
        api::testing::set_read_limit(c.read_limit);
        // Cleared so the check for non-https addresses sees only this row's events.
        app.clear_events();
        // A log of the row's own, so log_once counts only lines written during this row.
        LogCapture row_log;

        // The URL is built from the row's server because its port is only known once that server
        // exists.
        auto result = download_game_archive(app, game, kVersion, c.url(row));
        // Rows with `then` expect the first call to fail with an error that keeps the download,
        // leaving exactly `kept` bytes, and the second call, under the new handler, to resume from
        // them; both requests are listed in the row's ranges.
        if (c.then) {
            ASSERT_FALSE(result) << "the first call succeeded";
            EXPECT_TRUE(result.error().keeps_download()) << result.error().text();
            EXPECT_TRUE(partial_content() == content.substr(0, c.kept))
                << "the partial holds exactly the bytes that arrived";
            row.route("/game.zip", c.then);
            result = download_game_archive(app, game, kVersion, c.url(row));
        }
        if (c.error) {
            ASSERT_FALSE(result) << "succeeded";
            if (*c.error == timed_out)
                EXPECT_TRUE(result.error().text().starts_with(timed_out)) << result.error().text();
            else
                EXPECT_EQ(result.error().text(), *c.error);
        } else {
            ASSERT_TRUE(result) << result.error().text();
            // On success the archive is left under the partial name and its path is returned.
            EXPECT_EQ(*result, partial);
        }

        switch (c.disk.kind) {
        case Disk::Nothing: EXPECT_FALSE(partial_content().has_value()); break;
        case Disk::Whole: EXPECT_TRUE(partial_content() == content) << "the archive on disk differs"; break;
        case Disk::Prefix: EXPECT_TRUE(partial_content() == content.substr(0, c.disk.bytes)); break;
        case Disk::AsBefore: EXPECT_TRUE(partial_content() == c.partial_before); break;
        }
        std::vector<std::optional<std::string>> ranges;
        for (const auto& r : row.requests())
            ranges.push_back(r.header("range"));
        EXPECT_EQ(ranges, c.ranges);
        if (!c.log_once.empty()) {
            std::string text = row_log.text();
            auto first = text.find(c.log_once);
            EXPECT_NE(first, std::string::npos) << text;
            // Searching again from one past the first match finds a second copy of the line if
            // there is one.
            EXPECT_EQ(text.find(c.log_once, first + 1), std::string::npos) << "logged twice:\n" << text;
        }
        if (c.error == kNotHttpsUrlText) {
            // An address that is not https must be rejected before any progress event is sent.
            EXPECT_TRUE(app.events().empty()) << "an address that is not https shows nothing";
        }
        // Lets handlers held by a stall return so the row's server can shut down.
        row.release_stalls();
    }
    EXPECT_EQ(plain.connections(), 0u) << "something reached the plain listener";
    EXPECT_EQ(plain.bytes_received(), 0u);
}

TEST_F(Download, NotEnoughSpaceNamesBothSizesAndWritesNothing)
{
    // free_space_for gives nullopt when the folder's disk has no usable figure, and the test
    // cannot check the space then.
    auto available = free_space_for(game);
    if (!available)
        GTEST_SKIP() << "the test folder lies on a disk without a free-space figure";
    struct Case {
        std::string partial_before;
        std::uint64_t announced;
        std::string needed;
    };
    // Three times 2^63 does not fit in 64 bits: the need stays at the largest count, it must not
    // wrap around to something a disk could hold.
    const Case cases[] = {
        { "", std::uint64_t(1) << 60, "3145728.0 TiB" },
        { std::string(1000, 'p'), (std::uint64_t(1) << 63) - 1, "16777216.0 TiB" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.announced);
        fs::remove_all(game);
        fs::create_directories(game);
        if (!c.partial_before.empty())
            write_bytes(partial, c.partial_before);
        // announce_length sets the announced length without sending that many bytes; a Range
        // request gets a 206 starting at the partial's size, so the resume is accepted and the
        // space check is reached.
        server.route("/game.zip", [&](const ServedRequest& r) {
            HttpReply reply;
            reply.announce_length = c.announced;
            reply.body = "never sent whole";
            if (r.header("range")) {
                reply.status = 206;
                reply.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/*", c.partial_before.size(), c.announced));
            }
            return reply;
        });
        auto result = download(server.url("/game.zip"));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), GameError::Kind::NotEnoughSpace);
        EXPECT_TRUE(result.error().text().starts_with(fmt::format("not enough free space: {} needed, ", c.needed)))
            << result.error().text();
        // Absent stays absent and the 1000 'p' bytes stay as they were.
        EXPECT_EQ(partial_content(), c.partial_before.empty() ? std::nullopt : std::optional(c.partial_before))
            << "nothing written";
    }
}

TEST_F(Download, ProgressRunsFromConnectingThroughTheBodyToComplete)
{
    struct Case {
        bool chunked;
        std::string partial_before;
    };
    // A known length, a chunked body without a length, and a resume from 100,000 bytes.
    const Case cases[] = { { false, "" }, { true, "" }, { false, content.substr(0, 100'000) } };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("chunked {} resumed at {}", c.chunked, c.partial_before.size()));
        fs::remove_all(game);
        fs::create_directories(game);
        if (!c.partial_before.empty())
            write_bytes(partial, c.partial_before);
        // At least 150 ms of body, so the 50 ms limit lets statuses through on the way.
        server.route("/game.zip", [&](const ServedRequest& r) {
            HttpReply reply = content_reply(r, content);
            reply.chunked = c.chunked;
            reply.trickle_bytes = 4096;
            reply.trickle_pause = 3ms;
            return reply;
        });
        app.clear_events();
        ASSERT_TRUE(download(server.url("/game.zip")));

        auto all = events();
        const std::uint64_t start = c.partial_before.size();
        // Without a length the total stays what is known: the bytes already on disk.
        const std::uint64_t total = c.chunked ? start : content.size();
        // At least the bar, the connecting status, one downloading status and the final one.
        ASSERT_GE(all.size(), 4u) << "a trickled body reports progress on the way";
        EXPECT_EQ(all.front(), "progressBar true");
        EXPECT_EQ(all[1], R"(progressStatus [0,0,"Connecting to download server..."])");
        // The final status gives the archive's size for both counts even when the body came
        // without a length.
        EXPECT_EQ(all.back(),
            fmt::format(R"(progressStatus [{},{},"Download complete, flushing..."])", content.size(), content.size()));
        std::uint64_t last = start;
        // Every status between the connecting one and the final one must be a downloading status
        // with the same total, and its byte count must never go down from the resumed start.
        for (std::size_t i = 2; i + 1 < all.size(); ++i) {
            auto payload = json::parse(all[i].substr(all[i].find(' ') + 1));
            ASSERT_EQ(payload[2].get<std::string>(), kDownloadingLabel) << all[i];
            EXPECT_EQ(payload[1].get<std::uint64_t>(), total) << all[i];
            EXPECT_GE(payload[0].get<std::uint64_t>(), last) << all[i];
            last = payload[0].get<std::uint64_t>();
        }
    }
}

TEST_F(Download, PartialsOfOtherVersionsGoEachWithItsLogLineAndTheCurrentOneResumes)
{
    // Three files whose names begin with ".kelvane_download" but belong to no current version;
    // "keep.kelvane_download" only ends so and must stay.
    write_bytes(game / ".kelvane_download-1.3.0", "old");
    write_bytes(game / ".kelvane_download", "older still");
    write_bytes(game / ".kelvane_downloads.txt", "any name that begins so");
    write_bytes(game / "keep.kelvane_download", "not ours");
    write_bytes(partial, content.substr(0, 2000));
    server.route("/game.zip", [&](const ServedRequest& r) { return content_reply(r, content); });

    ASSERT_TRUE(download(server.url("/game.zip")));
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(game))
        left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string> { ".kelvane_download-1.4.2", "keep.kelvane_download" }));
    // Each removed file gets its own log line naming its full path.
    for (const char* gone : { ".kelvane_download-1.3.0", ".kelvane_download", ".kelvane_downloads.txt" })
        EXPECT_TRUE(
            log.contains(fmt::format("removing a partial download from another version: {}", (game / gone).string())))
            << gone;
    // The current version's 2000-byte partial is resumed, not removed.
    EXPECT_EQ(ranges_seen(), (std::vector<std::optional<std::string>> { "bytes=2000-" }));
    EXPECT_TRUE(read_text(partial) == content);
}

// A disk that fills up part way: the download stops with the system's text and keeps every byte
// it could write, so the next attempt resumes there.
TEST_F(Download, FullDiskKeepsWhatWasWrittenAndSaysWhy)
{
    // A small tmpfs in a mount namespace of this thread alone (the server's threads start after
    // it and inherit it); nothing changes for the rest of the machine.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
        || ::mount("tmpfs", game.c_str(), "tmpfs", 0, "size=128k") != 0)
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    // Created after the mount so its threads see the small tmpfs namespace.
    HttpsServer own;
    own.route("/game.zip", [&](const ServedRequest& r) { return content_reply(r, content); });

    // The 300,000-byte archive cannot fit in 128 KiB, so writing fails part way.
    auto result = download_game_archive(app, game, kVersion, own.url("/game.zip"));
    ASSERT_FALSE(result);
    // The system's text for the full disk is passed through as the cause.
    EXPECT_EQ(result.error().text(), interrupted("No space left on device (os error 28)"));
    auto kept = partial_content();
    ASSERT_TRUE(kept);
    EXPECT_GT(kept->size(), 0u);
    EXPECT_LT(kept->size(), content.size());
    EXPECT_TRUE(*kept == content.substr(0, kept->size())) << "the partial holds the archive's first bytes";
    ::umount2(game.c_str(), MNT_DETACH);
}

TEST(DownloadText, PartialNamesSizesAndContentRanges)
{
    // Characters that are not kept, such as spaces, parentheses, slashes and bytes outside ASCII,
    // are dropped, dots stay, and the version is cut to 32 characters, so "../../etc/passwd"
    // becomes "....etcpasswd" with no separator.
    const std::pair<std::string, std::string> names[] = {
        { "1.4.2 (hotfix)", ".kelvane_download-1.4.2hotfix" },
        { "", ".kelvane_download-" },
        { "()/ ", ".kelvane_download-" },
        { "../../etc/passwd", ".kelvane_download-....etcpasswd" },
        { std::string(40, 'a') + "b", ".kelvane_download-" + std::string(32, 'a') },
        { "ver\xc3\xa9sion-2", ".kelvane_download-version-2" },
    };
    for (const auto& [version, name] : names)
        EXPECT_EQ(partial_download_name(version), name) << version;

    // One decimal; the unit is chosen before rounding, so 1,048,575 bytes shows as "1024.0 KiB",
    // and TiB is the largest unit, giving 16,777,216.0 TiB for the largest count.
    const std::pair<std::uint64_t, std::string> sizes[] = {
        { 0, "0.0 B" },
        { 1023, "1023.0 B" },
        { 1024, "1.0 KiB" },
        { 1536, "1.5 KiB" },
        { 1048575, "1024.0 KiB" },
        { 3221225472, "3.0 GiB" },
        { std::uint64_t(1) << 50, "1024.0 TiB" },
        { std::numeric_limits<std::uint64_t>::max(), "16777216.0 TiB" },
    };
    for (const auto& [bytes, text] : sizes)
        EXPECT_EQ(human_size(bytes), text) << bytes;

    // Only the start is returned: spaces and a plus sign around it are allowed, end and total are
    // optional, and a sign of minus, a star, "Bytes", "=", a count past 2^64 − 1 or an odd byte
    // after the digits gives nullopt.
    const std::pair<std::optional<std::string_view>, std::optional<std::uint64_t>> ranges[] = {
        { "bytes 1000-1999/2000", 1000 },
        { "  bytes 0-", 0 },
        { "bytes +5-9/10", 5 },
        { "bytes  77 -80/81", 77 },
        { "bytes 18446744073709551615-", std::numeric_limits<std::uint64_t>::max() },
        { "bytes 18446744073709551616-", std::nullopt },
        { "bytes -5-9/10", std::nullopt },
        { "bytes */2000", std::nullopt },
        { "Bytes 5-9/10", std::nullopt },
        { "bytes=5-9/10", std::nullopt },
        { "bytes 5", 5 },
        { "bytes ", std::nullopt },
        { "bytes 1\x01-2/3", std::nullopt },
        { "bytes 1\xc3\xa9-2/3", std::nullopt },
        { std::nullopt, std::nullopt },
    };
    for (const auto& [header, start] : ranges)
        EXPECT_EQ(parse_content_range(header), start) << header.value_or("<missing>");
}

TEST(DownloadFreeSpace, TheLongestMountThatHoldsThePathDecides)
{
    // The answer is a mount's second figure; /mnt/empty, whose first figure is 0, is expected to
    // give nullopt.
    const std::map<std::string, DiskFigures> disks = {
        { "/", { 100, 1 } },
        { "/home", { 100, 2 } },
        { "/homework", { 100, 3 } },
        { "/media/My Disk", { 100, 4 } },
        { "/run/media/me/usb", { 100, 5 } },
        { "/run/user/0", { 100, 6 } },
        { "/mnt/share", { 100, 7 } },
        { "/mnt/empty", { 0, 8 } },
        { "/srv", { 100, 9 } },
        { "/mnt/ram", { 100, 10 } },
    };
    // nullopt for mount points not in the table, such as /var/lib/nfs/rpc_pipefs.
    DiskStat stat = [&](const std::string& mount_point) -> std::optional<DiskFigures> {
        auto it = disks.find(mount_point);
        return it == disks.end() ? std::nullopt : std::optional(it->second);
    };
    // /proc/mounts layout: "\040" stands for a space, so "/media/My Disk" must match its path, and
    // the "garbage" line must be ignored without failing.
    const std::string mounts = "/dev/sda1 / ext4 rw 0 0\n"
                               "/dev/sda2 /home ext4 rw 0 0\n"
                               "/dev/sda3 /homework ext4 rw 0 0\n"
                               "/dev/sdb1 /media/My\\040Disk ext4 rw 0 0\n"
                               "/dev/sdc1 /run/media/me/usb vfat rw 0 0\n"
                               "tmpfs /run/user/0 ext4 rw 0 0\n"
                               "server:/share /mnt/share nfs4 rw 0 0\n"
                               "/dev/sdd1 /mnt/empty ext4 rw 0 0\n"
                               "/dev/sde1 /srv xfs rw 0 0\n"
                               "/dev/sde2 /srv btrfs rw 0 0\n"
                               "tmpfs /mnt/ram tmpfs rw 0 0\n"
                               "sunrpc /var/lib/nfs/rpc_pipefs ext4 rw 0 0\n"
                               "garbage\n";
    // /srv is listed twice (mounted over): the later entry's figures must win, so the second ask
    // of /srv answers differently.
    int srv_asks = 0;
    DiskStat counting = [&](const std::string& mount_point) -> std::optional<DiskFigures> {
        if (mount_point == "/srv" && ++srv_asks == 2)
            return DiskFigures { 100, 99 };
        return stat(mount_point);
    };
    // "/homes" and "/homework/game" show the mount must end at a path separator; "/run/user/0",
    // "/mnt/share" and "/mnt/ram" have figures, so their nullopt comes from their mount entries.
    const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
        { "/home/me/game", 2 },
        { "/home", 2 },
        { "/homework/game", 3 },
        { "/homes", 1 },
        { "/media/My Disk/game", 4 },
        { "/media/My", 1 },
        { "/run/media/me/usb/game", 5 },
        { "/run/user/0/game", std::nullopt }, // held by a mount we do not measure: not the disk below
        { "/mnt/share/game", std::nullopt },
        { "/mnt/empty/game", std::nullopt },
        { "/mnt/ram/game", std::nullopt },
        { "/srv/game", 99 },
        { "/var/lib/nfs/rpc_pipefs", std::nullopt },
    };
    for (const auto& [path, expected] : cases) {
        // Reset so every /srv lookup starts counting from the first ask.
        srv_asks = 0;
        EXPECT_EQ(free_space_at(path, mounts, counting), expected) << path;
    }
    // With no mount list, nothing holds the path.
    EXPECT_EQ(free_space_at("/anything", "", stat), std::nullopt);
    EXPECT_EQ(free_space_at("/anything", "tmpfs / tmpfs rw 0 0\n", stat), std::nullopt) << "a tmpfs root has no check";
}

TEST(DownloadFreeSpace, AFolderNotMadeYetIsJudgedByItsNearestParent)
{
    TempDir tmp { "kelvane-space" };
    // A folder not made yet gets a figure exactly when its existing parent does.
    EXPECT_EQ(free_space_for(tmp / "not/made/yet").has_value(), free_space_for(tmp.path()).has_value());
    // A relative path gives no figure.
    EXPECT_EQ(free_space_for("relative/never/made"), std::nullopt);
}
