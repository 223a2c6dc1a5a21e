#pragma once
// The launcher's own environment, read as raw bytes (private to the module).
#include <cstdlib>
#include <optional>
#include <string>

namespace kelvane::launch::detail {

// Nullopt when unset; an empty value is a set value.
inline std::optional<std::string> env_var(const char* name)
{
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

} // namespace kelvane::launch::detail
