#include "kelvane/test/https_server.hpp"

#include "kelvane/core/text.hpp"
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace kelvane::test {
namespace {

// Strips spaces and tabs from both ends, and a trailing CR as well, for header values.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Runs a command looked up on PATH, with stdin, stdout and stderr on /dev/null, and throws unless
// it exits 0. The copy in store supplies the mutable char* strings that posix_spawnp's argv needs.
void run_tool(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    std::vector<std::string> store = args;
    for (auto& a : store)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        throw std::runtime_error("could not run " + args[0]);
    int status = 0;
    // Retries waitpid when a signal interrupts it.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string line;
        for (const auto& a : args)
            line += a + " ";
        throw std::runtime_error("test PKI command failed: " + line);
    }
}

void write_file(const fs::path& p, std::string_view text)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

struct PkiDir {
    fs::path dir;
    TestPki pki;
    PkiDir()
    {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = (fs::path(base && *base ? base : "/tmp") / "kelvane-pki-XXXXXX").string();
        if (!::mkdtemp(tmpl.data()))
            throw std::runtime_error("mkdtemp failed");
        dir = tmpl;
        write_file(dir / "ca.cnf",
            "[req]\nprompt = no\ndistinguished_name = dn\nx509_extensions = v3_ca\n"
            "[dn]\nCN = Kelvane Test CA\n"
            "[v3_ca]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
            "subjectKeyIdentifier = hash\n");
        write_file(dir / "server.cnf",
            "[req]\nprompt = no\ndistinguished_name = dn\n"
            "[dn]\nCN = 127.0.0.1\n"
            "[v3_server]\nbasicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature,keyEncipherment\n"
            "extendedKeyUsage = serverAuth\nsubjectAltName = IP:127.0.0.1,DNS:localhost\n"
            "authorityKeyIdentifier = keyid\n");
        // Full path of a file inside the PKI folder.
        auto p = [&](const char* name) { return (dir / name).string(); };
        run_tool({ "openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", p("ca.key") });
        run_tool({ "openssl", "req", "-x509", "-new", "-key", p("ca.key"), "-out", p("ca.pem"), "-days", "2", "-config", p("ca.cnf") });
        run_tool({ "openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", p("server.key") });
        run_tool({ "openssl", "req", "-new", "-key", p("server.key"), "-out", p("server.csr"), "-config", p("server.cnf") });
        // The server certificate takes its extensions from the v3_server section of server.cnf
        // through -extfile.
        run_tool({ "openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"), "-set_serial", "2",
            "-days", "2", "-extfile", p("server.cnf"), "-extensions", "v3_server", "-out", p("server.pem") });
        pki = { dir / "ca.pem", dir / "server.pem", dir / "server.key" };
    }
    ~PkiDir()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Reason phrase used when a reply gives none; any code not listed here gets "Status".
std::string_view standard_reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// Binding port 0 lets the kernel choose a free loopback port, which getsockname reads back into
// port; the socket is closed before the throw when bind or listen fails.
int listen_loopback(std::uint16_t& port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        throw std::runtime_error("bind/listen failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

// Waits for a connection or the wake pipe; answers the accepted fd or -1 when woken.
int accept_or_wake(int listen_fd, int wake_fd)
{
    for (;;) {
        pollfd p[2] = { { listen_fd, POLLIN, 0 }, { wake_fd, POLLIN, 0 } };
        int rc = ::poll(p, 2, -1);
        if (rc < 0 && errno == EINTR)
            continue;
        // A byte on the wake pipe takes precedence over a pending connection, and any poll error
        // other than EINTR also answers -1; a failed accept4 simply polls again.
        if (rc < 0 || (p[1].revents & POLLIN))
            return -1;
        if (p[0].revents & POLLIN) {
            int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                return fd;
        }
    }
}

} // namespace

// The PKI is built on the first call and shared by every server for the rest of the process.
const TestPki& test_pki()
{
    static PkiDir dir;
    return dir.pki;
}

// serve stores header names in lowercase, so the wanted name is lowercased too; e.g.
// header("Range") finds "range". The first match wins.
std::optional<std::string> ServedRequest::header(std::string_view name) const
{
    std::string wanted = ascii_lower(name);
    for (const auto& [k, v] : headers)
        if (k == wanted)
            return v;
    return std::nullopt;
}

HttpReply text_reply(int status, std::string body, std::string content_type)
{
    HttpReply r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", std::move(content_type));
    return r;
}

HttpReply json_reply(std::string body, int status) { return text_reply(status, std::move(body), "application/json"); }

HttpReply redirect_reply(std::string location, int status)
{
    HttpReply r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

HttpReply content_reply(const ServedRequest& request, const std::string& content, bool honour_range)
{
    HttpReply r;
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    auto range = request.header("range");
    if (honour_range && range && range->rfind("bytes=", 0) == 0) {
        std::uint64_t start = std::strtoull(range->c_str() + 6, nullptr, 10);
        if (start >= content.size()) {
            r.status = 416;
            r.headers.emplace_back("Content-Range", fmt::format("bytes */{}", content.size()));
            return r;
        }
        r.status = 206;
        r.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", start, content.size() - 1, content.size()));
        r.body = content.substr(start);
        return r;
    }
    r.body = content;
    return r;
}

// Reads ranges like content_reply, but the bytes come from the file at file_offset when the reply
// is sent; the file's size is taken here, when the reply is built.
HttpReply file_reply(const ServedRequest& request, const fs::path& file)
{
    HttpReply r;
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    r.body_file = file;
    std::uint64_t size = fs::file_size(file);
    auto range = request.header("range");
    if (range && range->rfind("bytes=", 0) == 0) {
        std::uint64_t start = std::strtoull(range->c_str() + 6, nullptr, 10);
        if (start >= size) {
            // A 416 reply carries no body, so the file is dropped.
            r.body_file.reset();
            r.status = 416;
            r.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
            return r;
        }
        r.status = 206;
        r.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", start, size - 1, size));
        r.file_offset = start;
    }
    return r;
}

struct HttpsServer::Impl {
    SSL_CTX* ctx = nullptr;
    ~Impl()
    {
        if (ctx)
            SSL_CTX_free(ctx);
    }
};

HttpsServer::HttpsServer() : impl_(std::make_unique<Impl>())
{
    // A client that goes away mid-answer must not kill the test process.
    std::signal(SIGPIPE, SIG_IGN);
    const TestPki& pki = test_pki();
    impl_->ctx = SSL_CTX_new(TLS_server_method());
    if (!impl_->ctx || SSL_CTX_use_certificate_chain_file(impl_->ctx, pki.server_cert.c_str()) != 1
        || SSL_CTX_use_PrivateKey_file(impl_->ctx, pki.server_key.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("could not set up the test TLS context");
    listen_fd_ = listen_loopback(port_);
    if (::pipe2(wake_pipe_, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // The acceptor starts last, once the listening socket and the wake pipe exist.
    acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters. Setting stopping_ and shutting down open sockets under the lock makes blocked
// reads in serve return and stops accept_loop from adding threads. The notify wakes wait_stall and
// pause, the pipe byte ends accept_or_wake, and only after the acceptor is joined has threads_
// stopped growing.
HttpsServer::~HttpsServer()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (int fd : open_fds_)
            ::shutdown(fd, SHUT_RDWR);
    }
    stall_cv_.notify_all();
    (void)!::write(wake_pipe_[1], "x", 1);
    acceptor_.join();
    for (auto& t : threads_)
        t.join();
    ::close(listen_fd_);
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
}

std::string HttpsServer::base_url() const { return fmt::format("https://127.0.0.1:{}", port_); }

// A later route for the same path replaces the earlier handler. Matching is exact, on the path
// without its query.
void HttpsServer::route(std::string path, Handler handler)
{
    std::lock_guard lock(mutex_);
    routes_[std::move(path)] = std::move(handler);
}

// Answers a copy taken under the lock, so callers can read it while connections are still being
// served.
std::vector<ServedRequest> HttpsServer::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t HttpsServer::requests_to(std::string_view path) const
{
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(), [&](const auto& r) { return r.path == path; }));
}

// After this, every current and later wait_stall returns at once.
void HttpsServer::release_stalls()
{
    {
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    stall_cv_.notify_all();
}

// Answers false when the server is stopping rather than released; callers then end the connection.
bool HttpsServer::wait_stall()
{
    std::unique_lock lock(mutex_);
    stall_cv_.wait(lock, [this] { return stopping_ || released_; });
    return !stopping_;
}

// stopping_ is checked under the same lock the destructor sets it with, so a connection accepted
// during shutdown is closed instead of getting a thread that no one would join.
void HttpsServer::accept_loop()
{
    for (;;) {
        int fd = accept_or_wake(listen_fd_, wake_pipe_[0]);
        if (fd < 0)
            return;
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        open_fds_.push_back(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

// Serves requests on one connection in turn until the peer ends, the request is malformed, the
// reply asks for the connection to close, or a stall, cut or send error ends it. The fd is then
// removed from open_fds_ and closed.
void HttpsServer::serve(int fd)
{
    SSL* ssl = SSL_new(impl_->ctx);
    SSL_set_fd(ssl, fd);
    bool clean_close = true;
    auto send_all = [&](std::string_view data) {
        while (!data.empty()) {
            int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
            if (n <= 0)
                return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    };
    // Waits d unless the server stops first; true means the whole pause passed.
    auto pause = [&](std::chrono::milliseconds d) {
        std::unique_lock lock(mutex_);
        return !stall_cv_.wait_for(lock, d, [this] { return stopping_; });
    };

    if (SSL_accept(ssl) == 1) {
        // Counts only connections whose TLS handshake succeeded.
        ++connections_;
        std::string buf;
        char chunk[16384];
        auto fill = [&]() {
            int n = SSL_read(ssl, chunk, sizeof chunk);
            if (n <= 0)
                return false;
            buf.append(chunk, static_cast<std::size_t>(n));
            return true;
        };
        for (;;) {
            std::size_t end;
            bool got = true;
            // Reads until the blank line that ends the head; a connection that ends first ends the
            // loop.
            while ((end = buf.find("\r\n\r\n")) == std::string::npos)
                if (!(got = fill()))
                    break;
            if (!got)
                break;
            ServedRequest req;
            std::string_view head(buf.data(), end);
            auto line_end = head.find("\r\n");
            std::string_view request_line = head.substr(0, line_end);
            auto sp1 = request_line.find(' ');
            auto sp2 = request_line.rfind(' ');
            // A request line without two separate spaces ends the connection.
            if (sp1 == std::string_view::npos || sp2 <= sp1)
                break;
            req.method = std::string(request_line.substr(0, sp1));
            // The target lies between the first and the last space; e.g. "GET /a?b=1 HTTP/1.1"
            // gives target "/a?b=1" and path "/a".
            req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
            req.path = req.target.substr(0, req.target.find('?'));
            std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
            while (!rest.empty()) {
                auto nl = rest.find("\r\n");
                std::string_view line = rest.substr(0, nl);
                rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 2);
                auto colon = line.find(':');
                if (colon != std::string_view::npos)
                    req.headers.emplace_back(ascii_lower(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
            }
            // Drops the head and the 4-byte blank line; bytes after them belong to the body or to
            // the next request.
            buf.erase(0, end + 4);
            std::size_t length = 0;
            if (auto cl = req.header("content-length"))
                length = std::strtoull(cl->c_str(), nullptr, 10);
            // The body is read by Content-Length only; with no length header it is empty.
            while (buf.size() < length && (got = fill())) { }
            if (buf.size() < length)
                break;
            req.body = buf.substr(0, length);
            buf.erase(0, length);

            Handler handler;
            {
                std::lock_guard lock(mutex_);
                // The request is recorded before its handler runs, and the handler runs outside
                // the lock, so a handler may call route or requests itself.
                requests_.push_back(req);
                if (auto it = routes_.find(req.path); it != routes_.end())
                    handler = it->second;
            }
            // A path with no route gets 404 "no such route".
            HttpReply reply = handler ? handler(req) : text_reply(404, "no such route");
            // Sends nothing at all, waits for release_stalls or stop, then ends the connection.
            if (reply.stall_before_head) {
                wait_stall();
                break;
            }
            // Replies without a length, cut or stalled can only end by closing, and so does a
            // request that asks for close.
            bool closes = reply.omit_length || reply.cut_after || reply.stall_after || ascii_lower(req.header("connection").value_or("")) == "close";
            std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reply.reason.empty() ? standard_reason(reply.status) : reply.reason);
            for (const auto& [k, v] : reply.headers)
                out += k + ": " + v + "\r\n";
            std::uint64_t body_size = reply.body.size();
            int body_fd = -1;
            if (reply.body_file) {
                // A file that cannot be read goes out as an empty body; the test sees it fail.
                body_fd = ::open(reply.body_file->c_str(), O_RDONLY | O_CLOEXEC);
                struct stat st { };
                std::uint64_t size
                    = body_fd >= 0 && ::fstat(body_fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
                // The body is what lies past file_offset; e.g. a 10-byte file at offset 4 sends 6
                // bytes, and an unreadable file sends 0.
                body_size = size > reply.file_offset ? size - reply.file_offset : 0;
            }
            struct FileCloser {
                int fd;
                ~FileCloser()
                {
                    if (fd >= 0)
                        ::close(fd);
                }
            } body_file_closer { body_fd };
            // Chunked framing applies only to string bodies; file bodies always get a
            // Content-Length.
            bool chunked = reply.chunked && body_fd < 0;
            if (chunked)
                out += "Transfer-Encoding: chunked\r\n";
            else if (!reply.omit_length)
                out += fmt::format("Content-Length: {}\r\n", reply.announce_length.value_or(body_size));
            if (closes)
                out += "Connection: close\r\n";
            out += "\r\n";
            if (!send_all(out))
                break;
            bool ok = true;
            if (body_fd >= 0) {
                // Cuts and stalls end the file's stream at their byte count, like a string body.
                std::uint64_t left = std::min<std::uint64_t>(body_size, reply.cut_after.value_or(body_size));
                left = std::min<std::uint64_t>(left, reply.stall_after.value_or(body_size));
                std::uint64_t at = reply.file_offset;
                std::string chunk(1 << 16, '\0');
                while (ok && left > 0) {
                    // pread at an explicit offset reads up to 64 KiB at a time, and stops early if
                    // the file turns out shorter.
                    const ssize_t n = ::pread(
                        body_fd, chunk.data(), std::min<std::uint64_t>(chunk.size(), left), static_cast<off_t>(at));
                    if (n <= 0)
                        break;
                    ok = send_all(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
                    at += static_cast<std::uint64_t>(n);
                    left -= static_cast<std::uint64_t>(n);
                }
            }
            std::string_view body = body_fd >= 0 ? std::string_view() : std::string_view(reply.body);
            if (reply.cut_after)
                body = body.substr(0, std::min(*reply.cut_after, body.size()));
            if (reply.stall_after)
                body = body.substr(0, std::min(*reply.stall_after, body.size()));
            // One stretch of the body, framed, trickled or sent whole as the reply asks.
            auto send_stretch = [&](std::string_view stretch) {
                bool sent = true;
                // Piece size is trickle_bytes when set; otherwise 16384 when chunked, or the whole
                // stretch at once.
                std::size_t part = reply.trickle_bytes > 0 ? reply.trickle_bytes : chunked ? 16384 : stretch.size();
                while (sent && !stretch.empty()) {
                    std::size_t n = std::min(part, stretch.size());
                    // A chunk is its size in hex, CRLF, the data and CRLF; e.g. 16384 bytes start
                    // with "4000\r\n".
                    sent = chunked ? send_all(fmt::format("{:x}\r\n", n)) && send_all(stretch.substr(0, n)) && send_all("\r\n")
                                   : send_all(stretch.substr(0, n));
                    stretch.remove_prefix(n);
                    if (sent && !stretch.empty() && reply.trickle_pause.count() > 0)
                        sent = pause(reply.trickle_pause);
                }
                return sent;
            };
            std::string_view held;
            // Sends the first hold_after bytes, waits for release_stalls, then sends the rest.
            // When hold_after is at or past the body length, the whole body goes first and the
            // wait still happens.
            if (reply.hold_after && *reply.hold_after < body.size()) {
                held = body.substr(*reply.hold_after);
                body = body.substr(0, *reply.hold_after);
            }
            ok = ok && send_stretch(body);
            if (ok && reply.hold_after)
                ok = wait_stall() && send_stretch(held);
            if (ok && chunked)
                ok = send_all("0\r\n\r\n");
            if (!ok)
                break;
            // After the stalled prefix, waits for release or stop, then drops the connection
            // without a TLS close_notify.
            if (reply.stall_after) {
                wait_stall();
                clean_close = false;
                break;
            }
            if (reply.cut_after) {
                // An abrupt end, as a dropped connection looks.
                clean_close = false;
                break;
            }
            if (closes)
                break;
        }
    }
    // Only a clean end sends close_notify; cut and stalled connections look dropped to the client.
    if (clean_close)
        SSL_shutdown(ssl);
    SSL_free(ssl);
    std::lock_guard lock(mutex_);
    // The fd leaves open_fds_ under the lock before it is closed, so the destructor cannot shut
    // down a number that has been reused.
    std::erase(open_fds_, fd);
    ::close(fd);
}

PlainListener::PlainListener()
{
    listen_fd_ = listen_loopback(port_);
    if (::pipe2(wake_pipe_, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // The loop thread starts only after the socket and the wake pipe exist.
    thread_ = std::thread([this] { loop(); });
}

PlainListener::~PlainListener()
{
    (void)!::write(wake_pipe_[1], "x", 1);
    thread_.join();
    ::close(listen_fd_);
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
}

std::string PlainListener::url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

// Accepts connections and reads whatever clients send, counting connections and bytes and writing
// nothing back; a client is closed when read answers 0 or an error.
void PlainListener::loop()
{
    std::vector<int> clients;
    for (;;) {
        std::vector<pollfd> p = { { listen_fd_, POLLIN, 0 }, { wake_pipe_[0], POLLIN, 0 } };
        for (int c : clients)
            p.push_back({ c, POLLIN, 0 });
        int rc = ::poll(p.data(), p.size(), -1);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0 || (p[1].revents & POLLIN))
            break;
        if (p[0].revents & POLLIN) {
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                ++connections_;
                clients.push_back(fd);
            }
        }
        // Entries from index 2 on are clients; 0 and 1 are the listening socket and the wake pipe.
        for (std::size_t i = 2; i < p.size(); ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            ssize_t n = ::read(p[i].fd, buf, sizeof buf);
            if (n > 0) {
                bytes_ += static_cast<std::size_t>(n);
            } else {
                ::close(p[i].fd);
                // Removing the client here is enough, because the poll list is rebuilt from
                // clients on every turn.
                std::erase(clients, p[i].fd);
            }
        }
    }
    for (int c : clients)
        ::close(c);
}

// Takes a free loopback port from the kernel and closes the socket before returning, so nothing
// here listens on that port.
std::uint16_t unused_port()
{
    std::uint16_t port = 0;
    int fd = listen_loopback(port);
    ::close(fd);
    return port;
}

} // namespace kelvane::test
