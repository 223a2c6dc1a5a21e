/*
 * Tests the shared api::HttpClient beneath the backend wrappers. open returns the final head first
 * and then the body chunk by chunk, while fetch collects the whole reply. Statuses of any kind
 * come back as answers for the caller to judge. The cases cover redirects, ranges, cut and unsized
 * bodies, POST, one client shared across threads, cancellation through a stop token, and the
 * helpers that format status codes and trim addresses for logs.
 */
#include "api_fixture.hpp"
#include "kelvane/api/http.hpp"

#include <random>
#include <set>
#include <thread>

using namespace kelvane;
using namespace kelvane::test;

namespace {

class BackendHttpClient : public LoopbackBackend {
protected:
    std::shared_ptr<api::HttpClient> client()
    {
        auto c = api::http_client();
        EXPECT_TRUE(c);
        return *c;
    }
    // The fixed seed gives every test the same bytes, so a failure can be reproduced. Each char
    // takes the low eight bits of a 32-bit draw.
    static std::string random_bytes(std::size_t n)
    {
        std::mt19937 gen(42);
        std::string s(n, '\0');
        for (char& c : s)
            c = static_cast<char>(gen());
        return s;
    }
};

// Three MiB (3 << 20 = 3,145,728 bytes) is large enough to need more than one chunk. The head read
// after the 301 already describes the final reply.
TEST_F(BackendHttpClient, StreamsTheBodyChunkByChunkWithTheFinalHead)
{
    const std::string content = random_bytes(3 << 20);
    server.route("/archive.zip", [&](const ServedRequest& r) { return content_reply(r, content); });
    server.route("/moved", [](const ServedRequest&) { return redirect_reply("/archive.zip", 301); });

    auto stream = client()->open(request_to(server.url("/moved")));
    ASSERT_TRUE(stream) << stream.error().message;
    EXPECT_EQ(stream->head().status, 200);
    EXPECT_EQ(stream->head().final_url, server.url("/archive.zip"));
    EXPECT_EQ(stream->head().content_length, content.size());
    EXPECT_EQ(stream->head().header("Content-Type").value_or(""), "application/octet-stream");

    std::string received;
    int chunks = 0;
    for (;;) {
        auto chunk = stream->next_chunk();
        ASSERT_TRUE(chunk) << chunk.error().message;
        // An empty chunk marks the end of the body, while an error result means a failed read.
        if (!*chunk)
            break;
        received.append(**chunk);
        ++chunks;
    }
    EXPECT_GT(chunks, 1);
    // EXPECT_TRUE on == keeps gtest from printing megabytes of bytes on a mismatch.
    EXPECT_TRUE(received == content);
}

// The client passes Range through untouched and does not check the answer. A server honouring it
// returns 206 with the 6,000 bytes from offset 4000, and one ignoring it returns 200 with all
// 10,000.
TEST_F(BackendHttpClient, RangeHeaderReachesTheServerAndItsAnswerIsReportedAsIs)
{
    const std::string content = random_bytes(10'000);
    server.route("/ranged", [&](const ServedRequest& r) { return content_reply(r, content, true); });
    server.route("/whole", [&](const ServedRequest& r) { return content_reply(r, content, false); });

    auto ranged = client()->fetch(request_to(server.url("/ranged"), { { "Range", "bytes=4000-" } }));
    ASSERT_TRUE(ranged);
    EXPECT_EQ(ranged->head.status, 206);
    EXPECT_EQ(ranged->head.header("content-range").value_or(""), "bytes 4000-9999/10000");
    EXPECT_EQ(ranged->head.content_length, 6000u);
    EXPECT_TRUE(ranged->body == content.substr(4000));

    auto whole = client()->fetch(request_to(server.url("/whole"), { { "Range", "bytes=4000-" } }));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->head.status, 200);
    EXPECT_TRUE(whole->body == content);

    // Error statuses are answers at this level; the caller judges them.
    auto missing = client()->fetch(request_to(server.url("/nowhere")));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->head.status, 404);
}

