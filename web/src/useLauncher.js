import { useCallback, useEffect, useRef, useState } from 'react';
import { Channel, invoke, listenWhileMounted } from './shell.js';
import { LOGIN_PAUSE_MS, NO_REFRESH_STATES, REFRESH_MS, clickRoad } from './launcherState.js';
import { shouldShowChecks } from './checks.js';
import { copyText } from './copyText.js';
import { errorText } from './errors.js';
import { levelName } from './toasts.js';
import { now } from './clock.js';

const UPDATE_LABEL = 'Downloading update';

// The launcher state on the play button: start-up, events, refresh and clicks.
export function useLauncher({ loaded, settings, pushToast, setProgressView }) {
  const [launcherState, setLauncherStateRaw] = useState('LOADING');
  const stateRef = useRef('LOADING');
  const [clickLock, setClickLockRaw] = useState(false);
  const lockRef = useRef(false);
  const [loginPause, setLoginPause] = useState(false);
  const lastRefresh = useRef(0);
  const [report, setReport] = useState(null);
  const live = useRef(true);
  const settingsRef = useRef(settings);
  settingsRef.current = settings;
  const toast = useRef(pushToast);
  toast.current = pushToast;
  const showProgress = useRef(setProgressView);
  showProgress.current = setProgressView;
  const pauseTimer = useRef(null);

  const setLauncherState = useCallback((s) => {
    stateRef.current = s;
    setLauncherStateRaw(s);
  }, []);
  const setClickLock = useCallback((b) => {
    lockRef.current = b;
    setClickLockRaw(b);
  }, []);

  useEffect(() => {
    live.current = true;
    const stops = [
      listenWhileMounted('playButtonStatus', (s) => setLauncherState(String(s))),
      listenWhileMounted('notification', (payload) => {
        const [text, level] = Array.isArray(payload) ? payload : [payload, 0];
        toast.current(levelName(level), String(text));
      }),
    ];
    return () => {
      live.current = false;
      clearTimeout(pauseTimer.current);
      stops.forEach((stop) => stop());
    };
  }, [setLauncherState]);

  const refresh = useCallback((forced) => {
    if (lockRef.current || NO_REFRESH_STATES.includes(stateRef.current)) return;
    if (!forced && now() - lastRefresh.current < REFRESH_MS) return;
    lastRefresh.current = now();
    invoke('update_launcher_state').catch(() => {});
  }, []);

  // Start-up runs once, when the settings load has ended (well or badly).
  useEffect(() => {
    if (!loaded) return undefined;
    let active = true;
    const alive = () => active && live.current;

    const installLauncherUpdate = async (update) => {
      toast.current('info', `Client outdated (v${update.currentVersion})\nDownloading v${update.version}…`);
      setLauncherState('UPDATING');
      const started = now();
      let bytes = 0;
      const channel = new Channel((msg) => {
        if (!alive()) return;
        const data = (msg && msg.data) || {};
        if (msg?.event === 'Started') {
          bytes = 0;
          showProgress.current({ done: 0, total: data.contentLength, label: UPDATE_LABEL, rate: 0, eta: 0 });
        } else if (msg?.event === 'Progress') {
          bytes += Number(data.chunkLength) || 0;
          const seconds = (now() - started) / 1000;
          const rate = seconds > 0 ? bytes / seconds : 0;
          showProgress.current({
            done: bytes,
            total: data.contentLength,
            label: data.chunkName || UPDATE_LABEL,
            rate,
            eta: rate > 0 ? (data.contentLength - bytes) / rate : 0,
          });
        } else {
          showProgress.current(null);
          toast.current('success', 'Update complete');
        }
      });
      try {
        await invoke('install_update', { onEvent: channel.id });
      } finally {
        channel.close();
      }
    };

    const startupCheck = async () => {
      try {
        const status = await invoke('check_online');
        if (!alive()) return;
        if (status !== 0) {
          setLauncherState('MAINTENANCE');
          return;
        }
        const update = await invoke('fetch_update');
        if (!alive()) return;
        if (update !== null && update !== undefined) {
          await installLauncherUpdate(update);
          if (!alive()) return;
        }
        if (stateRef.current === 'LOADING') await invoke('update_launcher_state');
      } catch {
        if (alive()) setLauncherState('OFFLINE');
      }
    };

    startupCheck();

    const interval = setInterval(() => refresh(true), REFRESH_MS);
    const onFocus = () => refresh(false);
    window.addEventListener('focus', onFocus);

    invoke('preflight').then(
      (answer) => {
        if (!alive()) return;
        if (shouldShowChecks(answer, settingsRef.current.dismissed_checks)) setReport(answer);
      },
      () => {},
    );

    return () => {
      active = false;
      clearInterval(interval);
      window.removeEventListener('focus', onFocus);
    };
  }, [loaded, refresh, setLauncherState]);

  const login = async () => {
    let link = '';
    try {
      link = String((await invoke('sign_in_link')) ?? '');
    } catch {
      link = '';
    }
    const copied = link !== '' ? await copyText(link) : false;
    try {
      await invoke('login');
      toast.current(
        'info',
        copied
          ? "Finish signing in with Discord in your browser.\nDidn't open? The sign-in link is on your clipboard - paste it into your browser."
          : 'Finish signing in with Discord in your browser.',
      );
    } catch {
      toast.current(
        'error',
        copied
          ? "We couldn't find a browser to open.\nThe sign-in link is on your clipboard - paste it into your browser."
          : "We couldn't find a browser to open.\nCopy the sign-in link from Settings and paste it into your browser.",
      );
    }
    if (!live.current) return;
    setLoginPause(true);
    clearTimeout(pauseTimer.current);
    pauseTimer.current = setTimeout(() => setLoginPause(false), LOGIN_PAUSE_MS);
  };

  const onClick = useCallback(async () => {
    if (lockRef.current) return;
    setClickLock(true);
    try {
      switch (clickRoad(stateRef.current)) {
        case 'login':
          await login();
          break;
        case 'install':
          await invoke('install_game');
          break;
        case 'play':
          await invoke('game_launch');
          break;
        case 'online': {
          const status = await invoke('check_online');
          if (status === 0) await invoke('update_launcher_state');
          else toast.current('error', 'A connection to the server could not be established.');
          break;
        }
        default:
          await invoke('update_launcher_state');
      }
    } catch (e) {
      if (live.current) toast.current('error', errorText(e));
    } finally {
      if (live.current) setClickLock(false);
    }
    // login() is recreated each render but reads only refs and stable setters.
  }, [setClickLock]);

  const closeReport = useCallback(() => setReport(null), []);

  return { launcherState, busy: clickLock || loginPause, onClick, report, closeReport, refresh };
}
