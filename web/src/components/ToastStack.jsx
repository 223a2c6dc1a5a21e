import { useEffect, useRef } from 'react';
import { TOAST_MS } from '../toasts.js';

const TONES = {
  info: 'border-info/40 bg-info/10 text-info',
  success: 'border-accent/40 bg-accent/10 text-accent',
  error: 'border-danger/40 bg-danger/10 text-danger',
};

function Toast({ toast, onDismiss }) {
  const dismiss = useRef(onDismiss);
  dismiss.current = onDismiss;

  // Each toast keeps its own timer; leaving early cancels it.
  useEffect(() => {
    const timer = setTimeout(() => dismiss.current(toast.id), TOAST_MS);
    return () => clearTimeout(timer);
  }, [toast.id]);

  return (
    <div
      role="status"
      data-level={toast.level}
      className={`slide-left pointer-events-auto flex items-start gap-2 rounded-[6px] border px-3 py-2 text-[14px] backdrop-blur-[8px] ${TONES[toast.level] ?? TONES.info}`}
    >
      <div className="flex-1 whitespace-pre-line break-words">{toast.message}</div>
      <button
        type="button"
        title="Dismiss"
        aria-label="Dismiss notification"
        className="p-1 leading-none opacity-60 hover:opacity-100"
        onClick={() => onDismiss(toast.id)}
      >
        ×
      </button>
    </div>
  );
}

export default function ToastStack({ toasts, dismiss }) {
  return (
    <div className="pointer-events-none fixed top-14 right-4 z-50 flex w-80 flex-col gap-2">
      {toasts.map((t) => (
        <Toast key={t.id} toast={t} onDismiss={dismiss} />
      ))}
    </div>
  );
}