TEST_F(BackendHttpClient, CutBodyDeliversWhatArrivedThenFails)
{
    const std::string content = random_bytes(200'000);
    // A cut that short arrives with the head in one read: the failure still belongs to the body,
    // not to the answer.
    for (const std::size_t cut : { std::size_t { 50'000 }, std::size_t { 500 } }) {
        SCOPED_TRACE(cut);
        server.route("/cut", [&content, cut](const ServedRequest& r) {
            HttpReply reply = content_reply(r, content);
            reply.cut_after = cut;
            return reply;
        });
        auto stream = client()->open(request_to(server.url("/cut")));
        ASSERT_TRUE(stream) << stream.error().message;
        std::string received;
        for (;;) {
            auto chunk = stream->next_chunk();
            if (!chunk) {
                EXPECT_FALSE(chunk.error().message.empty());
                break;
            }
            ASSERT_TRUE(*chunk) << "a cut body must not look complete";
            received.append(**chunk);
        }
        // Exactly cut bytes arrive, and all of them match the start of the content.
        EXPECT_EQ(received.size(), cut);
        EXPECT_TRUE(received == content.substr(0, cut));
    }
}

// With no Content-Length, the head reports no length and read_all collects until the server
// closes, 70,000 bytes here.
TEST_F(BackendHttpClient, BodyWithoutLengthEndsWhenTheServerCloses)
{
    server.route("/unsized", [](const ServedRequest&) {
        HttpReply r = text_reply(200, std::string(70'000, 'k'));
        r.omit_length = true;
        return r;
    });
    auto stream = client()->open(request_to(server.url("/unsized")));
    ASSERT_TRUE(stream);
    EXPECT_FALSE(stream->head().content_length);
    auto body = stream->read_all();
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(body->size(), 70'000u);
}

// The handler echoes the request body back. The absent Expect header shows that the body of about
// 5 KB and the headers go out together, with no pause waiting for 100 Continue.
TEST_F(BackendHttpClient, PostSendsItsBodyAndHeadersAtOnce)
{
    server.route("/Client/LauncherAuth", [](const ServedRequest& r) { return json_reply(r.body); });
    std::string body = R"({"token":"abc",)" + std::string(5000, ' ') + R"("x":1})";
    auto post = request_to(server.url("/Client/LauncherAuth"), { { "Content-Type", "application/json" } });
    post.method = "POST";
    post.body = body;
    auto reply = client()->fetch(post);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->body, body);
    auto seen = server.requests().at(0);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.header("content-type").value_or(""), "application/json");
    EXPECT_FALSE(seen.header("expect"));
}

// Eight threads asking at once must all get the same client, so the set of eight pointers
// collapses to one.
TEST_F(BackendHttpClient, OneSharedClientReusesItsConnectionAndServesManyThreads)
{
    std::vector<std::shared_ptr<api::HttpClient>> seen(8);
    {
        std::vector<std::thread> threads;
        for (auto& slot : seen)
            threads.emplace_back([&slot] { slot = *api::http_client(); });
        for (auto& t : threads)
            t.join();
    }
    EXPECT_EQ(std::set(seen.begin(), seen.end()).size(), 1u);

    server.route("/ping", [](const ServedRequest&) { return text_reply(200, "pong"); });
    ASSERT_TRUE(client()->fetch(request_to(server.url("/ping"))));
    ASSERT_TRUE(client()->fetch(request_to(server.url("/ping"))));
    // A count of one shows the second fetch reused the first fetch's connection.
    EXPECT_EQ(server.connections(), 1u);

    // Six threads making five fetches each on the shared client must all succeed, thirty in total.
    std::vector<std::thread> threads;
    std::atomic<int> ok { 0 };
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 5; ++k)
                if (auto r = api::http_client().value()->fetch(request_to(server.url("/ping"))); r && r->body == "pong")
                    ++ok;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(ok, 30);
}

TEST_F(BackendHttpClient, StopTokenEndsAStalledTransfer)
{
    server.route("/stall", [](const ServedRequest&) {
        HttpReply r = text_reply(200, std::string(1000, 's'));
        r.stall_after = 10;
        return r;
    });
    std::stop_source stop;
    auto request = request_to(server.url("/stall"));
    request.stop = stop.get_token();
    auto stream = client()->open(request);
    ASSERT_TRUE(stream);
    // The stop is requested after the head has arrived. Chunks already received may still come
    // out, but the loop must end in the cancellation error rather than hang at the stall.
    stop.request_stop();
    for (;;) {
        auto chunk = stream->next_chunk();
        if (!chunk) {
            EXPECT_EQ(chunk.error().message, "the transfer was cancelled");
            break;
        }
        ASSERT_TRUE(*chunk);
    }
    server.release_stalls();
}

// status_text names known codes and marks unknown ones. loggable_url keeps only the scheme, host
// and port, dropping credentials, path and query, and gives a placeholder when no address can be
// read.
TEST(BackendHttpText, StatusTextsAndLoggableAddresses)
{
    EXPECT_EQ(api::status_text(503), "503 Service Unavailable");
    EXPECT_EQ(api::status_text(416), "416 Range Not Satisfiable");
    EXPECT_EQ(api::status_text(599), "599 <unknown status code>");
    EXPECT_EQ(api::loggable_url("kelvane://discordauth/SECRET?x=1"), "kelvane://discordauth");
    EXPECT_EQ(api::loggable_url("https://user:pw@cdn.example:8443/game.zip?sig=abc"), "https://cdn.example:8443");
    EXPECT_EQ(api::loggable_url("no address"), "<address>");
}

} // namespace
