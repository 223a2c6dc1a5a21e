/*
 * Holds the fixed table of shell commands, each with where it runs (the calling thread or a task),
 * its typed arguments and its body. Every row starts with a body that reports the command as
 * unavailable, and set_body replaces it by name. dispatch finds the row, has take_args check the
 * arguments, runs the body with std::exception caught, and hands the success flag and value to the
 * responder; Task rows do all of this on the pool behind App::spawn.
 */
#include "kelvane/core/dispatcher.hpp"

#include "kelvane/core/app.hpp"
#include "kelvane/core/log.hpp"
#include <stdexcept>

namespace kelvane {
namespace {

CommandBody not_available(std::string_view name)
{
    // The body ignores its input and always fails with a message naming the command.
    return [name](CommandInput&) -> CommandResult {
        return tl::unexpected(CommandError::message(fmt::format("{} is not available yet in this build of the launcher.", name)));
    };
}

std::string_view type_name(const json& v)
{
    switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    case json::value_t::binary: return "bytes";
    case json::value_t::discarded: return "nothing";
    // Integer, unsigned and floating values all fall through to here.
    default: return "a number";
    }
}

std::string_view expected_name(ArgType t)
{
    switch (t) {
    case ArgType::String: return "a string";
    case ArgType::Number: return "a number";
    case ArgType::Bool: return "a boolean";
    }
    return "a value";
}

bool type_ok(ArgType t, const json& v)
{
    switch (t) {
    case ArgType::String: return v.is_string();
    case ArgType::Number: return v.is_number();
    case ArgType::Bool: return v.is_boolean();
    }
    return false;
}

// Checks the keyed arguments of a row; answers the checked arguments or the shell's message.
tl::expected<json, std::string> take_args(const CommandRow& row, const CommandPayload& payload)
{
    json out = json::object();
    // A row with no arguments accepts any payload, even bytes, and gets an empty object.
    if (row.args.empty())
        return out;
    const json* obj = std::get_if<json>(&payload);
    for (const ArgSpec& a : row.args) {
        std::string prefix = fmt::format("invalid args `{}` for command `{}`", a.key, row.name);
        // A bytes payload fails at the row's first declared argument, whether that argument is
        // required or not.
        if (!obj)
            return tl::unexpected(fmt::format("{}: the call used a bytes payload where the value of `{}` was expected", prefix, a.key));
        const json* value = nullptr;
        if (obj->is_object()) {
            auto it = obj->find(a.key);
            if (it != obj->end())
                value = &*it;
        }
        // A missing or null optional key is skipped, and when the payload is not an object, value
        // stays null, so every optional argument is skipped. For example, change_volume with
        // {"volume": 0.5} yields just {"volume": 0.5}.
        if (!a.required) {
            if (!value || value->is_null())
                continue;
        } else if (!obj->is_object()) {
            return tl::unexpected(fmt::format("{}: the arguments are {}, not an object", prefix, type_name(*obj)));
        } else if (!value) {
            return tl::unexpected(fmt::format("{}: missing required key `{}`", prefix, a.key));
        }
        // An optional key that is present still has to match: switch_song with {"mode": 3} fails
        // with "found a number, expected a string".
        if (!type_ok(a.type, *value))
            return tl::unexpected(fmt::format("{}: found {}, expected {}", prefix, type_name(*value), expected_name(a.type)));
        // Only declared keys are copied, so any extra keys in the payload never reach the body.
        out[std::string(a.key)] = *value;
    }
    return out;
}

void run_row(App& app, const CommandRow& row, const CommandPayload& payload, const Responder& respond)
{
    auto args = take_args(row, payload);
    if (!args) {
        respond(false, ojson(args.error()));
        return;
    }
    CommandInput input(app, row.name, std::move(*args));
    CommandResult result = tl::unexpected(CommandError::message("internal error"));
    try {
        result = row.body(input);
    } catch (const std::exception& e) {
        log::error(log::kCore, "command {} failed: {}", row.name, e.what());
        result = tl::unexpected(CommandError::message(fmt::format("{} failed unexpectedly: {}", row.name, e.what())));
    }
    if (result)
        respond(true, *result);
    else
        respond(false, ojson(serialize_command_error(result.error())));
}

} // namespace

