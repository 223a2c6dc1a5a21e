export const REFRESH_MS = 180000;
export const LOGIN_PAUSE_MS = 5000;
export const NO_REFRESH_STATES = ['LOADING', 'UPDATING'];
export const SPINNER_STATES = ['UPDATING', 'LOADING', 'PLAYING'];
export const GLOW_STATES = ['PLAY', 'DOWNLOAD', 'UPDATE', 'LOGIN', 'RETRY UPDATE'];

// Tailwind classes by state; the glow colour travels as --glow.
const LOOKS = {
  accent: { cls: 'bg-accent hover:bg-accent/90 text-black', glow: 'var(--color-accent)' },
  login: { cls: 'bg-info hover:bg-info/90 text-white', glow: 'var(--color-info)' },
  playing: { cls: 'bg-accent-dim text-white/80', glow: null },
  updating: { cls: 'bg-warn text-black', glow: null },
  loading: { cls: 'bg-surface-3 text-white/60', glow: null },
  danger: { cls: 'bg-danger text-white', glow: null },
  retry: { cls: 'bg-danger text-white', glow: 'var(--color-danger)' },
};

const LOOK_BY_STATE = {
  PLAY: LOOKS.accent,
  DOWNLOAD: LOOKS.accent,
  UPDATE: LOOKS.accent,
  LOGIN: LOOKS.login,
  PLAYING: LOOKS.playing,
  UPDATING: LOOKS.updating,
  LOADING: LOOKS.loading,
  OFFLINE: LOOKS.danger,
  MAINTENANCE: LOOKS.danger,
  'RETRY UPDATE': LOOKS.retry,
};

// How the play button shows a launcher state; unknown texts look like "LOADING"
// but stay clickable and have no spinner.
export function buttonLook(state, busy) {
  const look = LOOK_BY_STATE[state] ?? LOOKS.loading;
  const spinner = SPINNER_STATES.includes(state);
  const disabled = Boolean(busy) || spinner;
  const glows = !disabled && GLOW_STATES.includes(state);
  return { className: look.cls, glowColor: look.glow, spinner, disabled, glows };
}

// Which command road a click takes in a state.
export function clickRoad(state) {
  switch (state) {
    case 'LOGIN':
      return 'login';
    case 'DOWNLOAD':
    case 'UPDATE':
    case 'RETRY UPDATE':
      return 'install';
    case 'PLAY':
      return 'play';
    case 'OFFLINE':
      return 'online';
    default:
      return 'refresh';
  }
}
