import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest';
import { act, fireEvent, screen, within } from '@testing-library/react';
import { advance, flush, playButton, renderApp } from './test/helpers.jsx';

vi.mock('./flags.js', () => ({ surpriseVideo: false, reducedMotion: false, isSurprise: () => false }));

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

const toastTexts = () => screen.queryAllByRole('status').map((t) => t.firstChild.textContent);

describe('page start-up', () => {
  it('asks for the launcher state after a normal backend and no launcher update', async () => {
    const { fake } = await renderApp();
    const startup = ['check_online', 'preflight', 'fetch_update', 'update_launcher_state'];
    expect(fake.commands().filter((c) => startup.includes(c))).toEqual(startup);
    expect(playButton(screen)).toHaveTextContent('LOADING');
    fake.emit('playButtonStatus', 'PLAY');
    await flush();
    expect(playButton(screen)).toHaveTextContent('PLAY');
    expect(playButton(screen)).toBeEnabled();
  });

  it.each([
    ['a non-zero status', { check_online: { value: 1 } }, 'MAINTENANCE'],
    ['a negative status', { check_online: { value: -1 } }, 'MAINTENANCE'],
    ['an unreachable backend', { check_online: { error: 'could not reach the Kelvane backend' } }, 'OFFLINE'],
    ['a failing update check', { fetch_update: { error: 'boom' } }, 'OFFLINE'],
    ['a failing state request', { update_launcher_state: { error: 'boom' } }, 'OFFLINE'],
  ])('shows its own state for %s, without a toast', async (_name, answers, state) => {
    await renderApp({ answers });
    expect(playButton(screen)).toHaveTextContent(state);
    expect(playButton(screen)).toBeEnabled();
    expect(screen.queryAllByRole('status')).toHaveLength(0);
  });

  it('skips the state request when an event set the state during the check', async () => {
    const { fake } = await renderApp({ answers: { fetch_update: { pending: true } } });
    fake.emit('playButtonStatus', 'LOGIN');
    fake.resolve('fetch_update', null);
    await flush();
    expect(fake.callsOf('update_launcher_state')).toHaveLength(0);
    expect(playButton(screen)).toHaveTextContent('LOGIN');
  });

  it('waits for the settings load before checking anything', async () => {
    const { fake } = await renderApp({ answers: { 'plugin:store|load': { pending: true } } });
    expect(fake.commands()).not.toContain('check_online');
    fake.reject('plugin:store|load', 'no store');
    await flush();
    expect(fake.commands()).toContain('check_online');
  });

  it('downloads an offered launcher update with progress and a closing toast', async () => {
    const { fake } = await renderApp({
      answers: {
        fetch_update: { value: { currentVersion: '0.1.0', version: '0.2.0' } },
        install_update: { pending: true },
      },
    });
    expect(toastTexts()).toEqual(['Client outdated (v0.1.0)\nDownloading v0.2.0…']);
    expect(playButton(screen)).toHaveTextContent('UPDATING');
    const [{ onEvent }] = fake.callsOf('install_update');
    await act(async () => {
      fake.deliver(onEvent, { event: 'Started', data: { contentLength: 4096 } });
    });
    expect(screen.getByTestId('progress-label')).toHaveTextContent('Downloading update');
    expect(screen.getByTestId('progress-rate')).toHaveTextContent('-- · ETA --');
    await advance(2000);
    await act(async () => {
      fake.deliver(onEvent, { event: 'Progress', data: { chunkLength: 1024, contentLength: 4096, chunkName: 'part one' } });
    });
    expect(screen.getByTestId('progress-label')).toHaveTextContent('part one');
    expect(screen.getByTestId('progress-percent')).toHaveTextContent('25%');
    expect(screen.getByTestId('progress-rate')).toHaveTextContent('512.0 B/s · ETA 6s');
    await act(async () => {
      fake.deliver(onEvent, { event: 'Finished', data: {} });
    });
    expect(screen.queryByTestId('progress-card')).toBeNull();
    expect(toastTexts()).toContain('Update complete');
    fake.resolve('install_update', null);
    await flush();
    // Still "UPDATING" until the core publishes a state.
    expect(fake.callsOf('update_launcher_state')).toHaveLength(0);
    expect(playButton(screen)).toHaveTextContent('UPDATING');
  });

  it('goes offline when the launcher update fails, keeping the card as it was', async () => {
    const { fake } = await renderApp({
      answers: {
        fetch_update: { value: { currentVersion: '0.1.0', version: '0.2.0' } },
        install_update: { pending: true },
      },
    });
    const [{ onEvent }] = fake.callsOf('install_update');
    await act(async () => {
      fake.deliver(onEvent, { event: 'Started', data: { contentLength: 100 } });
    });
    fake.reject('install_update', 'no update feed is configured yet');
    await flush();
    expect(playButton(screen)).toHaveTextContent('OFFLINE');
    expect(screen.getByTestId('progress-card')).toBeInTheDocument();
  });
});

