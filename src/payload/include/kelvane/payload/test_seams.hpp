#pragma once
// Test builds only (KELVANE_TESTS): these functions exist nowhere else, so a release build always
// checks the official launcher against the built-in key of official_key.hpp and locks its
// temporary folders for real.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kelvane::payload::testing {

// Checks the official launcher against this public key (base64 of the 42 key bytes) for the rest
// of the process; nullopt restores the built-in key.
void set_official_key(std::optional<std::string> key);

// Every lock taken on a temporary staging folder, a staging's own and a sweep's, fails with this
// error number, as on a file system that refuses them; nullopt restores the real locks.
void set_temp_folder_lock_error(std::optional<int> error);

// Called with a new temporary staging folder's path, on the thread that made it, after the folder
// was made and before it is opened; empty to remove.
void set_temp_folder_made_hook(std::function<void(const std::filesystem::path&)> hook);

// Called with each staged folder's path (the payload's, then the music's), on the staging's
// thread, after the extraction and before that folder's files are placed; empty to remove.
void set_staged_folder_hook(std::function<void(const std::filesystem::path&)> hook);

} // namespace kelvane::payload::testing
