// The settings store's keys with the page's defaults; a stored value counts only
// when it has the same JavaScript type as its default.
export const SETTINGS_DEFAULTS = Object.freeze({
  game_directory: '',
  music_directory: '',
  compat_tool: 'wine',
  proton_path: '',
  wine_path: '',
  compat_custom_cmd: '',
  autorun_steam: true,
  discord_client_id: '',
  current_volume: 0.2,
  sound_is_muted: false,
  music_is_playing: true,
  static_background: false,
  dismissed_checks: '',
});

export const STORE_FILE = 'storage.json';
