#pragma once
// The one HTTP client of the process. Every request the launcher makes itself (backend reads,
// sign-in check, downloads) goes through it: user agent "kelvane-launcher-community/0.1.0",
// Accept "*/*", 8 s to connect, 30 s for every wait for data (the head, counted from the start of
// the request, and each next chunk of the body), no limit on the whole request, at most 10
// redirects, HTTP/1.1 over TLS.
//
// https on every hop: a redirect to any other scheme is refused before anything is sent, and the
// final address is checked again.
//
// libcurl handles are not shared between threads: the client keeps a pool of idle transfer lanes
// behind a mutex (each lane keeps its own idle connections for reuse) and shares DNS answers and
// TLS sessions between them. Any thread may use the client at any time.
#include "kelvane/core/result.hpp"
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane::api {

inline constexpr std::string_view kUserAgent = "kelvane-launcher-community/0.1.0";
inline constexpr std::chrono::milliseconds kConnectLimit { 8'000 };
inline constexpr std::chrono::milliseconds kReadLimit { 30'000 };
inline constexpr long kMaxRedirects = 10;

// The error text of a transfer that a redirect (or its final address) would have taken off https.
// Nothing was sent to that address.
inline constexpr std::string_view kNotHttpsText = "the server sent us to an address that is not https";

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    // Added to the client's own headers, e.g. {"Range", "bytes=1024-"}.
    std::vector<std::pair<std::string, std::string>> headers;
    // Sent as the request body when present (give a Content-Type header with it).
    std::optional<std::string> body;
    // Cancels the transfer; a cancelled transfer fails with "the transfer was cancelled".
    std::stop_token stop;
};

// The head of the final answer (after redirects).
struct HttpHead {
    long status = 0;
    std::string final_url;
    // Header lines of the final answer in order, names in lower case.
    std::vector<std::pair<std::string, std::string>> headers;
    // The exact body length when the answer announces one.
    std::optional<std::uint64_t> content_length;

    // First header of that name (any letter case), value without surrounding blanks.
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
    HttpHead head;
    std::string body;
};

// One transfer whose head has arrived; the body is pulled chunk by chunk. Dropping it before the
// end abandons the transfer (its connection is closed, not reused).
class HttpStream {
public:
    struct Impl;
    explicit HttpStream(std::unique_ptr<Impl> impl);
    HttpStream(HttpStream&&) noexcept;
    HttpStream& operator=(HttpStream&&) noexcept;
    ~HttpStream();

    const HttpHead& head() const;
    // The next chunk of the body as the connection delivers it; nullopt at the end of the body.
    // The view stays valid until the next call. A failure (cut connection, read limit, cancel)
    // is an error with the client's description.
    Result<std::optional<std::string_view>> next_chunk();
    // The rest of the body; fails when it grows beyond `limit` bytes.
    Result<std::string> read_all(std::size_t limit = kDefaultBodyLimit);

    static constexpr std::size_t kDefaultBodyLimit = 16u << 20;

private:
    std::unique_ptr<Impl> impl_;
};

class HttpClient {
public:
    struct Impl;
    explicit HttpClient(std::shared_ptr<Impl> impl);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends the request and waits for the head of the final answer. Any status counts as an
    // answer here; callers judge it.
    Result<HttpStream> open(HttpRequest request);
    // open() and read_all(): for small answers such as the backend's.
    Result<HttpResponse> fetch(HttpRequest request, std::size_t body_limit = HttpStream::kDefaultBodyLimit);

private:
    // Shared with the streams it opened, which may outlive the handle.
    std::shared_ptr<Impl> impl_;
};

// The shared client, made at the first call and kept for the life of the process. When it cannot
// be made the slot stays empty and the next call tries again.
Result<std::shared_ptr<HttpClient>> http_client();

// The scheme of an absolute address, in lower case; nothing when the text does not parse as one.
std::optional<std::string> url_scheme(std::string_view url);

// "503 Service Unavailable"; a status without a standard phrase: "599 <unknown status code>".
std::string status_text(long status);
std::string_view reason_phrase(long status);

// An address for the log: scheme, host and port only (a path or query may carry a token).
std::string loggable_url(std::string_view url);

} // namespace kelvane::api
