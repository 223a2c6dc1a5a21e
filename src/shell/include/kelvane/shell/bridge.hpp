#pragma once
// The page <-> native bridge: the script injected into the page, the message format, the reply
// envelope and the rule that only the launcher's own page may talk to it.
#include "kelvane/core/dispatcher.hpp"
#include "kelvane/core/json.hpp"
#include "kelvane/core/result.hpp"
#include <string>
#include <string_view>

namespace kelvane::shell {

inline constexpr std::string_view kPageScheme = "kelvane-app";
inline constexpr std::string_view kPageHost = "localhost";
inline constexpr std::string_view kMessageHandler = "kelvane";
// The attribute that marks the page's drag region (the title bar).
inline constexpr std::string_view kDragRegionAttribute = "data-kelvane-drag-region";

// The script injected at document start into the top frame (defines window.__KELVANE_IPC__).
std::string_view bridge_script();

// "kelvane-app://localhost/<path>" for a path without its leading slash.
std::string page_url(std::string_view path);
// True only for an address of the launcher's own page: our scheme and host, nothing else
// (no user info, no port).
bool is_own_page_uri(std::string_view uri);

// One message of the page: {cmd, args?, bytes?}. `bytes` (an array of numbers 0..255) is a raw
// byte payload and replaces `args`; absent `args` counts as an empty object.
struct BridgeMessage {
    std::string cmd;
    CommandPayload payload;
};
Result<BridgeMessage> parse_bridge_message(std::string_view json_text);

// {"ok":true,"value":V} or {"ok":false,"error":E}.
std::string reply_envelope(bool ok, const ojson& value);

// Module commands are "plugin:<module>|<command>".
struct ModuleCommand {
    std::string module;
    std::string command;
};
std::optional<ModuleCommand> split_module_command(std::string_view cmd);

// Event names: non-empty, letters, digits and "-", "/", ":", "_".
bool valid_event_name(std::string_view name);

} // namespace kelvane::shell
