/*
 * Tests the backend endpoint wrappers against the fixture's loopback https server. Each test
 * routes replies, calls api::backend_status or api::update_extra_game, and checks either the value
 * or the ApiError's kind, endpoint and body excerpt. Status bodies must be a trimmed signed 32-bit
 * integer, and version bodies are JSON objects read through key aliases. Transport cases cover
 * stalled, trickled and cut bodies, redirects, plain http, unreachable ports and certificate
 * trust, and the wrapper calls among them that fail expect a Network error. A last test checks the
 * error texts without a server.
 */
#include "api_fixture.hpp"
#include "kelvane/api/backend.hpp"
#include "kelvane/api/http.hpp"

#include <climits>

using namespace kelvane;
using namespace kelvane::test;
using api::ApiError;

namespace {

// The helpers re-route the same path, so a later call inside a loop replaces the earlier reply.
// The body is captured by value because the handler runs after the helper has returned.
class BackendTest : public LoopbackBackend {
protected:
    void serve_status(std::string body)
    {
        server.route("/Client/BackendStatus", [body](const ServedRequest&) { return text_reply(200, body); });
    }
    void serve_version(std::string body, std::string content_type = "application/json")
    {
        server.route("/Client/UpdateExtraGame", [body, content_type](const ServedRequest&) { return text_reply(200, body, content_type); });
    }
};

// Besides the kind, the expected error names the endpoint and echoes the whole body, which stays
// under the excerpt limit for every case here.
struct StatusCase {
    std::string body;
    std::optional<std::int32_t> value; // nullopt: UnexpectedResponse
};

// Only a plain decimal with an optional sign and leading zeros passes. Surrounding white space is
// trimmed first, but inner spaces, decimals, hex and values one past either int32 bound all fail.
TEST_F(BackendTest, StatusBodiesParseAsTrimmedSignedInt32AndNothingElse)
{
    const std::vector<StatusCase> cases = {
        { "0\n", 0 },
        { "  0  ", 0 },
        { "\xC2\xA0" "3\xE3\x80\x80", 3 }, // no-break space and ideographic space are white space too
        { "+5", 5 },
        { "-1", -1 },
        { "007", 7 },
        { "-2147483648", INT_MIN },
        { "2147483647", INT_MAX },
        { "", std::nullopt },
        { "+", std::nullopt },
        { "-", std::nullopt },
        { "1.0", std::nullopt },
        { "0x1", std::nullopt },
        { "2147483648", std::nullopt },
        { "-2147483649", std::nullopt },
        { "1 2", std::nullopt },
        { "maintenance", std::nullopt },
    };
    for (const auto& c : cases) {
        // The brackets keep leading and trailing spaces visible in the failure message.
        SCOPED_TRACE("body: [" + c.body + "]");
        serve_status(c.body);
        auto status = api::backend_status();
        if (c.value) {
            ASSERT_TRUE(status) << status.error().text();
            EXPECT_EQ(*status, *c.value);
        } else {
            ASSERT_FALSE(status);
            // A body that does not parse is UnexpectedResponse, not Network: the transfer itself
            // succeeded.
            EXPECT_EQ(status.error().kind, ApiError::Kind::UnexpectedResponse);
            EXPECT_EQ(status.error().endpoint, "/Client/BackendStatus");
            EXPECT_EQ(status.error().body, c.body);
        }
    }
}

// The excerpt counts characters, not bytes. The first body keeps its ten spaces plus 110 x's. The
// second keeps 120 two-byte characters, 240 bytes, so no character is split in half.
TEST_F(BackendTest, UnexpectedStatusBodyIsCutAfter120CharactersNeverInsideOne)
{
    std::string spaced = std::string(10, ' ') + std::string(290, 'x');
    serve_status(spaced);
    auto status = api::backend_status();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().body, spaced.substr(0, 120));

    std::string umlauts;
    for (int i = 0; i < 200; ++i)
        umlauts += "\xC3\xA4"; // two bytes each
    serve_status(umlauts);
    status = api::backend_status();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().body, umlauts.substr(0, 240));
    // text() shows the same 240-byte excerpt after the endpoint, so the message is never cut
    // mid-character either.
    EXPECT_EQ(status.error().text(), "unexpected response from /Client/BackendStatus: " + umlauts.substr(0, 240));
}