// at() and get() throw if the key is missing or of another type; for a required key, take_args has
// already ensured it is present with its declared type.
std::string CommandInput::text(std::string_view key) const { return args_.at(std::string(key)).get<std::string>(); }
double CommandInput::number(std::string_view key) const { return args_.at(std::string(key)).get<double>(); }

std::optional<std::string> CommandInput::opt_text(std::string_view key) const
{
    auto it = args_.find(key);
    if (it == args_.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

std::optional<bool> CommandInput::opt_bool(std::string_view key) const
{
    auto it = args_.find(key);
    if (it == args_.end() || !it->is_boolean())
        return std::nullopt;
    return it->get<bool>();
}

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

Dispatcher::Dispatcher()
{
    using enum Runs;
    // Of these, url and volume are required, while mode and commit may be left out or null.
    const ArgSpec url { "url", ArgType::String, true };
    const ArgSpec mode { "mode", ArgType::String, false };
    const ArgSpec volume { "volume", ArgType::Number, true };
    const ArgSpec commit { "commit", ArgType::Bool, false };
    rows_ = {
        { "login", Task, {}, {} },
        { "logout", Task, {}, {} },
        { "session_info", Task, {}, {} },
        { "sign_in_link", Main, {}, {} },
        { "check_online", Task, {}, {} },
        { "preflight", Task, {}, {} },
        { "media_support", Task, {}, {} },
        { "detect_compat_tools", Task, {}, {} },
        { "update_launcher_state", Task, {}, {} },
        { "install_game", Task, {}, {} },
        { "pause_download", Task, {}, {} },
        { "verify_and_repair_game_files", Task, {}, {} },
        { "stage_official_payload", Task, {}, {} },
        { "game_launch", Task, {}, {} },
        { "fetch_update", Task, {}, {} },
        { "install_update", Task, {}, {} },
        { "setup_music", Task, {}, {} },
        { "music_status", Main, {}, {} },
        { "switch_song", Main, { mode }, {} },
        { "toggle_music", Main, {}, {} },
        { "toggle_volume", Main, {}, {} },
        { "change_volume", Main, { volume, commit }, {} },
        { "open_external_url", Main, { url }, {} },
        { "app_version", Main, {}, {} },
        { "view_game_install", Main, {}, {} },
        { "view_launcher_install", Main, {}, {} },
    };
    // Every row gets the unavailable placeholder; only set_body can replace it.
    for (auto& row : rows_)
        row.body = not_available(row.name);
}

const CommandRow* Dispatcher::find(std::string_view name) const
{
    for (const auto& row : rows_)
        if (row.name == name)
            return &row;
    return nullptr;
}

std::vector<std::string_view> Dispatcher::names() const
{
    std::vector<std::string_view> out;
    for (const auto& row : rows_)
        out.push_back(row.name);
    return out;
}

void Dispatcher::set_body(std::string_view name, CommandBody body)
{
    for (auto& row : rows_) {
        if (row.name == name) {
            row.body = std::move(body);
            return;
        }
    }
    // An unknown name throws instead of adding a row, so the table keeps its fixed set of
    // commands.
    throw std::invalid_argument(fmt::format("no command named {}", name));
}

bool Dispatcher::dispatch(App& app, std::string_view name, CommandPayload payload, Responder respond) const
{
    const CommandRow* row = find(name);
    // An unknown name returns false without calling the responder, which leaves the caller to
    // answer.
    if (!row)
        return false;
    if (row->runs == Runs::Main) {
        // Main rows run on the calling thread, so the responder has been called before dispatch
        // returns.
        run_row(app, *row, payload, respond);
        return true;
    }
    // The row lives as long as the dispatcher, which lives for the process.
    app.spawn([&app, row, payload = std::move(payload), respond = std::move(respond)] { run_row(app, *row, payload, respond); });
    // For Task rows, true only means the call was accepted; the payload and responder were moved
    // into the task, and the answer comes later from the pool.
    return true;
}

} // namespace kelvane
