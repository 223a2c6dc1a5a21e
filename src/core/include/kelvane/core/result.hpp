#pragma once
// Errors are values. Log errors are lower-case phrases with the cause after ": ".
#include <fmt/format.h>
#include <string>
#include <tl/expected.hpp>
#include <utility>

namespace kelvane {

struct Error {
    std::string message;
    // The system's error number behind the failure, when there is one (0 otherwise), so a caller
    // can word it for the player ("No such file or directory (os error 2)").
    int os_code = 0;
};

template <class T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(std::string message) { return tl::unexpected<Error>(Error { std::move(message) }); }

template <class... Args>
tl::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args)
{
    return tl::unexpected<Error>(Error { fmt::format(f, std::forward<Args>(args)...) });
}

} // namespace kelvane
