import { useEffect, useRef, useState } from 'react';
import { invoke } from '../shell.js';
import { surpriseVideo as surpriseFlag } from '../flags.js';
import { BACKGROUND_VIDEO, SURPRISE_VIDEO } from '../config.js';

export const FRAME_WAIT_MS = 6000;
const NO_SUPPORT = { video: false, audioSink: false, h264: false };

// Shows the video only when the settings are loaded, the player did not choose
// the still image, nothing has failed and the host can decode it.
export function wantsVideo({ ready, preferStatic, failed, support }) {
  return Boolean(ready) && !preferStatic && !failed && support !== null && support.video === true;
}

function BackgroundVideo({ surprise, onFail }) {
  const ref = useRef(null);
  const fail = useRef(onFail);
  fail.current = onFail;

  useEffect(() => {
    const el = ref.current;
    if (!el) return undefined;
    let live = true;
    const markFailed = () => {
      if (live) fail.current();
    };
    el.muted = !surprise;
    const timer = setTimeout(() => {
      if (el.readyState < 2) markFailed();
    }, FRAME_WAIT_MS);
    el.addEventListener('error', markFailed);
    try {
      const started = el.play();
      if (started && typeof started.catch === 'function') started.catch(markFailed);
    } catch {
      markFailed();
    }
    return () => {
      live = false;
      clearTimeout(timer);
      el.removeEventListener('error', markFailed);
    };
  }, [surprise]);

  return (
    <video
      ref={ref}
      data-testid="background-video"
      className="absolute inset-0 h-full w-full object-cover"
      src={surprise ? SURPRISE_VIDEO : BACKGROUND_VIDEO}
      autoPlay
      loop
      playsInline
      muted={!surprise}
    />
  );
}

export default function BackgroundMedia({ preferStatic, ready, surprise = surpriseFlag }) {
  const [support, setSupport] = useState(null);
  const [failed, setFailed] = useState(false);

  useEffect(() => {
    let live = true;
    invoke('media_support').then(
      (answer) => live && setSupport(answer && typeof answer === 'object' ? answer : NO_SUPPORT),
      () => live && setSupport(NO_SUPPORT),
    );
    return () => {
      live = false;
    };
  }, []);

  // Switching the still image on and off again gives the video another chance.
  useEffect(() => {
    setFailed(false);
  }, [preferStatic]);

  const video = wantsVideo({ ready, preferStatic, failed, support });

  return (
    <div
      aria-hidden="true"
      className="pointer-events-none fixed inset-0 -z-10 overflow-hidden bg-surface"
      style={{ transform: 'translateZ(0)', willChange: 'transform' }}
    >
      {video ? (
        <BackgroundVideo surprise={surprise} onFail={() => setFailed(true)} />
      ) : (
        <img
          data-testid="background-image"
          src="./background.png"
          alt=""
          className="absolute inset-0 h-full w-full object-cover"
        />
      )}
      <div className="absolute inset-0 bg-gradient-to-t from-surface via-surface/70 to-surface/30" />
      <div className="absolute inset-0 bg-gradient-to-r from-surface/80 via-transparent via-50% to-transparent" />
    </div>
  );
}
