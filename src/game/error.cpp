/*
 * Turns low-level and game failures into text and command errors. IoError text prefers the
 * system's wording for an OS code over its own message. GameError text is chosen by kind.
 * into_command_error keeps BackendUnreachable and Paused as their own kinds and makes every other
 * kind a message.
 */
#include "kelvane/game/error.hpp"

#include <fmt/format.h>

namespace kelvane::game {

std::string IoError::text() const { return os_code != 0 ? os_error_text(os_code) : message; }

std::string GameError::text() const
{
    switch (kind_) {
    case Kind::BackendUnreachable: return kBackendUnreachableText;
    case Kind::NotEnoughSpace: return fmt::format("not enough free space: {} needed, {} available", first_, second_);
    case Kind::Interrupted:
        return fmt::format("Download interrupted ({}). Press Play again to resume where it stopped.", first_);
    case Kind::Paused: return kPausedText;
    case Kind::Other: return first_;
    }
    // Reached only if kind_ holds a value outside the listed kinds.
    return first_;
}

GameError from_io_error(IoError error) { return GameError::other(error.text()); }

GameError from_io_error(const std::error_code& error)
{
    // System and generic codes use the shared OS wording; other categories use their own message.
    if (error.category() == std::system_category() || error.category() == std::generic_category())
        return GameError::other(os_error_text(error.value()));
    return GameError::other(error.message());
}

CommandError into_command_error(const GameError& error)
{
    switch (error.kind()) {
    case GameError::Kind::BackendUnreachable: return CommandError::backend_unreachable();
    case GameError::Kind::Paused: return CommandError::paused();
    default: return CommandError::message(error.text());
    }
}

} // namespace kelvane::game
