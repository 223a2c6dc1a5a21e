/*
 * Provides process helpers for the shell tests, plus one dbus-daemon and one Xvfb shared by the
 * whole test process. `Child` forks and execs a binary with the current environment plus the
 * requested changes, pipes its stdout and stderr, hands out lines or all remaining output, and
 * reaps it; `run` does all of that at once. `private_bus_address` and `ensure_gui` start their
 * daemon on first use and keep it in a function-local static that sends SIGTERM at process exit.
 * `ensure_gui` exports DISPLAY and the bus address, so children spawned after it inherit them
 * through `build_env`. `iterate_until` pumps the default GLib context until a condition holds.
 */
#include "harness.hpp"
#include "kelvane/test/temp.hpp"
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <memory>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kelvane::test2 {

namespace {

    // The current environ is copied into a map, the `unset` names are removed, then `set` is
    // applied. A name in both lists therefore ends up set, and the result comes out sorted by
    // name. Entries without '=' are dropped.
    std::vector<std::string> build_env(const ChildEnv& env)
    {
        std::map<std::string, std::string> vars;
        for (char** e = environ; *e; ++e) {
            std::string kv(*e);
            auto eq = kv.find('=');
            if (eq != std::string::npos)
                vars[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        for (const auto& name : env.unset)
            vars.erase(name);
        for (const auto& [k, v] : env.set)
            vars[k] = v;
        std::vector<std::string> out;
        for (const auto& [k, v] : vars)
            out.push_back(k + "=" + v);
        return out;
    }

    // The returned pointers alias the strings in `v`, so `v` must outlive the array and stay
    // unmodified. The trailing nullptr is the terminator execve needs.
    std::vector<char*> c_array(std::vector<std::string>& v)
    {
        std::vector<char*> out;
        for (auto& s : v)
            out.push_back(s.data());
        out.push_back(nullptr);
        return out;
    }

    // Blocks until end of file, which comes once every writer has closed its end. EINTR is
    // retried; any other error ends the read with what was gathered.
    std::string drain(int fd)
    {
        std::string out;
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return out;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }

    // fork + exec with stdout/stderr piped (or sent to /dev/null when `out` is null); `extra_fd`
    // (if >= 0) is handed down as it is.
    pid_t spawn(const std::vector<std::string>& argv_in, const ChildEnv& env, const std::string& cwd, int* out,
        int* err, int extra_fd = -1)
    {
        // A copy is made because `c_array` needs mutable string data.
        std::vector<std::string> argv = argv_in;
        std::vector<std::string> envs = build_env(env);
        auto cargv = c_array(argv);
        auto cenv = c_array(envs);
        int o[2], e[2];
        // Close-on-exec keeps these pipe ends out of other children. dup2 onto fds 1 and 2 clears
        // the flag on the copies the child keeps.
        if (::pipe2(o, O_CLOEXEC) != 0 || ::pipe2(e, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        pid_t pid = ::fork();
        if (pid < 0)
            throw std::runtime_error("fork");
        if (pid == 0) {
            // Nothing outlives a crashed test run.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // Stdin always reads /dev/null.
            int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(devnull, 0);
            ::dup2(out ? o[1] : devnull, 1);
            ::dup2(out ? e[1] : devnull, 2);
            // Clears close-on-exec so that fd survives execve under its own number.
            if (extra_fd >= 0)
                ::fcntl(extra_fd, F_SETFD, 0);
            // Exits 126 when chdir fails and 127 when execve returns. execve does not search PATH,
            // so `argv[0]` must be a path.
            if (!cwd.empty() && ::chdir(cwd.c_str()) != 0)
                ::_exit(126);
            ::execve(cargv[0], cargv.data(), cenv.data());
            ::_exit(127);
        }
        ::close(o[1]);
        ::close(e[1]);
        // The parent drops its write ends so reads see end of file once the child has exited.
        if (out) {
            *out = o[0];
            *err = e[0];
        } else {
            ::close(o[0]);
            ::close(e[0]);
        }
        return pid;
    }

} // namespace

Child::Child(const std::vector<std::string>& argv, const ChildEnv& env, const std::string& cwd)
{
    pid_ = spawn(argv, env, cwd, &out_, &err_);
}

// A child that was never waited for is killed with SIGKILL and reaped before its pipes are closed.
Child::~Child()
{
    if (!status_) {
        ::kill(pid_, SIGKILL);
        wait();
    }
    if (out_ >= 0)
        ::close(out_);
    if (err_ >= 0)
        ::close(err_);
}

// Returns the next line without its '\n' and keeps the surplus in `buffer_`. At end of file it
// returns nullopt even if unterminated text is still buffered; `read_rest` returns that text.
std::optional<std::string> Child::read_line()
{
    for (;;) {
        auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        char buf[512];
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        buffer_.append(buf, static_cast<std::size_t>(n));
    }
}

// The buffered text comes first, then everything up to end of file.
std::string Child::read_rest()
{
    std::string out = std::move(buffer_);
    buffer_.clear();
    return out + drain(out_);
}

std::string Child::read_stderr() { return drain(err_); }

// The status is cached, so repeat calls and the destructor do not wait twice.
int Child::wait()
{
    if (status_)
        return *status_;
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    // A normal exit gives its code, while a signal gives 128 plus the signal number; SIGKILL (9)
    // gives 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return *status_;
}

// Sends the signal without reaping; `wait` still has to be called.
void Child::kill(int signal) { ::kill(pid_, signal); }

// Reads stdout to end of file first, then stderr, then reaps.
Finished run(const std::vector<std::string>& argv, const ChildEnv& env, const std::string& cwd)
{
    Child child(argv, env, cwd);
    std::string out = child.read_rest();
    std::string err = child.read_stderr();
    return { child.wait(), out, err };
}

namespace {

    struct Daemon {
        pid_t pid = -1;
        std::string value;
    };

    // Starts `argv` with a pipe on fd `fd_slot`, reads its first line (display number, bus address).
    Daemon start_daemon(std::vector<std::string> argv, const std::string& placeholder)
    {
        int p[2];
        if (::pipe(p) != 0)
            throw std::runtime_error("pipe");
        ::fcntl(p[0], F_SETFD, FD_CLOEXEC);
        for (auto& a : argv)
            if (auto at = a.find(placeholder); at != std::string::npos)
                a.replace(at, placeholder.size(), std::to_string(p[1]));
        // Output to /dev/null: a daemon writing into a closed pipe would die of SIGPIPE.
        pid_t pid = spawn(argv, {}, {}, nullptr, nullptr, p[1]);
        ::close(p[1]);
        std::string line;
        char c;
        while (::read(p[0], &c, 1) == 1 && c != '\n')
            line += c;
        ::close(p[0]);
        if (line.empty())
            throw std::runtime_error("could not start " + argv[0]);
        return { pid, line };
    }

    // Lives as a function-local static. Its destructor sends SIGTERM to each started daemon at
    // process exit and waits for it.
    struct Daemons {
        std::unique_ptr<test::TempDir> dir;
        Daemon bus;
        Daemon x;
        ~Daemons()
        {
            for (pid_t pid : { bus.pid, x.pid })
                if (pid > 0) {
                    ::kill(pid, SIGTERM);
                    ::waitpid(pid, nullptr, 0);
                }
        }
    };
    Daemons& daemons()
    {
        static Daemons d;
        return d;
    }

} // namespace

// The bus is started on the first call only. It listens on a socket in a temp dir that lives as
// long as the process, and its policy allows any send, ownership or eavesdropping.
const std::string& private_bus_address()
{
    auto& d = daemons();
    if (d.bus.pid < 0) {
        d.dir = std::make_unique<test::TempDir>("kelvane-shell2-bus");
        std::filesystem::create_directories(d.dir->path() / "services");
        auto conf = d.dir->path() / "session.conf";
        test::write_text(conf,
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:tmpdir="
                + d.dir->path().string() + "</listen><servicedir>" + (d.dir->path() / "services").string()
                + "</servicedir><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                  "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        // --print-address writes the bus address to the pipe fd, and that line becomes
        // `bus.value`.
        d.bus = start_daemon({ "/usr/bin/dbus-daemon", "--config-file=" + conf.string(), "--nofork",
                                 "--print-address=@FD@" },
            "@FD@");
    }
    return d.bus.value;
}

void ensure_gui()
{
    // `ready` is set only after GTK initialises.
    static bool ready = false;
    if (ready)
        return;
    auto& d = daemons();
    // -displayfd writes the display number; a "1" becomes DISPLAY ":1".
    d.x = start_daemon({ "/usr/bin/Xvfb", "-displayfd", "@FD@", "-screen", "0", "1280x1024x24", "-nolisten", "tcp" },
        "@FD@");
    ::setenv("DISPLAY", (":" + d.x.value).c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", private_bus_address().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    if (!gtk_init_check(nullptr, nullptr))
        throw std::runtime_error("gtk_init failed on the test X server");
    ready = true;
}

bool iterate_until(const std::function<bool()>& done)
{
    // A guard against hangs only; the tests assert on outcomes, never on durations.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Returns true once `done` holds. It gives up with false after 60 seconds.
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        // The iteration does not block, and a 2 ms sleep when nothing was dispatched keeps the
        // polling loop from spinning.
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(2000);
    }
    return true;
}

} // namespace kelvane::test2
