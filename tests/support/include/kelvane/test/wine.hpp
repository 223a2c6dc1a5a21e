#pragma once
// Debian's Wine for the tests that run Windows programs for real.
//
// One prefix per test binary: "<test binary>.wine" beside the binary, made once (about 10 s) by
// the first test that asks for it, under a file lock, and reused by the binary's later tests and
// later runs (a run then takes about a second). Use it like this:
//
//   kelvane::test::EnvScope env;                       // with the test's FakeHome
//   auto prefix = kelvane::test::shared_wine_prefix(env);
//   if (!prefix) FAIL() << prefix.error();
//   kelvane::test::link_wine_prefix(*prefix, game_dir); // G/compatdata/pfx -> the shared prefix
//
// shared_wine_prefix also sets WINEDEBUG=-all and WINEDLLOVERRIDES="mscoree,mshtml=" (no Mono or
// Gecko prompts, no display needed) for the scope. The launcher's command builder gives Wine
// G/compatdata/pfx as WINEPREFIX, so the link makes it use the shared prefix. Every run of a
// Windows program through the launcher stops the prefix's wine server first, so the tests of one
// binary must not run at the same time: give them one RESOURCE_LOCK named after the binary, and
// build the Windows programs with kelvane_add_windows_program (cmake/KelvaneWindows.cmake; the
// scenario-driven stand-in is tests/support/windows/standin.cpp). After the program's last test,
// passed or failed, the prefix's wine server is stopped and the folder Wine keeps for it in TMPDIR
// removed.
#include "kelvane/test/temp.hpp"
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <tl/expected.hpp>
#include <vector>

namespace kelvane::test {

// The binary's prefix, made when missing; the error says why it could not be made.
tl::expected<std::filesystem::path, std::string> shared_wine_prefix(EnvScope& env);

// Stops the prefix's wine server and with it every Wine program of the prefix. Wine's background
// programs (winemenubuilder) write into HOME after the program they came with has ended: a test
// whose HOME is its own calls this before that HOME goes.
void stop_wine_server(const std::filesystem::path& prefix);

// Makes G/compatdata/pfx a link to `prefix`.
void link_wine_prefix(const std::filesystem::path& prefix, const std::filesystem::path& game_dir);

// Processes whose environment holds WINEPREFIX=`prefix` exactly (the wine server among them).
std::vector<pid_t> processes_of_wine_prefix(const std::filesystem::path& prefix);

} // namespace kelvane::test
