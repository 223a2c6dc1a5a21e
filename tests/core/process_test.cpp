/*
 * Tests for spawning and reaping child processes on POSIX. `spawn_process` takes a ProcessSpec
 * covering the program, arguments, environment edits, working folder, process group and output
 * routing. It returns the child's pid, or an error that carries an os_code and a "program: reason"
 * message. The wait helpers reap the child and turn its status into an exit code, with -1 for a
 * signal. The tests also cover PATH lookup through `find_program`, bounded waits, and a background
 * reap when no thread can be started.
 */
#include "kelvane/core/process.hpp"
#include "kelvane/core/test_seams.hpp"
#include "kelvane/test/log_capture.hpp"
#include "kelvane/test/temp.hpp"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace kelvane;

namespace {

// Set member by member: GCC 12 warns about every member a designated initializer leaves out.
ProcessSpec command(std::string program, std::vector<std::string> args = {})
{
    ProcessSpec spec;
    spec.program = std::move(program);
    spec.args = std::move(args);
    return spec;
}

} // namespace

TEST(Process, RunsInItsOwnGroupWithTheEnvironmentChangesAndFolder)
{
    test::TempDir dir;
    test::EnvScope env;
    env.set("KELVANE_DROP_ME", "1");
    env.set("KELVANE_KEEP_ME", "2");
    fs::path out = dir / "out.txt";
    // The shell prints its process group and pid, which are equal only when it leads a new group.
    // `${KELVANE_DROP_ME-unset}` prints "unset" when the variable is absent from its environment.
    ProcessSpec spec = command("sh",
        { "-c", "echo pgid=$(ps -o pgid= -p $$ | tr -d ' ') pid=$$; echo drop=${KELVANE_DROP_ME-unset} keep=$KELVANE_KEEP_ME set=$KELVANE_SET; pwd; echo err >&2" });
    spec.unset_env = { "KELVANE_DROP_ME" };
    spec.set_env = { { "KELVANE_SET", "a b" } };
    spec.cwd = dir.path();
    spec.new_process_group = true;
    // stdout and stderr both append to `out_file`, so "err" lands in the same text.
    spec.out = ProcessSpec::Output::AppendFile;
    spec.err = ProcessSpec::Output::AppendFile;
    spec.out_file = out;
    auto child = spawn_process(spec);
    ASSERT_TRUE(child) << child.error().message;
    EXPECT_EQ(wait_child(child->pid), 0);
    std::string text = test::read_text(out);
    EXPECT_NE(text.find(fmt::format("pgid={} pid={}", child->pid, child->pid)), std::string::npos) << text;
    EXPECT_NE(text.find("drop=unset keep=2 set=a b"), std::string::npos) << text;
    EXPECT_NE(text.find(fs::canonical(dir.path()).string()), std::string::npos) << text;
    EXPECT_NE(text.find("err"), std::string::npos);
}

