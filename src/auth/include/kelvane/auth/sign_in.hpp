#pragma once
// The account commands of the page (login, logout, session_info, sign_in_link), the Discord
// authorize link, the sign-in callback for kelvane://discordauth/<token> and the start-up sign-in.
#include "kelvane/core/dispatcher.hpp"
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane {
class App;
}

namespace kelvane::auth {

// Built-in deployment values (config/endpoints.json).
std::string_view builtin_client_id();
std::string_view sign_in_redirect();
inline constexpr std::string_view kDiscordAuthorizeEndpoint = "https://discord.com/oauth2/authorize";

// A pending sign-in lives this long (whole seconds on the monotonic clock).
inline constexpr std::chrono::seconds kPendingSignInLimit { 600 };

// The monotonic clock the sign-in reads. Tests register one in the app's states to move time
// without sleeping; without one the steady clock is used.
struct SignInClock {
    std::function<std::chrono::steady_clock::time_point()> now;
};
std::chrono::steady_clock::time_point sign_in_now(App& app);

// Discord's authorize address for this client id; the redirect address is percent-encoded.
std::string build_authorize_url(std::string_view client_id);
// The `discord_client_id` setting when it holds text, else the built-in id.
std::string discord_client_id(App& app);

// Installs the bodies of login, logout, session_info and sign_in_link.
void register_auth_commands(Dispatcher& dispatcher);
// Makes the core's deep-link intake run handle_auth_callback and its set-up hook run startup_auth.
void install_sign_in_tasks();

// The token of a kelvane://discordauth/<token> address, taken unchanged from the raw text; none
// for any other form or an empty token.
std::optional<std::string> callback_token(std::string_view address);

// One delivered address (a task of its own). Reports through notifications and the launcher state.
void handle_auth_callback(App& app, std::string address);

// Once per run, after the window and tray: the scheme handler, then the stored session.
void startup_auth(App& app);

} // namespace kelvane::auth
