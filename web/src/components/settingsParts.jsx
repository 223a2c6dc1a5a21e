import { useEffect, useState } from 'react';

export function SettingsSection({ title, children }) {
  return (
    <section>
      <h3 className="mb-2 text-[12px] font-semibold tracking-[0.18em] text-white/40 uppercase">{title}</h3>
      <div className="flex flex-col gap-2 rounded-[8px] border border-edge/70 bg-surface-3/50 p-3">{children}</div>
    </section>
  );
}

export function SettingsRow({ label, hint, children }) {
  return (
    <div className="flex items-center justify-between gap-3">
      <div className="min-w-0 flex-1">
        <div className="text-[14px]">{label}</div>
        {hint ? (
          <div className="truncate text-[12px] text-white/40" title={hint}>
            {hint}
          </div>
        ) : null}
      </div>
      <div className="flex shrink-0 items-center gap-2">{children}</div>
    </div>
  );
}

export function SettingsToggle({ label, hint, checked, onChange }) {
  return (
    <label className="flex cursor-pointer items-center justify-between gap-3">
      <div className="min-w-0 flex-1">
        <div className="text-[14px]">{label}</div>
        {hint ? <div className="text-[12px] text-white/40">{hint}</div> : null}
      </div>
      <input
        type="checkbox"
        className="peer sr-only"
        checked={Boolean(checked)}
        onChange={(e) => onChange(e.target.checked)}
      />
      <span
        aria-hidden="true"
        className={`relative inline-block h-5 w-9 shrink-0 rounded-full transition-colors peer-focus-visible:outline-2 peer-focus-visible:outline-accent ${checked ? 'bg-accent' : 'bg-surface-3'}`}
      >
        <span
          className={`absolute top-0.5 left-0.5 h-4 w-4 rounded-full bg-white transition-transform ${checked ? 'translate-x-4' : ''}`}
        />
      </span>
    </label>
  );
}

const TONES = {
  default: 'border-edge text-white/80 hover:bg-white/10 hover:text-white',
  danger: 'border-danger/50 text-danger hover:bg-danger/10',
};

export function SettingsButton({ children, onClick, tone = 'default', disabled = false }) {
  return (
    <button
      type="button"
      onClick={onClick}
      disabled={disabled}
      className={`rounded-[4px] border px-3 py-1 text-[14px] transition-colors disabled:cursor-not-allowed disabled:opacity-50 ${TONES[tone] ?? TONES.default}`}
    >
      {children}
    </button>
  );
}

export const fieldClass = 'rounded-[4px] border border-edge bg-surface-3 px-2 py-1 text-[14px]';
// Selects keep room on the right for their drawn arrow.
export const selectClass = 'rounded-[4px] border border-edge bg-surface-3 py-1 pr-7 pl-2 text-[14px]';

// A text field that hands its text over only when it loses focus (Enter blurs it).
export function CommitField({ value, onCommit, placeholder, className }) {
  const [text, setText] = useState(value);
  useEffect(() => {
    setText(value);
  }, [value]);
  return (
    <input
      type="text"
      spellCheck={false}
      value={text}
      placeholder={placeholder}
      className={className ?? `w-40 ${fieldClass}`}
      onChange={(e) => setText(e.target.value)}
      onBlur={() => {
        if (text !== value) onCommit(text);
      }}
      onKeyDown={(e) => {
        if (e.key === 'Enter') e.currentTarget.blur();
      }}
    />
  );
}
