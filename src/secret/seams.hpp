#pragma once
// What the read of the session file asks of the test seams. In a release build these are fixed
// inline answers and the seams do not exist.
#include <filesystem>

namespace kelvane::secret::detail {

#ifdef KELVANE_SECRET_TEST_SEAMS
void session_file_opening(const std::filesystem::path& file);
#else
inline void session_file_opening(const std::filesystem::path&) { }
#endif

} // namespace kelvane::secret::detail
