#pragma once
// The backend's judgement of a session token: POST /Client/LauncherAuth with the token and the
// device facts. Blocking; runs on the caller's task. It changes no state and tells no one: the
// callers decide what each outcome means.
#include "kelvane/auth/device_facts.hpp"
#include "kelvane/core/json.hpp"
#include "kelvane/core/secret.hpp"
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace kelvane::auth {

inline constexpr const char* kBannedText = "YOU ARE BANNED!";
inline constexpr const char* kMaintenanceText = "The Server is in Maintenance mode.";
inline constexpr const char* kUnreadableReplyText = "the server sent a response we could not read";
inline constexpr const char* kVerifiedEmailText = "Your Discord account needs a verified email address.";

class AuthError {
public:
    // In this order: no answer that can be judged, then the backend's three refusals.
    enum class Kind { Unreachable, Banned, Maintenance, Other };
    static AuthError unreachable() { return AuthError(Kind::Unreachable, {}); }
    static AuthError banned() { return AuthError(Kind::Banned, {}); }
    static AuthError maintenance() { return AuthError(Kind::Maintenance, {}); }
    static AuthError other(std::string text) { return AuthError(Kind::Other, std::move(text)); }

    Kind kind() const { return kind_; }
    // The display text. Never holds the token.
    std::string text() const;
    friend bool operator==(const AuthError&, const AuthError&) = default;

private:
    AuthError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) { }
    Kind kind_;
    std::string text_;
};

// Success carries the backend's replacement token, if it sent a usable one.
using AuthResult = tl::expected<std::optional<Secret>, AuthError>;

// The request body: thirteen keys in a fixed order, compact JSON.
std::string launcher_auth_request_body(const Secret& token, const DeviceFacts& facts);

// Key names in ascending byte order; none without an object. Names only, never values.
std::optional<std::vector<std::string>> response_field_names(const json* object);

// Judges a 2xx answer's body (the HTTP part is judged by launcher_auth).
AuthResult classify_launcher_auth_body(std::string_view body);

// The whole check: facts, request, judgement. Never throws; every failure is an AuthError.
AuthResult launcher_auth(const Secret& token);

} // namespace kelvane::auth
