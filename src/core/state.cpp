/*
 * Turns command errors into user text, serialized as a JSON string, and guards commands with a
 * busy flag on the shared AppState. ensure_idle sets the flag under the state lock and returns a
 * BusyLease whose release clears it again. shared_app_state finds the AppState in the app's
 * registry, creating it on first use.
 */
#include "kelvane/core/state.hpp"

#include "kelvane/core/app.hpp"
#include "kelvane/core/process_watch.hpp"

namespace kelvane {

std::string CommandError::text() const
{
    switch (kind_) {
    case Kind::BackendUnreachable: return kBackendUnreachableText;
    case Kind::Paused: return kPausedText;
    case Kind::Message: return message_;
    }
    // Reached only for a kind outside the three listed; the message is the fallback.
    return message_;
}

json serialize_command_error(const CommandError& error) { return json(error.text()); }

void BusyLease::release()
{
    // Release nulls the state pointer, so releasing a lease twice clears the flag only once.
    if (!state_)
        return;
    auto guard = state_->lock();
    guard->busy = false;
    state_ = nullptr;
}

tl::expected<BusyLease, CommandError> ensure_idle(AppState& state)
{
    auto guard = state.lock();
    if (guard->busy)
        return tl::unexpected(CommandError::message(kBusyText));
    // The process scan runs under the lock so two callers can't both pass.
    if (is_game_running())
        return tl::unexpected(CommandError::message(kGameRunningText));
    guard->busy = true;
    return BusyLease(state);
}

AppState& shared_app_state(App& app)
{
    if (auto state = app.states().get<AppState>())
        return *state;
    app.states().manage(std::make_shared<AppState>());
    return *app.states().get<AppState>();
}

} // namespace kelvane
