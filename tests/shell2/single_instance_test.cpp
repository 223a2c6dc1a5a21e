/*
 * Starts the probe program as real child processes inside a private HOME and runtime folder, and
 * checks the single-instance decision end to end. The first start prints "ready" and stays as the
 * primary. Each later start hands its argv and working folder to the primary and exits; the
 * primary appends that handover as one JSON line to the record file, which Sandbox::records reads
 * back in order. The cases cover a private session bus and no bus, a leftover socket from a killed
 * primary, simultaneous starts, non-UTF-8 arguments, and which runtime folders instance_paths
 * accepts.
 */
#include "harness.hpp"
#include "kelvane/core/json.hpp"
#include "kelvane/shell/single_instance.hpp"
#include "kelvane/test/temp.hpp"
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <unistd.h>
#include <sys/stat.h>

using namespace kelvane;
using kelvane::test2::Child;
using kelvane::test2::ChildEnv;

namespace {

// Path of the probe executable, taken from the KELVANE_SHELL2_PROBE definition; with_program puts
// it at argv[0] of every start.
const std::string kProbe = KELVANE_SHELL2_PROBE;

// A private HOME, XDG folders and runtime folder for the probes of one test.
struct Sandbox {
    test::TempDir dir { "kelvane-shell2-si" };
    std::filesystem::path runtime = dir / "run";
    std::filesystem::path record = dir / "record.jsonl";
    std::filesystem::path elsewhere = dir / "some folder";

    Sandbox()
    {
        // The runtime folder is made owner-only (0700) because instance_paths falls back to
        // another folder when the runtime folder is open to others, as the last test shows.
        std::filesystem::create_directories(runtime);
        ::chmod(runtime.c_str(), 0700);
        std::filesystem::create_directories(elsewhere);
    }

    // with_bus chooses between the process-wide private dbus-daemon and no session bus at all.
    // DISPLAY and WAYLAND_DISPLAY are removed in both cases, so a probe reaches a display only
    // when a test sets one itself.
    ChildEnv env(bool with_bus) const
    {
        ChildEnv e;
        e.set = { { "HOME", dir.path().string() }, { "XDG_RUNTIME_DIR", runtime.string() },
            { "XDG_CONFIG_HOME", (dir / "config").string() }, { "XDG_DATA_HOME", (dir / "data").string() },
            { "KELVANE_PROBE_RECORD", record.string() }, { "NO_AT_BRIDGE", "1" } };
        e.unset = { "DISPLAY", "WAYLAND_DISPLAY" };
        if (with_bus)
            e.set["DBUS_SESSION_BUS_ADDRESS"] = test2::private_bus_address();
        else
            e.unset.push_back("DBUS_SESSION_BUS_ADDRESS");
        return e;
    }

    // Starts the probe with no arguments and waits for its first line; "ready" comes only after
    // the guard has started serving, so later starts in the test find it. An early exit reads as
    // "<ended>", reported with the child's stderr.
    std::unique_ptr<Child> start_primary(const ChildEnv& env) const
    {
        auto child = std::make_unique<Child>(std::vector<std::string> { kProbe }, env);
        auto line = child->read_line();
        EXPECT_EQ(line.value_or("<ended>"), "ready") << child->read_stderr();
        return child;
    }

    // One JSON value per handed-over start, in the order the primary appended them; a missing
    // record file means nothing has been handed over yet.
    std::vector<json> records() const
    {
        std::vector<json> out;
        if (!std::filesystem::exists(record))
            return out;
        std::istringstream in(test::read_text(record));
        for (std::string line; std::getline(in, line);)
            out.push_back(json::parse(line));
        return out;
    }
};

// Gives the full argv a start receives and that the primary records, e.g. {"x"} becomes {kProbe,
// "x"}.
std::vector<std::string> with_program(std::vector<std::string> args)
{
    args.insert(args.begin(), kProbe);
    return args;
}

} // namespace

// Argument lists a browser or a player may hand over: each must arrive byte for byte, in order.
const std::vector<std::vector<std::string>> kArgumentLists = {
    {},
    { "kelvane://discordauth/tok%2Fen?state=a b#frag" },
    { "", " ", "  two  blanks ", "--flag", "-" },
    { "ünïcødé ✓", "tab\tand\nnewline", "quote\"s 'single' $HOME *glob* ;|&", "\\back\\slash" },
    { "kelvane://a", "kelvane://b" },
};

