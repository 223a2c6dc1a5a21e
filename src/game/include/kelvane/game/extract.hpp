#pragma once
// Unpacking the downloaded game archive into the game folder.
#include "kelvane/game/error.hpp"
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string_view>

namespace kelvane {
class App;
}

namespace kelvane::game {

inline constexpr std::string_view kExtractLabel = "Extracting game files";
inline constexpr std::string_view kExtractCancelledText = "The extraction was cancelled.";

struct ExtractOptions {
    // Checked between buffers and entries; a request ends the extraction with
    // kExtractCancelledText, leaving what was written so far.
    std::stop_token stop;
};

// What a finished extraction left out because a link inside the destination leads out of it
// (a player who moved a large folder to another disk and linked it back), leads to no folder, or
// leads into a folder we may not enter. Such entries are skipped like any that would land outside,
// but the install is then not whole, which the caller must not claim. Entries skipped for an
// unsafe name are not counted here.
struct ExtractReport {
    // Entries skipped because their folder lies outside the destination: behind a link that leads
    // there, to a folder or to a place that cannot be reached now (its disk not connected, a folder
    // we may not enter), since once reached it would still lie outside; or where a name leaves
    // through ".." after a link to a folder inside.
    std::size_t skipped_outside = 0;
    // The first such link, as an absolute path, and where it resolves to; for one whose target
    // cannot be reached, as far as that can be known.
    std::optional<std::filesystem::path> outside_link;
    std::filesystem::path outside_target;
    // Set when no link on the way leads out by itself (a link to a folder of the destination
    // followed by ".."): `outside_link` is then the entry's folder as its name gives it, up to
    // where it leaves the destination, and `outside_target` the place it leaves to.
    bool outside_is_folder = false;
    // Entries skipped because a link at one of their folders leads to no folder (a name that does
    // not exist inside the destination, a loop, a file), or into a folder inside the destination
    // that we may not enter. Counted apart from those above.
    std::size_t skipped_broken = 0;
    // The first such link, as an absolute path, and its text as read, since it may not resolve.
    std::optional<std::filesystem::path> broken_link;
    std::filesystem::path broken_target;
    // Whether that first link leads into a folder we may not enter, rather than to no folder.
    bool broken_denied = false;
};

// Why an extraction stopped that may not create or write a folder or file in `folder` (a real
// place): fetching the archive again cannot help, so the install keeps it. `err` is EACCES,
// EPERM or EROFS.
std::string unwritable_folder_text(const std::filesystem::path& folder, int err);

// Blocking: run it on a task, never on the main thread. Writes every entry whose path stays
// inside `destination` (which must exist), skips the others (the log names the first few of each
// kind and counts the rest), keeps the recorded permission bits limited to 0755, checks each
// file's CRC-32 and sends `progressStatus` through `app`. Only adds and overwrites; nothing the
// archive does not hold is removed. Every failure is GameError::Kind::Other.
GameResult<ExtractReport> extract_game_archive(App& app, const std::filesystem::path& archive,
    const std::filesystem::path& destination, const ExtractOptions& options = {});

} // namespace kelvane::game
