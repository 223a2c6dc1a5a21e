import { useEffect, useRef } from 'react';

export const SPLASH_MS = 3750;

export default function Splash({ onDone }) {
  const done = useRef(onDone);
  done.current = onDone;

  useEffect(() => {
    const timer = setTimeout(() => done.current(), SPLASH_MS);
    return () => clearTimeout(timer);
  }, []);

  return (
    <div
      data-testid="splash"
      className="splash fixed inset-0 z-[100] flex flex-col items-center justify-center bg-surface"
    >
      <img
        src="./felvorin-cat.gif"
        alt=""
        width="215"
        height="220"
        className="splash-cat h-[160px] w-auto"
        style={{ filter: 'drop-shadow(0 0 45px rgba(52, 208, 127, 0.28))' }}
      />
      <h1
        className="rise mt-7 text-[36px] font-bold tracking-[0.18em]"
        style={{ animationDelay: '0.4s' }}
      >
        PROJECT <span className="text-accent">KELVANE</span>
      </h1>
      <div className="mt-6 h-px w-72 bg-white/10">
        <div className="splash-line h-full bg-accent" style={{ boxShadow: '0 0 10px var(--color-accent)' }} />
      </div>
      <p
        className="rise mt-5 text-[0.65rem] tracking-[0.42em] text-white/35"
        style={{ animationDelay: '1.1s' }}
      >
        COMMUNITY LAUNCHER
      </p>
    </div>
  );
}