// The bool parameter is with_bus: true runs against the private bus and false against none, named
// PrivateSessionBus and NoSessionBus below.
class SingleInstanceBus : public ::testing::TestWithParam<bool> { };

TEST_P(SingleInstanceBus, SecondStartHandsArgvAndCwdToTheRunningInstanceAndExitsZero)
{
    Sandbox box;
    auto env = box.env(GetParam());
    auto primary = box.start_primary(env);

    // Each second start runs in "some folder", whose name contains a space, so the recorded cwd
    // must be the folder of the start, not that of the primary. A start that hands over must exit
    // 0 and write nothing to stdout or stderr.
    for (const auto& args : kArgumentLists) {
        auto second = test2::run(with_program(args), env, box.elsewhere.string());
        EXPECT_EQ(second.code, 0) << second.err;
        EXPECT_EQ(second.out, "");
        EXPECT_EQ(second.err, "");
    }
    auto got = box.records();
    // run waits for each start to end before the next one begins, so record i is expected to match
    // argument list i.
    ASSERT_EQ(got.size(), kArgumentLists.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i]["argv"].get<std::vector<std::string>>(), with_program(kArgumentLists[i])) << i;
        EXPECT_EQ(got[i]["cwd"], box.elsewhere.string());
    }
}

INSTANTIATE_TEST_SUITE_P(SingleInstance, SingleInstanceBus, ::testing::Values(true, false),
    [](const auto& info) { return info.param ? "PrivateSessionBus" : "NoSessionBus"; });

TEST(SingleInstance, SecondStartWritesNoLogLineAndOpensNoWindow)
{
    Sandbox box;
    auto env = box.env(false);
    env.set["KELVANE_PROBE_LOG"] = (box.dir / "primary.log").string();
    auto primary = box.start_primary(env);

    // Were the second start to go on past the decision, it would log, and fail on this display.
    auto second_env = env;
    second_env.set["KELVANE_PROBE_LOG"] = (box.dir / "second.log").string();
    second_env.set["KELVANE_PROBE_WINDOW"] = "1";
    // Together with KELVANE_PROBE_WINDOW, this display makes a start that got past the decision
    // either log to second.log or fail in gtk_init_check with "no display" and exit 1.
    second_env.set["DISPLAY"] = ":4093";
    auto second = test2::run(with_program({ "kelvane://x" }), second_env);
    EXPECT_EQ(second.code, 0) << second.err;
    EXPECT_EQ(second.out + second.err, "");
    EXPECT_FALSE(std::filesystem::exists(box.dir / "second.log"));
    // The primary logged once, at its own start; the handover added a record but no log line.
    EXPECT_EQ(test::read_text(box.dir / "primary.log"), "started\n");
    EXPECT_EQ(box.records().size(), 1u);
}

TEST(SingleInstance, SocketOfAKilledInstanceDoesNotBlockTheNextStart)
{
    Sandbox box;
    auto env = box.env(false);
    auto first = box.start_primary(env);
    // SIGKILL gives the primary no chance to remove its socket, and the assert below confirms that
    // the socket file is still there.
    first->kill(SIGKILL);
    first->wait();
    ASSERT_TRUE(std::filesystem::exists(box.runtime / "cc.kelvane.launcher.community.sock"));

    // The next start must become primary despite the stale socket file, and must then serve a
    // second start itself.
    auto next = box.start_primary(env);
    auto second = test2::run(with_program({ "after crash" }), env);
    EXPECT_EQ(second.code, 0) << second.err;
    auto got = box.records();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["argv"][1], "after crash");
}

