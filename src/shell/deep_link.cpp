#include "kelvane/shell/deep_link.hpp"
#include "kelvane/core/app.hpp"
#include <algorithm>
#include <array>
#include <glib.h>

namespace kelvane::shell {

namespace {

    // One URL as GLib reads it: its parts, percent-escapes decoded, and its written form.
    struct Reading {
        std::array<std::optional<std::string>, 6> parts; // scheme, userinfo, host, path, query, fragment
        int port = -1;
        std::string written;
    };

    int hex_value(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    // Writing a part back may add or drop escapes ("a b" becomes "a%20b"); decoded, a faithful
    // written form reads the same.
    std::optional<std::string> part(const char* text)
    {
        if (!text)
            return std::nullopt;
        std::string out;
        for (const char* p = text; *p; ++p) {
            if (p[0] == '%' && hex_value(p[1]) >= 0 && hex_value(p[2]) >= 0) {
                out += static_cast<char>(hex_value(p[1]) * 16 + hex_value(p[2]));
                p += 2;
            } else {
                out += *p;
            }
        }
        return out;
    }

    // nullopt when `text` is no absolute URL or has no written form.
    std::optional<Reading> read_url(const std::string& text)
    {
        // ENCODED keeps percent-escapes as written: decoding "%2F" into "/" would change a token.
        GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr);
        if (!uri)
            return std::nullopt;
        Reading r { { part(g_uri_get_scheme(uri)), part(g_uri_get_userinfo(uri)), part(g_uri_get_host(uri)),
                        part(g_uri_get_path(uri)), part(g_uri_get_query(uri)), part(g_uri_get_fragment(uri)) },
            g_uri_get_port(uri), {} };
        // The parser accepts some paths its writer refuses with a critical ("kelvane:.///x" leaves
        // "//x" after dot removal, which would read back as a host).
        const char* host = g_uri_get_host(uri);
        const char* path = g_uri_get_path(uri);
        const bool writable = host ? (path[0] == '\0' || path[0] == '/') : !(path[0] == '/' && path[1] == '/');
        char* written = writable ? g_uri_to_string(uri) : nullptr;
        g_uri_unref(uri);
        if (!written)
            return std::nullopt;
        r.written = written;
        g_free(written);
        if (r.written.empty())
            return std::nullopt;
        return r;
    }

} // namespace

std::optional<std::string> parse_absolute_url(std::string_view text)
{
    // GUri takes NUL-terminated text: an embedded NUL would silently cut the URL short.
    if (text.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::string owned(text);
    if (!g_utf8_validate(owned.c_str(), -1, nullptr))
        return std::nullopt;
    auto reading = read_url(owned);
    if (!reading)
        return std::nullopt;
    // The host is decoded even in ENCODED mode, so "kelvane://a%2Fb" is written "kelvane://a/b",
    // which reads back as host "a" and path "/b": a written form that is another address is no
    // form of this one.
    auto again = read_url(reading->written);
    if (!again || again->parts != reading->parts || again->port != reading->port || again->written != reading->written)
        return std::nullopt;
    return std::move(reading->written);
}

std::optional<std::vector<std::string>> parse_deep_link_payload(const json& payload)
{
    if (!payload.is_array())
        return std::nullopt;
    std::vector<std::string> urls;
    urls.reserve(payload.size());
    for (const auto& element : payload) {
        if (!element.is_string())
            return std::nullopt;
        auto url = parse_absolute_url(element.get_ref<const std::string&>());
        if (!url)
            return std::nullopt;
        urls.push_back(std::move(*url));
    }
    return urls;
}

std::optional<std::vector<std::string>> parse_deep_link_payload_text(std::string_view text)
{
    // json::parse accepts surrounding whitespace and refuses trailing garbage.
    json payload = json::parse(text.begin(), text.end(), nullptr, false);
    if (payload.is_discarded())
        return std::nullopt;
    return parse_deep_link_payload(payload);
}

DeepLink::DeepLink(std::vector<std::string> schemes)
    : schemes_(std::move(schemes))
{
}

std::optional<std::string> DeepLink::matching_url(const std::vector<std::string>& argv) const
{
    if (argv.size() != 2)
        return std::nullopt;
    auto url = parse_absolute_url(argv[1]);
    if (!url)
        return std::nullopt;
    // The written-back URL starts with the parser's lower-cased scheme and ':'.
    auto colon = url->find(':');
    if (colon == std::string::npos)
        return std::nullopt;
    std::string_view scheme(url->data(), colon);
    if (std::find(schemes_.begin(), schemes_.end(), scheme) == schemes_.end())
        return std::nullopt;
    return url;
}

void DeepLink::take_first_start(const std::vector<std::string>& argv)
{
    if (auto url = matching_url(argv)) {
        std::lock_guard lock(mutex_);
        current_ = { std::move(*url) };
    }
}

bool DeepLink::take_second_start(App& app, const std::vector<std::string>& argv)
{
    auto url = matching_url(argv);
    if (!url)
        return false;
    {
        std::lock_guard lock(mutex_);
        current_ = { *url };
    }
    try {
        app.emit(kDeepLinkEvent, json::array({ *url }));
    } catch (...) {
        // A failure to announce is ignored; the program's callback still gets the start.
    }
    return true;
}

std::vector<std::string> DeepLink::current() const
{
    std::lock_guard lock(mutex_);
    return current_;
}

} // namespace kelvane::shell
