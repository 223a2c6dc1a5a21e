import { useEffect, useRef, useState } from 'react';
import { invoke } from '../shell.js';
import { CREDITS, DISCLAIMER, THANK_YOU } from '../data/credits.js';

export default function AboutDialog({ onClose }) {
  const [version, setVersion] = useState('');
  const closeButton = useRef(null);
  const close = useRef(onClose);
  close.current = onClose;

  useEffect(() => {
    let live = true;
    closeButton.current?.focus();
    const onKey = (e) => {
      if (e.key === 'Escape') close.current();
    };
    window.addEventListener('keydown', onKey);
    invoke('app_version').then(
      (v) => live && setVersion(v === null || v === undefined ? '' : String(v)),
      () => {},
    );
    return () => {
      live = false;
      window.removeEventListener('keydown', onKey);
    };
  }, []);

  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/70 backdrop-blur-[8px]">
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby="about-title"
        className="flex max-h-[88%] w-[560px] max-w-[92%] flex-col rounded-[12px] border border-edge bg-surface-2 shadow-2xl"
      >
        <div className="border-b border-edge px-5 py-4">
          <h2 id="about-title" className="text-[18px] font-semibold">
            About Kelvane Launcher
          </h2>
          <p data-testid="about-subtitle" className="mt-1 text-[14px] text-white/50">
            {version ? `A community launcher for Project Kelvane · v${version}` : 'A community launcher for Project Kelvane'}
          </p>
        </div>
        <div className="flex-1 overflow-y-auto px-5 py-4">
          <blockquote className="border-l-2 border-accent/70 pl-4 text-[14px] leading-relaxed text-white/70">
            {THANK_YOU}
          </blockquote>
          <div className="mt-6 flex flex-col gap-4">
            {CREDITS.map((group) => (
              <section key={group.role}>
                <h3 className="text-[12px] tracking-[0.15em] text-white/40 uppercase">{group.role}</h3>
                <div className="mt-2 flex flex-wrap gap-x-2 gap-y-1.5">
                  {group.members.map((name) => (
                    <span
                      key={name}
                      className="rounded-[4px] border border-edge/70 bg-surface-3/60 px-2 py-0.5 text-[14px] text-white/80"
                    >
                      {name}
                    </span>
                  ))}
                </div>
              </section>
            ))}
          </div>
        </div>
        <div className="flex items-center gap-4 border-t border-edge px-5 py-3">
          <p className="flex-1 text-[12px] leading-relaxed text-white/35">{DISCLAIMER}</p>
          <button
            ref={closeButton}
            type="button"
            onClick={() => onClose()}
            className="rounded-[6px] bg-accent px-4 py-1.5 text-[14px] font-semibold text-black focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-accent"
          >
            Close
          </button>
        </div>
      </div>
    </div>
  );
}
