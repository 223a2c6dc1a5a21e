import { useCallback, useState } from 'react';
import { EMPTY_TOASTS, dismissToast, pushToast as push } from './toasts.js';

export function useToasts() {
  const [state, setState] = useState(EMPTY_TOASTS);
  const pushToast = useCallback((level, message) => setState((s) => push(s, level, message)), []);
  const dismiss = useCallback((id) => setState((s) => dismissToast(s, id)), []);
  return { toasts: state.list, pushToast, dismiss };
}
