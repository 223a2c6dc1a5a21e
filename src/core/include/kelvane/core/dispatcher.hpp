#pragma once
// The command dispatcher: the 26 commands of the page, matched by exact name. The core owns the
// table (name, where it runs, keyed arguments); modules install the bodies with `set_body`.
// A row without a body rejects with a "not available yet" text.
#include "kelvane/core/json.hpp"
#include "kelvane/core/state.hpp"
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

namespace kelvane {

class App;

using CommandResult = tl::expected<ojson, CommandError>;

enum class Runs { Main, Task };
enum class ArgType { String, Number, Bool };

struct ArgSpec {
    std::string_view key;
    ArgType type;
    bool required;
};

// The keyed arguments of one call, already checked against the row.
class CommandInput {
public:
    CommandInput(App& app, std::string_view command, json args) : app(app), command(command), args_(std::move(args)) { }
    App& app;
    std::string_view command;
    // Required text or number (checked before the body runs).
    std::string text(std::string_view key) const;
    double number(std::string_view key) const;
    // Optional: absent or null gives nullopt.
    std::optional<std::string> opt_text(std::string_view key) const;
    std::optional<bool> opt_bool(std::string_view key) const;

private:
    json args_;
};

using CommandBody = std::function<CommandResult(CommandInput&)>;

// What the page sent: a JSON value (as a rule an object) or a raw byte payload.
using CommandPayload = std::variant<json, std::vector<std::uint8_t>>;

// Answers the page exactly once: ok with the value's JSON, or a rejection with a JSON value.
// Called on the main thread for main-thread commands and on a worker thread for tasks.
using Responder = std::function<void(bool ok, const ojson& value)>;

struct CommandRow {
    std::string_view name;
    Runs runs;
    std::vector<ArgSpec> args;
    CommandBody body;
};

class Dispatcher {
public:
    Dispatcher();
    // Installs a body for one of the 26 names; throws std::invalid_argument for any other name.
    void set_body(std::string_view name, CommandBody body);
    // Main thread. Answers main-thread commands before returning; hands tasks to the runtime.
    // Returns false (and answers nothing) for a name outside the 26.
    bool dispatch(App& app, std::string_view name, CommandPayload payload, Responder respond) const;
    const CommandRow* find(std::string_view name) const;
    std::vector<std::string_view> names() const;

private:
    std::vector<CommandRow> rows_;
};

// The shell's text for an unknown name.
std::string command_not_found_text(std::string_view name);

} // namespace kelvane