describe('event subscriptions', () => {
  it('releases every subscription when the page unmounts', async () => {
    const { fake, unmount } = await renderApp();
    const events = ['playButtonStatus', 'notification', 'progressBar', 'progressPausable', 'progressStatus'];
    expect(events.map((e) => fake.listening(e))).toEqual([1, 1, 1, 1, 1]);
    unmount();
    await flush();
    expect(events.map((e) => fake.listening(e))).toEqual([0, 0, 0, 0, 0]);
  });
});

describe('splash', () => {
  it('covers the page for 3.75 s, then shows the main view', async () => {
    await renderApp({ splash: true });
    expect(screen.getByTestId('splash')).toBeInTheDocument();
    expect(screen.queryByTestId('play-button')).toBeNull();
    await advance(3749);
    expect(screen.getByTestId('splash')).toBeInTheDocument();
    await advance(1);
    expect(screen.queryByTestId('splash')).toBeNull();
    expect(playButton(screen)).toBeInTheDocument();
  });
});

describe('state refresh', () => {
  it('refreshes on the 180 s timer and on focus only when 180 s have passed', async () => {
    const { fake } = await renderApp();
    fake.emit('playButtonStatus', 'PLAY');
    await flush();
    const refreshes = () => fake.callsOf('update_launcher_state').length;
    const atStart = refreshes();
    window.dispatchEvent(new Event('focus'));
    await flush();
    expect(refreshes()).toBe(atStart);
    await advance(180000);
    expect(refreshes()).toBe(atStart + 1);
    await advance(179000);
    window.dispatchEvent(new Event('focus'));
    await flush();
    expect(refreshes()).toBe(atStart + 1);
    await advance(999);
    await advance(2);
    // The timer fired again at 360 s, so a focus now is too soon.
    expect(refreshes()).toBe(atStart + 2);
    await advance(150000);
    window.dispatchEvent(new Event('focus'));
    await flush();
    expect(refreshes()).toBe(atStart + 2);
    await advance(31000);
    window.dispatchEvent(new Event('focus'));
    await flush();
    expect(refreshes()).toBe(atStart + 3);
  });

  it.each(['UPDATING', 'LOADING'])('never refreshes in %s', async (state) => {
    const { fake } = await renderApp({ answers: { update_launcher_state: { value: 'LOADING' } } });
    fake.emit('playButtonStatus', state);
    await flush();
    const before = fake.callsOf('update_launcher_state').length;
    await advance(400000);
    window.dispatchEvent(new Event('focus'));
    await flush();
    expect(fake.callsOf('update_launcher_state')).toHaveLength(before);
  });

  it('does not refresh while a click action runs', async () => {
    const { fake } = await renderApp({ answers: { game_launch: { pending: true } } });
    fake.emit('playButtonStatus', 'PLAY');
    await flush();
    fireEvent.click(playButton(screen));
    await flush();
    const before = fake.callsOf('update_launcher_state').length;
    await advance(400000);
    expect(fake.callsOf('update_launcher_state')).toHaveLength(before);
  });
});