// Statuses from 400 to 599 all fail as Network even though the body "0" alone would parse as a
// valid status.
TEST_F(BackendTest, ErrorStatusIsANetworkErrorEvenWithANumberInItsBody)
{
    for (int code : { 400, 404, 500, 503, 599 }) {
        SCOPED_TRACE(code);
        server.route("/Client/BackendStatus", [code](const ServedRequest&) { return text_reply(code, "0"); });
        auto status = api::backend_status();
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().kind, ApiError::Kind::Network);
        EXPECT_TRUE(status.error().text().starts_with("network error: ")) << status.error().text();
    }
    // Below 400 the answer counts, whatever its status.
    server.route("/Client/BackendStatus", [](const ServedRequest&) { return text_reply(203, "4"); });
    // value_or(-99) turns a failure into a plain mismatch rather than an aborted test.
    EXPECT_EQ(api::backend_status().value_or(-99), 4);
}

// The single logged request shows the method, the path and the two fixed headers backend_status
// sends. Header lookup here uses lower-case names.
TEST_F(BackendTest, RequestsCarryTheLauncherUserAgentAndAcceptAnything)
{
    serve_status("0");
    ASSERT_TRUE(api::backend_status());
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/Client/BackendStatus");
    EXPECT_EQ(reqs[0].header("user-agent").value_or(""), "kelvane-launcher-community/0.1.0");
    EXPECT_EQ(reqs[0].header("accept").value_or(""), "*/*");
}

// The Content-Type charset decides how the bytes become UTF-8. Here one Latin-1 byte becomes two
// UTF-8 bytes, so the four-byte body comes back as five. Without a charset, the lone invalid byte
// is swapped for a three-byte sequence instead.
TEST_F(BackendTest, StatusBodyInLatin1IsReadInItsCharset)
{
    // "é" in Latin-1 is one byte that is not UTF-8; the excerpt must come out as real text.
    server.route("/Client/BackendStatus", [](const ServedRequest&) { return text_reply(200, "caf\xE9", "text/plain; charset=ISO-8859-1"); });
    auto status = api::backend_status();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().body, "caf\xC3\xA9");
    // Without a charset, invalid UTF-8 is replaced rather than passed on.
    server.route("/Client/BackendStatus", [](const ServedRequest&) { return text_reply(200, "caf\xE9", "text/plain"); });
    status = api::backend_status();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().body, "caf\xEF\xBF\xBD");
}

// The body is logged as unrecognised for JSON that parsed but lacked the fields. It is not logged
// for text that is not JSON at all, as the last case shows.
struct VersionCase {
    std::string body;
    std::optional<std::pair<std::string, std::string>> expected; // nullopt: UnexpectedResponse
    bool debug_line; // the "unrecognised" debug line is written
};

