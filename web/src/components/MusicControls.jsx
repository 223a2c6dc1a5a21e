import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke, listenWhileMounted } from '../shell.js';
import { surpriseVideo as surpriseFlag } from '../flags.js';
import { errorText } from '../errors.js';
import { NextIcon, NoteIcon, NoteMutedIcon, PauseIcon, PlayIcon, PrevIcon } from './icons.jsx';

export const MARQUEE_DELAY_MS = 3000;
const MARQUEE_STEP_PX = 0.3;

// The core's volume 0..1 on the 0..50 slider, halves going up.
export function sliderFromVolume(volume) {
  const v = Number(volume);
  if (!Number.isFinite(v)) return 0;
  return Math.min(50, Math.max(0, Math.floor(v * 50 + 0.5)));
}

// One frame of the title marquee: bounce between the start and the overflow.
export function marqueeStep(pos, dir, overflow) {
  const next = pos + MARQUEE_STEP_PX * dir;
  if (next >= overflow) return { pos: next, dir: -1 };
  if (next <= 0) return { pos: next, dir: 1 };
  return { pos: next, dir };
}

function IconButton({ children, label, onClick }) {
  return (
    <button
      type="button"
      title={label}
      aria-label={label}
      onClick={onClick}
      className="flex h-7 w-7 items-center justify-center rounded-[4px] transition-colors hover:bg-white/10 hover:text-white"
    >
      {children}
    </button>
  );
}

function useMarquee(ref, title) {
  useEffect(() => {
    const el = ref.current;
    if (!el || !title) return undefined;
    let frame = 0;
    let dir = 1;
    let pos = 0;
    const tick = () => {
      const overflow = el.scrollWidth - el.clientWidth;
      if (overflow <= 0) return;
      ({ pos, dir } = marqueeStep(pos, dir, overflow));
      pos = Math.min(Math.max(pos, 0), overflow);
      el.scrollLeft = pos;
      frame = requestAnimationFrame(tick);
    };
    const timer = setTimeout(() => {
      pos = el.scrollLeft;
      frame = requestAnimationFrame(tick);
    }, MARQUEE_DELAY_MS);
    return () => {
      clearTimeout(timer);
      cancelAnimationFrame(frame);
    };
  }, [ref, title]);
}

export default function MusicControls({ onError, surprise = surpriseFlag }) {
  const [visible, setVisible] = useState(false);
  const [title, setTitle] = useState('');
  const [playing, setPlaying] = useState(false);
  const [muted, setMuted] = useState(false);
  const [slider, setSlider] = useState(0);
  const sliderRef = useRef(0);
  const live = useRef(true);
  const titleRef = useRef(null);
  const errorCb = useRef(onError);
  errorCb.current = onError;

  const setup = useCallback(async () => {
    if (surprise) {
      setVisible(false);
      return;
    }
    try {
      const ok = await invoke('setup_music');
      if (!live.current) return;
      setVisible(ok === true);
      if (ok !== true) return;
      const status = await invoke('music_status');
      if (!live.current) return;
      const [volume, isMuted, isPlaying] = Array.isArray(status) ? status : [0, false, false];
      const pos = sliderFromVolume(volume);
      sliderRef.current = pos;
      setSlider(pos);
      setMuted(Boolean(isMuted));
      setPlaying(Boolean(isPlaying));
      const name = await invoke('switch_song', { mode: '' });
      if (!live.current) return;
      setTitle(typeof name === 'string' ? name : '');
    } catch {
      if (live.current) setVisible(false);
    }
  }, [surprise]);

  useEffect(() => {
    live.current = true;
    setup();
    const stopStaged = listenWhileMounted('musicStaged', () => setup());
    const stopPlaying = listenWhileMounted('musicPlaying', (payload) => setPlaying(payload === true));
    return () => {
      live.current = false;
      stopStaged();
      stopPlaying();
    };
  }, [setup]);

  useMarquee(titleRef, visible ? title : '');

  const act = (cmd, args, apply) => () =>
    invoke(cmd, args).then(
      (answer) => live.current && apply(answer),
      (e) => errorCb.current(errorText(e)),
    );

  const changeVolume = (value, commit) => {
    invoke('change_volume', { volume: value, commit }).catch(() => {});
  };

  if (!visible || surprise) return null;

  return (
    <div data-testid="music-controls" className="flex w-72 flex-col items-end gap-1">
      <div className="flex items-center gap-1 text-white/70">
        <IconButton label={muted ? 'Unmute' : 'Mute'} onClick={act('toggle_volume', undefined, (m) => setMuted(Boolean(m)))}>
          {muted ? <NoteMutedIcon /> : <NoteIcon />}
        </IconButton>
        <IconButton
          label="Previous track"
          onClick={act('switch_song', { mode: 'prev' }, (t) => {
            setTitle(typeof t === 'string' ? t : '');
            setPlaying(true);
          })}
        >
          <PrevIcon />
        </IconButton>
        <IconButton label={playing ? 'Pause' : 'Play'} onClick={act('toggle_music', undefined, (p) => setPlaying(Boolean(p)))}>
          {playing ? <PauseIcon /> : <PlayIcon />}
        </IconButton>
        <IconButton
          label="Next track"
          onClick={act('switch_song', { mode: 'next' }, (t) => {
            setTitle(typeof t === 'string' ? t : '');
            setPlaying(true);
          })}
        >
          <NextIcon />
        </IconButton>
        <input
          type="range"
          min="0"
          max="50"
          step="1"
          value={slider}
          aria-label="Launcher volume"
          className="volume-slider ml-2 h-1 w-24 cursor-pointer appearance-none rounded-full bg-surface-3 accent-accent"
          onChange={(e) => {
            const v = Number(e.target.value);
            sliderRef.current = v;
            setSlider(v);
            changeVolume(v, false);
          }}
          onPointerUp={() => changeVolume(sliderRef.current, true)}
          onBlur={() => changeVolume(sliderRef.current, true)}
        />
      </div>
      <div
        ref={titleRef}
        data-testid="music-title"
        title={title}
        className="w-full overflow-hidden text-right text-[12px] whitespace-nowrap text-white/40"
      >
        {title}
      </div>
    </div>
  );
}
