import { buttonLook } from '../launcherState.js';

export default function PlayButton({ state, busy, onClick }) {
  const look = buttonLook(state, busy);
  const glowStyle = look.glowColor ? { '--glow': look.glowColor } : undefined;
  return (
    <button
      type="button"
      data-testid="play-button"
      disabled={look.disabled}
      onClick={onClick}
      style={glowStyle}
      className={[
        'shine flex h-16 flex-1 items-center justify-center rounded-[6px] text-[24px] font-bold tracking-[0.15em] transition-all duration-200',
        'focus-visible:outline-2 focus-visible:outline-offset-4 focus-visible:outline-accent',
        'disabled:cursor-not-allowed disabled:opacity-70',
        'enabled:hover:-translate-y-0.5 enabled:active:translate-y-0 enabled:active:scale-[0.99]',
        look.className,
        look.glows ? 'glow-breathe' : '',
      ].join(' ')}
    >
      {look.spinner && (
        <span
          data-testid="play-spinner"
          aria-hidden="true"
          className="spinner mr-3 inline-block h-4 w-4 rounded-full border-2 border-current/30 border-t-current"
        />
      )}
      <span>{state}</span>
    </button>
  );
}