describe('play button clicks', () => {
  it.each([
    ['DOWNLOAD', 'install_game'],
    ['UPDATE', 'install_game'],
    ['RETRY UPDATE', 'install_game'],
    ['PLAY', 'game_launch'],
    ['MAINTENANCE', 'update_launcher_state'],
    ['SOMETHING NEW', 'update_launcher_state'],
  ])('a click in %s sends %s', async (state, command) => {
    const { fake } = await renderApp();
    fake.emit('playButtonStatus', state);
    await flush();
    const before = fake.commands().length;
    fireEvent.click(playButton(screen));
    await flush();
    expect(fake.commands().slice(before)).toEqual([command]);
  });

  it.each([
    ['install_game', 'DOWNLOAD', 'not enough free space: 2.0 GiB needed, 1.0 GiB available'],
    ['game_launch', 'PLAY', 'Sign in before playing.'],
    ['update_launcher_state', 'MAINTENANCE', 'could not reach the Kelvane backend'],
  ])('a rejected %s shows its text as an error toast', async (command, state, text) => {
    const { fake } = await renderApp();
    fake.emit('playButtonStatus', state);
    await flush();
    fake.answer(command, { error: text });
    fireEvent.click(playButton(screen));
    await flush();
    const toast = screen.getByRole('status');
    expect(toast).toHaveAttribute('data-level', 'error');
    expect(toast).toHaveTextContent(text);
  });

  it('sends game_launch once for two quick clicks and stays disabled until the game ends', async () => {
    const { fake } = await renderApp({ answers: { game_launch: { pending: true } } });
    fake.emit('playButtonStatus', 'PLAY');
    await flush();
    fireEvent.click(playButton(screen));
    fireEvent.click(playButton(screen));
    await flush();
    expect(fake.callsOf('game_launch')).toHaveLength(1);
    expect(playButton(screen)).toBeDisabled();
    fake.resolve('game_launch', 0);
    await flush();
    expect(playButton(screen)).toBeEnabled();
  });

  it.each([
    ['the backend answers', { value: 0 }, ['check_online', 'update_launcher_state'], null],
    ['the backend is in maintenance', { value: 1 }, ['check_online'], 'A connection to the server could not be established.'],
    ['the backend is still down', { error: 'could not reach the Kelvane backend' }, ['check_online'], 'could not reach the Kelvane backend'],
  ])('a click in OFFLINE when %s', async (_name, answer, commands, toast) => {
    const { fake } = await renderApp({ answers: { check_online: { error: 'could not reach the Kelvane backend' } } });
    expect(playButton(screen)).toHaveTextContent('OFFLINE');
    fake.answer('check_online', answer);
    const before = fake.commands().length;
    fireEvent.click(playButton(screen));
    await flush();
    expect(fake.commands().slice(before)).toEqual(commands);
    expect(toastTexts()).toEqual(toast ? [toast] : []);
    expect(playButton(screen)).toHaveTextContent('OFFLINE');
  });

  it.each([
    [
      'the browser opens and the link was copied',
      { sign_in_link: { value: 'https://discord.example/authorize' } },
      'info',
      "Finish signing in with Discord in your browser.\nDidn't open? The sign-in link is on your clipboard - paste it into your browser.",
    ],
    [
      'the browser opens and there is no link',
      { sign_in_link: { error: 'x' } },
      'info',
      'Finish signing in with Discord in your browser.',
    ],
    [
      'no browser opens and the link was copied',
      { sign_in_link: { value: 'https://discord.example/authorize' }, login: { error: 'Could not open a browser.' } },
      'error',
      "We couldn't find a browser to open.\nThe sign-in link is on your clipboard - paste it into your browser.",
    ],
    [
      'no browser opens and nothing was copied',
      {
        sign_in_link: { value: 'https://discord.example/authorize' },
        login: { error: 'Could not open a browser.' },
        'plugin:clipboard-manager|write_text': { error: 'denied' },
      },
      'error',
      "We couldn't find a browser to open.\nCopy the sign-in link from Settings and paste it into your browser.",
    ],
  ])('login when %s', async (_name, answers, level, text) => {
    const { fake } = await renderApp({ answers });
    fake.emit('playButtonStatus', 'LOGIN');
    await flush();
    fireEvent.click(playButton(screen));
    await flush();
    expect(fake.commands()).toContain('login');
    const toast = screen.getByRole('status');
    expect(toast).toHaveAttribute('data-level', level);
    expect(toast.firstChild.textContent).toBe(text);
  });

  it('copies the sign-in link before opening the browser and pauses the button for 5 s', async () => {
    const { fake } = await renderApp({ answers: { sign_in_link: { value: 'https://discord.example/a?b=c' } } });
    fake.emit('playButtonStatus', 'LOGIN');
    await flush();
    fireEvent.click(playButton(screen));
    await flush();
    expect(fake.clipboard).toEqual(['https://discord.example/a?b=c']);
    const order = fake.calls.map((c) => c.cmd);
    expect(order.indexOf('plugin:clipboard-manager|write_text')).toBeLessThan(order.indexOf('login'));
    expect(playButton(screen)).toBeDisabled();
    await advance(4999);
    expect(playButton(screen)).toBeDisabled();
    await advance(1);
    expect(playButton(screen)).toBeEnabled();
  });
});

