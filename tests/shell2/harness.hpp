#pragma once
// Child processes, a private session bus and an X server for this module's tests.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kelvane::test2 {

// The environment of a child: this process's environment with `set` applied and `unset` removed.
struct ChildEnv {
    std::map<std::string, std::string> set;
    std::vector<std::string> unset;
};

class Child {
public:
    // argv[0] is the program path as given.
    Child(const std::vector<std::string>& argv, const ChildEnv& env, const std::string& cwd = {});
    ~Child(); // kills (SIGKILL) and reaps a child still running
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Reads one line of standard output (without the newline); nullopt at end of output.
    std::optional<std::string> read_line();
    // All remaining standard output / error (blocks until the child closes them).
    std::string read_rest();
    std::string read_stderr();
    // Waits for the end; answers the exit code, or 128 + signal.
    int wait();
    void kill(int signal);
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string buffer_;
    std::optional<int> status_;
};

// Runs to the end; answers exit code, stdout, stderr.
struct Finished {
    int code;
    std::string out;
    std::string err;
};
Finished run(const std::vector<std::string>& argv, const ChildEnv& env, const std::string& cwd = {});

// One private dbus-daemon (no services) for this process, started on first use.
const std::string& private_bus_address();

// Once per process: Xvfb (1280x1024), the private session bus, NO_AT_BRIDGE=1, then gtk_init.
void ensure_gui();
// Iterates the default main context until `done` answers true; gives up (false) after a long
// guard so that a hang fails the test instead of blocking the run.
bool iterate_until(const std::function<bool()>& done);

} // namespace kelvane::test2
