/*
 * Registers the core's command bodies on a Dispatcher. Each body reads its CommandInput and
 * answers either a JSON value or a CommandError. When opening a folder, opening a link or asking
 * the backend fails, the details go to the log, and the caller gets only a fixed text from the
 * header or a backend_unreachable error. update_launcher_state goes through
 * compute_launcher_state, which also publishes the state it derives.
 */
#include "kelvane/app/core_commands.hpp"

#include "kelvane/api/backend.hpp"
#include "kelvane/app/launcher_state.hpp"
#include "kelvane/core/app.hpp"
#include "kelvane/core/log.hpp"
#include "kelvane/core/settings.hpp"
#include "kelvane/launch/openers.hpp"

namespace kelvane::app {
namespace {

// Wraps a fixed text as the error side of a CommandResult.
CommandResult reject(const char* text) { return tl::unexpected(CommandError::message(text)); }

CommandResult open_folder_command(const std::filesystem::path& folder)
{
    // The folder path and the opener's message appear only in the log.
    auto opened = launch::open_folder(folder);
    if (!opened) {
        log::warn(log::kCore, "failed to open {}: {}", folder.string(), opened.error().message);
        return reject(kFileManagerText);
    }
    // An empty ojson() is the success answer.
    return ojson();
}

} // namespace

void register_core_commands(Dispatcher& dispatcher)
{
    dispatcher.set_body("update_launcher_state", [](CommandInput& in) -> CommandResult {
        // Answers the state as its text from launcher_state_text.
        return ojson(std::string(launcher_state_text(compute_launcher_state(in.app))));
    });

    dispatcher.set_body("check_online", [](CommandInput&) -> CommandResult {
        auto status = api::backend_status();
        if (!status) {
            log::warn(log::kCore, "backend status check failed: {}", status.error().text());
            // Every failure of backend_status maps to the same error; only the log tells the
            // failures apart.
            return tl::unexpected(CommandError::backend_unreachable());
        }
        // Answers the raw status value; derive_launcher_state reads any nonzero value as
        // maintenance.
        return ojson(*status);
    });

    dispatcher.set_body("view_game_install", [](CommandInput& in) { return open_folder_command(game_dir(in.app)); });
    dispatcher.set_body("view_launcher_install", [](CommandInput& in) { return open_folder_command(launcher_data_dir(in.app)); });

    dispatcher.set_body("open_external_url", [](CommandInput& in) -> CommandResult {
        std::string url = in.text("url");
        // Byte for byte: no trimming, no case folding.
        if (!url.starts_with("https://") && !url.starts_with("http://")) {
            log::warn(log::kCore, "refused to open a non-web url");
            return reject(kNotWebLinkText);
        }
        auto opened = launch::open_in_browser(url);
        if (!opened) {
            log::warn(log::kCore, "failed to open link: {}", opened.error().message);
            return reject(kNoBrowserOpenedText);
        }
        return ojson();
    });

    dispatcher.set_body("app_version", [](CommandInput& in) -> CommandResult { return ojson(in.app.info().version); });
    // No update feed exists yet: never an update, and installing one always refuses.
    dispatcher.set_body("fetch_update", [](CommandInput&) -> CommandResult { return ojson(); });
    // The body answers this error on every call and reads no input.
    dispatcher.set_body("install_update", [](CommandInput&) -> CommandResult { return reject(kNoUpdateFeedText); });
}

} // namespace kelvane::app
