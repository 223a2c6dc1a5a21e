// The token of a sign-in callback address, apart from the callback's task so the address
// handling can be fuzzed on its own.
#include "kelvane/auth/sign_in.hpp"
#include "kelvane/core/text.hpp"

namespace kelvane::auth {

namespace {
    constexpr std::string_view kSchemeSeparator = "://";
}

std::optional<std::string> callback_token(std::string_view address)
{
    auto sep = address.find(kSchemeSeparator);
    if (sep == std::string_view::npos || ascii_lower(address.substr(0, sep)) != "kelvane")
        return std::nullopt;
    std::string_view rest = address.substr(sep + kSchemeSeparator.size());
    rest = rest.substr(0, rest.find_first_of("?#"));
    auto slash = rest.find('/');
    if (slash == std::string_view::npos || ascii_lower(rest.substr(0, slash)) != "discordauth")
        return std::nullopt;
    std::string_view token = rest.substr(slash + 1);
    while (!token.empty() && token.front() == '/')
        token.remove_prefix(1);
    while (!token.empty() && token.back() == '/')
        token.remove_suffix(1);
    if (token.empty())
        return std::nullopt;
    return std::string(token);
}

} // namespace kelvane::auth