TEST(Process, MissingProgramIsAnErrorNotAChild)
{
    // A missing program fails in `spawn_process` itself, and its message carries the system's
    // ENOENT text.
    auto r = spawn_process(command("kelvane-no-such-program"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("No such file"), std::string::npos) << r.error().message;
    EXPECT_FALSE(find_program("kelvane-no-such-program"));
    EXPECT_TRUE(find_program("sh"));
}

TEST(Process, ProgramThatIsThereButMayNotRunIsRefusedNotMissing)
{
    test::TempDir dir;
    test::EnvScope env;
    for (const char* folder : { "plain", "runnable", "empty" })
        fs::create_directories(dir / folder);
    for (const char* folder : { "plain", "runnable" })
        test::write_text(dir / folder / "tool", "#!/bin/sh\nexit 0\n");
    fs::permissions(dir / "plain/tool", fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(dir / "runnable/tool", fs::perms::owner_all);
    // Cases showing that files which cannot run, and folders, fail with EACCES, not ENOENT. A PATH
    // search passes over files that cannot run and goes on to later folders.
    const struct {
        std::string name;
        std::string program;
        std::vector<std::string> path; // folders of `dir`, in order
        int error; // 0: runs, found in "runnable"
    } cases[] = {
        { "path without the execute bit", (dir / "plain/tool").string(), { "empty" }, EACCES },
        { "path of a folder", (dir / "plain").string(), { "empty" }, EACCES },
        { "missing path", (dir / "empty/tool").string(), { "plain" }, ENOENT },
        { "only a file without the execute bit on PATH", "tool", { "empty", "plain" }, EACCES },
        { "a later runnable file on PATH is found", "tool", { "plain", "runnable" }, 0 },
        { "nothing on PATH", "tool", { "empty" }, ENOENT },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path;
        for (const auto& folder : c.path)
            path += (path.empty() ? "" : ":") + (dir / folder).string();
        env.set("PATH", path);
        auto found = find_program(c.program);
        ProcessSpec spec;
        spec.program = c.program;
        auto child = spawn_process(spec);
        if (c.error == 0) {
            ASSERT_TRUE(found);
            EXPECT_EQ(*found, dir / "runnable/tool");
            ASSERT_TRUE(child) << child.error().message;
            EXPECT_EQ(wait_child(child->pid), 0);
            continue;
        }
        EXPECT_FALSE(found);
        ASSERT_FALSE(child);
        EXPECT_EQ(child.error().os_code, c.error) << child.error().message;
        // The message is the program as given, then ": ", then the system's text for the code.
        EXPECT_EQ(child.error().message, c.program + ": " + std::strerror(c.error));
    }
}

// A relative program path containing a slash is found from the test's folder, not from the child's
// `cwd` of "/".
TEST(Process, RelativeProgramIsResolvedBeforeTheFolderChanges)
{
    test::TempDir dir;
    fs::create_directories(dir / "bin");
    test::write_text(dir / "bin/tool", "#!/bin/sh\necho ran > \"$1\"\n");
    fs::permissions(dir / "bin/tool", fs::perms::owner_all);
    fs::path old = fs::current_path();
    fs::current_path(dir.path());
    ProcessSpec spec = command("bin/tool", { (dir / "marker").string() });
    spec.cwd = fs::path("/");
    auto child = spawn_process(spec);
    // The folder is restored before any ASSERT can return early, so a failure does not leave later
    // tests running elsewhere.
    fs::current_path(old);
    ASSERT_TRUE(child) << child.error().message;
    EXPECT_EQ(wait_child(child->pid), 0);
    EXPECT_EQ(test::read_text(dir / "marker"), "ran\n");
}

// A normal exit yields its code, and death by signal yields -1.
TEST(Process, ExitStatusAndSignal)
{
    auto a = spawn_process(command("sh", { "-c", "exit 7" }));
    EXPECT_EQ(wait_child(a->pid), 7);
    auto b = spawn_process(command("sh", { "-c", "kill -9 $$" }));
    EXPECT_EQ(wait_child(b->pid), -1);
}

TEST(Process, BoundedWaitReapsAChildThatEndsAndLeavesOneThatRunsUnreaped)
{
    auto ends = spawn_process(command("sh", { "-c", "exit 3" }));
    ASSERT_TRUE(ends) << ends.error().message;
    // A child that ends within the bound is reaped. The `waitpid` that follows then fails with
    // ECHILD.
    EXPECT_EQ(wait_child_within(ends->pid, std::chrono::minutes(1)), std::optional(3));
    errno = 0;
    EXPECT_EQ(::waitpid(ends->pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    auto runs = spawn_process(command("sleep", { "600" }));
    ASSERT_TRUE(runs) << runs.error().message;
    // On timeout, nullopt comes back and the child stays unreaped, so after SIGKILL a later wait
    // still collects it as -1.
    EXPECT_EQ(wait_child_within(runs->pid, std::chrono::milliseconds(20)), std::nullopt);
    ::kill(runs->pid, SIGKILL);
    EXPECT_EQ(wait_child_within(runs->pid, std::chrono::minutes(1)), std::optional(-1)) << "still ours to reap";
}

// With no thread to be had (the process limit reached), the reap neither throws into its caller
// (an opener, a game launch) nor ends the launcher: the child stays unreaped and a warning names it.
TEST(Process, BackgroundReapWithoutAThreadWarnsAndThrowsNothing)
{
    const test::LogCapture log;
    auto child = spawn_process(command("true"));
    ASSERT_TRUE(child) << child.error().message;
    {
        // While this guard is in scope, `reap_in_background` cannot start its thread.
        const kelvane::testing::NoReapThreads no_threads;
        EXPECT_NO_THROW(reap_in_background(child->pid));
    }
    EXPECT_TRUE(log.contains(fmt::format("[kelvane_launcher_lib][WARN] could not start a thread to reap process {}, "
                                         "it stays unreaped: Resource temporarily unavailable",
        child->pid)))
        << log.text();
    EXPECT_EQ(wait_child(child->pid), 0) << "still ours to reap";
}

TEST(Process, StreamsOnTwoCopiesOfOneOpenFileShareItsPositionAndAFailedWaitIsAnError)
{
    test::TempDir dir;
    const fs::path log = dir / "log.txt";
    test::write_text(log, "an older and much longer text that must be gone\n");
    // O_TRUNC empties the old text. The copy made by F_DUPFD shares the same open file, and so the
    // same offset, which makes stdout and stderr writes follow each other in order instead of
    // overwriting.
    const int out = ::open(log.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(out, 0);
    const int err = ::fcntl(out, F_DUPFD_CLOEXEC, 3);
    ProcessSpec spec;
    spec.program = "sh";
    spec.args = { "-c", "echo one; echo two >&2; echo three" };
    spec.out = ProcessSpec::Output::Descriptor;
    spec.err = ProcessSpec::Output::Descriptor;
    spec.out_descriptor = out;
    spec.err_descriptor = err;
    auto child = spawn_process(spec);
    ::close(out);
    ::close(err);
    ASSERT_TRUE(child) << child.error().message;
    EXPECT_EQ(wait_exit_code(child->pid), 0);
    EXPECT_EQ(test::read_text(log), "one\ntwo\nthree\n");

    // Reaped already: the wait fails with the system's reason instead of passing for a signal.
    auto again = wait_exit_code(child->pid);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().os_code, ECHILD);
}
