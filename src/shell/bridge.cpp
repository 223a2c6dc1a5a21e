/*
 * Implements the page side of the native bridge. It exposes the embedded bridge script and builds
 * and checks addresses of the launcher's own page. It parses a page message into a command and a
 * payload, wraps replies in an ok/value or ok/error envelope, splits module commands and checks
 * event names. The functions share no state: each is a check or conversion over its own input.
 */
#include "kelvane/shell/bridge.hpp"

#include <glib.h>

namespace kelvane::embedded {
extern const std::string_view bridge_script_text;
}

namespace kelvane::shell {

std::string_view bridge_script() { return embedded::bridge_script_text; }

std::string page_url(std::string_view path)
{
    return std::string(kPageScheme) + "://" + std::string(kPageHost) + "/" + std::string(path);
}

bool is_own_page_uri(std::string_view uri)
{
    // The authority as written: GLib decodes escapes in the host ("local%68ost" reads as
    // "localhost"), while WebKit keeps them and treats such an address as another origin.
    std::size_t sep = uri.find("://");
    if (sep == std::string_view::npos || uri.substr(sep + 3, uri.find_first_of("/?#", sep + 3) - (sep + 3)) != kPageHost)
        return false;
    GUri* parsed = g_uri_parse(std::string(uri).c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!parsed)
        return false;
    const char* scheme = g_uri_get_scheme(parsed);
    const char* host = g_uri_get_host(parsed);
    // Scheme and host are checked for null before comparing; a port of -1 means none was written.
    bool own = scheme && host && kPageScheme == scheme && kPageHost == host && !g_uri_get_userinfo(parsed)
        && g_uri_get_port(parsed) == -1;
    g_uri_unref(parsed);
    return own;
}

Result<BridgeMessage> parse_bridge_message(std::string_view json_text)
{
    // Passing false makes the parser return a discarded value instead of throwing on malformed
    // text.
    json message = json::parse(json_text, nullptr, false);
    if (message.is_discarded() || !message.is_object())
        return fail("the message is not a JSON object");
    auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string())
        return fail("the message names no command");
    // The payload starts as an empty object, so a message without args still carries {}.
    BridgeMessage out { cmd->get<std::string>(), json::object() };
    // A non-null bytes field wins, and args is never read. Example: {"cmd":"x","bytes":[1,255]}
    // gives the bytes {1,255}, while [256], [-1] or [1.5] fail.
    if (auto bytes = message.find("bytes"); bytes != message.end() && !bytes->is_null()) {
        if (!bytes->is_array())
            return fail("the bytes payload is not an array");
        std::vector<std::uint8_t> data;
        data.reserve(bytes->size());
        for (const auto& b : *bytes) {
            // The range is checked on a 64-bit read before narrowing, so get<int> below cannot
            // overflow.
            if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
                return fail("the bytes payload holds a value that is no byte");
            data.push_back(static_cast<std::uint8_t>(b.get<int>()));
        }
        out.payload = std::move(data);
        return out;
    }
    if (auto args = message.find("args"); args != message.end())
        out.payload = std::move(*args);
    return out;
}

std::string reply_envelope(bool ok, const ojson& value)
{
    ojson envelope = ojson::object();
    envelope["ok"] = ok;
    envelope[ok ? "value" : "error"] = value;
    return to_json_text(envelope);
}

std::optional<ModuleCommand> split_module_command(std::string_view cmd)
{
    constexpr std::string_view prefix = "plugin:";
    if (!cmd.starts_with(prefix))
        return std::nullopt;
    cmd.remove_prefix(prefix.size());
    // Only the first bar splits: "plugin:a|b|c" gives module "a" and command "b|c", and "plugin:a"
    // gives an empty command.
    std::size_t bar = cmd.find('|');
    if (bar == std::string_view::npos)
        return ModuleCommand { std::string(cmd), {} };
    return ModuleCommand { std::string(cmd.substr(0, bar)), std::string(cmd.substr(bar + 1)) };
}

bool valid_event_name(std::string_view name)
{
    if (name.empty())
        return false;
    // Reading as unsigned char keeps bytes above 127 non-negative; g_ascii_isalnum refuses them,
    // so any non-ASCII name fails.
    for (unsigned char c : name)
        if (!g_ascii_isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_')
            return false;
    return true;
}

} // namespace kelvane::shell
