// The shell's modules as the page calls them: event, window, store, clipboard, dialog and app.
// Every function here runs on the main thread and answers through `respond` exactly once (the
// file dialog answers later, when the player has chosen).
#include "kelvane/core/log.hpp"
#include "kelvane/core/settings.hpp"
#include "kelvane/shell/bridge.hpp"
#include "kelvane/shell/shell_app.hpp"
#include <algorithm>
#include <cmath>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace kelvane::shell {

namespace {

// The only store file the page may load, and also the name handed to `stores_.open`, so the page's
// store always lands in this one file.
inline constexpr std::string_view kPageStoreFile = "storage.json";

// Thrown for a malformed argument; `run_module_command` answers the page with `text` and, unlike
// other exceptions, does not log it.
class ArgError {
public:
    std::string text;
};

// Typed access to a module command's named arguments; failures name the key and the command.
class Args {
public:
    // Keeps references to the caller's JSON and command text, so an Args must not outlive either;
    // every use here is local to one module call.
    Args(const json& args, std::string_view command) : args_(args), command_(command) { }

    // Null when the arguments are not an object (an array, null, a number) or lack the key, so a
    // required key on such a payload is reported as missing.
    const json* find(std::string_view key) const
    {
        if (!args_.is_object())
            return nullptr;
        auto it = args_.find(key);
        return it == args_.end() ? nullptr : &*it;
    }
    // A missing key throws from `require`; a present non-string throws, e.g. "invalid args `event`
    // for command `listen`: found number, expected a string".
    std::string text(std::string_view key) const
    {
        const json* v = require(key);
        if (!v->is_string())
            throw error(key, "a string", *v);
        return v->get<std::string>();
    }
    // Absent and explicit null both count as not given; any other non-string is an error.
    std::optional<std::string> opt_text(std::string_view key) const
    {
        const json* v = find(key);
        if (!v || v->is_null())
            return std::nullopt;
        if (!v->is_string())
            throw error(key, "a string", *v);
        return v->get<std::string>();
    }
    double number(std::string_view key) const
    {
        const json* v = require(key);
        if (!v->is_number())
            throw error(key, "a number", *v);
        return v->get<double>();
    }
    // Accepts whole numbers from 0 to 2^53−1, the largest range a double holds exactly, so the
    // cast loses nothing: 3.0 gives 3, while 3.5, -1 and 1e16 are refused.
    std::uint64_t id(std::string_view key) const
    {
        double n = number(key);
        if (n < 0 || n > 9007199254740991.0 || std::floor(n) != n)
            throw ArgError { fmt::format("invalid args `{}` for command `{}`: expected a whole number", key, command_) };
        return static_cast<std::uint64_t>(n);
    }
    // Absent or null yields `fallback`; only a real boolean overrides it.
    bool flag(std::string_view key, bool fallback) const
    {
        const json* v = find(key);
        if (!v || v->is_null())
            return fallback;
        if (!v->is_boolean())
            throw error(key, "a boolean", *v);
        return v->get<bool>();
    }
    const json* require(std::string_view key) const
    {
        const json* v = find(key);
        if (!v)
            throw ArgError { fmt::format("invalid args `{}` for command `{}`: missing required key `{}`", key, command_, key) };
        return v;
    }

private:
    // Builds the error without throwing it; the callers throw the result.
    ArgError error(std::string_view key, std::string_view expected, const json& found) const
    {
        return ArgError { fmt::format("invalid args `{}` for command `{}`: found {}, expected {}", key, command_,
            std::string(found.type_name()), expected) };
    }
    const json& args_;
    std::string_view command_;
};

// Converts by dumping to text and parsing it back as ojson; the replace handler turns invalid
// UTF-8 in strings into replacement characters instead of throwing during the dump.
ojson to_ojson(const json& v) { return ojson::parse(v.dump(-1, ' ', false, json::error_handler_t::replace)); }

std::string not_supported(std::string_view module, std::string_view command)
{
    return fmt::format("plugin:{}|{} is not supported by this shell", module, command);
}

} // namespace

