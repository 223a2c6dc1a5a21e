import { useEffect, useRef, useState } from 'react';
import { invoke, openDialog } from '../shell.js';
import { copyText } from '../copyText.js';
import { errorText } from '../errors.js';
import SystemSection from './SystemSection.jsx';
import {
  CommitField,
  SettingsButton,
  SettingsRow,
  SettingsSection,
  SettingsToggle,
  selectClass,
} from './settingsParts.jsx';

export const CLOSE_MS = 220;
const LINK_MARK = Symbol('sign-in link');

// The folder that holds a Proton script names the build; fall back to the whole path.
export function protonLabel(path) {
  const parts = String(path).split('/');
  const folder = parts.length >= 2 ? parts[parts.length - 2] : '';
  return folder === '' ? String(path) : folder;
}

export default function SettingsDrawer({ open, onClose, settings, update, onToast }) {
  const [scan, setScan] = useState(null);
  const [session, setSession] = useState(null);
  const [version, setVersion] = useState('');
  const [report, setReport] = useState(null);
  const [verifying, setVerifying] = useState(false);
  const [fetching, setFetching] = useState(false);
  const [marker, setMarker] = useState(null);
  const [closing, setClosing] = useState(false);
  const closeButton = useRef(null);
  const closeCb = useRef(onClose);
  closeCb.current = onClose;
  const toast = useRef(onToast);
  toast.current = onToast;
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const fail = (e) => toast.current(2, errorText(e));

  const requestClose = () => {
    setClosing(true);
    setTimeout(() => closeCb.current(), CLOSE_MS);
  };
  const requestCloseRef = useRef(requestClose);
  requestCloseRef.current = requestClose;

  useEffect(() => {
    if (!open) return undefined;
    setClosing(false);
    invoke('detect_compat_tools').then(setScan, () => setScan(null));
    invoke('session_info').then(setSession, () => setSession(null));
    invoke('app_version').then((v) => setVersion(String(v ?? '')), () => setVersion(''));
    invoke('preflight').then(setReport, () => setReport(null));
    closeButton.current?.focus();
    const onKey = (e) => {
      if (e.key === 'Escape') requestCloseRef.current();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [open]);

  if (!open) return null;

  const logout = async () => {
    try {
      await invoke('logout');
    } catch (e) {
      fail(e);
      return;
    }
    invoke('session_info').then(setSession, () => setSession(null));
  };

  const copyLink = async () => {
    let link;
    try {
      link = await invoke('sign_in_link');
    } catch (e) {
      fail(e);
      return;
    }
    if (await copyText(String(link))) {
      setMarker(LINK_MARK);
      toast.current(1, 'Sign-in link copied. Paste it into your browser.');
    } else {
      setMarker(null);
      toast.current(2, 'Could not copy the link.');
    }
  };

  const browseGameFolder = async () => {
    try {
      const path = await openDialog({ directory: true, multiple: false });
      if (typeof path !== 'string') return;
      update('game_directory', path);
      await invoke('update_launcher_state');
    } catch (e) {
      fail(e);
    }
  };

  const browseCommand = async () => {
    try {
      const path = await openDialog({ directory: false, multiple: false });
      if (typeof path === 'string') update('compat_custom_cmd', path);
    } catch (e) {
      fail(e);
    }
  };

  const run = async (cmd, setFlag) => {
    setFlag(true);
    try {
      await invoke(cmd);
    } catch (e) {
      fail(e);
    } finally {
      if (mounted.current) setFlag(false);
    }
  };

  const simple = (cmd) => () => invoke(cmd).catch(fail);

  const loggedIn = session?.loggedIn === true;
  const accountLabel = !session ? 'Checking sign-in status…' : loggedIn ? 'Signed in with Discord' : 'Not signed in';
  const tool = settings.compat_tool;
  const protonList = Array.isArray(scan?.proton) ? scan.proton : [];
  const nativePlatform = scan !== null && scan?.supported === false;
  const hasRuntime = scan?.runtimes && typeof scan.runtimes === 'object' && Object.keys(scan.runtimes).length > 0;
  const protonEmpty = scan !== null && protonList.length === 0;
  const protonValue = settings.proton_path || protonList[0] || '';

  return (
    <div
      data-testid="settings-scrim"
      className={`fixed inset-0 z-40 bg-black/50 backdrop-blur-[8px] ${closing ? 'scrim-out' : 'fade'}`}
      onClick={(e) => {
        if (e.target === e.currentTarget) requestClose();
      }}
    >
      <aside
        role="dialog"
        aria-modal="true"
        aria-labelledby="settings-title"
        className={`absolute top-0 right-0 flex h-full w-[420px] flex-col border-l border-edge bg-surface-2 shadow-2xl ${closing ? 'panel-out' : 'panel-in'}`}
      >
        <header className="flex items-center justify-between border-b border-edge px-5 py-4">
          <h2 id="settings-title" className="text-[18px] font-semibold tracking-wide">
            Settings
          </h2>
          <button
            ref={closeButton}
            type="button"
            aria-label="Close settings"
            onClick={requestClose}
            className="rounded-[4px] px-2 py-1 text-[12px] text-white/50 hover:text-white focus-visible:outline-2 focus-visible:outline-accent"
          >
            Esc
          </button>
        </header>

        <div className="flex flex-1 flex-col gap-6 overflow-y-auto px-5 py-5">
          <SettingsSection title="Account">
            <SettingsRow label={accountLabel}>
              <SettingsButton tone="danger" disabled={!loggedIn} onClick={logout}>
                Log out
              </SettingsButton>
            </SettingsRow>
            <SettingsRow label="Copy sign-in link" hint="Use this if pressing Login opens the wrong application">
              <SettingsButton onClick={copyLink}>{marker === LINK_MARK ? 'Copied' : 'Copy'}</SettingsButton>
            </SettingsRow>
            {session?.insecureStorage === true && (
              <p className="text-[12px] text-warn">
                No system keyring is available, so your session is stored in a file readable only by your user.
                Install gnome-keyring or KWallet for proper protection.
              </p>
            )}
          </SettingsSection>

          <SettingsSection title="Game">
            <SettingsRow label="Install directory" hint={settings.game_directory || 'Default (launcher data folder)'}>
              <SettingsButton onClick={browseGameFolder}>Browse</SettingsButton>
            </SettingsRow>
            <SettingsRow label="Open game folder">
              <SettingsButton onClick={simple('view_game_install')}>Open</SettingsButton>
            </SettingsRow>
            <SettingsRow label="Verify & repair" hint="Runs DepotDownloader's validate pass">
              <SettingsButton disabled={verifying} onClick={() => run('verify_and_repair_game_files', setVerifying)}>
                {verifying ? 'Working…' : 'Verify'}
              </SettingsButton>
            </SettingsRow>
            <SettingsRow
              label="Get files from the official launcher"
              hint="Downloads the official launcher and takes the five game files out of it"
            >
              <SettingsButton disabled={fetching} onClick={() => run('stage_official_payload', setFetching)}>
                {fetching ? 'Working…' : 'Fetch'}
              </SettingsButton>
            </SettingsRow>
          </SettingsSection>

          <SettingsSection title="Compatibility">
            {nativePlatform ? (
              <p className="text-[14px] text-white/50">This platform runs the game natively.</p>
            ) : (
              <>
                <SettingsRow label="Tool">
                  <select
                    aria-label="Tool"
                    className={selectClass}
                    value={tool}
                    onChange={(e) => update('compat_tool', e.target.value)}
                  >
                    {tool === 'wine' && <option value="wine">Wine (cannot reach Steam - switch to Proton)</option>}
                    <option value="proton" disabled={protonEmpty}>
                      {protonEmpty ? 'Proton (none found)' : 'Proton'}
                    </option>
                    <option value="custom">Custom command</option>
                  </select>
                </SettingsRow>
                {tool === 'proton' && (
                  <SettingsRow label="Proton build" hint={hasRuntime ? 'Steam Linux Runtime detected' : undefined}>
                    <select
                      aria-label="Proton build"
                      className={`max-w-[220px] ${selectClass}`}
                      value={protonValue}
                      onChange={(e) => update('proton_path', e.target.value)}
                    >
                      {protonList.map((p) => (
                        <option key={p} value={p}>
                          {protonLabel(p)}
                        </option>
                      ))}
                    </select>
                  </SettingsRow>
                )}
                {tool === 'custom' && (
                  <SettingsRow label="Command">
                    <CommitField
                      value={settings.compat_custom_cmd}
                      placeholder="/path/to/wrapper"
                      onCommit={(text) => update('compat_custom_cmd', text)}
                    />
                    <SettingsButton onClick={browseCommand}>Browse</SettingsButton>
                  </SettingsRow>
                )}
                {tool === 'wine' && (
                  <SettingsRow label="Wine binary" hint="Blank uses whatever is on PATH">
                    <CommitField
                      value={settings.wine_path}
                      placeholder="wine"
                      onCommit={(text) => update('wine_path', text)}
                    />
                  </SettingsRow>
                )}
              </>
            )}
            <SettingsToggle
              label="Start Steam automatically"
              checked={settings.autorun_steam}
              onChange={(v) => update('autorun_steam', v)}
            />
          </SettingsSection>

          <SettingsSection title="Appearance">
            <SettingsToggle
              label="Static background"
              hint="Use the still image instead of the video. Recommended if you have no H.264 decoder."
              checked={settings.static_background}
              onChange={(v) => update('static_background', v)}
            />
          </SettingsSection>

          <SystemSection
            report={report}
            settings={settings}
            update={update}
            onToast={onToast}
            marker={marker}
            setMarker={setMarker}
          />

          <SettingsSection title="Launcher">
            <SettingsRow label="Open launcher folder">
              <SettingsButton onClick={simple('view_launcher_install')}>Open</SettingsButton>
            </SettingsRow>
          </SettingsSection>
        </div>

        <footer className="border-t border-edge px-5 py-3 text-[12px] text-white/35">
          {version ? `Version ${version} · Community launcher` : ' · Community launcher'}
        </footer>
      </aside>
    </div>
  );
}