describe('notifications and progress events', () => {
  it('turns notifications into toasts by level and drops a repeat of the newest', async () => {
    const { fake } = await renderApp();
    fake.emit('notification', ['Successfully logged out!', 1]);
    fake.emit('notification', ['Successfully logged out!', 1]);
    fake.emit('notification', ['Failed to download and extract: disk full', 2]);
    fake.emit('notification', ['line one\nline two', 7]);
    await flush();
    const toasts = screen.getAllByRole('status');
    expect(toasts.map((t) => t.getAttribute('data-level'))).toEqual(['success', 'error', 'info']);
    expect(toasts[2].firstChild.textContent).toBe('line one\nline two');
  });

  it('renders notification text as text, never as markup', async () => {
    const { fake } = await renderApp();
    fake.emit('notification', ['<img src=x onerror="window.hacked=1"><b>bold</b>', 2]);
    await flush();
    const toast = screen.getByRole('status');
    expect(toast.querySelector('img')).toBeNull();
    expect(toast.firstChild.textContent).toBe('<img src=x onerror="window.hacked=1"><b>bold</b>');
  });

  it('removes a toast after 15 s or when dismissed, each on its own timer', async () => {
    const { fake } = await renderApp();
    fake.emit('notification', ['first', 0]);
    await flush();
    await advance(10000);
    fake.emit('notification', ['second', 0]);
    fake.emit('notification', ['third', 0]);
    await flush();
    fireEvent.click(within(screen.getAllByRole('status')[2]).getByRole('button', { name: 'Dismiss notification' }));
    await flush();
    expect(toastTexts()).toEqual(['first', 'second']);
    await advance(5000);
    expect(toastTexts()).toEqual(['second']);
    await advance(10000);
    expect(toastTexts()).toEqual([]);
  });

  it('drives the card from progress events with rate, time left and pause', async () => {
    const { fake } = await renderApp({ answers: { pause_download: { error: 'Nothing is downloading right now.' } } });
    await advance(100);
    fake.emit('progressBar', true);
    await flush();
    expect(screen.queryByTestId('progress-card')).toBeNull();
    fake.emit('progressPausable', true);
    fake.emit('progressStatus', [0, 10 * 1048576, 'Downloading game']);
    await flush();
    expect(screen.getByTestId('progress-rate')).toHaveTextContent('-- · ETA --');
    await advance(1000);
    fake.emit('progressStatus', [1048576, 10 * 1048576, 'Downloading game']);
    await flush();
    expect(screen.getByTestId('progress-percent')).toHaveTextContent('10%');
    expect(screen.getByTestId('progress-counts')).toHaveTextContent('1.0 MiB / 10.0 MiB');
    expect(screen.getByTestId('progress-rate')).toHaveTextContent('1.0 MiB/s · ETA 9s');
    expect(screen.getByTestId('progress-fill')).toHaveStyle({ width: '10%' });

    fireEvent.click(screen.getByRole('button', { name: 'Pause' }));
    expect(screen.queryByRole('button', { name: 'Pause' })).toBeNull();
    await flush();
    expect(fake.callsOf('pause_download')).toHaveLength(1);
    expect(toastTexts()).toEqual(['Nothing is downloading right now.']);
    expect(screen.getByTestId('progress-card')).toBeInTheDocument();

    fake.emit('progressBar', false);
    await flush();
    expect(screen.queryByTestId('progress-card')).toBeNull();
    fake.emit('progressBar', true);
    fake.emit('progressStatus', [5, 10, 'Verifying game files']);
    await flush();
    expect(screen.getByTestId('progress-rate')).toHaveTextContent('-- · ETA --');
  });

  it('shows an unknown total as an indeterminate bar with only the pause button below', async () => {
    const { fake } = await renderApp();
    fake.emit('progressStatus', [12, 0, '']);
    await flush();
    expect(screen.getByTestId('progress-label')).toHaveTextContent('Working…');
    expect(screen.getByTestId('progress-indeterminate')).toBeInTheDocument();
    expect(screen.queryByTestId('progress-percent')).toBeNull();
    expect(screen.queryByTestId('progress-counts')).toBeNull();
    fake.emit('progressPausable', true);
    await flush();
    expect(screen.getByRole('button', { name: 'Pause' })).toBeInTheDocument();
    expect(screen.queryByTestId('progress-rate')).toBeNull();
  });
});

