// Addresses as a second start or the desktop hands them over: the deep-link module's URL parser,
// the listener's reading of its event payload, and the sign-in callback's token. Any GLib
// critical or warning ends the run, as G_DEBUG=fatal-criticals would end the launcher.
#include "kelvane/auth/sign_in.hpp"
#include "kelvane/shell/deep_link.hpp"

#include <cstdint>
#include <cstdlib>
#include <glib.h>
#include <string>
#include <string_view>

using namespace kelvane;

namespace {

void check(bool holds)
{
    if (!holds)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    // An answer is a non-empty address that the parser reads back as itself: the listener
    // parses the written-back form again.
    if (auto url = shell::parse_absolute_url(text)) {
        check(!url->empty());
        check(url->find(':') != std::string::npos);
        check(shell::parse_absolute_url(*url) == url);
    }

    // The payload reader answers only lists of non-empty addresses.
    if (auto urls = shell::parse_deep_link_payload_text(text)) {
        for (const auto& url : *urls)
            check(!url.empty());
    }

    // A token is a non-empty piece of the address as given, without the query, the fragment or
    // the slashes around it.
    if (auto token = auth::callback_token(text)) {
        check(!token->empty());
        check(token->find_first_of("?#") == std::string::npos);
        check(token->front() != '/' && token->back() != '/');
        check(text.find(*token) != std::string::npos);
    }
    return 0;
}
