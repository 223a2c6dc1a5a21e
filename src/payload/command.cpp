// stage_official_payload: the staging pipeline under the busy guard, reported to the player.
#include "kelvane/core/app.hpp"
#include "kelvane/core/dispatcher.hpp"
#include "kelvane/core/events.hpp"
#include "kelvane/core/progress.hpp"
#include "kelvane/core/state.hpp"
#include "kelvane/payload/staging.hpp"

namespace kelvane::payload {

void register_payload_commands(Dispatcher& dispatcher, RefreshLauncherState refresh)
{
    // A task thread: the whole pipeline blocks this task, never the main loop.
    dispatcher.set_body("stage_official_payload", [refresh = std::move(refresh)](CommandInput& in) -> CommandResult {
        App& app = in.app;
        auto lease = ensure_idle(shared_app_state(app));
        if (!lease)
            return tl::unexpected(lease.error());
        auto staged = stage_official_files(app);
        lease->release();
        emit_progress_bar(app, false);
        if (!staged)
            return tl::unexpected(CommandError::message(staged.error().text()));
        if (*staged) {
            emit_music_staged(app);
            emit_notification(app, kStagedText, NotificationLevel::Success);
        } else {
            emit_notification(app, kUpToDateText, NotificationLevel::Info);
        }
        if (refresh)
            refresh(app);
        return ojson();
    });
}

} // namespace kelvane::payload
