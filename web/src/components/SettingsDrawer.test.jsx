import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest';
import { fireEvent, render, screen, within } from '@testing-library/react';
import { useState } from 'react';
import SettingsDrawer, { protonLabel } from './SettingsDrawer.jsx';
import { SETTINGS_DEFAULTS } from '../settingsKeys.js';
import { installFakeIpc } from '../test/fakeIpc.js';
import { advance, flush } from '../test/helpers.jsx';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const SCAN = {
  supported: true,
  wine: true,
  proton: ['/steam/steamapps/common/Proton 9.0/proton', '/steam/compatibilitytools.d/GE-Proton9-20/proton'],
  runtimes: { 1628350: '/steam/steamapps/common/SteamLinuxRuntime_sniper/_v2-entry-point' },
  steamRoot: '/steam',
};
const ANSWERS = {
  detect_compat_tools: { value: SCAN },
  session_info: { value: { loggedIn: true, insecureStorage: false } },
  app_version: { value: '0.1.0' },
  preflight: { value: { distro: 'Debian GNU/Linux 12', checks: [], allOk: true, hasBlocking: false } },
};

// The drawer as App holds it: settings in state, toasts recorded, open by default.
function Harness({ initial, toasts, onUpdate }) {
  const [settings, setSettings] = useState({ ...SETTINGS_DEFAULTS, ...initial });
  const [open, setOpen] = useState(true);
  const update = (k, v) => {
    onUpdate(k, v);
    setSettings((s) => ({ ...s, [k]: v }));
  };
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        open drawer
      </button>
      <SettingsDrawer
        open={open}
        onClose={() => setOpen(false)}
        settings={settings}
        update={update}
        onToast={(level, text) => toasts.push([level, text])}
      />
    </>
  );
}

async function openDrawer({ answers = {}, settings = {} } = {}) {
  const fake = installFakeIpc({ answers: { ...ANSWERS, ...answers } });
  const toasts = [];
  const updates = [];
  render(<Harness initial={settings} toasts={toasts} onUpdate={(k, v) => updates.push([k, v])} />);
  await flush();
  return { fake, toasts, updates };
}

const row = (label) => screen.getByText(label).closest('div.flex');

