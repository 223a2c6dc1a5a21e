#include "kelvane/game/install.hpp"

#include "kelvane/api/backend.hpp"
#include "kelvane/core/app.hpp"
#include "kelvane/core/log.hpp"
#include "kelvane/core/progress.hpp"
#include "kelvane/core/settings.hpp"
#include "kelvane/game/depot.hpp"
#include "kelvane/game/download.hpp"
#include "kelvane/game/extract.hpp"
#include "kelvane/game/markers.hpp"
#include "kelvane/game/payload_files.hpp"
#include "kelvane/payload/staging.hpp"
#include "links.hpp"

#include <exception>
#include <fmt/format.h>
#include <utility>

namespace fs = std::filesystem;

namespace kelvane::game {
namespace {

GameResult<void> write_marker(const fs::path& file, std::string_view content)
{
    // Replaced whole, so the launcher state read meanwhile sees the old marker or the new one.
    if (auto written = write_file_atomic(file, content); !written) {
        const Error& e = written.error();
        return game_fail(e.os_code != 0 ? from_io_error(IoError::from_errno(e.os_code)) : GameError::other(e.message));
    }
    return {};
}

// Extraction on this task (it may block); anything it throws is the task's failure.
GameResult<ExtractReport> extract(App& app, const fs::path& archive, const fs::path& game)
{
    try {
        return extract_game_archive(app, archive, game);
    } catch (const std::exception& e) {
        return game_fail(GameError::other(fmt::format("the extraction task failed: {}", e.what())));
    } catch (...) {
        return game_fail(GameError::other("the extraction task failed"));
    }
}

// Without a trailing separator: "…/Kelvane/" and "…/Kelvane" are one folder.
fs::path without_trailing_separator(const fs::path& p)
{
    fs::path normal = p.lexically_normal();
    return normal.has_filename() || !normal.has_relative_path() ? normal : normal.parent_path();
}

// Download, extraction, markers and client files. The partial file is left for the caller to
// keep or delete on failure.
GameResult<void> download_and_install(App& app, const api::GameVersion& remote)
{
    const fs::path game = game_dir(app);
    std::error_code ec;
    fs::create_directories(game, ec);
    if (ec) {
        // Nothing was fetched, and what an earlier Play fetched may lie on that disk: kept.
        if (auto link = detail::first_dangling_link(game))
            return game_fail(
                GameError::other_keeping_download(game_folder_link_text(game, link->first, link->second)));
        return game_fail(from_io_error(ec));
    }

    auto archive = download_game_archive(app, game, remote.version, remote.download_url);
    if (!archive)
        return game_fail(archive.error());
    auto extracted = extract(app, *archive, game);
    if (!extracted)
        return game_fail(extracted.error());
    // Files skipped below a link out of the game folder, one that leads to no folder, or one into a
    // folder we may not enter, leave the game incomplete: no marker may vouch for it, and the
    // archive stays so that the next Play only extracts again. With both met, the link out is
    // named; the next Play names the other.
    if (extracted->skipped_outside > 0) {
        const fs::path& where = *extracted->outside_link;
        const fs::path& target = extracted->outside_target;
        log::warn(log::kGame, "{} archive entries were skipped below {}, {} {}", extracted->skipped_outside,
            where.string(), extracted->outside_is_folder ? "a folder that resolves to" : "a link to", target.string());
        return game_fail(GameError::other_keeping_download(
            extracted->outside_is_folder ? outside_folder_text(where, target) : outside_link_text(where, target)));
    }
    if (extracted->skipped_broken > 0) {
        log::warn(log::kGame, "{} archive entries were skipped at or below {}, a link to {} that leads {}",
            extracted->skipped_broken, extracted->broken_link->string(), extracted->broken_target.string(),
            extracted->broken_denied ? "into a folder the launcher may not open" : "to no folder");
        const auto text = extracted->broken_denied ? denied_link_text : broken_link_text;
        return game_fail(
            GameError::other_keeping_download(text(*extracted->broken_link, extracted->broken_target)));
    }

    fs::remove(*archive, ec);
    if (auto w = write_marker(game / kInstallMarkerName, ""); !w)
        return w;
    if (auto w = write_marker(game / kVersionMarkerName, remote.version); !w)
        return w;
    log::info(log::kGame, "Updated version file to {}", remote.version);

    auto missing = sync_payload_files(app, game);
    if (!missing.empty())
        emit_notification(app, missing_payload_text(missing), NotificationLevel::Info);
    return {};
}

} // namespace

std::string outside_link_text(const fs::path& link, const fs::path& target)
{
    return fmt::format("The game files in {} were not installed: it is a link to {}, outside the game folder. "
                       "Remove the link, or choose a game folder that holds these files itself, then press Play "
                       "again.",
        link.string(), target.string());
}

std::string outside_folder_text(const fs::path& folder, const fs::path& target)
{
    return fmt::format("The game files in {} were not installed: that folder is {}, outside the game folder. Remove "
                       "the link that leads there, or choose a game folder that holds these files itself, then press "
                       "Play again.",
        folder.string(), target.string());
}

std::string broken_link_text(const fs::path& link, const fs::path& target)
{
    return fmt::format("The game files in {} were not installed: it is a link to {}, which does not exist or is not "
                       "a folder. Remove the link or make its target a folder, then press Play again.",
        link.string(), target.string());
}

std::string denied_link_text(const fs::path& link, const fs::path& target)
{
    return fmt::format("The game files in {} were not installed: it is a link to {}, which the launcher may not open. "
                       "Fix the folder's permissions or remove the link, then press Play again.",
        link.string(), target.string());
}

std::string game_folder_link_text(const fs::path& game, const fs::path& link, const fs::path& target)
{
    const std::string which
        = without_trailing_separator(link) == without_trailing_separator(game) ? std::string("it") : link.string();
    return fmt::format("The game folder {} could not be made: {} is a link to {}, which does not exist (is the disk it "
                       "is on connected?). Connect the disk or choose another Install directory in Settings, then "
                       "press Play again.",
        game.string(), which, target.string());
}

std::string missing_payload_text(const std::vector<std::string>& names)
{
    return fmt::format(
        "Install complete, but {} is missing.\nCheck your connection, then use Settings \u2192 Get files from "
        "the official launcher.",
        fmt::join(names, ", "));
}

tl::expected<void, CommandError> install_or_update_game(App& app, AppState& state, const RefreshLauncherState& refresh)
{
    auto lease = ensure_idle(state);
    if (!lease)
        return tl::unexpected(lease.error());
    emit_play_button_status(app, LauncherState::Updating);
    // A launcher killed while it wrote a marker leaves the marker's temporary behind; no marker
    // is written by anyone else while this flow holds the launcher.
    for (auto marker : { kInstallMarkerName, kVersionMarkerName })
        remove_stale_temporaries(game_dir(app) / marker);

    payload::try_stage_official_payload(app);

    tl::expected<void, CommandError> outcome;
    auto remote = api::update_extra_game();
    if (!remote) {
        // The body of an unexpected answer may hold an address with a token in it: not logged.
        const api::ApiError& e = remote.error();
        log::warn(log::kGame, "could not ask the backend for the game version: {}",
            e.kind == api::ApiError::Kind::Network ? e.text() : "unexpected response from " + e.endpoint);
        outcome = tl::unexpected(CommandError::backend_unreachable());
    } else {
        auto markers = read_install_markers(app);
        bool current = markers.version && *markers.version == remote->version;
        GameResult<void> stage;
        if (!current) {
            stage = download_and_install(app, *remote);
            emit_progress_bar(app, false);
            if (!stage) {
                if (stage.error().keeps_download()) {
                    log::info(log::kGame, "{}", kKeepingPartialLine);
                } else {
                    std::error_code ec;
                    fs::remove(game_dir(app) / partial_download_name(remote->version), ec);
                }
                outcome = tl::unexpected(into_command_error(stage.error()));
            }
        }
        if (stage) {
            if (auto pass = game_file_worker(app, kPreparingDownloadLabel); !pass)
                outcome = tl::unexpected(into_command_error(pass.error()));
        }
    }

    lease->release();
    if (outcome) {
        emit_notification(app, kInstalledText, NotificationLevel::Success);
        refresh(app);
        return {};
    }
    if (outcome.error().kind() == CommandError::Kind::Paused) {
        emit_notification(app, kPausedText, NotificationLevel::Info);
        refresh(app);
        return {};
    }
    emit_notification(
        app, fmt::format("Failed to download and extract: {}", outcome.error().text()), NotificationLevel::Error);
    emit_play_button_status(app, LauncherState::RetryUpdate);
    return outcome;
}

void register_install_commands(Dispatcher& dispatcher, RefreshLauncherState refresh)
{
    dispatcher.set_body("install_game", [refresh = std::move(refresh)](CommandInput& in) -> CommandResult {
        auto done = install_or_update_game(in.app, shared_app_state(in.app), refresh);
        if (!done)
            return tl::unexpected(done.error());
        return ojson(nullptr);
    });
}

} // namespace kelvane::game
