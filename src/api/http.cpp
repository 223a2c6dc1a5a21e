/*
 * Implements the process-wide HTTP client on libcurl's multi interface. http_client builds one
 * HttpClient whose Impl owns a share handle for the DNS and TLS session caches, guarded by one
 * mutex per lock kind, plus a pool of idle Lanes. open takes a lane, sets up its easy handle and
 * drives curl_multi_perform on the caller's thread until the header callback marks the final head
 * ready. The HttpStream then pulls the body one chunk at a time: on_body holds one chunk in
 * pending and pauses the transfer until next_chunk takes it. Destroying the stream detaches the
 * handle and returns the lane to the pool.
 */
#include "kelvane/api/http.hpp"

#include "kelvane/core/text.hpp"
#include "seams.hpp"
#include <algorithm>
#include <array>
#include <charconv>
#include <curl/curl.h>
#include <mutex>

namespace kelvane::api {
namespace {

using Clock = std::chrono::steady_clock;

// A lane given back while this many are already idle is destroyed along with its connections.
constexpr std::size_t kMaxIdleLanes = 8;

// Trailing CR and LF are trimmed as well as blanks, so "  text/html\r\n" becomes "text/html".
std::string_view trim_blanks(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool starts_with_https(std::string_view url) { return ascii_lower(url.substr(0, 8)) == "https://"; }

// libcurl's global set-up is not thread-safe in every build: once per process.
CURLcode global_init()
{
    static std::once_flag once;
    static CURLcode rc = CURLE_OK;
    // The code is kept, so a failed set-up is reported to every later caller and is never retried.
    std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return rc;
}

// A multi handle with one easy handle. The multi keeps the lane's idle connections, so a lane
// taken again from the pool reuses them.
struct Lane {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    Lane() = default;
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;
    // The easy handle is cleaned before the multi. HttpStream::Impl removes it from the multi
    // before the lane gets here.
    ~Lane()
    {
        if (easy)
            curl_easy_cleanup(easy);
        if (multi)
            curl_multi_cleanup(multi);
    }
};

} // namespace

struct HttpClient::Impl {
    CURLSH* share = nullptr;
    // Indexed by the curl_lock_data value, so DNS and TLS session locking never wait on each
    // other.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
    std::mutex pool_mutex;
    std::vector<std::unique_ptr<Lane>> idle;

    ~Impl()
    {
        // The idle lanes are freed before the share handle their transfers used.
        idle.clear();
        if (share)
            curl_share_cleanup(share);
    }

    // Any thread; libcurl calls these around its use of the shared DNS and TLS session caches.
    static void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* self)
    {
        static_cast<Impl*>(self)->share_locks.at(static_cast<std::size_t>(data)).lock();
    }
    static void unlock_share(CURL*, curl_lock_data data, void* self)
    {
        static_cast<Impl*>(self)->share_locks.at(static_cast<std::size_t>(data)).unlock();
    }

    // Reuses the most recently returned lane and resets its options. The idle connections stay in
    // its multi. A new lane is built outside the mutex; if either handle fails, the half-made lane
    // is freed by its destructor.
    Result<std::unique_ptr<Lane>> take_lane()
    {
        {
            std::lock_guard lock(pool_mutex);
            if (!idle.empty()) {
                auto lane = std::move(idle.back());
                idle.pop_back();
                curl_easy_reset(lane->easy);
                return lane;
            }
        }
        auto lane = std::make_unique<Lane>();
        lane->multi = curl_multi_init();
        lane->easy = curl_easy_init();
        if (!lane->multi || !lane->easy)
            return fail("could not create an HTTP transfer");
        return lane;
    }

    void give_back(std::unique_ptr<Lane> lane)
    {
        std::lock_guard lock(pool_mutex);
        if (idle.size() < kMaxIdleLanes)
            idle.push_back(std::move(lane));
    }
};

// Heap-allocated and not copyable, so its address stays fixed while the HttpStream moves. libcurl
// holds that address as callback data and as the error buffer. The client pointer keeps the pool
// alive so the lane can be given back after the HttpClient is gone.
struct HttpStream::Impl {
    std::shared_ptr<HttpClient::Impl> client;
    std::unique_ptr<Lane> lane;
    HttpRequest request;
    curl_slist* header_list = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};
    bool attached = false;

    // The head being received; reset at every status line (redirects, interim answers).
    long cur_status = 0;
    std::vector<std::pair<std::string, std::string>> cur_headers;
    bool head_ready = false;
    HttpHead head;

    // pending holds the one chunk on_body accepted. current holds the chunk last handed out, which
    // keeps the returned view valid until the next call.
    std::string pending;
    std::string current;
    bool paused = false;

