#pragma once
// Test builds only (KELVANE_TESTS): these functions exist nowhere else, so a release build has no
// way to point the client elsewhere or to trust another CA. Nothing here turns a TLS check off.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace kelvane::api::testing {

// Replaces API_BASE for this process (nullopt restores it).
void set_api_base(std::optional<std::string> base);
// Trusts this CA file in addition to the system's roots, for this process.
void trust_extra_ca(std::filesystem::path ca_file);
// Shortens the read limit (nullopt restores 30 s), so a stalled server costs a test about a second.
void set_read_limit(std::optional<std::chrono::milliseconds> limit);

} // namespace kelvane::api::testing
