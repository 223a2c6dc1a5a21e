#pragma once
// One launcher per user. The first start takes an flock on "<identifier>.lock" and listens on the
// Unix socket "<identifier>.sock" beside it, in $XDG_RUNTIME_DIR (or /tmp/kelvane-<uid>, 0700).
// A later start hands its argv and working folder over that socket, waits for the running
// instance's acknowledgement and exits 0. No D-Bus involved, so it holds with or without a
// session bus. Nothing here logs: a second start must leave no trace.
//
// The shell's GtkApplication (if any) must use G_APPLICATION_NON_UNIQUE: GLib's own uniqueness
// would silently disagree with this one when there is no session bus.
#include "kelvane/core/result.hpp"
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kelvane::shell {

struct InstancePaths {
    std::filesystem::path dir;
    std::filesystem::path lock;
    std::filesystem::path socket;
};

// $XDG_RUNTIME_DIR when it is an absolute folder owned by us with no group/other access, else
// `fallback_base`/kelvane-<uid>, created 0700 and refused when it is a symlink, not ours or open
// to others.
Result<InstancePaths> instance_paths(std::string_view identifier,
    const std::filesystem::path& fallback_base = "/tmp");

// Listener thread: the second start's argv (program path first, each argument unchanged) and
// working folder. Second starts are handled one at a time; the sender exits once this returns.
using SecondStartHandler = std::function<void(std::vector<std::string> argv, std::string cwd)>;

struct Claim;
Result<Claim> claim_single_instance(const InstancePaths& paths, const std::vector<std::string>& argv,
    const std::string& cwd);

// Held by the running instance for the life of the process.
class SingleInstance {
public:
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Starts the listener thread. Second starts that arrive before this wait in the socket's
    // backlog, so none is lost while the application is being built.
    void start(SecondStartHandler handler);

    const InstancePaths& paths() const { return paths_; }

private:
    friend Result<Claim> claim_single_instance(const InstancePaths&, const std::vector<std::string>&, const std::string&);
    SingleInstance(InstancePaths paths, int lock_fd, int listen_fd);
    void serve();
    void handle(int fd);

    InstancePaths paths_;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    int wake_fd_[2] = { -1, -1 };
    SecondStartHandler handler_;
    std::thread thread_;
};

enum class StartRole {
    Primary, // `instance` holds the lock and the socket
    Forwarded, // handed to the running instance, which acknowledged it
    Dropped, // an argument is not valid UTF-8: nothing was handed over
};

struct Claim {
    StartRole role = StartRole::Primary;
    std::unique_ptr<SingleInstance> instance;
};

// Race-free election: of any number of simultaneous starts exactly one becomes Primary. A socket
// left by a crashed instance does not block (its lock died with it).
Result<Claim> claim_single_instance(const InstancePaths& paths, const std::vector<std::string>& argv,
    const std::string& cwd);

// For the start of the program, before anything else (no log line, no window): answers the
// running instance's guard; or, when another instance runs, hands it this start and ends the
// process with exit code 0 (an argument that is not valid UTF-8 cannot be a text of the list:
// then nothing is handed over, the running instance is not disturbed, and the start still ends
// with 0); or an error when no safe socket folder can be had or the running instance does not
// answer (fatal for the caller).
Result<std::unique_ptr<SingleInstance>> ensure_single_instance(std::string_view identifier, int argc, char** argv);

} // namespace kelvane::shell