// Aliases for version and address match without regard to case. When several match, the key first
// in sorted order decides: "URL" before "url", "link" before "url", "v" before "version". Numbers
// become their text as written, so 2.0 stays "2.0", and a duplicate key keeps its last value. A
// null or boolean under the deciding key, a missing address, or a non-object body fails.
TEST_F(BackendTest, GameVersionAliasesFirstSortedKeyDecides)
{
    const std::vector<VersionCase> cases = {
        { R"({"Version": "1.2", "url": "a"})", std::pair<std::string, std::string> { "1.2", "a" }, false },
        { R"({"Version": 7, "Link": "b"})", std::pair<std::string, std::string> { "7", "b" }, false },
        { R"({"GAMEVERSION": "3", "DOWNLOADURL": "c"})", std::pair<std::string, std::string> { "3", "c" }, false },
        { R"({"link": "x", "url": "y", "v": "1"})", std::pair<std::string, std::string> { "1", "x" }, false },
        { R"({"URL": "x", "url": "y", "version": "1"})", std::pair<std::string, std::string> { "1", "x" }, false },
        { R"({"version": 1.5, "url": "u"})", std::pair<std::string, std::string> { "1.5", "u" }, false },
        { R"({"version": 2.0, "url": "u"})", std::pair<std::string, std::string> { "2.0", "u" }, false },
        { R"({"version": -3, "url": "u"})", std::pair<std::string, std::string> { "-3", "u" }, false },
        { R"({"version": "", "url": ""})", std::pair<std::string, std::string> { "", "" }, false },
        { R"({"version": "1", "version": "2", "url": "u"})", std::pair<std::string, std::string> { "2", "u" }, false },
        { R"({"v": null, "version": "1.0", "url": "u"})", std::nullopt, true },
        { R"({"version": "1.0", "download": true})", std::nullopt, true },
        { R"({"version": "1.0"})", std::nullopt, true },
        { R"(["version", "1.0"])", std::nullopt, true },
        { R"("1.0")", std::nullopt, true },
        { "just some words", std::nullopt, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // A fresh capture for each case, so one body's debug line cannot satisfy a later case.
        LogCapture log;
        serve_version(c.body);
        auto v = api::update_extra_game();
        if (c.expected) {
            ASSERT_TRUE(v) << v.error().text();
            EXPECT_EQ(v->version, c.expected->first);
            EXPECT_EQ(v->download_url, c.expected->second);
        } else {
            ASSERT_FALSE(v);
            EXPECT_EQ(v.error().kind, ApiError::Kind::UnexpectedResponse);
            EXPECT_EQ(v.error().endpoint, "/Client/UpdateExtraGame");
            EXPECT_EQ(v.error().body, c.body);
        }
        // The debug line must carry the whole body after the fixed prefix.
        bool logged = log.text().find("unrecognised UpdateExtraGame body: " + c.body) != std::string::npos;
        EXPECT_EQ(logged, c.debug_line);
    }
}

// The version excerpt is 200 characters, longer than the status endpoint's 120. This 417-byte
// ASCII body keeps its first 200 bytes.
TEST_F(BackendTest, LongGameVersionBodyIsCutAfter200Characters)
{
    std::string body = R"({"unrelated": ")" + std::string(400, 'z') + R"("})";
    serve_version(body);
    auto v = api::update_extra_game();
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().body, body.substr(0, 200));
}

// The read limit bounds each wait for data, not the whole transfer. A reply that stalls before its
// head, or one that stalls inside its body, fails as Network once 800 ms pass with nothing
// arriving.
TEST_F(BackendTest, StalledServerFailsAtTheReadLimit)
{
    api::testing::set_read_limit(std::chrono::milliseconds(800));
    server.route("/Client/BackendStatus", [](const ServedRequest&) {
        HttpReply r = text_reply(200, "0");
        r.stall_before_head = true;
        return r;
    });
    auto status = api::backend_status();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind, ApiError::Kind::Network);

    // Head sent, then the body stops halfway.
    server.route("/Client/UpdateExtraGame", [](const ServedRequest&) {
        HttpReply r = json_reply(R"({"version":"1","url":"u"})");
        r.stall_after = 5;
        return r;
    });
    auto v = api::update_extra_game();
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind, ApiError::Kind::Network);
    // Lets the stalled handlers finish, so none is left waiting when the server goes away.
    server.release_stalls();
}

// Eight bytes at one per 200 ms take about 1.6 s, twice the 800 ms limit. Yet no single gap
// reaches the limit, so the call succeeds and the padded "12" is trimmed to 12.
TEST_F(BackendTest, SlowTrickleThatNeverWaitsTooLongIsNotCutOff)
{
    // Whole answer takes longer than the limit; no single wait does.
    api::testing::set_read_limit(std::chrono::milliseconds(800));
    server.route("/Client/BackendStatus", [](const ServedRequest&) {
        HttpReply r = text_reply(200, "   12   ");
        r.trickle_bytes = 1;
        r.trickle_pause = std::chrono::milliseconds(200);
        return r;
    });
    auto status = api::backend_status();
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(*status, 12);
}

