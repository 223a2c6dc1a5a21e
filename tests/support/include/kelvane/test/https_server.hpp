#pragma once
// A loopback https server for tests, with faults on demand. It listens on 127.0.0.1 on a free
// port with a certificate for 127.0.0.1 and localhost, signed by a test CA that the openssl tool
// makes once per test process in a temporary folder.
//
// Routes are exact paths (the query is not part of the match); a handler answers an HttpReply,
// whose fault fields script how the answer goes out. Unknown paths get 404. Connections are kept
// alive unless the reply's fault ends them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kelvane::test {

struct TestPki {
    std::filesystem::path ca_cert;
    std::filesystem::path server_cert;
    std::filesystem::path server_key;
};
// Made on first use; lives until the process ends. Throws when the openssl tool fails.
const TestPki& test_pki();

struct ServedRequest {
    std::string method;
    std::string target; // path and query as sent
    std::string path; // without the query
    std::vector<std::pair<std::string, std::string>> headers; // names in lower case
    std::string body;
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpReply {
    int status = 200;
    std::string reason; // empty: a standard phrase
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Served instead of `body`, read from the file as it goes out (large bodies, sparse files):
    // its bytes from `file_offset` on.
    std::optional<std::filesystem::path> body_file;
    std::uint64_t file_offset = 0;
    // A string body sent as "Transfer-Encoding: chunked" without a length, in chunks of
    // `trickle_bytes` (16 KiB when 0).
    bool chunked = false;

    // Send this many body bytes, then wait for release_stalls() before the rest (the connection
    // stays open and the answer completes).
    std::optional<std::size_t> hold_after;

    // Faults. The connection is closed after any of them.
    std::optional<std::uint64_t> announce_length; // Content-Length to claim instead of body.size()
    bool omit_length = false; // no Content-Length: the body ends when the connection closes
    std::optional<std::size_t> cut_after; // close after this many body bytes
    bool stall_before_head = false; // accept the request, never answer
    std::optional<std::size_t> stall_after; // send the head and this many body bytes, then go quiet
    // Body in parts of `trickle_bytes` with `trickle_pause` between them.
    std::size_t trickle_bytes = 0;
    std::chrono::milliseconds trickle_pause { 0 };
};

using Handler = std::function<HttpReply(const ServedRequest&)>;

HttpReply text_reply(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
HttpReply json_reply(std::string body, int status = 200);
HttpReply redirect_reply(std::string location, int status = 302);
// Serves `content`, answering a "Range: bytes=N-" request with 206 and Content-Range unless
// `honour_range` is false (then the whole content with 200).
HttpReply content_reply(const ServedRequest& request, const std::string& content, bool honour_range = true);
// The same for a file, streamed from disk.
HttpReply file_reply(const ServedRequest& request, const std::filesystem::path& file);

class HttpsServer {
public:
    HttpsServer();
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "https://127.0.0.1:<port>"
    std::string base_url() const;
    std::string url(std::string_view path) const { return base_url() + std::string(path); }

    void route(std::string path, Handler handler);
    // Every request answered or stalled so far, in arrival order.
    std::vector<ServedRequest> requests() const;
    std::size_t requests_to(std::string_view path) const;
    // TLS connections that completed their handshake.
    std::size_t connections() const { return connections_; }
    // Ends every stall now (they also end when the server stops).
    void release_stalls();

private:
    struct Impl;
    void accept_loop();
    void serve(int fd);
    bool wait_stall();

    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
    int listen_fd_ = -1;
    int wake_pipe_[2] = { -1, -1 };
    mutable std::mutex mutex_;
    std::condition_variable stall_cv_;
    bool stopping_ = false;
    bool released_ = false;
    std::map<std::string, Handler> routes_;
    std::vector<ServedRequest> requests_;
    std::vector<int> open_fds_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> connections_ { 0 };
    std::thread acceptor_;
};

// A plain TCP listener on 127.0.0.1 that never answers: it shows whether anything at all was sent
// to an http address.
class PlainListener {
public:
    PlainListener();
    ~PlainListener();
    PlainListener(const PlainListener&) = delete;
    PlainListener& operator=(const PlainListener&) = delete;
    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path) const;
    std::size_t connections() const { return connections_; }
    std::size_t bytes_received() const { return bytes_; }

private:
    void loop();
    std::uint16_t port_ = 0;
    int listen_fd_ = -1;
    int wake_pipe_[2] = { -1, -1 };
    std::atomic<std::size_t> connections_ { 0 };
    std::atomic<std::size_t> bytes_ { 0 };
    std::thread thread_;
};

// A loopback port with nothing listening on it (bound, then closed).
std::uint16_t unused_port();

} // namespace kelvane::test
