import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { distDir, fake, openPage, screenshot, startHarness, stopHarness, waitForListener } from './harness.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(async () => {
  await stopHarness(h);
});

// Every page closes clean: no script errors and nothing the security policy refused.
async function finish({ page, context, problems }) {
  const violations = await page.evaluate(() => window.__cspViolations);
  await context.close();
  assert.deepEqual(problems, []);
  assert.deepEqual(violations, []);
}

async function mainView(options) {
  const opened = await openPage(h, options);
  await opened.page.getByTestId('play-button').waitFor();
  await waitForListener(opened.page, 'playButtonStatus');
  return opened;
}

const rgb = (page, locator, prop) => locator.evaluate((el, p) => getComputedStyle(el)[p], prop);

describe('built page', () => {
  it('has no inline script and names only files it ships', () => {
    const html = fs.readFileSync(path.join(distDir, 'index.html'), 'utf8');
    assert.doesNotMatch(html, /<script(?![^>]*\bsrc=)[^>]*>/);
    const files = [...html.matchAll(/(?:src|href)="\.?\/?([^"]+)"/g)].map((m) => m[1]);
    assert.ok(files.some((f) => f.endsWith('.js')) && files.some((f) => f.endsWith('.css')));
    for (const f of files) assert.ok(fs.existsSync(path.join(distDir, f)), `${f} missing from the build`);
    for (const asset of ['background.png', 'felvorin-cat.gif']) assert.ok(fs.existsSync(path.join(distDir, asset)));
  });

  it('shows the splash with the cat, then the main view with the title bar', async () => {
    // The splash's timer waits for the test's clock, so a slow machine cannot end it early.
    const opened = await openPage(h, { splash: true, clock: true });
    const { page } = opened;
    const splash = page.getByTestId('splash');
    await splash.waitFor();
    await page.waitForFunction(() => {
      const img = document.querySelector('[data-testid="splash"] img');
      return img && img.complete && img.naturalWidth === 215 && img.naturalHeight === 220;
    });
    assert.equal(await page.getByTestId('play-button').count(), 0);
    // Its animations are left running: finished, the splash would have faded out.
    await page.waitForTimeout(1500);
    await screenshot(page, 'splash', 'allow');
    await page.clock.runFor(4000); // past the splash's 3.75 s on screen
    await page.getByTestId('play-button').waitFor({ timeout: 15000 });
    assert.equal(await splash.count(), 0);
    assert.equal(await page.locator('[data-kelvane-drag-region]').first().textContent(), 'KELVANE');
    await page.getByRole('button', { name: 'Minimise window' }).click();
    await page.getByRole('button', { name: 'Close window' }).click();
    assert.deepEqual(await fake.callsOf(page, 'plugin:window|minimize'), [{ label: 'main' }]);
    assert.deepEqual(await fake.callsOf(page, 'plugin:window|close'), [{ label: 'main' }]);
    await finish(opened);
  });

  it('shows each launcher state on the button with its colour and lock', async () => {
    const opened = await mainView();
    const { page } = opened;
    const button = page.getByTestId('play-button');
    const table = [
      ['PLAY', 'rgb(52, 208, 127)', true],
      ['DOWNLOAD', 'rgb(52, 208, 127)', true],
      ['UPDATE', 'rgb(52, 208, 127)', true],
      ['LOGIN', 'rgb(59, 130, 246)', true],
      ['PLAYING', 'rgb(31, 122, 76)', false],
      ['UPDATING', 'rgb(209, 168, 2)', false],
      ['OFFLINE', 'rgb(229, 72, 77)', true],
      ['MAINTENANCE', 'rgb(229, 72, 77)', true],
      ['RETRY UPDATE', 'rgb(229, 72, 77)', true],
    ];
    for (const [state, colour, enabled] of table) {
      await fake.emit(page, 'playButtonStatus', state);
      // The colour eases in, so wait for it to settle rather than read it once.
      await page.waitForFunction(
        ([s, c]) => {
          const el = document.querySelector('[data-testid="play-button"]');
          return el.textContent === s && getComputedStyle(el).backgroundColor === c;
        },
        [state, colour],
        { timeout: 3000 },
      );
      assert.equal(await button.isEnabled(), enabled, state);
      if (['PLAY', 'LOGIN', 'UPDATING', 'RETRY UPDATE'].includes(state)) {
        await screenshot(page, `state-${state.replace(' ', '-').toLowerCase()}`);
      }
    }
    await finish(opened);
  });

  it('sends game_launch on a click in PLAY and stays locked until the game ends', async () => {
    const opened = await mainView({ answers: { game_launch: { pending: true } } });
    const { page } = opened;
    await fake.emit(page, 'playButtonStatus', 'PLAY');
    const button = page.getByTestId('play-button');
    await page.waitForFunction(() => !document.querySelector('[data-testid="play-button"]').disabled);
    await button.click();
    await page.waitForFunction(() => document.querySelector('[data-testid="play-button"]').disabled);
    assert.equal((await fake.callsOf(page, 'game_launch')).length, 1);
    await fake.resolve(page, 'game_launch', 0);
    await page.waitForFunction(() => !document.querySelector('[data-testid="play-button"]').disabled);
    await finish(opened);
  });

  it('signs in from LOGIN: copies the link, opens the browser, tells the player', async () => {
    const opened = await mainView({ answers: { sign_in_link: { value: 'https://discord.example/oauth2/authorize?x=1' } } });
    const { page } = opened;
    await fake.emit(page, 'playButtonStatus', 'LOGIN');
    await page.getByTestId('play-button').getByText('LOGIN').waitFor();
    await page.getByTestId('play-button').click();
    const toast = page.getByRole('status');
    await toast.waitFor();
    assert.match(await toast.textContent(), /^Finish signing in with Discord in your browser\./);
    assert.deepEqual(await fake.clipboard(page), ['https://discord.example/oauth2/authorize?x=1']);
    assert.equal((await fake.callsOf(page, 'login')).length, 1);
    assert.equal(await page.getByTestId('play-button').isDisabled(), true);
    await finish(opened);
  });

  it('drives the progress card from progress events and pauses', async () => {
    const opened = await mainView();
    const { page } = opened;
    await waitForListener(page, 'progressStatus');
    await fake.emit(page, 'progressBar', true);
    await fake.emit(page, 'progressPausable', true);
    await fake.emit(page, 'progressStatus', [0, 8 * 1073741824, 'Downloading game files']);
    await fake.emit(page, 'progressStatus', [3 * 1073741824, 8 * 1073741824, 'Downloading game files']);
    const card = page.getByTestId('progress-card');
    await card.waitFor();
    await page.getByTestId('progress-percent').getByText('38%').waitFor();
    assert.equal(await page.getByTestId('progress-counts').textContent(), '3.0 GiB / 8.0 GiB');
    assert.match(await page.getByTestId('progress-rate').textContent(), / · ETA /);
    await screenshot(page, 'progress');
    await page.getByRole('button', { name: 'Pause' }).click();
    await page.getByRole('button', { name: 'Pause' }).waitFor({ state: 'detached' });
    assert.equal((await fake.callsOf(page, 'pause_download')).length, 1);
    await fake.emit(page, 'progressBar', false);
    await card.waitFor({ state: 'detached' });
    await finish(opened);
  });

  it('shows an error notification as a red toast, as text', async () => {
    const opened = await mainView();
    const { page } = opened;
    await waitForListener(page, 'notification');
    await fake.emit(page, 'notification', ['Failed to download and extract: <b>disk</b> full', 2]);
    const toast = page.getByRole('status');
    await toast.waitFor();
    assert.equal(await toast.locator('div').first().textContent(), 'Failed to download and extract: <b>disk</b> full');
    assert.equal(await toast.locator('b').count(), 0);
    assert.equal(await rgb(page, toast, 'color'), 'rgb(229, 72, 77)');
    await screenshot(page, 'toast-error');
    await finish(opened);
  });

  it('saves a setting from the drawer through the store commands', async () => {
    const opened = await mainView({
      answers: {
        session_info: { value: { loggedIn: true, insecureStorage: false } },
        detect_compat_tools: { value: { supported: true, wine: true, proton: ['/s/Proton 9.0/proton'], runtimes: {}, steamRoot: '/s' } },
      },
      store: { compat_tool: 'proton' },
    });
    const { page } = opened;
    await page.getByRole('button', { name: 'Settings' }).click();
    const drawer = page.getByRole('dialog', { name: 'Settings' });
    await drawer.waitFor();
    await page.getByText('Signed in with Discord').waitFor();
    await page.getByText('Version 0.1.0 · Community launcher').waitFor();
    await screenshot(page, 'settings-drawer');
    await page.getByText('Static background').click();
    await page.waitForFunction(() => window.__fake.saves > 0);
    const store = await fake.storeData(page);
    assert.equal(store.static_background, true);
    assert.deepEqual(await fake.callsOf(page, 'plugin:store|set'), [{ rid: 1, key: 'static_background', value: true }]);
    assert.deepEqual(await fake.callsOf(page, 'plugin:store|save'), [{ rid: 1 }]);
    await page.keyboard.press('Escape');
    await drawer.waitFor({ state: 'detached' });
    await finish(opened);
  });

  const failingReport = {
    distro: 'Debian GNU/Linux 12 (bookworm)',
    allOk: false,
    hasBlocking: true,
    checks: [
      { id: 'browser', title: 'A web browser', impact: 'Sign-in cannot open Discord', ok: false, severity: 'blocking', install: 'sudo apt install firefox-esr' },
      { id: 'compat', title: 'Wine or Proton', impact: 'The game cannot start', ok: true, severity: 'blocking', install: 'sudo apt install wine' },
      { id: 'h264', title: 'H.264 video decoder', impact: 'No video background', ok: false, severity: 'degraded', install: 'sudo apt install gstreamer1.0-libav' },
    ],
  };

  it('shows the system-check dialog at start with the failing checks', async () => {
    const opened = await mainView({ answers: { preflight: { value: failingReport } } });
    const { page } = opened;
    const dialog = page.getByRole('dialog', { name: 'Some things are missing' });
    await dialog.waitFor();
    assert.equal(await dialog.getByTestId('check-row').count(), 2);
    await screenshot(page, 'system-check');
    await dialog.getByRole('button', { name: 'Copy all commands' }).click();
    await dialog.getByRole('button', { name: 'copied' }).waitFor();
    assert.deepEqual(await fake.clipboard(page), ['sudo apt install firefox-esr && sudo apt install gstreamer1.0-libav']);
    await dialog.getByRole('button', { name: "Don't show again" }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.waitForFunction(() => window.__fake.saves > 0);
    assert.equal((await fake.storeData(page)).dismissed_checks, 'browser,h264');
    await finish(opened);
  });

  it('keeps the system-check dialog away when its failing checks were dismissed', async () => {
    const opened = await mainView({ answers: { preflight: { pending: true } }, store: { dismissed_checks: 'browser,h264' } });
    const { page } = opened;
    await page.waitForFunction(() => window.__fake.pendingCount('preflight') === 1);
    await fake.resolve(page, 'preflight', failingReport);
    // A toast sent after the answer renders after anything the answer caused.
    await fake.emit(page, 'notification', ['after the check', 0]);
    await page.getByRole('status').waitFor();
    assert.equal(await page.getByRole('dialog').count(), 0);
    await finish(opened);
  });

  it('shows the About dialog with the version', async () => {
    const opened = await mainView();
    const { page } = opened;
    await page.getByRole('button', { name: 'About' }).click();
    const dialog = page.getByRole('dialog', { name: 'About Kelvane Launcher' });
    await dialog.getByText('A community launcher for Project Kelvane · v0.1.0').waitFor();
    await screenshot(page, 'about');
    await dialog.getByRole('button', { name: 'Close' }).click();
    await dialog.waitFor({ state: 'detached' });
    await finish(opened);
  });

  it('plays, skips and sets the volume from the music controls', async () => {
    const opened = await mainView({
      answers: {
        setup_music: { value: true },
        music_status: { value: [0.2, false, true] },
        switch_song: { seq: [{ value: 'Harbour Lights at the End of the Long Northern Road' }, { value: 'Frostline' }] },
        toggle_music: { value: false },
      },
    });
    const { page } = opened;
    const controls = page.getByTestId('music-controls');
    await controls.waitFor();
    assert.equal(await page.getByRole('slider', { name: 'Launcher volume' }).inputValue(), '10');
    await screenshot(page, 'main-with-music');
    await page.getByRole('button', { name: 'Next track' }).click();
    await page.getByTestId('music-title').getByText('Frostline').waitFor();
    await page.getByRole('button', { name: 'Pause' }).click();
    await page.getByRole('button', { name: 'Play' }).waitFor();
    await page.getByRole('slider', { name: 'Launcher volume' }).fill('25');
    await page.waitForFunction(() => window.__fake.callsOf('change_volume').some((a) => a.volume === 25));
    assert.deepEqual((await fake.callsOf(page, 'switch_song')).map((a) => a.mode), ['', 'next']);
    await finish(opened);
  });

  it('falls back to the still image when the background video cannot load', async () => {
    const opened = await mainView({ answers: { media_support: { value: { video: true, audioSink: true, h264: true } } } });
    const { page } = opened;
    await page.getByTestId('background-image').waitFor({ state: 'attached' });
    await page.waitForFunction(() => document.querySelector('[data-testid="background-image"]').naturalWidth === 1920);
    await finish(opened);
  });
});
