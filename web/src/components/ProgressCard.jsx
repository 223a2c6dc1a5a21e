import { formatBytes, formatEta, formatRate, percent, percentText } from '../format.js';

export default function ProgressCard({ view, onPause }) {
  if (!view) return null;
  const known = view.total > 0;
  const showBottom = known || Boolean(onPause);
  return (
    <div
      data-testid="progress-card"
      className="rise w-full rounded-[8px] border border-edge/70 bg-surface-2/80 p-4 backdrop-blur-[8px]"
    >
      <div className="mb-2 flex items-baseline justify-between gap-4">
        <span data-testid="progress-label" className="truncate text-[14px] text-white/80">
          {view.label || 'Working…'}
        </span>
        {known && (
          <span data-testid="progress-percent" className="text-[18px] font-semibold tabular-nums text-accent">
            {percentText(view.done, view.total)}
          </span>
        )}
      </div>
      <div className="h-2 w-full overflow-hidden rounded-full bg-surface-3">
        {known ? (
          <div
            data-testid="progress-fill"
            className="bar-stripes h-full rounded-full bg-accent transition-[width] duration-300 ease-out"
            style={{ width: `${percent(view.done, view.total)}%`, boxShadow: '0 0 12px -2px var(--color-accent)' }}
          />
        ) : (
          <div data-testid="progress-indeterminate" className="progress-indeterminate h-full w-1/3 rounded-full bg-accent" />
        )}
      </div>
      {showBottom && (
        <div className="mt-2 flex items-center justify-between text-[12px] text-white/40">
          <span data-testid="progress-counts">
            {known ? `${formatBytes(view.done)} / ${formatBytes(view.total)}` : ''}
          </span>
          <span className="flex items-center gap-3">
            {known && (
              <span data-testid="progress-rate">
                {formatRate(view.rate)} · ETA {formatEta(view.eta)}
              </span>
            )}
            {onPause && (
              <button
                type="button"
                onClick={onPause}
                className="rounded-[4px] border border-edge/70 px-2 py-0.5 text-white/60 hover:bg-white/10 hover:text-white focus-visible:outline-2 focus-visible:outline-accent"
              >
                Pause
              </button>
            )}
          </span>
        </div>
      )}
    </div>
  );
}
