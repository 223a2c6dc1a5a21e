/*
 * Keeps one running instance per identifier and user. A private folder holds a lock file and a
 * Unix socket, and whichever start takes the lock binds the socket and becomes primary. Later
 * starts send their arguments and working folder over that socket, wait for a one-byte
 * acknowledgement, then exit. The primary's SingleInstance owns the lock and listener descriptors.
 * Its start runs a thread that accepts each connection, checks the peer's uid, decodes the
 * length-prefixed message within fixed limits, calls the handler and acknowledges. Its destructor
 * wakes that thread through a pipe, joins it and removes the socket.
 */
#include "kelvane/shell/single_instance.hpp"
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kelvane::shell {

namespace {

    // Every message begins with these four bytes; handle drops any connection whose first bytes
    // differ.
    constexpr char kMagic[4] = { 'K', 'S', 'I', '1' };
    // The listener writes this byte back once the handler has returned; deliver treats any other
    // byte as Lost.
    constexpr std::uint8_t kAck = 0x06;
    // Caps the argument count a listener accepts at 65536, which bounds the vector that handle
    // sizes from the count before reading any text.
    constexpr std::uint32_t kMaxArgs = 1u << 16;
    // Total bytes of argument and folder text one message may carry (8 MiB); read_text subtracts
    // each length from this budget.
    constexpr std::size_t kMaxMessage = 8u << 20;
    // How long a second start keeps trying to reach an instance that holds the lock but does not
    // listen yet (it is between taking the lock and binding, or just died).
    constexpr auto kConnectPatience = std::chrono::seconds(10);
    // A running instance that is still building its window answers late; one that never does is hung.
    constexpr int kAckWaitMs = 60'000;
    // Applied as SO_RCVTIMEO in handle, so each recv from a peer waits at most this many seconds.
    constexpr int kPeerReadTimeoutS = 5;

    // Owns one descriptor and closes it on destruction unless release hands it on; copying is
    // deleted, so no descriptor is closed twice.
    struct Fd {
        int fd = -1;
        explicit Fd(int f = -1)
            : fd(f)
        {
        }
        ~Fd()
        {
            if (fd >= 0)
                ::close(fd);
        }
        Fd(const Fd&) = delete;
        Fd& operator=(const Fd&) = delete;
        int release()
        {
            int f = fd;
            fd = -1;
            return f;
        }
    };

    std::string errno_text(int err) { return std::strerror(err); }

    bool valid_utf8(const std::string& s) { return g_utf8_validate_len(s.data(), s.size(), nullptr); }

    // A folder fit for our lock and socket: a real folder, ours, closed to everyone else.
    Result<void> check_private_dir(const std::filesystem::path& dir)
    {
        struct stat st {};
        // lstat does not follow a symlink, so a link pointing at a folder fails the S_ISDIR check.
        if (::lstat(dir.c_str(), &st) != 0)
            return fail("cannot inspect {}: {}", dir.string(), errno_text(errno));
        if (!S_ISDIR(st.st_mode))
            return fail("{} is not a folder", dir.string());
        if (st.st_uid != ::getuid())
            return fail("{} belongs to another user", dir.string());
        // 077 covers every group and other permission bit: mode 0700 passes, 0750 fails.
        if ((st.st_mode & 077) != 0)
            return fail("{} is open to other users", dir.string());
        return {};
    }

    // Moves `size` bytes through `io` (one send or recv of up to `left` bytes at `done`),
    // retrying on EINTR; false when the connection ends or fails first.
    template <class Io>
    bool transfer_all(std::size_t size, Io io)
    {
        std::size_t done = 0;
        while (done < size) {
            ssize_t n = io(done, size - done);
            if (n < 0 && errno == EINTR)
                continue;
            // Zero means the peer closed, and a negative value other than EINTR is an error; both
            // end the transfer with false.
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    bool write_all(int fd, const void* data, std::size_t size)
    {
        auto p = static_cast<const char*>(data);
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE.
        return transfer_all(size, [&](std::size_t done, std::size_t left) { return ::send(fd, p + done, left, MSG_NOSIGNAL); });
    }

    bool read_all(int fd, void* data, std::size_t size)
    {
        auto p = static_cast<char*>(data);
        return transfer_all(size, [&](std::size_t done, std::size_t left) { return ::recv(fd, p + done, left, 0); });
    }

    // Native byte order; read_u32 reads the same raw bytes back, and both ends share one host over
    // AF_UNIX.
    void put_u32(std::string& out, std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }

    // Layout is magic, count, then each argument and the folder as a u32 length plus bytes; argv
    // {"a","bc"} with cwd "/" gives 4+4+5+6+5 = 24 bytes.
    std::string encode(const std::vector<std::string>& argv, const std::string& cwd)
    {
        std::string out(kMagic, sizeof kMagic);
        put_u32(out, static_cast<std::uint32_t>(argv.size()));
        for (const auto& arg : argv) {
            put_u32(out, static_cast<std::uint32_t>(arg.size()));
            out += arg;
        }
        put_u32(out, static_cast<std::uint32_t>(cwd.size()));
        out += cwd;
        return out;
    }

    bool read_u32(int fd, std::uint32_t& v) { return read_all(fd, &v, sizeof v); }

    // The length is checked against the remaining budget before resize, so a huge announced length
    // allocates nothing; an empty text reads no bytes.
    bool read_text(int fd, std::size_t& budget, std::string& out)
    {
        std::uint32_t len = 0;
        if (!read_u32(fd, len) || len > budget)
            return false;
        budget -= len;
        out.resize(len);
        return len == 0 || read_all(fd, out.data(), len);
    }

    // Both callers treat a failed query the same as a foreign uid.
    std::optional<uid_t> peer_uid(int fd)
    {
        struct ucred cred {};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
            return std::nullopt;
        return cred.uid;
    }

    Result<sockaddr_un> socket_address(const std::filesystem::path& path)
    {
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        const std::string& s = path.native();
        // sun_path must also hold the terminating NUL, so the path has to be strictly shorter than
        // the field.
        if (s.size() >= sizeof addr.sun_path)
            return fail("socket path too long: {}", s);
        std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
        return addr;
    }

    enum class Delivery { Delivered, NoListener, Lost };

    // Delivered: the running instance acknowledged. NoListener: nobody listens (yet). Lost: the
    // connection broke before the acknowledgement (the instance died meanwhile).
    Result<Delivery> deliver(const sockaddr_un& addr, const std::string& message)
    {
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.fd < 0)
            return fail("cannot make a socket: {}", errno_text(errno));
        int rc;
        do
            rc = ::connect(fd.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            // ENOENT means no socket file yet, and ECONNREFUSED means a file with no listener; the
            // caller retries both.
            if (errno == ENOENT || errno == ECONNREFUSED)
                return Delivery::NoListener;
            return fail("cannot reach the running instance: {}", errno_text(errno));
        }
        auto uid = peer_uid(fd.fd);
        // Arguments are never written to a socket whose listener runs as another uid.
        if (!uid || *uid != ::getuid())
            return fail("the instance socket belongs to another user");
        if (!write_all(fd.fd, message.data(), message.size()))
            return Delivery::Lost;
        pollfd p { fd.fd, POLLIN, 0 };
        int ready;
        do
            ready = ::poll(&p, 1, kAckWaitMs);
        while (ready < 0 && errno == EINTR);
        // A timeout is a hard error rather than Lost, so the caller stops retrying instead of
        // waiting another full minute.
        if (ready == 0)
            return fail("the running instance does not answer");
        std::uint8_t ack = 0;
        // EOF, a poll error or a wrong byte means the listener went away before acknowledging; the
        // caller retries and may take the lock itself.
        if (ready < 0 || !read_all(fd.fd, &ack, 1) || ack != kAck)
            return Delivery::Lost;
        return Delivery::Delivered;
    }

} // namespace

// Prefers XDG_RUNTIME_DIR when it is absolute and passes check_private_dir; otherwise uses
// fallback_base/kelvane-<uid>, e.g. kelvane-1000. The socket path is validated here so an overlong
// one fails before any lock is taken.
Result<InstancePaths> instance_paths(std::string_view identifier, const std::filesystem::path& fallback_base)
{
    std::filesystem::path dir;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/' && check_private_dir(runtime))
        dir = runtime;
    else {
        dir = fallback_base / ("kelvane-" + std::to_string(::getuid()));
        // EEXIST is accepted because the existing folder is then vetted by check_private_dir.
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            return fail("cannot create {}: {}", dir.string(), errno_text(errno));
        if (auto ok = check_private_dir(dir); !ok)
            return tl::unexpected(ok.error());
    }
    InstancePaths paths;
    paths.dir = dir;
    paths.lock = dir / (std::string(identifier) + ".lock");
    paths.socket = dir / (std::string(identifier) + ".sock");
    if (auto addr = socket_address(paths.socket); !addr)
        return tl::unexpected(addr.error());
    return paths;
}

Result<Claim> claim_single_instance(const InstancePaths& paths, const std::vector<std::string>& argv,
    const std::string& cwd)
{
    auto addr = socket_address(paths.socket);
    if (!addr)
        return tl::unexpected(addr.error());
    // CLOEXEC everywhere: a game started by us must not keep the lock after we end.
    Fd lock(::open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.fd < 0)
        return fail("cannot open {}: {}", paths.lock.string(), errno_text(errno));

    // If any argument is not UTF-8, message stays empty and is never sent.
    bool texts = std::all_of(argv.begin(), argv.end(), valid_utf8);
    // The working folder is not used by the running instance; a non-UTF-8 one is passed mended.
    std::string message;
    if (texts) {
        std::string folder = cwd;
        if (!valid_utf8(folder)) {
            char* mended = g_utf8_make_valid(folder.data(), static_cast<gssize>(folder.size()));
            folder = mended;
            g_free(mended);
        }
        message = encode(argv, folder);
    }

    auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
    for (;;) {
        // A non-blocking exclusive flock succeeds only when no other open descriptor holds it; the
        // lock lasts as long as this descriptor stays open.
        if (::flock(lock.fd, LOCK_EX | LOCK_NB) == 0) {
            // Whatever socket is there was left by an instance that no longer holds the lock.
            if (::unlink(paths.socket.c_str()) != 0 && errno != ENOENT)
                return fail("cannot remove the stale socket {}: {}", paths.socket.string(), errno_text(errno));
            Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (listener.fd < 0)
                return fail("cannot make a socket: {}", errno_text(errno));
            // Binding happens only under the lock, so a later start that finds no listener is in
            // the gap between lock and bind, and it retries.
            if (::bind(listener.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
                return fail("cannot bind {}: {}", paths.socket.string(), errno_text(errno));
            if (::listen(listener.fd, 64) != 0)
                return fail("cannot listen on {}: {}", paths.socket.string(), errno_text(errno));
            Claim claim;
            claim.role = StartRole::Primary;
            // Both descriptors move into SingleInstance; the Fd guards no longer close them.
            claim.instance.reset(new SingleInstance(paths, lock.release(), listener.release()));
            return claim;
        }
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return fail("cannot lock {}: {}", paths.lock.string(), errno_text(errno));
        // A list of texts cannot hold such an argument: hand nothing over.
        if (!texts)
            return Claim { StartRole::Dropped, nullptr };

        // NoListener and Lost fall through to a 20 ms sleep and another lock attempt, so if the
        // primary died this start takes over.
        auto delivered = deliver(*addr, message);
        if (!delivered)
            return tl::unexpected(delivered.error());
        if (*delivered == Delivery::Delivered)
            return Claim { StartRole::Forwarded, nullptr };
        // The deadline is checked only after an undelivered attempt; every hard error returns at
        // once.
        if (std::chrono::steady_clock::now() > deadline)
            return fail("the running instance does not listen on {}", paths.socket.string());
        ::usleep(20'000);
    }
}

SingleInstance::SingleInstance(InstancePaths paths, int lock_fd, int listen_fd)
    : paths_(std::move(paths))
    , lock_fd_(lock_fd)
    , listen_fd_(listen_fd)
{
}

// The thread is woken and joined before any descriptor closes, so serve never polls a closed one;
// the socket file is removed only by the side that bound it.
SingleInstance::~SingleInstance()
{
    if (thread_.joinable()) {
        std::uint8_t b = 1;
        [[maybe_unused]] auto n = ::write(wake_fd_[1], &b, 1);
        thread_.join();
    }
    for (int fd : wake_fd_)
        if (fd >= 0)
            ::close(fd);
    if (listen_fd_ >= 0) {
        ::unlink(paths_.socket.c_str());
        ::close(listen_fd_);
    }
    if (lock_fd_ >= 0)
        ::close(lock_fd_);
}

// A second call while the thread runs is ignored. If pipe2 fails both ends are -1, and serve then
// polls only the listener.
void SingleInstance::start(SecondStartHandler handler)
{
    if (thread_.joinable())
        return;
    handler_ = std::move(handler);
    if (::pipe2(wake_fd_, O_CLOEXEC) != 0)
        wake_fd_[0] = wake_fd_[1] = -1;
    // The thread uses this; the destructor joins it before the object's members go away.
    thread_ = std::thread([this] { serve(); });
}

// Listener thread.
void SingleInstance::serve()
{
    for (;;) {
        pollfd fds[2] = { { listen_fd_, POLLIN, 0 }, { wake_fd_[0], POLLIN, 0 } };
        // The timeout is infinite: only the wake pipe or a poll error other than EINTR ends the
        // loop.
        int n = ::poll(fds, wake_fd_[0] >= 0 ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Any event on the wake read end, hang-up included, stops the loop before another accept.
        if (fds[1].revents)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Connections are served one at a time; later starts wait in the listen backlog of 64.
        handle(fd);
        ::close(fd);
    }
}

// Listener thread: one second start, acknowledged only after the handler has taken it.
void SingleInstance::handle(int fd)
{
    // Every early return closes the connection without an acknowledgement, which the sender
    // reports as Lost.
    auto uid = peer_uid(fd);
    if (!uid || *uid != ::getuid())
        return;
    // A peer that stalls must not hold up every later start.
    timeval tv { kPeerReadTimeoutS, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    char magic[sizeof kMagic];
    std::uint32_t count = 0;
    if (!read_all(fd, magic, sizeof magic) || std::memcmp(magic, kMagic, sizeof kMagic) != 0)
        return;
    if (!read_u32(fd, count) || count > kMaxArgs)
        return;
    std::size_t budget = kMaxMessage;
    std::vector<std::string> argv(count);
    for (auto& arg : argv)
        if (!read_text(fd, budget, arg) || !valid_utf8(arg))
            return;
    std::string cwd;
    if (!read_text(fd, budget, cwd) || !valid_utf8(cwd))
        return;
    // The handler runs on the listener thread, and the acknowledgement waits for it, so deliver
    // blocks until the handler returns or its minute runs out.
    if (handler_) {
        try {
            handler_(std::move(argv), std::move(cwd));
        } catch (...) {
            // The listener outlives a faulty handler; the start still counts as delivered.
        }
    }
    // The result is ignored: a sender that already left causes EPIPE, not a signal.
    write_all(fd, &kAck, 1);
}

// Null argv entries become empty strings, and cwd stays empty if getcwd fails. Every non-primary
// start flushes stdio and exits with status 0; only the primary returns, with the instance on
// which to call start.
Result<std::unique_ptr<SingleInstance>> ensure_single_instance(std::string_view identifier, int argc, char** argv)
{
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(argc > 0 ? argc : 0));
    for (int i = 0; i < argc; ++i)
        args.emplace_back(argv[i] ? argv[i] : "");
    std::string cwd;
    if (char* here = ::getcwd(nullptr, 0)) {
        cwd = here;
        std::free(here);
    }
    auto paths = instance_paths(identifier);
    if (!paths)
        return tl::unexpected(paths.error());
    auto claim = claim_single_instance(*paths, args, cwd);
    if (!claim)
        return tl::unexpected(claim.error());
    if (claim->role != StartRole::Primary) {
        // _Exit: threads the caller may have started must not race static destructors.
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return std::move(claim->instance);
}

} // namespace kelvane::shell
