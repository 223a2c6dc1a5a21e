/*
 * Starts child processes with posix_spawn and collects their exit status. `find_program` resolves
 * a name as execvp would. `spawn_process` then builds argv, the environment and the descriptor
 * actions from a ProcessSpec, spawns the child, and hands the parent's pipe read ends back in a
 * Child. `wait_exit_code`, `wait_child` and `wait_child_within` wait for the child, and
 * `reap_in_background` waits on a detached thread for a child nobody else will wait on. A child
 * ended by a signal reads as exit code -1 throughout.
 */
#include "kelvane/core/process.hpp"
#include "kelvane/core/fd.hpp"
#include "kelvane/core/log.hpp"
#include "seams.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

// The process environment, copied as the base of the child's environment.
extern char** environ;

namespace fs = std::filesystem;

namespace kelvane {
namespace {

// 0 when `p` is a file we may run, else the error its start would meet: a file (or folder) that
// is there but not executable gives EACCES, as execve does, not "missing".
int run_check(const fs::path& p)
{
    struct stat st {};
    // stat follows symbolic links, so a link to an executable regular file passes the check.
    if (::stat(p.c_str(), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return EACCES;
    return ::access(p.c_str(), X_OK) == 0 ? 0 : errno;
}

// Wraps the file actions so every return path destroys them.
struct FileActions {
    posix_spawn_file_actions_t fa;
    FileActions() { posix_spawn_file_actions_init(&fa); }
    ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

// Wraps the spawn attributes so every return path destroys them.
struct Attr {
    posix_spawnattr_t a;
    Attr() { posix_spawnattr_init(&a); }
    ~Attr() { posix_spawnattr_destroy(&a); }
};

tl::unexpected<Error> start_failure(const ProcessSpec& spec, int code)
{
    // The message names the program as the spec gives it, not its resolved path, followed by the
    // system's text for the error.
    return tl::unexpected<Error>(Error { fmt::format("{}: {}", spec.program, std::strerror(code)), code });
}

} // namespace

tl::expected<fs::path, int> find_program(std::string_view name)
{
    // An empty name is ENOENT.
    if (name.empty())
        return tl::unexpected(ENOENT);
    // A name containing '/' is used as a path, relative to the current folder, and PATH is not
    // searched.
    if (name.find('/') != std::string_view::npos) {
        fs::path p(name);
        if (int code = run_check(p))
            return tl::unexpected(code);
        return p;
    }
    const char* path = std::getenv("PATH");
    // This list applies only when PATH is unset. A PATH that is set but empty gives one empty
    // entry, which means ".".
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    // Like execvp: an entry we may not run does not hide a later one, but when nothing runs it
    // is the reason given.
    int code = ENOENT;
    while (true) {
        auto colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        // An empty entry stands for the current folder. For example, "/usr/bin::/bin" searches "."
        // second.
        fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / std::string(name);
        const int found = run_check(candidate);
        if (found == 0)
            return candidate;
        // Other errors such as ENOTDIR leave the code alone. A non-executable match in the first
        // folder and nothing in the later ones therefore answers EACCES.
        if (found == EACCES)
            code = EACCES;
        if (colon == std::string_view::npos)
            break;
        dirs.remove_prefix(colon + 1);
    }
    return tl::unexpected(code);
}

Result<Child> spawn_process(const ProcessSpec& spec)
{
    auto program = find_program(spec.program);
    if (!program)
        return start_failure(spec, program.error());
    // Resolved before the child changes folder, so the file checked is the file that runs.
    std::error_code abs_ec;
    *program = fs::absolute(*program, abs_ec);

    // argv[0] is the name as given; the resolved path is passed separately to posix_spawn.
    std::vector<std::string> argv_store;
    argv_store.push_back(spec.program);
    argv_store.insert(argv_store.end(), spec.args.begin(), spec.args.end());
    // These pointers point into argv_store's strings, which stay alive until posix_spawn has
    // returned.
    std::vector<char*> argv;
    for (auto& a : argv_store)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // Environment: inherited, minus the removals, plus the settings (kept in order of first sight).
    std::vector<std::string> env_store;
    // An inherited entry is dropped when its key is to be unset or to be set. For example,
    // inherited "LANG=C" with set_env LANG=en leaves only "LANG=en", at the end.
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        std::string_view key = entry.substr(0, entry.find('='));
        bool drop = false;
        for (const auto& u : spec.unset_env)
            drop = drop || key == u;
        for (const auto& [k, _] : spec.set_env)
            drop = drop || key == k;
        if (!drop)
            env_store.emplace_back(entry);
    }
    for (const auto& [k, v] : spec.set_env)
        env_store.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_store)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    FileActions actions;
    // Without inherit_stdin the child reads from /dev/null.
    if (!spec.inherit_stdin)
        posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
    int out_pipe[2] = { -1, -1 };
    int err_pipe[2] = { -1, -1 };
    int file_fd = -1;
    // On a failure path this closes every descriptor the parent has opened for the child.
    auto close_all = [&] {
        for (int fd : { out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], file_fd })
            if (fd >= 0)
                ::close(fd);
    };
    // Adds the actions for descriptor `target` (1 or 2). On failure it answers false with errno
    // set.
    auto setup = [&](ProcessSpec::Output how, int target, int (&p)[2]) -> bool {
        switch (how) {
        case ProcessSpec::Output::Null:
            posix_spawn_file_actions_addopen(&actions.fa, target, "/dev/null", O_WRONLY, 0);
            return true;
        case ProcessSpec::Output::Inherit:
            return true;
        case ProcessSpec::Output::Pipe:
            // Both pipe ends are close-on-exec. The dup2 onto 1 or 2 makes the child's copy
            // without that flag, so the child keeps only its stdout or stderr end.
            if (::pipe2(p, O_CLOEXEC) != 0)
                return false;
            posix_spawn_file_actions_adddup2(&actions.fa, p[1], target);
            return true;
        case ProcessSpec::Output::AppendFile:
            // The append file is opened once and shared when both streams go to it.
            if (file_fd < 0)
                file_fd = ::open(spec.out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (file_fd < 0)
                return false;
            posix_spawn_file_actions_adddup2(&actions.fa, file_fd, target);
            return true;
        case ProcessSpec::Output::Descriptor: {
            // The caller owns this descriptor; it is duplicated into the child and never closed
            // here.
            const int fd = target == 1 ? spec.out_descriptor : spec.err_descriptor;
            if (fd < 0) {
                // errno is set so the start failure reports a bad descriptor.
                errno = EBADF;
                return false;
            }
            posix_spawn_file_actions_adddup2(&actions.fa, fd, target);
            return true;
        }
        }
        return true;
    };
    // Because of short-circuiting, stderr is not set up when stdout fails. errno is read before
    // close_all can change it.
    if (!setup(spec.out, 1, out_pipe) || !setup(spec.err, 2, err_pipe)) {
        int e = errno;
        close_all();
        return start_failure(spec, e);
    }
    // The change of folder happens in the child. The program path was already made absolute, so a
    // relative cwd cannot change which file runs.
    if (spec.cwd)
        posix_spawn_file_actions_addchdir_np(&actions.fa, spec.cwd->c_str());

    Attr attr;
    // The child gets an empty signal mask and default handling for every signal, instead of the
    // parent's blocked or ignored signals.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr.a, &none);
    posix_spawnattr_setsigdefault(&attr.a, &all);
    if (spec.new_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 puts the child in a new group whose id is its own pid, so the whole group can be
        // signalled together.
        posix_spawnattr_setpgroup(&attr.a, 0);
    }
    posix_spawnattr_setflags(&attr.a, flags);

    pid_t pid = -1;
    // posix_spawn answers an error number itself rather than setting errno.
    int rc = ::posix_spawn(&pid, program->c_str(), &actions.fa, &attr.a, argv.data(), envp.data());
    Child child;
    if (rc != 0) {
        close_all();
        return start_failure(spec, rc);
    }
    child.pid = pid;
    // The parent closes its write ends, so the read ends reach end-of-file once the child and its
    // descendants close theirs.
    if (out_pipe[1] >= 0)
        ::close(out_pipe[1]);
    if (err_pipe[1] >= 0)
        ::close(err_pipe[1]);
    if (file_fd >= 0)
        ::close(file_fd);
    // These stay -1 for streams that are not piped.
    child.out_fd = out_pipe[0];
    child.err_fd = err_pipe[0];
    return child;
}

Result<int> wait_exit_code(pid_t pid)
{
    int status = 0;
    // A wait interrupted by a signal is retried.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            const int code = errno;
            return tl::unexpected<Error>(Error { fmt::format("waiting for process {}: {}", pid, std::strerror(code)), code });
        }
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // Any end other than a normal exit, such as death by a signal, reads as -1.
    return -1;
}

// A failed wait also reads as -1.
int wait_child(pid_t pid) { return wait_exit_code(pid).value_or(-1); }

std::optional<int> wait_child_within(pid_t pid, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Readable once the child has ended; without pidfds (kernels before 5.3) the wait polls.
    // Through syscall(): glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage.
    const Fd ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    while (true) {
        int status = 0;
        // A non-blocking check comes first, so a child that has already ended answers at once. It
        // is checked again after every wake.
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // An error other than EINTR, such as ECHILD, answers -1.
        if (r < 0 && errno != EINTR)
            return -1;
        // The remainder is rounded up, so 0.4 ms left counts as 1 ms and not as expired.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return std::nullopt;
        // The remainder is clamped because poll takes an int.
        const int ms = static_cast<int>(std::min<long long>(left, INT_MAX));
        // poll wakes when the pidfd becomes readable or the time runs out. Without a pidfd each
        // round sleeps at most 10 ms, so a 25 ms limit takes about three rounds.
        if (ended.get() >= 0) {
            pollfd p { ended.get(), POLLIN, 0 };
            (void)::poll(&p, 1, ms);
        } else {
            ::usleep(static_cast<useconds_t>(std::min(ms, 10)) * 1000);
        }
    }
}

void reap_in_background(pid_t pid, std::function<void()> first)
{
    // Without a thread the child stays a zombie until the launcher ends; the caller (an opener, a
    // game launch, a stop of a Wine server) goes on either way.
    try {
        // In test builds this may throw, to simulate a thread that cannot be started.
        detail::reap_thread_starting();
        // The thread owns pid and `first`, and runs `first` before the wait. It is detached, so
        // nothing joins it.
        std::thread([pid, first = std::move(first)] {
            if (first)
                first();
            (void)wait_child(pid);
        }).detach();
    } catch (const std::system_error& e) {
        // Only a std::system_error from starting the thread is caught here.
        log::warn(log::kCore, "could not start a thread to reap process {}, it stays unreaped: {}", pid, e.what());
    }
}

} // namespace kelvane