TEST(SingleInstance, SimultaneousStartsElectExactlyOnePrimary)
{
    Sandbox box;
    auto env = box.env(false);
    // All eight probes are spawned without waiting in between, so they race for the decision; one
    // must print "ready" and the other seven must hand over and exit 0.
    constexpr int kStarts = 8;
    std::vector<std::unique_ptr<Child>> starts;
    for (int i = 0; i < kStarts; ++i)
        starts.push_back(std::make_unique<Child>(with_program({ std::to_string(i) }), env));

    // The primary says "ready" and stays; every other start ends (closing its output) once handed over.
    int primaries = 0;
    std::set<std::string> handed;
    for (auto& start : starts) {
        auto line = start->read_line();
        if (line == "ready") {
            ++primaries;
            continue;
        }
        // A start that is not the primary prints nothing, so its first read_line is already the
        // end of output.
        EXPECT_FALSE(line.has_value()) << *line;
        EXPECT_EQ(start->wait(), 0) << start->read_stderr();
    }
    EXPECT_EQ(primaries, 1);
    for (const auto& r : box.records())
        handed.insert(r["argv"][1].get<std::string>());
    // Each start passed its own index as argv[1], so seven distinct values show that every one of
    // the seven handovers arrived.
    EXPECT_EQ(handed.size(), static_cast<std::size_t>(kStarts - 1));
}

TEST(SingleInstance, NonUtf8ArgumentIsNotHandedOverAndTheStartExitsZero)
{
    Sandbox box;
    auto env = box.env(false);
    auto primary = box.start_primary(env);

    // The second argument is not valid UTF-8. The start still exits 0, but nothing of its argv is
    // recorded, not even the valid first argument.
    auto bad = test2::run(with_program({ "kelvane://ok", std::string("bad\xff\xfe") }), env);
    EXPECT_EQ(bad.code, 0) << bad.err;
    // Second starts are served in order: once this one is acknowledged the bad one would be in.
    auto good = test2::run(with_program({ "fine" }), env);
    EXPECT_EQ(good.code, 0) << good.err;
    auto got = box.records();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["argv"][1], "fine");
}

TEST(SingleInstance, RuntimeFolderOpenToOthersOrNotOursIsNotUsed)
{
    test::TempDir dir("kelvane-shell2-paths");
    test::EnvScope env;
    auto runtime = dir / "run";
    std::filesystem::create_directories(runtime);

    // A usable runtime folder is taken as it is.
    ::chmod(runtime.c_str(), 0700);
    env.set("XDG_RUNTIME_DIR", runtime.string());
    // instance_paths is called in-process here, with dir as the base folder under which the
    // fallback kelvane-<uid> is expected.
    auto paths = shell::instance_paths("cc.kelvane.launcher.community", dir.path());
    ASSERT_TRUE(paths) << paths.error().message;
    EXPECT_EQ(paths->socket, runtime / "cc.kelvane.launcher.community.sock");

    // One open to others, or a relative one, falls back to a private folder of ours.
    ::chmod(runtime.c_str(), 0755);
    auto fallback = dir / ("kelvane-" + std::to_string(::getuid()));
    // A runtime folder with mode 0755 and the relative value "run" are both rejected. Each time,
    // the fallback is created or reused with mode 0700, and lstat checks the folder itself rather
    // than the target of a link.
    for (const std::string& value : { runtime.string(), std::string("run") }) {
        env.set("XDG_RUNTIME_DIR", value);
        paths = shell::instance_paths("cc.kelvane.launcher.community", dir.path());
        ASSERT_TRUE(paths) << paths.error().message;
        EXPECT_EQ(paths->dir, fallback);
        struct stat st {};
        ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }

    // A fallback folder someone else prepared (opened up, another owner, a symlink) is refused.
    ::chmod(fallback.c_str(), 0777);
    EXPECT_FALSE(shell::instance_paths("cc.kelvane.launcher.community", dir.path()));
    ::chmod(fallback.c_str(), 0700);
    // Changing the owner needs root, so this case runs only as root and only when chown succeeds.
    if (::getuid() == 0 && ::chown(fallback.c_str(), 65534, 65534) == 0) {
        EXPECT_FALSE(shell::instance_paths("cc.kelvane.launcher.community", dir.path()));
    }
    std::filesystem::remove(fallback);
    // The fallback is replaced by a symlink to the runtime folder, which is still 0755 at this
    // point; instance_paths must refuse it instead of following it.
    std::filesystem::create_directory_symlink(runtime, fallback);
    EXPECT_FALSE(shell::instance_paths("cc.kelvane.launcher.community", dir.path()));
}
