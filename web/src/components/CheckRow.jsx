// One failing system check, drawn the same way in the dialog and in the drawer.
export default function CheckRow({ check, marker, onCopy, variant }) {
  const dialog = variant === 'dialog';
  const dot = check.severity === 'blocking' ? 'bg-danger' : 'bg-warn';
  const hasInstall = typeof check.install === 'string' && check.install !== '';
  return (
    <div data-testid="check-row" data-check-id={check.id} className="flex items-start gap-3">
      <span data-testid="check-dot" data-severity={check.severity} className={`mt-1.5 h-2 w-2 shrink-0 rounded-full ${dot}`} />
      <div className="min-w-0 flex-1">
        <div className={`text-[14px] ${dialog ? 'font-medium' : ''}`}>{check.title}</div>
        <div className={`text-[12px] ${dialog ? 'text-white/50' : 'text-white/40'}`}>{check.impact}</div>
        {hasInstall && (
          <button
            type="button"
            title="Copy to clipboard"
            onClick={() => onCopy(check.install)}
            className={`mt-1.5 block w-full truncate rounded-[4px] bg-surface-3 px-2 py-1 text-left font-mono text-[12px] ${dialog ? 'border border-edge text-white/70' : 'text-white/60'}`}
          >
            {marker === check.install ? 'copied' : check.install}
          </button>
        )}
      </div>
    </div>
  );
}
