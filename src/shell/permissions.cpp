/*
 * Builds the launcher's table of allowed page commands and answers whether a given command may
 * run. builtin_catalogs lists each plugin's commands and its default set. resolve_capability
 * expands permission ids such as "core:default" or "dialog:allow-open" against those catalogs into
 * keys of the form "plugin:<module>|<command>", each with one grant for the given windows.
 * build_permission_data joins the catalogs with the launcher's fixed permission list for the
 * window "main". command_permitted then checks a key against the denied entries first and the
 * allowed grants second.
 */
#include "kelvane/shell/permissions.hpp"

#include <algorithm>
#include <fnmatch.h>
#include <functional>
#include <set>

namespace kelvane::shell {

namespace {

// Names shared by core:window's full command list and its default set, so both start from the same
// entries.
const std::vector<std::string> kWindowQueries = {
    "activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
    "inner_position", "inner_size", "is_always_on_top", "is_closable", "is_decorated", "is_enabled",
    "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
    "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
    "scale_factor", "scene_identifier", "theme", "title",
};

// Turns a command name into the form used in "allow-" ids, e.g. "write_text" becomes "write-text",
// so the two can be compared.
std::string hyphenated(std::string_view command)
{
    std::string out(command);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

// "core:window" -> "window"; other catalogs keep their name.
std::string module_of(std::string_view catalog)
{
    // Plain "core" has no colon after it and keeps its name, but its default set holds only full
    // ids, so it never yields a key of its own.
    if (catalog.starts_with("core:"))
        return std::string(catalog.substr(5));
    return std::string(catalog);
}

} // namespace

std::vector<PermissionCatalog> builtin_catalogs()
{
    // The full list adds eight commands to the queries, while the default set adds only
    // internal_toggle_maximize. Minimize, close, start_dragging and the like therefore need their
    // own "allow-" id; launcher_capability grants several of them one by one.
    std::vector<std::string> window_commands = kWindowQueries;
    for (const char* c : { "close", "internal_toggle_maximize", "maximize", "minimize", "set_size", "set_title",
             "start_dragging", "toggle_maximize" })
        window_commands.push_back(c);
    std::vector<std::string> window_default = kWindowQueries;
    window_default.push_back("internal_toggle_maximize");

    const std::vector<std::string> menu = { "append", "create_default", "get", "insert", "is_checked", "is_enabled",
        "items", "new", "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
        "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked",
        "set_enabled", "set_icon", "set_text", "text" };
    const std::vector<std::string> tray = { "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title",
        "set_tooltip", "set_visible" };
    const std::vector<std::string> path = { "basename", "dirname", "extname", "is_absolute", "join", "normalize",
        "resolve", "resolve_directory" };
    const std::vector<std::string> image = { "from_bytes", "from_path", "new", "rgba", "size" };
    const std::vector<std::string> event = { "emit", "emit_to", "listen", "unlisten" };
    const std::vector<std::string> app_default = { "version", "name", "toolkit_version", "identifier", "bundle_type",
        "register_listener", "remove_listener", "supports_multiple_windows" };
    const std::vector<std::string> webview_default = { "get_all_webviews", "webview_position", "webview_size",
        "internal_toggle_devtools" };
    const std::vector<std::string> store = { "clear", "delete", "entries", "get", "get_store", "has", "keys",
        "length", "load", "reload", "reset", "save", "set", "values" };

    // Each entry is a name, the commands its "allow-" ids can name, and a default set. A default
    // entry with a ':' is a whole permission id expanded in turn, as in core's nine entries; one
    // without a ':' is a command of that same catalog.
    std::vector<PermissionCatalog> catalogs = {
        { "clipboard-manager", { "clear", "read_image", "read_text", "write_html", "write_image", "write_text" }, {} },
        { "core", {},
            { "core:path:default", "core:event:default", "core:window:default", "core:webview:default",
                "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
                "core:tray:default" } },
        { "core:app", app_default, app_default },
        { "core:event", event, event },
        { "core:image", image, image },
        { "core:menu", menu, menu },
        { "core:path", path, path },
        { "core:resources", { "close" }, { "close" } },
        { "core:tray", tray, tray },
        { "core:webview", webview_default, webview_default },
        { "core:window", window_commands, window_default },
        { "deep-link", { "get_current", "is_registered", "register", "unregister" }, { "get_current" } },
        { "dialog", { "message", "open", "save" }, { "message", "save", "open" } },
        { "log", { "log" }, { "log" } },
        { "store", store, store },
        { "window-state", { "filename", "restore_state", "save_window_state" },
            { "filename", "restore_state", "save_window_state" } },
    };
    // resolve_capability chooses the longest matching name, and no two entries share a name, so
    // this order does not change what it grants.
    std::sort(catalogs.begin(), catalogs.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return catalogs;
}

// For example ("window", "set_size") gives "plugin:window|set_size"; this is the form
// command_permitted is asked about.
std::string permission_key(std::string_view module, std::string_view command)
{
    return "plugin:" + std::string(module) + "|" + std::string(command);
}

// Expands every id in `permissions`, drops any id that names no known catalog, and gives each
// resulting key one grant that holds `windows` as its patterns. Duplicate ids add nothing, because
// keys are kept in a set.
std::map<std::string, std::vector<CommandGrant>, std::less<>> resolve_capability(
    const std::vector<PermissionCatalog>& catalogs, const std::vector<std::string>& permissions,
    const std::vector<std::string>& windows)
{
    std::set<std::string> keys;
    std::set<std::string> expanded_sets;
    // Held in a std::function so that the lambda can call itself while it expands nested default
    // sets.
    std::function<void(const std::string&)> grant = [&](const std::string& id) {
        // The catalog is the longest known prefix followed by ":".
        const PermissionCatalog* catalog = nullptr;
        std::string rest;
        // For "core:window:allow-close", both "core" and "core:window" are followed by ':' in the
        // id. The longer one wins, which leaves "allow-close". The size test requires at least one
        // character after the colon.
        for (const auto& c : catalogs)
            if (id.size() > c.name.size() + 1 && id.starts_with(c.name) && id[c.name.size()] == ':'
                && (!catalog || c.name.size() > catalog->name.size())) {
                catalog = &c;
                rest = id.substr(c.name.size() + 1);
            }
        // An id whose prefix matches no catalog is skipped without notice.
        if (!catalog)
            return;
        if (rest == "default") {
            // Each catalog's default set is expanded at most once, which also stops a default set
            // that names itself from looping.
            if (!expanded_sets.insert(catalog->name).second)
                return;
            for (const auto& entry : catalog->default_set) {
                if (entry.find(':') != std::string::npos)
                    grant(entry);
                else
                    keys.insert(permission_key(module_of(catalog->name), entry));
            }
            return;
        }
        // Any other suffix, "deny-" ids included, grants nothing here; this function never fills
        // the denied entries.
        if (!rest.starts_with("allow-"))
            return;
        // "allow-write-text" leaves "write-text", which matches hyphenated("write_text"). The key
        // keeps the underscore form: "plugin:clipboard-manager|write_text".
        std::string wanted = rest.substr(6);
        // The dialog's ask and confirm are its message command.
        if (catalog->name == "dialog" && (wanted == "ask" || wanted == "confirm"))
            wanted = "message";
        for (const auto& command : catalog->commands)
            if (hyphenated(command) == wanted)
                keys.insert(permission_key(module_of(catalog->name), command));
    };
    for (const auto& id : permissions)
        grant(id);
    std::map<std::string, std::vector<CommandGrant>, std::less<>> table;
    // Each key gets exactly one grant whose flag is true and whose window patterns are `windows`.
    for (const auto& key : keys)
        table[key] = { CommandGrant { true, windows } };
    return table;
}

const std::vector<std::string>& launcher_capability()
{
    // core:default brings in every core default set; the remaining ids add the window, clipboard,
    // dialog and store commands that those sets leave out.
    static const std::vector<std::string> permissions = {
        "core:default",
        "core:window:allow-minimize",
        "core:window:allow-close",
        "core:window:allow-start-dragging",
        "core:window:allow-toggle-maximize",
        "clipboard-manager:allow-write-text",
        "dialog:allow-open",
        "store:allow-load",
        "store:allow-get",
        "store:allow-set",
        "store:allow-save",
    };
    return permissions;
}

PermissionData build_permission_data()
{
    PermissionData data;
    data.catalogs = builtin_catalogs();
    // "main" is used as a pattern, so only a window labelled exactly "main" matches it.
    data.allowed = resolve_capability(data.catalogs, launcher_capability(), { "main" });
    return data;
}

bool command_permitted(const PermissionData& data, std::string_view key, std::string_view window_label,
    bool local_page)
{
    // A denied key fails even when a grant would allow it.
    if (data.denied.find(key) != data.denied.end())
        return false;
    auto it = data.allowed.find(key);
    if (it == data.allowed.end())
        return false;
    const std::string label(window_label);
    for (const auto& grant : it->second) {
        // A grant limited to local pages does not count when the caller is not on one; the next
        // grant is then tried.
        if (grant.local_only && !local_page)
            continue;
        // fnmatch with no flags: a "*" pattern fits any label, and a plain label fits only itself.
        // The first grant that matches permits the command; if none match, the answer is false.
        for (const auto& pattern : grant.windows)
            if (fnmatch(pattern.c_str(), label.c_str(), 0) == 0)
                return true;
    }
    return false;
}

} // namespace kelvane::shell
