import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke, listenWhileMounted } from './shell.js';
import { EMPTY_SAMPLER, sampleProgress } from './progress.js';
import { errorText } from './errors.js';
import { now } from './clock.js';

// The progress card's state, fed by the core's progress events.
export function useProgress(pushToast) {
  const [view, setView] = useState(null);
  const [pausable, setPausable] = useState(false);
  const sampler = useRef(EMPTY_SAMPLER);
  const toast = useRef(pushToast);
  toast.current = pushToast;

  useEffect(() => {
    const stops = [
      listenWhileMounted('progressBar', (on) => {
        sampler.current = EMPTY_SAMPLER;
        if (on !== true) {
          setView(null);
          setPausable(false);
        }
      }),
      listenWhileMounted('progressPausable', (b) => setPausable(b === true)),
      listenWhileMounted('progressStatus', (status) => {
        const next = sampleProgress(sampler.current, status, now());
        sampler.current = next.sampler;
        setView(next.view);
      }),
    ];
    return () => stops.forEach((stop) => stop());
  }, []);

  const pause = useCallback(() => {
    setPausable(false);
    invoke('pause_download').catch((e) => toast.current('error', errorText(e)));
  }, []);

  return { view, setView, pausable, pause };
}
