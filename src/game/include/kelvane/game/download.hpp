#pragma once
// The game archive's download: https only, resumed from the partial file a previous attempt left
// for the same version, refused up front when the disk cannot hold it and its extraction, and
// streamed chunk by chunk so memory stays flat whatever the archive's size.
#include "kelvane/game/error.hpp"
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {
class App;
}

namespace kelvane::game {

inline constexpr std::string_view kPartialDownloadPrefix = ".kelvane_download";
inline constexpr std::string_view kConnectingLabel = "Connecting to download server...";
inline constexpr std::string_view kDownloadingLabel = "Downloading game files";
inline constexpr std::string_view kDownloadCompleteLabel = "Download complete, flushing...";
inline constexpr std::string_view kNotHttpsUrlText
    = "The download URL is not https; refusing to fetch game files over an insecure connection.";
inline constexpr std::string_view kInsecureRedirectText
    = "The download was redirected to an insecure connection; refusing to continue.";
inline constexpr std::string_view kPartialMismatchCause = "the saved partial no longer matches the file on the server";
inline constexpr std::string_view kWrongRangeCause = "the server sent a byte range we did not ask for";

// Blocking: runs on the install task. Answers the path of the complete archive (the partial file,
// which the caller deletes once it has been extracted). `game_folder` must exist. Sends
// progressBar true and progressStatus; never progressBar false (the install flow hides the card
// after the extraction).
GameResult<std::filesystem::path> download_game_archive(
    App& app, const std::filesystem::path& game_folder, std::string_view version, std::string_view url);

// ".kelvane_download-" and the version's first 32 ASCII letters, digits, '-' or '.'.
std::string partial_download_name(std::string_view version);
// Entries of the game folder named ".kelvane_download…" (valid UTF-8) other than `current_name`.
std::vector<std::filesystem::path> stale_partial_downloads(
    const std::filesystem::path& game_folder, std::string_view current_name);

// Bytes available to us on the mounted disk that holds `path` (or its nearest existing parent);
// nothing when that cannot be told, or when the disk is one whose figure means nothing here
// (tmpfs, network and pseudo file systems).
std::optional<std::uint64_t> free_space_for(const std::filesystem::path& path);

struct DiskFigures {
    std::uint64_t total = 0;
    std::uint64_t available = 0;
};
using DiskStat = std::function<std::optional<DiskFigures>(const std::string& mount_point)>;
// The choice behind free_space_for, for a path already in canonical form: `mounts` is the text of
// /proc/mounts, `stat` asks a mount point for its figures.
std::optional<std::uint64_t> free_space_at(
    const std::string& canonical_path, std::string_view mounts, const DiskStat& stat);

// "1.5 KiB": one decimal, units B to TiB.
std::string human_size(std::uint64_t bytes);
// The first byte position of a "bytes N-M/T" header; nothing when missing or malformed.
std::optional<std::uint64_t> parse_content_range(std::optional<std::string_view> header);

} // namespace kelvane::game
