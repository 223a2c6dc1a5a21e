#pragma once
// What the signature check, the temporary folder and the placing of staged files ask of the test
// seams. In a release build these are the built-in key, the real lock and empty calls, and the
// seams do not exist.
#include "kelvane/payload/official_key.hpp"
#include <filesystem>
#include <string>
#include <sys/file.h>

namespace kelvane::payload::detail {

#ifdef KELVANE_PAYLOAD_TEST_SEAMS
std::string official_key();
int lock_temp_folder(int folder);
void temp_folder_made(const std::filesystem::path& folder);
void staged_folder_ready(const std::filesystem::path& folder);
#else
inline std::string official_key() { return std::string(kOfficialLauncherPublicKey); }
inline int lock_temp_folder(int folder) { return ::flock(folder, LOCK_EX | LOCK_NB); }
inline void temp_folder_made(const std::filesystem::path&) { }
inline void staged_folder_ready(const std::filesystem::path&) { }
#endif

} // namespace kelvane::payload::detail
