#pragma once
// What the client and the backend reads ask of the test seams. In a release build these are
// fixed inline answers and the seams do not exist.
#include "kelvane/api/http.hpp"
#include <chrono>
#include <optional>
#include <string>

namespace kelvane::api::detail {

#ifdef KELVANE_API_TEST_SEAMS
std::optional<std::string> api_base_override();
std::chrono::milliseconds read_limit();
bool has_extra_ca();
// libcurl's TLS context hook: adds the extra CA to the context's trust store.
int add_extra_ca(void* ssl_ctx);
#else
inline std::optional<std::string> api_base_override() { return std::nullopt; }
inline std::chrono::milliseconds read_limit() { return kReadLimit; }
inline bool has_extra_ca() { return false; }
inline int add_extra_ca(void*) { return 0; }
#endif

} // namespace kelvane::api::detail
