#pragma once
// Test builds only (KELVANE_TESTS): a release build has neither these functions nor the code
// behind them.
#include <filesystem>
#include <functional>

namespace kelvane::secret::testing {

// Called with the path of session.token on the reading thread, under the file lock, right before
// the read opens it: it may put something else in its place. Empty to remove.
void set_session_file_opening_hook(std::function<void(const std::filesystem::path&)> hook);

} // namespace kelvane::secret::testing
