import { useEffect, useRef, useState } from 'react';
import { copyText } from '../copyText.js';
import { failingChecks, installCommands } from '../checks.js';
import CheckRow from './CheckRow.jsx';

export const COPY_MARK_MS = 2500;
export const COPY_FAILED = 'copy failed — select it from Settings';

export default function PreflightDialog({ report, onClose }) {
  const [marker, setMarker] = useState(null);
  const continueRef = useRef(null);
  const close = useRef(onClose);
  close.current = onClose;
  const timers = useRef([]);

  useEffect(() => {
    continueRef.current?.focus();
    const onKey = (e) => {
      if (e.key === 'Escape') close.current(false);
    };
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('keydown', onKey);
      timers.current.forEach(clearTimeout);
    };
  }, []);

  const failing = failingChecks(report);
  if (failing.length === 0) return null;
  const commands = installCommands(report);

  // Each copy runs its own timer, so an older one may clear a newer marker early.
  const copy = async (text) => {
    const ok = await copyText(text);
    setMarker(ok ? text : COPY_FAILED);
    timers.current.push(setTimeout(() => setMarker(null), COPY_MARK_MS));
  };

  const blocking = Boolean(report.hasBlocking);
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/70 backdrop-blur-[8px]">
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby="preflight-title"
        className="flex w-[560px] max-w-[92%] flex-col rounded-[12px] border border-edge bg-surface-2 shadow-2xl"
      >
        <div className="border-b border-edge px-5 py-4">
          <h2 id="preflight-title" className="text-[18px] font-semibold">
            {blocking ? 'Some things are missing' : 'Optional components missing'}
          </h2>
          <p className="mt-1 text-[14px] text-white/50">
            {`Detected ${report.distro}. The launcher still opens`}
            {blocking
              ? ', but parts of it will not work until you install these.'
              : '; these only affect the extras below.'}
          </p>
        </div>
        <div className="flex max-h-[46vh] flex-col gap-3 overflow-y-auto px-5 py-4">
          {failing.map((c, i) => (
            <CheckRow key={`${c.id}-${i}`} check={c} marker={marker} onCopy={copy} variant="dialog" />
          ))}
          {marker === COPY_FAILED && <p className="text-[12px] text-warn">{COPY_FAILED}</p>}
        </div>
        <div className="flex items-center justify-between gap-3 border-t border-edge px-5 py-3">
          {commands.length > 1 ? (
            <button
              type="button"
              onClick={() => copy(commands.join(' && '))}
              className="rounded-[4px] border border-edge px-3 py-1 text-[14px] text-white/80 hover:bg-white/10"
            >
              {marker === commands.join(' && ') ? 'copied' : 'Copy all commands'}
            </button>
          ) : (
            <span />
          )}
          <div className="flex items-center gap-3">
            <button type="button" onClick={() => onClose(true)} className="text-[14px] text-white/60 hover:text-white">
              Don't show again
            </button>
            <button
              ref={continueRef}
              type="button"
              onClick={() => onClose(false)}
              className="rounded-[6px] bg-accent px-4 py-1.5 text-[14px] font-semibold text-black focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-accent"
            >
              Continue
            </button>
          </div>
        </div>
      </div>
    </div>
  );
}