// Each path answers through `respond` once: a bytes payload or unknown module is refused, ArgError
// becomes a plain failure, and any other std::exception is logged and answered with `key` as its
// prefix.
void ShellApp::run_module_command(const std::string& module, const std::string& command, const std::string& key,
    const CommandPayload& payload, Responder respond)
{
    // Only the JSON alternative of the payload carries named arguments; a bytes payload gets a
    // null pointer here.
    const json* args = std::get_if<json>(&payload);
    if (!args) {
        respond(false, ojson(fmt::format("{}: the call used a bytes payload where named arguments were expected", key)));
        return;
    }
    try {
        if (module == "event")
            module_event(command, *args, respond);
        else if (module == "window")
            module_window(command, *args, respond);
        else if (module == "store")
            module_store(command, *args, respond);
        else if (module == "clipboard-manager")
            module_clipboard(command, *args, respond);
        else if (module == "dialog")
            module_dialog(command, *args, respond);
        else if (module == "app")
            module_app(command, *args, respond);
        else
            respond(false, ojson(not_supported(module, command)));
    } catch (const ArgError& e) {
        respond(false, ojson(e.text));
    } catch (const std::exception& e) {
        log::error(log::kShell, "{} failed: {}", key, e.what());
        respond(false, ojson(fmt::format("{} failed: {}", key, e.what())));
    }
}

// listen stores a page listener under a fresh id and answers that id; unlisten removes by id and
// event; emit and emit_to queue the event for the page's listeners.
void ShellApp::module_event(const std::string& command, const json& json_args, Responder& respond)
{
    Args args(json_args, command);
    if (command == "listen") {
        std::string event = args.text("event");
        if (!valid_event_name(event))
            throw ArgError { fmt::format("invalid event name `{}`", event) };
        // `id` has already checked the range, so the handler number converts to double exactly.
        double handler = static_cast<double>(args.id("handler"));
        // Ids start at 1 and only grow, so a removed listener's id is never handed out again in
        // this run.
        std::uint64_t id = next_event_id_++;
        page_listeners_.push_back({ id, std::move(event), handler });
        respond(true, ojson(id));
    } else if (command == "unlisten") {
        std::string event = args.text("event");
        std::uint64_t id = args.id("eventId");
        // An unknown id, or an id registered under another event, removes nothing; the call still
        // succeeds.
        std::erase_if(page_listeners_, [&](const PageListener& l) { return l.id == id && l.event == event; });
        respond(true, nullptr);
    } else if (command == "emit" || command == "emit_to") {
        std::string event = args.text("event");
        if (!valid_event_name(event))
            throw ArgError { fmt::format("invalid event name `{}`", event) };
        // emit_to names a target: only our one window (or any) reaches a listener here.
        if (command == "emit_to") {
            // The target may be a label string or an object with a string "label"; any other shape
            // leaves the label empty, which counts as reaching this window. A target "other" is
            // answered with success and delivers nothing.
            const json* target = args.require("target");
            std::string label;
            if (target->is_string())
                label = target->get<std::string>();
            else if (target->is_object() && target->contains("label") && (*target)["label"].is_string())
                label = (*target)["label"].get<std::string>();
            if (!label.empty() && label != context_.main_window().label) {
                respond(true, nullptr);
                return;
            }
        }
        // A missing payload is delivered as null.
        const json* payload = args.find("payload");
        // The page's own events reach page listeners only, never the program's listeners.
        queue_for_page(event, payload ? *payload : json(nullptr));
        respond(true, nullptr);
    } else {
        respond(false, ojson(not_supported("event", command)));
    }
}

