#pragma once
// Which module commands the page may call. Each module brings a catalog (its commands and its
// default set); the launcher's one capability grants sets and single commands to the window
// "main" for its own (local) page. The capability is resolved once into a table keyed
// "plugin:<module>|<command>"; every module command the page sends is checked against it.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::shell {

struct PermissionCatalog {
    std::string name; // "store", "core:window" ...
    std::vector<std::string> commands; // the module's commands, snake_case
    // The default set: command names of this catalog, or other sets as "<catalog>:default".
    std::vector<std::string> default_set;
};

struct CommandGrant {
    bool local_only = true; // the call must come from the launcher's own page
    std::vector<std::string> windows; // glob patterns of window labels
};

struct PermissionData {
    std::vector<PermissionCatalog> catalogs; // sorted by name
    std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
    std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
};

// The modules' catalogs as this shell offers them.
std::vector<PermissionCatalog> builtin_catalogs();

// Resolves permission identifiers ("core:default", "store:allow-load" ...) granted to the window
// patterns into the command table. Unknown identifiers are skipped.
std::map<std::string, std::vector<CommandGrant>, std::less<>> resolve_capability(
    const std::vector<PermissionCatalog>& catalogs, const std::vector<std::string>& permissions,
    const std::vector<std::string>& windows);

// The launcher's capability: what the page of the window "main" is granted.
const std::vector<std::string>& launcher_capability();

PermissionData build_permission_data();

// The table key of a module command: "plugin:window|minimize" for module "window" (the core
// modules use their short names) and command "minimize".
std::string permission_key(std::string_view module, std::string_view command);

// True when the command may run: not denied, and allowed for `window_label` from a page of the
// right kind (`local_page`: the launcher's own page).
bool command_permitted(const PermissionData& data, std::string_view key, std::string_view window_label,
    bool local_page);

} // namespace kelvane::shell
