import { useCallback, useState } from 'react';
import { invoke } from './shell.js';
import { reducedMotion } from './flags.js';
import { DISCORD_URL, WEBSITE_URL } from './config.js';
import { useSettings } from './useSettings.js';
import { useToasts } from './useToasts.js';
import { useProgress } from './useProgress.js';
import { useLauncher } from './useLauncher.js';
import { dismissedValue } from './checks.js';
import { levelName } from './toasts.js';
import BackgroundMedia from './components/BackgroundMedia.jsx';
import TitleBar from './components/TitleBar.jsx';
import Splash from './components/Splash.jsx';
import PlayButton from './components/PlayButton.jsx';
import ProgressCard from './components/ProgressCard.jsx';
import ToastStack from './components/ToastStack.jsx';
import LinkButton from './components/LinkButton.jsx';
import SettingsDrawer from './components/SettingsDrawer.jsx';
import PreflightDialog from './components/PreflightDialog.jsx';
import AboutDialog from './components/AboutDialog.jsx';
import MusicControls from './components/MusicControls.jsx';
import { GearIcon } from './components/icons.jsx';

export default function App({ skipSplash = reducedMotion }) {
  const { settings, update, loaded } = useSettings();
  const { toasts, pushToast, dismiss } = useToasts();
  const progress = useProgress(pushToast);
  const launcher = useLauncher({ loaded, settings, pushToast, setProgressView: progress.setView });
  const [splashDone, setSplashDone] = useState(skipSplash);
  const [drawerOpen, setDrawerOpen] = useState(false);
  const [aboutOpen, setAboutOpen] = useState(false);

  const onSplashDone = useCallback(() => setSplashDone(true), []);
  const onDrawerToast = useCallback((level, text) => pushToast(levelName(level), text), [pushToast]);
  const onMusicError = useCallback((text) => pushToast('error', text), [pushToast]);
  const { report, closeReport } = launcher;
  const onReportClose = useCallback(
    (dontShowAgain) => {
      if (dontShowAgain && report) update('dismissed_checks', dismissedValue(report));
      closeReport();
    },
    [report, update, closeReport],
  );

  return (
    <>
      <BackgroundMedia preferStatic={settings.static_background} ready={loaded} />
      <TitleBar />
      {!splashDone && <Splash onDone={onSplashDone} />}
      {splashDone && (
        <main className="flex min-h-0 flex-1 flex-col justify-between px-10 pt-10 pb-8">
          <div className="rise max-w-md">
            <h1 className="text-[48px] leading-none font-bold whitespace-nowrap tracking-[0.08em] drop-shadow-[0_4px_4px_rgba(0,0,0,0.15)]">
              PROJECT <span className="text-accent">KELVANE</span>
            </h1>
            <p className="mt-2 text-[14px] text-white/50">Community launcher</p>
          </div>
          <div className="flex items-end gap-10">
            <div className="rise flex w-full max-w-md flex-col gap-3" style={{ animationDelay: '0.12s' }}>
              <ProgressCard view={progress.view} onPause={progress.pausable ? progress.pause : null} />
              <div className="flex gap-2">
                <PlayButton state={launcher.launcherState} busy={launcher.busy} onClick={launcher.onClick} />
                <button
                  type="button"
                  title="Settings"
                  aria-label="Settings"
                  onClick={() => setDrawerOpen(true)}
                  className="group flex h-16 w-16 shrink-0 items-center justify-center rounded-[6px] border border-edge/70 bg-surface-2/60 text-white/60 backdrop-blur-[8px] transition-all hover:-translate-y-0.5 hover:border-accent/40 hover:bg-white/10 hover:text-white focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-accent"
                >
                  <span className="transition-transform duration-500 group-hover:rotate-90">
                    <GearIcon size={22} />
                  </span>
                </button>
              </div>
              <div className="rise flex gap-2" style={{ animationDelay: '0.26s' }}>
                <LinkButton
                  label="Website"
                  icon="globe"
                  onClick={() => invoke('open_external_url', { url: WEBSITE_URL }).catch(() => {})}
                />
                <LinkButton
                  label="Discord"
                  icon="discord"
                  onClick={() => invoke('open_external_url', { url: DISCORD_URL }).catch(() => {})}
                />
                <LinkButton label="About" icon="info" onClick={() => setAboutOpen(true)} />
              </div>
            </div>
            <div className="rise ml-auto" style={{ animationDelay: '0.34s' }}>
              <MusicControls onError={onMusicError} />
            </div>
          </div>
        </main>
      )}
      {splashDone && report && <PreflightDialog report={report} onClose={onReportClose} />}
      {aboutOpen && <AboutDialog onClose={() => setAboutOpen(false)} />}
      <ToastStack toasts={toasts} dismiss={dismiss} />
      <SettingsDrawer
        open={drawerOpen}
        onClose={() => setDrawerOpen(false)}
        settings={settings}
        update={update}
        onToast={onDrawerToast}
      />
    </>
  );
}
