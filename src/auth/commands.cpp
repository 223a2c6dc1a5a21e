// The account commands of the page and the authorize link.
#include "kelvane/app/setup.hpp"
#include "kelvane/auth/sign_in.hpp"
#include "kelvane/core/app.hpp"
#include "kelvane/core/events.hpp"
#include "kelvane/core/log.hpp"
#include "kelvane/core/settings.hpp"
#include "kelvane/core/state.hpp"
#include "kelvane/launch/openers.hpp"
#include "kelvane/secret/session_store.hpp"

#ifndef KELVANE_DISCORD_CLIENT_ID
#error "KELVANE_DISCORD_CLIENT_ID comes from config/endpoints.json"
#endif
#ifndef KELVANE_SIGN_IN_REDIRECT
#error "KELVANE_SIGN_IN_REDIRECT comes from config/endpoints.json"
#endif

namespace kelvane::auth {
namespace {

constexpr const char* kNoBrowserText = "Could not open a browser. Use Settings -> Copy sign-in link and paste it into your browser.";

// Everything but the unreserved characters of RFC 3986 becomes %XX (upper-case hex), byte by byte.
std::string percent_encode(std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
            || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

// Task. Notes the pending sign-in, then opens the browser without holding the state.
CommandResult login(CommandInput& in)
{
    App& app = in.app;
    std::string url = build_authorize_url(discord_client_id(app));
    auto now = sign_in_now(app);
    {
        auto guard = shared_app_state(app).lock();
        guard->pending_login_since = now;
    }
    if (auto opened = launch::open_in_browser(url); !opened) {
        log::warn(log::kCore, "could not open the browser: {}", opened.error().message);
        // The pending sign-in stays: the copied link can still finish it in time.
        return tl::unexpected(CommandError::message(kNoBrowserText));
    }
    return ojson(nullptr);
}

// Task; never fails. The stored session is forgotten under the state lock, as a sign-in stores
// it: a sign-in that stores beside it lands wholly before (and is forgotten) or after (and stays).
CommandResult logout(CommandInput& in)
{
    App& app = in.app;
    auto data_dir = app.resolve_app_data_dir();
    {
        auto guard = shared_app_state(app).lock();
        secret::delete_session(data_dir);
        guard->session_token.reset();
        guard->pending_login_since.reset();
        ++guard->sign_outs;
    }
    emit_notification(app, "Successfully logged out!", NotificationLevel::Success);
    emit_play_button_status(app, LauncherState::Login);
    return ojson(nullptr);
}

// Task.
CommandResult session_info(CommandInput& in)
{
    bool logged_in = false;
    bool insecure = false;
    {
        auto guard = shared_app_state(in.app).lock();
        logged_in = guard->session_token.has_value();
        insecure = guard->insecure_storage;
    }
    ojson answer = ojson::object();
    answer["loggedIn"] = logged_in;
    answer["insecureStorage"] = insecure;
    return answer;
}

// Main thread; touches no state.
CommandResult sign_in_link(CommandInput& in) { return ojson(build_authorize_url(discord_client_id(in.app))); }

} // namespace

std::string_view builtin_client_id() { return KELVANE_DISCORD_CLIENT_ID; }
std::string_view sign_in_redirect() { return KELVANE_SIGN_IN_REDIRECT; }

std::chrono::steady_clock::time_point sign_in_now(App& app)
{
    if (auto clock = app.states().get<SignInClock>(); clock && clock->now)
        return clock->now();
    return std::chrono::steady_clock::now();
}

std::string build_authorize_url(std::string_view client_id)
{
    // The id is encoded too: a setting holding "&" or "#" must not add parameters to the link.
    return std::string(kDiscordAuthorizeEndpoint) + "?client_id=" + percent_encode(client_id)
        + "&response_type=code&redirect_uri=" + percent_encode(sign_in_redirect()) + "&scope=identify+email";
}

std::string discord_client_id(App& app)
{
    if (auto id = setting_string(app, "discord_client_id"))
        return *id;
    return std::string(builtin_client_id());
}

void register_auth_commands(Dispatcher& dispatcher)
{
    dispatcher.set_body("login", login);
    dispatcher.set_body("logout", logout);
    dispatcher.set_body("session_info", session_info);
    dispatcher.set_body("sign_in_link", sign_in_link);
}

void install_sign_in_tasks()
{
    app::set_auth_callback([](App& app, std::string url) { handle_auth_callback(app, std::move(url)); });
    app::set_startup_auth([](App& app) { startup_auth(app); });
}

} // namespace kelvane::auth
