#pragma once
// The core's own command bodies: update_launcher_state, check_online, view_game_install,
// view_launcher_install, open_external_url, app_version, fetch_update, install_update.
#include "kelvane/core/dispatcher.hpp"

namespace kelvane::app {

void register_core_commands(Dispatcher& dispatcher);

inline constexpr const char* kFileManagerText = "could not open the file manager";
inline constexpr const char* kNotWebLinkText = "only web links can be opened";
inline constexpr const char* kNoBrowserOpenedText = "could not open your browser";
inline constexpr const char* kNoUpdateFeedText = "no update feed is configured yet";

} // namespace kelvane::app
