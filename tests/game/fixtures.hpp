#pragma once
// Shared helpers of the game-file tests: real tools, test data, folder snapshots, log capture.
#include "kelvane/test/log_capture.hpp"
#include "kelvane/test/temp.hpp"
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kelvane::game::testing {

// Runs a tool (argv, no shell) and answers its exit status; output goes to the null device.
int run_tool(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& cwd = std::nullopt);
bool have_tool(const std::string& name);

// The first folder on the way to `folder`, itself included, that the user `uid` (with the group of
// that number and no other) may not pass, as that user finds it; nothing when they reach `folder`.
// Asking needs root. A test that runs as that user below a private TMPDIR skips with this folder.
std::optional<std::filesystem::path> first_folder_closed_to(uid_t uid, const std::filesystem::path& folder);

// Deterministic test data.
std::string random_bytes(std::size_t n, std::uint32_t seed);
std::string text_bytes(std::size_t n, std::uint32_t seed);
// Data that makes a Deflate64 encoder reach past 32 KiB and match runs far longer than 258.
std::string far_and_long_data();

// Every file, folder and link below `root`: path -> "file:<content>", "dir", "link:<target>".
std::map<std::string, std::string> snapshot(const std::filesystem::path& root);

// Sends the log to a file of its own for the life of the object.
using kelvane::test::LogCapture;

} // namespace kelvane::game::testing
