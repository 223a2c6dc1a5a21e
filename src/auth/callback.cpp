// The sign-in callback: kelvane://discordauth/<token>, delivered by the desktop through the core's
// deep-link intake, one task per address.
#include "kelvane/app/launcher_state.hpp"
#include "kelvane/auth/backend_check.hpp"
#include "kelvane/auth/sign_in.hpp"
#include "kelvane/core/app.hpp"
#include "kelvane/core/events.hpp"
#include "kelvane/core/log.hpp"
#include "kelvane/core/state.hpp"
#include "kelvane/core/text.hpp"
#include "kelvane/secret/session_store.hpp"
#include <utility>

namespace kelvane::auth {
namespace {

constexpr std::string_view kSchemeSeparator = "://";

// What the log may show of a refused address: its scheme only, never a path that may hold a token.
std::string scheme_for_log(std::string_view address)
{
    auto sep = address.find(kSchemeSeparator);
    if (sep == std::string_view::npos)
        return {};
    return replace_invalid_utf8(address.substr(0, sep)) + std::string(kSchemeSeparator);
}

void notify_error(App& app, std::string_view text) { emit_notification(app, text, NotificationLevel::Error); }

} // namespace

// Task thread. Never holds the state while the backend is asked.
void handle_auth_callback(App& app, std::string address)
{
    try {
        auto raw = callback_token(address);
        if (!raw) {
            log::warn(log::kCore, "deep link was not a discordauth callback: {}", scheme_for_log(address));
            return;
        }
        Secret token(std::move(*raw));
        address.clear();

        AppState& state = shared_app_state(app);
        std::chrono::steady_clock::time_point started;
        {
            auto guard = state.lock();
            // A pending sign-in is single-use: whatever follows, it is taken now.
            auto pending = std::exchange(guard->pending_login_since, std::nullopt);
            if (!pending) {
                log::warn(log::kCore, "ignoring an unsolicited OAuth callback");
                notify_error(app, "That sign-in link was not for a login started here. Press Login again.");
                return;
            }
            auto now = sign_in_now(app);
            // A clock that reads earlier than the start counts as in time.
            if (now > *pending && std::chrono::duration_cast<std::chrono::seconds>(now - *pending) >= kPendingSignInLimit) {
                log::warn(log::kCore, "ignoring an OAuth callback for a login that timed out");
                notify_error(app, "That sign-in took too long. Please try again.");
                return;
            }
            started = *pending;
        }

        auto outcome = launcher_auth(token);
        if (!outcome) {
            switch (outcome.error().kind()) {
            case AuthError::Kind::Unreachable: {
                {
                    // Given back so the same page can be used again, unless a newer sign-in started.
                    auto guard = state.lock();
                    if (!guard->pending_login_since)
                        guard->pending_login_since = started;
                }
                notify_error(app, "Could not reach the Kelvane backend. Click Open Launcher again to retry.");
                break;
            }
            case AuthError::Kind::Banned:
                notify_error(app, kBannedText);
                break;
            case AuthError::Kind::Maintenance:
                notify_error(app, kMaintenanceText);
                emit_play_button_status(app, LauncherState::Maintenance);
                break;
            case AuthError::Kind::Other:
                notify_error(app,
                    fmt::format("An error has occurred while logging in, please try again. (Err: {})", outcome.error().text()));
                break;
            }
            return;
        }

        Secret session = outcome->value_or(token);
        secret::SessionStore where;
        {
            auto guard = state.lock();
            // Stored under the lock so two sign-ins never interleave their stores.
            where = secret::store_session(app.resolve_app_data_dir(), session);
            guard->session_token = session;
            guard->insecure_storage = where == secret::SessionStore::File;
        }
        emit_notification(app, "Successfully logged in!", NotificationLevel::Success);
        if (where == secret::SessionStore::File)
            emit_notification(app, "No system keyring found. Your session is stored in a protected file instead.",
                NotificationLevel::Info);
        else if (where == secret::SessionStore::NotStored)
            notify_error(app, "Your session could not be saved, so you will have to sign in again next time.");
        app::compute_launcher_state(app);
    } catch (...) {
        // Nothing escapes a task. The exception's text is not logged: it could quote the token.
        log::error(log::kCore, "the sign-in callback failed unexpectedly");
    }
}

} // namespace kelvane::auth
