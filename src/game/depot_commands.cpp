#include "kelvane/core/app.hpp"
#include "kelvane/core/dispatcher.hpp"
#include "kelvane/core/events.hpp"
#include "kelvane/core/state.hpp"
#include "kelvane/game/depot.hpp"

namespace kelvane::game {
namespace {

    constexpr const char* kNothingDownloadingText = "Nothing is downloading right now.";
    constexpr const char* kVerifiedText = "Verified and repaired all game files";
    constexpr const char* kVerifyStoppedText = "Verify stopped.";

    // Task thread. Passes no busy guard: it exists for the moment another command holds the
    // launcher.
    CommandResult pause_download(CommandInput&)
    {
        if (!pause_depot_tool())
            return tl::unexpected(CommandError::message(kNothingDownloadingText));
        return ojson(nullptr);
    }

    // Task thread; blocks for the whole pass. AppState is locked only by the guard and to clear
    // the mark, never while the tool runs.
    CommandResult verify_and_repair_game_files(CommandInput& input)
    {
        App& app = input.app;
        auto lease = ensure_idle(shared_app_state(app));
        if (!lease)
            return tl::unexpected(lease.error());
        auto result = game_file_worker(app, kVerifyingLabel);
        lease->release();
        if (result) {
            emit_notification(app, kVerifiedText, NotificationLevel::Success);
            return ojson(nullptr);
        }
        if (result.error().kind() == GameError::Kind::Paused) {
            emit_notification(app, kVerifyStoppedText, NotificationLevel::Info);
            return ojson(nullptr);
        }
        return tl::unexpected(into_command_error(result.error()));
    }

} // namespace

void register_depot_commands(Dispatcher& dispatcher)
{
    dispatcher.set_body("pause_download", pause_download);
    dispatcher.set_body("verify_and_repair_game_files", verify_and_repair_game_files);
}

} // namespace kelvane::game