// Closing the connection ten bytes into the body is a transport failure, not a parse failure of
// the partial JSON.
TEST_F(BackendTest, CutBodyIsANetworkError)
{
    server.route("/Client/UpdateExtraGame", [](const ServedRequest&) {
        HttpReply r = json_reply(R"({"version":"1","url":"https://x/y"})");
        r.cut_after = 10;
        return r;
    });
    auto v = api::update_extra_game();
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind, ApiError::Kind::Network);
}

// Starting from /hop1 is ten redirects and succeeds, reporting the final address. Starting from
// /hop0 is eleven, and the client refuses it.
TEST_F(BackendTest, RedirectChainIsFollowedUpToTenHops)
{
    // /hop0 -> /hop1 -> ... -> /hop10 -> /Client/BackendStatus
    for (int i = 0; i <= 10; ++i) {
        std::string next = i == 10 ? "/Client/BackendStatus" : "/hop" + std::to_string(i + 1);
        server.route("/hop" + std::to_string(i), [next](const ServedRequest&) { return redirect_reply(next, 307); });
    }
    serve_status("0");
    // The shared client is used directly here, so the hop limit is checked apart from
    // backend_status's error mapping.
    auto client = api::http_client();
    ASSERT_TRUE(client);

    auto ten = (*client)->fetch(request_to(server.url("/hop1")));
    ASSERT_TRUE(ten) << ten.error().message;
    EXPECT_EQ(ten->head.status, 200);
    EXPECT_EQ(ten->head.final_url, server.url("/Client/BackendStatus"));
    EXPECT_EQ(ten->body, "0");

    auto eleven = (*client)->fetch(request_to(server.url("/hop0")));
    EXPECT_FALSE(eleven);
}

// The redirect to http fails before any connection is opened to the plain listener, so not even
// the request line travels unencrypted.
TEST_F(BackendTest, RedirectToPlainHttpIsRefusedBeforeAnythingIsSent)
{
    PlainListener plain;
    server.route("/Client/BackendStatus", [&](const ServedRequest&) { return redirect_reply(plain.url("/Client/BackendStatus")); });
    auto status = api::backend_status();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind, ApiError::Kind::Network);
    EXPECT_EQ(plain.connections(), 0u);
    EXPECT_EQ(plain.bytes_received(), 0u);

    // A plain http base address is refused the same way.
    api::testing::set_api_base(plain.url(""));
    // A plain http base address also fails without any connection being made.
    EXPECT_FALSE(api::backend_status());
    EXPECT_EQ(plain.connections(), 0u);
}

TEST_F(BackendTest, UnreachablePortIsANetworkError)
{
    // A base address with no server listening fails as Network, not as UnexpectedResponse.
    api::testing::set_api_base("https://127.0.0.1:" + std::to_string(unused_port()));
    auto status = api::backend_status();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind, ApiError::Kind::Network);
}

TEST_F(BackendTest, ServerSignedByAnUntrustedCaIsRefused)
{
    serve_status("0");
    // With no extra CA trusted, the handshake fails before any request reaches the handler, so the
    // route's count stays zero.
    api::testing::trust_extra_ca({});
    auto status = api::backend_status();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind, ApiError::Kind::Network);
    EXPECT_EQ(server.requests_to("/Client/BackendStatus"), 0u);

    // The name in the certificate counts as well: localhost is in it.
    api::testing::trust_extra_ca(test_pki().ca_cert);
    // Reaching the same server by the name localhost still succeeds once the CA is trusted again.
    api::testing::set_api_base("https://localhost:" + std::to_string(server.port()));
    EXPECT_EQ(api::backend_status().value_or(-1), 0);
}

// Each constructor puts a fixed label first: network errors then carry the message, and unexpected
// ones the endpoint and body.
TEST(BackendParse, ApiErrorTexts)
{
    EXPECT_EQ(ApiError::network("Timeout was reached").text(), "network error: Timeout was reached");
    EXPECT_EQ(ApiError::unexpected("/Client/UpdateExtraGame", "{}").text(), "unexpected response from /Client/UpdateExtraGame: {}");
}

} // namespace
