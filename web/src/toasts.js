export const MAX_TOASTS = 5;
export const TOAST_MS = 15000;
export const EMPTY_TOASTS = Object.freeze({ counter: 0, list: [] });

// Notification level digit to toast level; anything else (a text "2" included) shows as information.
export function levelName(level) {
  if (level === 1) return 'success';
  if (level === 2) return 'error';
  return 'info';
}

// Adds a toast unless it repeats the newest one's text; keeps the newest five.
export function pushToast(state, level, message) {
  const text = String(message);
  const newest = state.list[state.list.length - 1];
  if (newest && newest.message === text) return state;
  const id = state.counter + 1;
  return {
    counter: id,
    list: [...state.list.slice(-(MAX_TOASTS - 1)), { id, level, message: text }],
  };
}

export function dismissToast(state, id) {
  if (!state.list.some((t) => t.id === id)) return state;
  return { ...state, list: state.list.filter((t) => t.id !== id) };
}