const failing = (id, install = `sudo apt install ${id}`) => ({
  id,
  title: `${id} missing`,
  impact: `no ${id}`,
  ok: false,
  severity: 'degraded',
  install,
});
const badReport = (...checks) => ({ distro: 'Debian GNU/Linux 12', checks, allOk: false, hasBlocking: false });

describe('system check at start', () => {
  it('shows the dialog after the splash when a failing check is not hidden', async () => {
    await renderApp({
      splash: true,
      answers: { preflight: { value: badReport(failing('h264'), failing('alsa')) } },
      store: { dismissed_checks: 'h264' },
    });
    expect(screen.queryByRole('dialog')).toBeNull();
    await advance(3750);
    const dialog = screen.getByRole('dialog', { name: 'Optional components missing' });
    // Hidden checks still show once the dialog is up.
    expect(within(dialog).getAllByTestId('check-row')).toHaveLength(2);
  });

  it('shows nothing when every failing check was hidden', async () => {
    await renderApp({
      answers: { preflight: { value: badReport(failing('h264'), failing('alsa')) } },
      store: { dismissed_checks: 'alsa,h264' },
    });
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it.each([
    ["Don't show again", 'h264,alsa'],
    ['Continue', 'browser'],
  ])('%s closes the dialog and leaves dismissed_checks as %s', async (button, stored) => {
    const { fake } = await renderApp({
      answers: { preflight: { value: badReport(failing('h264'), failing('alsa', null)) } },
      store: { dismissed_checks: 'browser' },
    });
    fireEvent.click(screen.getByRole('button', { name: button }));
    await flush();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(fake.storeData.dismissed_checks).toBe(stored);
  });

  it('closes on Escape without storing', async () => {
    const { fake } = await renderApp({ answers: { preflight: { value: badReport(failing('h264')) } } });
    fireEvent.keyDown(window, { key: 'Escape' });
    await flush();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(fake.callsOf('plugin:store|set')).toHaveLength(0);
  });
});

describe('main view links', () => {
  it('opens the web site and Discord, ignoring rejections, and opens About', async () => {
    const { fake } = await renderApp({ answers: { open_external_url: { error: 'could not open your browser' } } });
    fireEvent.click(screen.getByRole('button', { name: 'Website' }));
    fireEvent.click(screen.getByRole('button', { name: 'Discord' }));
    await flush();
    expect(fake.callsOf('open_external_url')).toEqual([
      { url: 'https://kelvane.example' },
      { url: 'https://discord.kelvane.example/invite' },
    ]);
    expect(screen.queryAllByRole('status')).toHaveLength(0);
    fireEvent.click(screen.getByRole('button', { name: 'About' }));
    await flush();
    expect(screen.getByRole('dialog', { name: 'About Kelvane Launcher' })).toBeInTheDocument();
  });

  it('minimises and closes the window through the shell', async () => {
    const { fake } = await renderApp();
    fireEvent.click(screen.getByRole('button', { name: 'Minimise window' }));
    fireEvent.click(screen.getByRole('button', { name: 'Close window' }));
    await flush();
    expect(fake.callsOf('plugin:window|minimize')).toEqual([{ label: 'main' }]);
    expect(fake.callsOf('plugin:window|close')).toEqual([{ label: 'main' }]);
  });
});