    bool done = false;
    CURLcode result = CURLE_OK;
    std::string failure; // our own reason to stop (read limit, cancel, insecure address)

    // The read limit is counted from the later of these two. wait_start restarts at each request
    // or next_chunk, and last_data restarts at every byte received.
    Clock::time_point wait_start = Clock::now();
    Clock::time_point last_data = Clock::now();
    std::chrono::milliseconds read_limit = detail::read_limit();

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // The handle is detached before the header list it points at is freed. The lane goes back to
    // the pool last.
    ~Impl()
    {
        if (attached)
            curl_multi_remove_handle(lane->multi, lane->easy);
        if (header_list)
            curl_slist_free_all(header_list);
        if (lane && client)
            client->give_back(std::move(lane));
    }

    // Runs once per transfer. It snapshots the head and records the effective URL. It takes
    // content-length only when there is no transfer-encoding and the value is all digits: "123"
    // gives 123, while "12a" leaves it unset.
    void finish_head()
    {
        if (head_ready)
            return;
        head_ready = true;
        head.status = cur_status;
        head.headers = cur_headers;
        char* url = nullptr;
        if (curl_easy_getinfo(lane->easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url)
            head.final_url = url;
        if (!head.header("transfer-encoding")) {
            if (auto len = head.header("content-length")) {
                std::uint64_t n = 0;
                auto [end, ec] = std::from_chars(len->data(), len->data() + len->size(), n);
                if (ec == std::errc() && end == len->data() + len->size())
                    head.content_length = n;
            }
        }
        // A failed getinfo leaves final_url empty, and that also fails this check.
        if (!starts_with_https(head.final_url))
            stop_with(std::string(kNotHttpsText));
    }

    // The first reason wins; later calls after done change nothing.
    void stop_with(std::string reason)
    {
        if (done)
            return;
        failure = std::move(reason);
        done = true;
    }

    // libcurl's thread (the caller's, inside perform): one header line at a time.
    static size_t on_header(char* data, size_t size, size_t count, void* self)
    {
        auto* t = static_cast<Impl*>(self);
        std::size_t len = size * count;
        t->last_data = Clock::now();
        std::string_view line(data, len);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.remove_suffix(1);
        if (line.substr(0, 5) == "HTTP/") {
            t->cur_headers.clear();
            t->cur_status = 0;
            auto sp = line.find(' ');
            if (sp != std::string_view::npos) {
                std::string_view code = line.substr(sp + 1, 3);
                std::from_chars(code.data(), code.data() + code.size(), t->cur_status);
            }
            return len;
        }
        // The blank line ends a head. Interim 1xx heads and the heads of redirects that will be
        // followed are skipped, so only the final answer's head is kept.
        if (line.empty()) {
            bool interim = t->cur_status >= 100 && t->cur_status < 200;
            if (!interim && !t->redirect_pending())
                t->finish_head();
            return len;
        }
        // Lines without a colon are dropped. Names are stored lowered and values trimmed, which is
        // what HttpHead::header relies on.
        auto colon = line.find(':');
        if (colon != std::string_view::npos)
            t->cur_headers.emplace_back(ascii_lower(line.substr(0, colon)), std::string(trim_blanks(line.substr(colon + 1))));
        return len;
    }

    // libcurl's thread (the caller's): body bytes. Holds one chunk; pauses the transfer while the
    // previous chunk has not been taken.
    static size_t on_body(char* data, size_t size, size_t count, void* self)
    {
        auto* t = static_cast<Impl*>(self);
        std::size_t len = size * count;
        t->last_data = Clock::now();
        // finish_head is idempotent. Calling it here guarantees the head exists, and the https
        // check has run, before any body byte is kept.
        t->finish_head();
        if (t->done)
            return 0;
        if (!t->pending.empty()) {
            t->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        t->pending.assign(data, len);
        return len;
    }

    // Only the first DONE message for this lane's easy handle counts. The handle is detached as
    // soon as the transfer ends, so the destructor does not remove it twice.
    void collect_messages()
    {
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(lane->multi, &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == lane->easy && !done) {
                done = true;
                result = msg->data.result;
                // libcurl refused to follow a redirect to a scheme other than https.
                if (result == CURLE_UNSUPPORTED_PROTOCOL && redirect_pending())
                    failure = std::string(kNotHttpsText);
            }
        }
        if (done && attached) {
            curl_multi_remove_handle(lane->multi, lane->easy);
            attached = false;
        }
    }

    // Drives the transfer until `ready` holds or it ends.
    template <class Pred>
    void run_until(Pred ready)
    {
        while (!done) {
            int running = 0;
            CURLMcode mc = curl_multi_perform(lane->multi, &running);
            if (mc != CURLM_OK) {
                stop_with(curl_multi_strerror(mc));
                break;
            }
            collect_messages();
            if (done || ready())
                break;
            if (request.stop.stop_requested()) {
                stop_with("the transfer was cancelled");
                break;
            }
            auto idle_since = std::max(wait_start, last_data);
            auto waited = Clock::now() - idle_since;
            if (waited >= read_limit) {
                stop_with(fmt::format("operation timed out: no data from the server for {} ms", read_limit.count()));
                break;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(read_limit - waited);
            int wait_ms = static_cast<int>(std::clamp<long long>(left.count(), 1, 100));
            curl_multi_poll(lane->multi, nullptr, 0, wait_ms, nullptr);
        }
        if (done && attached) {
            curl_multi_remove_handle(lane->multi, lane->easy);
            attached = false;
        }
    }

    // The last answer received was a redirect that was to be followed.
    bool redirect_pending() const
    {
        return !head_ready && cur_status >= 300 && cur_status < 400
            && std::any_of(cur_headers.begin(), cur_headers.end(), [](const auto& h) { return h.first == "location"; });
    }

    // Preference order: this code's own reason, then libcurl's detailed buffer, then the generic
    // text for the result code.
    std::string error_text() const
    {
        if (!failure.empty())
            return failure;
        if (errbuf[0])
            return errbuf;
        return curl_easy_strerror(result);
    }

    // True only once the transfer has ended with either this code's own reason or a libcurl error.
    bool failed() const { return done && (!failure.empty() || result != CURLE_OK); }
};

// Names are stored lowered, so lowering the query is enough. A linear scan returns the first
// match.
std::optional<std::string> HttpHead::header(std::string_view name) const
{
    std::string wanted = ascii_lower(name);
    for (const auto& [k, v] : headers)
        if (k == wanted)
            return v;
    return std::nullopt;
}

HttpStream::HttpStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { }
HttpStream::HttpStream(HttpStream&&) noexcept = default;
HttpStream& HttpStream::operator=(HttpStream&&) noexcept = default;
HttpStream::~HttpStream() = default;

const HttpHead& HttpStream::head() const { return impl_->head; }

// Clearing current ends the previous view. The transfer is driven only when no chunk is already
// waiting.
Result<std::optional<std::string_view>> HttpStream::next_chunk()
{
    Impl& t = *impl_;
    t.current.clear();
    t.wait_start = Clock::now();
    if (t.paused && !t.done) {
        t.paused = false;
        // May deliver the held-back bytes into `pending` right away.
        curl_easy_pause(t.lane->easy, CURLPAUSE_CONT);
    }
    if (t.pending.empty())
        t.run_until([&t] { return !t.pending.empty(); });
    if (!t.pending.empty()) {
        // The swap hands the chunk over without copying and leaves pending empty for on_body.
        std::swap(t.current, t.pending);
        t.pending.clear();
        return std::optional<std::string_view>(t.current);
    }
    // Bytes that arrived before a failure are returned first; the error comes on the call after
    // them. An end without failure gives nullopt.
    if (t.failed())
        return fail(t.error_text());
    return std::optional<std::string_view>();
}

Result<std::string> HttpStream::read_all(std::size_t limit)
{
    std::string body;
    for (;;) {
        auto chunk = next_chunk();
        if (!chunk)
            return tl::unexpected(chunk.error());
        if (!*chunk)
            return body;
        // The check runs before appending, so a body of exactly `limit` bytes passes. With a limit
        // of 100 and 90 bytes held, a 20-byte chunk fails.
        if (body.size() + (*chunk)->size() > limit)
            return fail("the answer is larger than {} bytes", limit);
        body.append(**chunk);
    }
}

HttpClient::HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) { }
HttpClient::~HttpClient() = default;

Result<HttpStream> HttpClient::open(HttpRequest request)
{
    auto lane = impl_->take_lane();
    if (!lane)
        return tl::unexpected(lane.error());
    auto t = std::make_unique<HttpStream::Impl>();
    t->client = impl_;
    t->lane = std::move(*lane);
    // The request is stored in the Impl before any option is set. CURLOPT_POSTFIELDS keeps a
    // pointer into its body instead of copying it.
    t->request = std::move(request);
    CURL* e = t->lane->easy;
    const HttpRequest& r = t->request;

    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_SHARE, impl_->share);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    // Both the first request and every redirect are limited to https. A refused redirect surfaces
    // as CURLE_UNSUPPORTED_PROTOCOL in collect_messages.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectLimit.count()));
    // A proxy's answer to CONNECT is not the server's head.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpStream::Impl::on_header);
    // Both callbacks get the heap Impl's address, which stays valid for the whole transfer.
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpStream::Impl::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    if (detail::has_extra_ca())
        curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, +[](CURL*, void* ctx, void*) -> CURLcode {
            return detail::add_extra_ca(ctx) == 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
        });

    // A body is sent at once: waiting for "100 Continue" only adds a second to some servers.
    t->header_list = curl_slist_append(t->header_list, "Accept: */*");
    t->header_list = curl_slist_append(t->header_list, "Expect:");
    for (const auto& [k, v] : r.headers)
        t->header_list = curl_slist_append(t->header_list, (k + ": " + v).c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

    // A GET with a body falls through to the last branch and is sent with a custom method. An
    // absent body is sent as the static empty string with size 0, so the pointer never dangles.
    if (r.method == "GET" && !r.body) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
        if (r.method != "POST")
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        static const char kNoBody[] = "";
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body ? r.body->size() : 0));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body ? r.body->data() : kNoBody);
    }

    if (curl_multi_add_handle(t->lane->multi, e) != CURLM_OK)
        return fail("could not start the HTTP transfer");
    t->attached = true;
    t->wait_start = Clock::now();
    t->last_data = t->wait_start;
    // Drives the transfer until the final head is complete, or until the transfer ends or is
    // stopped.
    t->run_until([&] { return t->head_ready; });
    // Once the head is complete the server has answered: a transfer error after it belongs to the
    // body and comes from next_chunk after the bytes that arrived, however soon it came. Our own
    // reasons to stop (an address that is not https, a cancel, the read limit) fail here.
    if (!t->head_ready || !t->failure.empty()) {
        // The transfer ended with no recorded error and no head, for example when the server
        // closed the connection early.
        if (!t->failed())
            return fail("the connection ended before an answer arrived");
        return fail(t->error_text());
    }
    return HttpStream(std::move(t));
}

