#pragma once
// Child processes: argv vectors only, never a shell; stdin from /dev/null unless asked otherwise.
#include "kelvane/core/result.hpp"
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace kelvane {

struct ProcessSpec {
    std::string program; // a path, or a bare name looked up on PATH
    std::vector<std::string> args; // without argv[0]; argv[0] is `program`
    std::vector<std::string> unset_env; // removed from the inherited environment, in order
    std::vector<std::pair<std::string, std::string>> set_env; // set after the removals
    std::optional<std::filesystem::path> cwd;
    bool new_process_group = false; // the child leads its own group (kill by group)
    bool inherit_stdin = false; // else /dev/null
    // Descriptor: the stream becomes a copy of `out_descriptor` / `err_descriptor`, which the
    // caller owns and closes; two copies of one open file share its position.
    enum class Output { Null, Inherit, Pipe, AppendFile, Descriptor };
    Output out = Output::Null;
    Output err = Output::Null;
    std::filesystem::path out_file; // with AppendFile: stdout and stderr both go here
    int out_descriptor = -1;
    int err_descriptor = -1;
};

struct Child {
    pid_t pid = -1;
    int out_fd = -1; // with Output::Pipe
    int err_fd = -1;
};

// Starts the program. Fails with "program: reason" when it cannot be started (not found, not
// executable); the error's os_code holds the system's error number. The caller reaps it (`wait_child`) or lets `reap_in_background` do so.
Result<Child> spawn_process(const ProcessSpec& spec);
// Waits; answers the exit status, or -1 when a signal ended it.
int wait_child(pid_t pid);
// The same, but a failed wait is an error (with its os_code) rather than -1.
Result<int> wait_exit_code(pid_t pid);
// Waits at most `limit`: answers as wait_child once the child has ended and is reaped, or nullopt
// when it still runs, unreaped, so its id (and group id) stay its own until the caller reaps it.
std::optional<int> wait_child_within(pid_t pid, std::chrono::milliseconds limit);
// Reaps a child we do not wait for, so it never lingers as a zombie. The reaping thread is
// detached: the launcher may end while it still waits, so it touches nothing shared, and neither
// may `first`, which runs on it before the wait. Never throws: when no thread can be started the
// child stays unreaped and a warning says so.
void reap_in_background(pid_t pid, std::function<void()> first = {});
// Looks a bare name up on PATH; a name holding "/" is answered when it is an executable file.
// Otherwise the error number its start would meet, as execvp tells it: EACCES when what is there
// may not be run (on PATH: when no later entry can), ENOENT when nothing is there.
tl::expected<std::filesystem::path, int> find_program(std::string_view name);

} // namespace kelvane
