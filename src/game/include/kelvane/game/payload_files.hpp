#pragma once

// The client files that come from the official launcher rather than the game
// archive, and where they live. Constants only: shared by the game-file flows
// and the official-launcher payload code.

#include <array>
#include <string_view>

namespace kelvane::game {

// In this order wherever a list of them is reported.
inline constexpr std::array<std::string_view, 5> kPayloadFileNames = {
    "DepotDownloader.exe",
    "Kelvane.Client.dll",
    "KelvanePatcher.exe",
    "discord_partner_sdk.dll",
    "discord_krisp.dll",
};

// Folder under the launcher data folder that holds the staged copies; each
// file is copied to the top level of the game folder under the same name.
inline constexpr std::string_view kPayloadDirName = "payload";

// Version marker of the last complete staging, inside the payload folder.
inline constexpr std::string_view kOfficialVersionFileName = ".official_version";

// Install markers, directly in the game folder.
inline constexpr std::string_view kInstallMarkerName = ".kelvane_inst";
inline constexpr std::string_view kVersionMarkerName = ".kelvane_version";
inline constexpr std::string_view kDepotMarkerName = ".kelvane_depot";

} // namespace kelvane::game