Result<HttpResponse> HttpClient::fetch(HttpRequest request, std::size_t body_limit)
{
    auto stream = open(std::move(request));
    if (!stream)
        return tl::unexpected(stream.error());
    auto body = stream->read_all(body_limit);
    if (!body)
        return tl::unexpected(body.error());
    return HttpResponse { stream->head(), std::move(*body) };
}

// The first check happens under the lock. Building happens outside it, so a slow set-up does not
// block callers that already find a client. A failure returns before storing anything, leaving the
// slot empty.
Result<std::shared_ptr<HttpClient>> http_client()
{
    static std::mutex slot_mutex;
    static std::shared_ptr<HttpClient> slot;
    {
        std::lock_guard lock(slot_mutex);
        if (slot)
            return slot;
    }
    if (CURLcode rc = global_init(); rc != CURLE_OK)
        return fail("could not set up the HTTP library: {}", curl_easy_strerror(rc));
    auto impl = std::make_shared<HttpClient::Impl>();
    impl->share = curl_share_init();
    if (!impl->share)
        return fail("could not create the HTTP client");
    curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &HttpClient::Impl::lock_share);
    curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &HttpClient::Impl::unlock_share);
    // libcurl hands this raw pointer back to the lock callbacks. It stays valid because the share
    // handle is owned and cleaned up by this same Impl.
    curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
    curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    auto client = std::make_shared<HttpClient>(std::move(impl));
    std::lock_guard lock(slot_mutex);
    // Two first callers may both get here; the first to store wins and the other's client goes.
    if (!slot)
        slot = std::move(client);
    return slot;
}

std::string_view reason_phrase(long status)
{
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
    }
}

// The libcurl URL parser is used with CURLU_NON_SUPPORT_SCHEME, so schemes libcurl cannot fetch
// still parse and are reported, lowered. curl_free accepts the null part left by a failure.
std::optional<std::string> url_scheme(std::string_view url)
{
    if (global_init() != CURLE_OK)
        return std::nullopt;
    CURLU* u = curl_url();
    if (!u)
        return std::nullopt;
    std::optional<std::string> scheme;
    char* part = nullptr;
    if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK
        && curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part)
        scheme = ascii_lower(part);
    curl_free(part);
    curl_url_cleanup(u);
    return scheme;
}

// 404 gives "404 Not Found".
std::string status_text(long status) { return fmt::format("{} {}", status, reason_phrase(status)); }

std::string loggable_url(std::string_view url)
{
    auto sep = url.find("://");
    if (sep == std::string_view::npos)
        return "<address>";
    std::string_view rest = url.substr(sep + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    return fmt::format("{}://{}", ascii_lower(url.substr(0, sep)), authority);
}

} // namespace kelvane::api
