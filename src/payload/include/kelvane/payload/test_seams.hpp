#pragma once
// Test builds only (KELVANE_TESTS): this function exists nowhere else, so a release build always
// checks the official launcher against the built-in key of official_key.hpp.
#include <optional>
#include <string>

namespace kelvane::payload::testing {

// Checks the official launcher against this public key (base64 of the 42 key bytes) for the rest
// of the process; nullopt restores the built-in key.
void set_official_key(std::optional<std::string> key);

} // namespace kelvane::payload::testing
