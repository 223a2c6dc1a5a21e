#pragma once
// The one error kind of the game-file operations (install, extraction, depot worker, verify and
// repair) and its conversions. Its text is what the log and the player see.
#include "kelvane/core/state.hpp"
#include "kelvane/core/text.hpp" // os_error_text
#include <string>
#include <system_error>
#include <tl/expected.hpp>

namespace kelvane::game {

// An I/O failure as the operations meet it: either the system's error number, or a message that
// the program or a library made up (a decompressor's complaint, say).
struct IoError {
    int os_code = 0;
    std::string message;

    static IoError from_errno(int code) { return IoError { code, {} }; }
    static IoError custom(std::string message) { return IoError { 0, std::move(message) }; }
    // "Permission denied (os error 13)" for a system error, else the message.
    std::string text() const;
};

class GameError {
public:
    enum class Kind { BackendUnreachable, NotEnoughSpace, Interrupted, Paused, Other };

    static GameError backend_unreachable() { return GameError(Kind::BackendUnreachable, {}, {}); }
    // Both sizes already formatted ("12.5 GiB").
    static GameError not_enough_space(std::string needed, std::string available)
    {
        return GameError(Kind::NotEnoughSpace, std::move(needed), std::move(available));
    }
    // `cause`: a lower-case phrase or the text of the network or I/O error.
    static GameError interrupted(std::string cause) { return GameError(Kind::Interrupted, std::move(cause), {}); }
    static GameError paused() { return GameError(Kind::Paused, {}, {}); }
    static GameError other(std::string text) { return GameError(Kind::Other, std::move(text), {}); }
    // `Other`, after which the downloaded bytes are still good and worth keeping for the next
    // attempt (a refused redirect, an install that could not place every file).
    static GameError other_keeping_download(std::string text)
    {
        GameError e = other(std::move(text));
        e.keeps_download_ = true;
        return e;
    }

    Kind kind() const { return kind_; }
    // NotEnoughSpace: the needed size; Interrupted: the cause; Other: the text.
    const std::string& detail() const { return first_; }
    // NotEnoughSpace: the available size.
    const std::string& available() const { return second_; }
    // Whether the install keeps the partial download after this error: always after
    // BackendUnreachable and Interrupted, else only when the error says so.
    bool keeps_download() const
    {
        return kind_ == Kind::BackendUnreachable || kind_ == Kind::Interrupted || keeps_download_;
    }

    std::string text() const;

private:
    GameError(Kind kind, std::string first, std::string second)
        : kind_(kind)
        , first_(std::move(first))
        , second_(std::move(second))
    {
    }
    Kind kind_;
    std::string first_;
    std::string second_;
    bool keeps_download_ = false;
};

template <class T>
using GameResult = tl::expected<T, GameError>;

inline tl::unexpected<GameError> game_fail(GameError e) { return tl::unexpected<GameError>(std::move(e)); }

// `Other` holding the I/O error's text.
GameError from_io_error(IoError error);
GameError from_io_error(const std::error_code& error);

// BackendUnreachable and Paused keep their kind; every other variant becomes a Message with the
// same text, so the player reads the same sentence before and after.
CommandError into_command_error(const GameError& error);

} // namespace kelvane::game