// The label is checked before the window's existence, so an unknown label fails with ArgError even
// when the window is gone.
void ShellApp::module_window(const std::string& command, const json& json_args, Responder& respond)
{
    Args args(json_args, command);
    if (auto label = args.opt_text("label"); label && *label != context_.main_window().label)
        throw ArgError { fmt::format("there is no window labelled `{}`", *label) };
    if (!window_) {
        respond(false, ojson("the window does not exist"));
        return;
    }
    const WindowConfig& config = context_.main_window();
    GtkWidget* widget = GTK_WIDGET(window_);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    // Without a GdkWindow (not realized yet) the state is 0, so the minimized, full-screen and
    // always-on-top queries answer false.
    const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    // Sizes and positions are answered in device pixels: an 800x600 window at scale 2 reports
    // 1600x1200.
    const int scale = gtk_widget_get_scale_factor(widget);

    if (command == "minimize") {
        gtk_window_iconify(window_);
        respond(true, nullptr);
    } else if (command == "close") {
        // The reply goes out before the close begins, so it is already queued whatever the close
        // sets off.
        respond(true, nullptr);
        gtk_window_close(window_);
    } else if (command == "start_dragging") {
        start_dragging(respond);
    } else if (command == "internal_toggle_maximize" || command == "toggle_maximize") {
        // The launcher's window is not maximizable: nothing to toggle.
        if (config.maximizable && config.resizable) {
            if (gtk_window_is_maximized(window_))
                gtk_window_unmaximize(window_);
            else
                gtk_window_maximize(window_);
        }
        respond(true, nullptr);
    } else if (command == "is_maximizable") {
        respond(true, config.maximizable && config.resizable);
    } else if (command == "is_resizable") {
        respond(true, bool(gtk_window_get_resizable(window_)));
    } else if (command == "is_decorated") {
        respond(true, bool(gtk_window_get_decorated(window_)));
    } else if (command == "is_closable") {
        respond(true, config.closable);
    } else if (command == "is_minimizable") {
        respond(true, config.minimizable);
    } else if (command == "is_visible") {
        respond(true, bool(gtk_widget_is_visible(widget)));
    } else if (command == "is_minimized") {
        respond(true, (state & GDK_WINDOW_STATE_ICONIFIED) != 0);
    } else if (command == "is_maximized") {
        respond(true, bool(gtk_window_is_maximized(window_)));
    } else if (command == "is_fullscreen") {
        respond(true, (state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
    } else if (command == "is_focused") {
        respond(true, bool(gtk_window_is_active(window_)));
    } else if (command == "is_enabled") {
        respond(true, bool(gtk_widget_is_sensitive(widget)));
    } else if (command == "is_always_on_top") {
        respond(true, (state & GDK_WINDOW_STATE_ABOVE) != 0);
    } else if (command == "title") {
        const char* title = gtk_window_get_title(window_);
        respond(true, title ? title : "");
    } else if (command == "scale_factor") {
        respond(true, scale);
    } else if (command == "inner_size" || command == "outer_size") {
        int w = 0, h = 0;
        gtk_window_get_size(window_, &w, &h);
        // Inner and outer answer the same figures, both from `gtk_window_get_size`.
        respond(true, ojson { { "width", w * scale }, { "height", h * scale } });
    } else if (command == "inner_position" || command == "outer_position") {
        int x = 0, y = 0;
        gtk_window_get_position(window_, &x, &y);
        respond(true, ojson { { "x", x * scale }, { "y", y * scale } });
    } else if (command == "get_all_windows") {
        respond(true, ojson::array({ config.label }));
    } else {
        respond(false, ojson(not_supported("window", command)));
    }
}

// The press that started the drag is the last one the view saw; a press already released (a
// click) starts nothing, so the window never sticks to the pointer.
void ShellApp::start_dragging(Responder& respond)
{
    // Only a single press counts; a double-click press or no press refuses the drag.
    if (!last_press_ || last_press_->type != GDK_BUTTON_PRESS) {
        respond(false, ojson("there is no mouse press to drag the window with"));
        return;
    }
    const GdkEventButton& press = last_press_->button;
    GdkDevice* device = gdk_event_get_device(last_press_);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    // The pointer's current button state comes from the device; when either device or GdkWindow is
    // missing the mask stays empty and no drag starts.
    GdkModifierType mask = GdkModifierType(0);
    if (device && gdk)
        gdk_device_get_state(device, gdk, nullptr, &mask);
    // Buttons 1 and 2 map to their own masks and every other button to button 3's.
    const GdkModifierType wanted = press.button == 1 ? GDK_BUTTON1_MASK : press.button == 2 ? GDK_BUTTON2_MASK : GDK_BUTTON3_MASK;
    // The drag starts only while the pressed button is still held; a released button leaves the
    // call answered with success but nothing moved.
    if (device && (mask & wanted))
        gtk_window_begin_move_drag(window_, static_cast<int>(press.button), static_cast<int>(press.x_root),
            static_cast<int>(press.y_root), press.time);
    respond(true, nullptr);
}

// load opens the page store and answers a resource id; get, set and save then find the store by
// that id in "rid".
void ShellApp::module_store(const std::string& command, const json& json_args, Responder& respond)
{
    Args args(json_args, command);
    if (command == "load") {
        std::string path = args.text("path");
        // The page has one store file; any other path (another name, a folder, "..") is refused.
        if (path != kPageStoreFile) {
            respond(false, ojson(fmt::format("the page may only open {}", kPageStoreFile)));
            return;
        }
        // autoSave: true keeps kProgramSaveDelay, false passes no delay, a positive number gives
        // that many milliseconds (1e9 is clamped to 3,600,000), zero or a negative passes no
        // delay, and any other type keeps the default.
        std::optional<std::chrono::milliseconds> delay = kProgramSaveDelay;
        if (const json* options = args.find("options"); options && options->is_object()) {
            if (auto a = options->find("autoSave"); a != options->end()) {
                if (a->is_boolean())
                    delay = a->get<bool>() ? std::optional(kProgramSaveDelay) : std::nullopt;
                else if (a->is_number() && a->get<double>() > 0)
                    // Clamped to an hour before the conversion: a huge number must not overflow.
                    delay = std::chrono::milliseconds(static_cast<long long>(std::min(a->get<double>(), 3'600'000.0)));
                else if (a->is_number())
                    delay = std::nullopt;
            }
        }
        auto store = stores_.open(std::string(kPageStoreFile), delay);
        if (!store) {
            respond(false, ojson(fmt::format("could not open {}: {}", kPageStoreFile, store.error().message)));
            return;
        }
        // The id answered here is what the page sends back as "rid".
        respond(true, ojson(stores_.add_resource(*store)));
        return;
    }
    const std::uint64_t rid = args.id("rid");
    // An rid above UINT32_MAX is answered as unknown rather than cast: 2^32 would otherwise wrap
    // to 0 and could name a different store.
    auto store = rid <= UINT32_MAX ? stores_.resource(static_cast<std::uint32_t>(rid)) : nullptr;
    if (!store) {
        respond(false, ojson(fmt::format("no open store has the id {}", rid)));
        return;
    }
    if (command == "get") {
        auto value = store->get(args.text("key"));
        // Answers [value, found], so the page can tell a stored null ([null, true]) from a missing
        // key ([null, false]).
        respond(true, ojson::array({ value ? to_ojson(*value) : ojson(nullptr), value.has_value() }));
    } else if (command == "set") {
        std::string key = args.text("key");
        // `require` only checks that "value" is present, so null is a value that can be stored.
        const json* value = args.require("value");
        store->set(key, *value);
        respond(true, nullptr);
    } else if (command == "save") {
        if (auto saved = store->save(); !saved) {
            respond(false, ojson(fmt::format("could not save {}: {}", kPageStoreFile, saved.error().message)));
            return;
        }
        respond(true, nullptr);
    } else {
        respond(false, ojson(not_supported("store", command)));
    }
}

void ShellApp::module_clipboard(const std::string& command, const json& json_args, Responder& respond)
{
    Args args(json_args, command);
    if (command != "write_text") {
        respond(false, ojson(not_supported("clipboard-manager", command)));
        return;
    }
    // Only write_text is served; the explicit byte length makes GTK copy the whole string instead
    // of stopping at an embedded NUL.
    std::string text = args.text("text");
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), static_cast<gint>(text.size()));
    respond(true, nullptr);
}