describe('settings drawer', () => {
  it('asks for the scan, sign-in, version and report on every opening and focuses the close button', async () => {
    const { fake } = await openDrawer();
    const opening = ['detect_compat_tools', 'session_info', 'app_version', 'preflight'];
    expect(fake.commands()).toEqual(opening);
    expect(screen.getByRole('button', { name: 'Close settings' })).toHaveFocus();
    expect(screen.getByRole('dialog', { name: 'Settings' })).toBeInTheDocument();
    expect(screen.getByText('Version 0.1.0 · Community launcher')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'Close settings' }));
    await advance(220);
    fireEvent.click(screen.getByText('open drawer'));
    await flush();
    expect(fake.commands()).toEqual([...opening, ...opening]);
  });

  it('keeps quiet about failed opening reads and shows the fallbacks', async () => {
    const answers = Object.fromEntries(Object.keys(ANSWERS).map((k) => [k, { error: 'nope' }]));
    const { toasts } = await openDrawer({ answers });
    expect(toasts).toEqual([]);
    expect(screen.getByText('Checking sign-in status…')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Log out' })).toBeDisabled();
    expect(screen.getByText('Checking…')).toBeInTheDocument();
    expect(screen.getByRole('contentinfo').textContent).toBe(' · Community launcher');
    expect(within(screen.getByRole('combobox', { name: 'Tool' })).getByRole('option', { name: 'Proton' })).toBeEnabled();
  });

  it.each([
    ['Escape', () => fireEvent.keyDown(window, { key: 'Escape' })],
    ['the close button', () => fireEvent.click(screen.getByRole('button', { name: 'Close settings' }))],
    ['a click on the scrim', () => fireEvent.click(screen.getByTestId('settings-scrim'))],
  ])('closes 220 ms after %s', async (_name, close) => {
    await openDrawer();
    close();
    await advance(219);
    expect(screen.getByRole('dialog')).toHaveClass('panel-out');
    await advance(1);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('stays open on a click inside the panel', async () => {
    await openDrawer();
    fireEvent.click(screen.getByText('Install directory'));
    await advance(500);
    expect(screen.getByRole('dialog')).toBeInTheDocument();
  });

  it('logs out and reads the sign-in state again', async () => {
    const { fake } = await openDrawer({
      answers: {
        session_info: { seq: [{ value: { loggedIn: true, insecureStorage: true } }, { value: { loggedIn: false, insecureStorage: true } }] },
      },
    });
    expect(screen.getByText('Signed in with Discord')).toBeInTheDocument();
    expect(screen.getByText(/No system keyring is available/)).toHaveTextContent(
      'No system keyring is available, so your session is stored in a file readable only by your user. Install gnome-keyring or KWallet for proper protection.',
    );
    fireEvent.click(screen.getByRole('button', { name: 'Log out' }));
    await flush();
    expect(fake.commands().slice(-2)).toEqual(['logout', 'session_info']);
    expect(screen.getByText('Not signed in')).toBeInTheDocument();
  });

  it.each([
    ['copies the link', {}, 'Copied', [[1, 'Sign-in link copied. Paste it into your browser.']]],
    [
      'reports a copy that failed everywhere',
      { 'plugin:clipboard-manager|write_text': { error: 'denied' } },
      'Copy',
      [[2, 'Could not copy the link.']],
    ],
    ['reports a failed link', { sign_in_link: { error: 'no link' } }, 'Copy', [[2, 'no link']]],
  ])('sign-in link row %s', async (_name, answers, label, toasts) => {
    const got = await openDrawer({ answers: { sign_in_link: { value: 'https://discord.example/x' }, ...answers } });
    fireEvent.click(within(row('Copy sign-in link')).getByRole('button'));
    await flush();
    expect(within(row('Copy sign-in link')).getByRole('button')).toHaveTextContent(label);
    expect(got.toasts).toEqual(toasts);
  });

  it('stores a chosen game folder and refreshes the state; a cancelled choice does nothing', async () => {
    const { fake, updates } = await openDrawer({ answers: { 'plugin:dialog|open': { seq: [{ value: null }, { value: '/mnt/games/kelvane' }] } } });
    const browse = within(row('Install directory')).getByRole('button', { name: 'Browse' });
    expect(row('Install directory')).toHaveTextContent('Default (launcher data folder)');
    fireEvent.click(browse);
    await flush();
    expect(updates).toEqual([]);
    expect(fake.commands()).not.toContain('update_launcher_state');
    fireEvent.click(browse);
    await flush();
    expect(fake.callsOf('plugin:dialog|open')[1]).toEqual({ options: { directory: true, multiple: false } });
    expect(updates).toEqual([['game_directory', '/mnt/games/kelvane']]);
    expect(fake.commands()).toContain('update_launcher_state');
    expect(row('Install directory')).toHaveTextContent('/mnt/games/kelvane');
  });

  it.each([
    ['Verify & repair', 'Verify', 'verify_and_repair_game_files'],
    ['Get files from the official launcher', 'Fetch', 'stage_official_payload'],
  ])('%s reads "Working…" while its command runs and reports a refusal', async (label, idle, command) => {
    const { fake, toasts } = await openDrawer({ answers: { [command]: { pending: true } } });
    fireEvent.click(within(row(label)).getByRole('button', { name: idle }));
    await flush();
    expect(within(row(label)).getByRole('button')).toHaveTextContent('Working…');
    expect(within(row(label)).getByRole('button')).toBeDisabled();
    fake.reject(command, 'Something else is already running. Wait for it to finish.');
    await flush();
    expect(within(row(label)).getByRole('button')).toHaveTextContent(idle);
    expect(toasts).toEqual([[2, 'Something else is already running. Wait for it to finish.']]);
  });

  it.each([
    ['wine', ['Wine (cannot reach Steam - switch to Proton)', 'Proton', 'Custom command'], ['Wine binary']],
    ['proton', ['Proton', 'Custom command'], ['Proton build']],
    ['custom', ['Proton', 'Custom command'], ['Command']],
    ['steam', ['Proton', 'Custom command'], []],
  ])('with the tool %s the select offers %j and shows %j', async (tool, options, rows) => {
    await openDrawer({ settings: { compat_tool: tool } });
    const select = screen.getByRole('combobox', { name: 'Tool' });
    expect(within(select).getAllByRole('option').map((o) => o.textContent)).toEqual(options);
    for (const label of ['Wine binary', 'Proton build', 'Command']) {
      expect(screen.queryByText(label) !== null).toBe(rows.includes(label));
    }
    expect(screen.getByText('Start Steam automatically')).toBeInTheDocument();
  });

  it('lists Proton builds by folder name, shows the first without storing it, stores a pick', async () => {
    const { updates } = await openDrawer({ settings: { compat_tool: 'proton' } });
    const select = screen.getByRole('combobox', { name: 'Proton build' });
    expect(within(select).getAllByRole('option').map((o) => o.textContent)).toEqual(['Proton 9.0', 'GE-Proton9-20']);
    expect(select).toHaveValue(SCAN.proton[0]);
    expect(row('Proton build')).toHaveTextContent('Steam Linux Runtime detected');
    fireEvent.change(select, { target: { value: SCAN.proton[1] } });
    expect(updates).toEqual([['proton_path', SCAN.proton[1]]]);
  });

  it('marks Proton as not found when the scan has none', async () => {
    await openDrawer({ answers: { detect_compat_tools: { value: { ...SCAN, proton: [], runtimes: {} } } }, settings: { compat_tool: 'proton' } });
    const option = within(screen.getByRole('combobox', { name: 'Tool' })).getByRole('option', { name: 'Proton (none found)' });
    expect(option).toBeDisabled();
    expect(within(screen.getByRole('combobox', { name: 'Proton build' })).queryAllByRole('option')).toHaveLength(0);
  });

  it('shows only the native note and the Steam switch on a natively supported platform', async () => {
    await openDrawer({ answers: { detect_compat_tools: { value: { ...SCAN, supported: false } } } });
    expect(screen.getByText('This platform runs the game natively.')).toBeInTheDocument();
    expect(screen.queryByRole('combobox', { name: 'Tool' })).toBeNull();
    expect(screen.getByText('Start Steam automatically')).toBeInTheDocument();
  });

  it.each([
    ['/path/to/wrapper', 'custom', 'compat_custom_cmd'],
    ['wine', 'wine', 'wine_path'],
  ])('the %s field commits its untrimmed text on blur or Enter, and nothing when unchanged', async (placeholder, tool, key) => {
    const { updates } = await openDrawer({ settings: { compat_tool: tool } });
    const field = screen.getByPlaceholderText(placeholder);
    field.focus();
    fireEvent.blur(field);
    expect(updates).toEqual([]);
    fireEvent.change(field, { target: { value: ' /opt/run me ' } });
    expect(updates).toEqual([]);
    fireEvent.blur(field);
    expect(updates).toEqual([[key, ' /opt/run me ']]);
  });

  it('stores the toggles', async () => {
    const { updates } = await openDrawer();
    fireEvent.click(screen.getByText('Static background'));
    fireEvent.click(screen.getByText('Start Steam automatically'));
    expect(updates).toEqual([
      ['static_background', true],
      ['autorun_steam', false],
    ]);
  });

  it('opens the game and launcher folders and reports a failure', async () => {
    const { fake, toasts } = await openDrawer({ answers: { view_launcher_install: { error: 'could not open the file manager' } } });
    fireEvent.click(within(row('Open game folder')).getByRole('button', { name: 'Open' }));
    fireEvent.click(within(row('Open launcher folder')).getByRole('button', { name: 'Open' }));
    await flush();
    expect(fake.commands().slice(-2)).toEqual(['view_game_install', 'view_launcher_install']);
    expect(toasts).toEqual([[2, 'could not open the file manager']]);
  });
});

describe('system section of the drawer', () => {
  const report = {
    distro: 'Fedora Linux 40',
    allOk: false,
    hasBlocking: true,
    checks: [
      { id: 'browser', title: 'Web browser', impact: 'Sign-in cannot open', ok: false, severity: 'blocking', install: 'sudo dnf install firefox' },
      { id: 'h264', title: 'H.264 decoder', impact: 'No video background', ok: false, severity: 'degraded', install: null },
      { id: 'alsa', title: 'Sound', impact: '', ok: true, severity: 'degraded', install: 'x' },
    ],
  };

  it('lists every failing check, hidden ones too, and offers to show the warnings again', async () => {
    const { updates } = await openDrawer({ answers: { preflight: { value: report } }, settings: { dismissed_checks: 'browser,h264' } });
    const rows = screen.getAllByTestId('check-row');
    expect(rows.map((r) => r.dataset.checkId)).toEqual(['browser', 'h264']);
    expect(rows.map((r) => within(r).getByTestId('check-dot').className)).toEqual([
      expect.stringContaining('bg-danger'),
      expect.stringContaining('bg-warn'),
    ]);
    expect(within(rows[1]).queryByRole('button')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Show again' }));
    expect(updates).toEqual([['dismissed_checks', '']]);
    expect(screen.queryByText('Startup warnings are hidden')).toBeNull();
  });

  it('marks a copied command without a time limit, and toasts the command when copying fails', async () => {
    const { fake, toasts } = await openDrawer({ answers: { preflight: { value: report } } });
    const copy = () => screen.getByTitle('Copy to clipboard');
    fireEvent.click(copy());
    await flush();
    expect(copy()).toHaveTextContent('copied');
    await advance(60000);
    expect(copy()).toHaveTextContent('copied');
    fake.answer('plugin:clipboard-manager|write_text', { error: 'denied' });
    // jsdom has neither an async clipboard nor a copy command, so every way fails.
    fireEvent.click(copy());
    await flush();
    expect(toasts).toEqual([[0, 'sudo dnf install firefox']]);
    expect(copy()).toHaveTextContent('copied');
  });

  it('says all is well with the distribution name', async () => {
    await openDrawer();
    expect(screen.getByText('Everything the launcher needs is installed on Debian GNU/Linux 12.')).toBeInTheDocument();
  });
});

describe('Proton build names', () => {
  it.each([
    ['/a/Proton 9.0/proton', 'Proton 9.0'],
    ['proton', 'proton'],
    ['/proton', '/proton'],
    ['a//proton', 'a//proton'],
  ])('%s shows as %s', (path, label) => {
    expect(protonLabel(path)).toBe(label);
  });
});
