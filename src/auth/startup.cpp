// The start-up sign-in: the scheme handler, then the session of the last run, checked again.
#include "kelvane/app/launcher_state.hpp"
#include "kelvane/auth/backend_check.hpp"
#include "kelvane/auth/scheme_handler.hpp"
#include "kelvane/auth/sign_in.hpp"
#include "kelvane/core/app.hpp"
#include "kelvane/core/log.hpp"
#include "kelvane/core/state.hpp"
#include "kelvane/secret/session_store.hpp"

namespace kelvane::auth {

// Task thread, once per run. Tells the player nothing: the outcome shows in the launcher state.
void startup_auth(App& app)
{
    try {
        if (auto registered = register_scheme_handler(app); !registered)
            log::warn(log::kCore, "could not register the kelvane:// handler: {}", registered.error().message);

        auto data_dir = app.resolve_app_data_dir();
        // Taken before the read: a sign-out after it has deleted what is read here.
        const std::uint64_t sign_outs = shared_app_state(app).lock()->sign_outs;
        std::optional<Secret> token = secret::read_stored_session(data_dir);
        if (token) {
            auto outcome = launcher_auth(*token);
            if (outcome) {
                if (*outcome)
                    token = **outcome;
            } else if (outcome.error().kind() == AuthError::Kind::Banned || outcome.error().kind() == AuthError::Kind::Other) {
                log::info(log::kAuth, "stored session is no longer valid: {}", outcome.error().text());
                token.reset();
            }
            // Unreachable or maintenance: the backend can't judge, so the player stays signed in.
        }

        {
            auto guard = shared_app_state(app).lock();
            // A browser sign-in that finished meanwhile wins, and a sign-out meanwhile was the
            // player's last word: its deletion stands.
            if (!guard->session_token && guard->sign_outs == sign_outs) {
                if (!token) {
                    secret::delete_session(data_dir);
                } else {
                    // Stored again: moves a file session into a keyring that works now, and keeps
                    // a replacement token.
                    auto where = secret::store_session(data_dir, *token);
                    guard->session_token = *token;
                    guard->insecure_storage = where == secret::SessionStore::File || !secret::keyring_available();
                }
            }
        }
        app::compute_launcher_state(app);
    } catch (...) {
        log::error(log::kCore, "the start-up sign-in failed unexpectedly");
    }
}

} // namespace kelvane::auth