void ShellApp::module_dialog(const std::string& command, const json& json_args, Responder& respond)
{
    // The command is checked before any arguments are read, so an unsupported dialog command never
    // fails on its arguments.
    if (command != "open") {
        respond(false, ojson(not_supported("dialog", command)));
        return;
    }
    Args args(json_args, command);
    const json* options_value = args.find("options");
    // Options that are missing or not an object are read as empty, giving a single-file chooser
    // with no title or starting path.
    const json options = options_value && options_value->is_object() ? *options_value : json::object();
    Args opts(options, command);
    const bool directory = opts.flag("directory", false);
    const bool multiple = opts.flag("multiple", false);
    const auto title = opts.opt_text("title");
    const auto default_path = opts.opt_text("defaultPath");

    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title ? title->c_str() : nullptr, window_,
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
    // An existing folder becomes the starting folder; any other path is treated as a file to
    // preselect.
    if (default_path && !default_path->empty()) {
        if (g_file_test(default_path->c_str(), G_FILE_TEST_IS_DIR))
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), default_path->c_str());
        else
            gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), default_path->c_str());
    }
    struct Pending {
        Responder respond;
        bool multiple;
    };
    // Heap-held because the answer comes after this function returns; the response handler deletes
    // it and releases the chooser, so each dialog is cleaned up exactly once, when it answers.
    auto* pending = new Pending { respond, multiple };
    // Main thread, once the player has chosen or cancelled.
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        ojson answer = nullptr;
        // On accept the names are copied and freed one by one; a single-choice dialog answers the
        // first name, or null when none came back.
        if (response == GTK_RESPONSE_ACCEPT) {
            GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
            ojson paths = ojson::array();
            for (GSList* f = files; f; f = f->next) {
                paths.push_back(static_cast<const char*>(f->data));
                g_free(f->data);
            }
            g_slist_free(files);
            if (p->multiple)
                answer = paths;
            else if (!paths.empty())
                answer = paths[0];
        }
        // Cancelling also succeeds, answering null, so the page can tell a cancel from an error.
        p->respond(true, answer);
        delete p;
        g_object_unref(dialog);
    }),
        pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// The arguments are ignored; version and toolkit_version both answer the application's version,
// and the shell reports that it has only one window.
void ShellApp::module_app(const std::string& command, const json&, Responder& respond)
{
    if (command == "version" || command == "toolkit_version")
        respond(true, info_.version);
    else if (command == "name")
        respond(true, info_.product_name);
    else if (command == "identifier")
        respond(true, info_.identifier);
    else if (command == "supports_multiple_windows")
        respond(true, false);
    else
        respond(false, ojson(not_supported("app", command)));
}

} // namespace kelvane::shell
