// Shared set-up of the end-to-end run: the built page behind a loopback server
// with the release policy, headless Chromium, and the fake transport injected
// before any page script runs.
import fs from 'node:fs';
import path from 'node:path';
import os from 'node:os';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { installFakeIpc } from '../src/test/fakeIpc.js';
import { releasePolicy, startServer } from './server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const webDir = path.resolve(here, '..');
export const endpoints = JSON.parse(fs.readFileSync(path.resolve(webDir, '../config/endpoints.json'), 'utf8'));
export const distDir = path.resolve(process.env.KELVANE_WEB_DIST || path.join(webDir, 'dist'));
export const artifactsDir = path.resolve(process.env.KELVANE_E2E_ARTIFACTS || path.join(os.tmpdir(), 'kelvane-web-e2e'));

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export const ONLINE = {
  check_online: { value: 0 },
  fetch_update: { value: null },
  update_launcher_state: { value: 'PLAY' },
  preflight: { value: { distro: 'Debian GNU/Linux 12 (bookworm)', checks: [], allOk: true, hasBlocking: false } },
  media_support: { value: { video: false, audioSink: true, h264: false } },
  setup_music: { value: false },
  app_version: { value: '0.1.0' },
};

export async function startHarness() {
  if (!fs.existsSync(path.join(distDir, 'index.html'))) {
    throw new Error(`no built page in ${distDir}; run npm run build first`);
  }
  fs.mkdirSync(artifactsDir, { recursive: true });
  const { server, url } = await startServer(distDir, releasePolicy(endpoints));
  // The browser gets a home and XDG folders of its own, removed at the end.
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvane-web-e2e-home-'));
  const env = { ...process.env, HOME: home };
  for (const [name, sub] of [
    ['XDG_CONFIG_HOME', '.config'],
    ['XDG_CACHE_HOME', '.cache'],
    ['XDG_DATA_HOME', '.local/share'],
    ['XDG_STATE_HOME', '.local/state'],
  ]) {
    env[name] = path.join(home, sub);
    fs.mkdirSync(env[name], { recursive: true });
  }
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS, env });
  return { server, url, browser, home };
}

export async function stopHarness(h) {
  await h.browser?.close();
  await new Promise((resolve) => h.server?.close(resolve));
  if (h.home) fs.rmSync(h.home, { recursive: true, force: true });
}

// Opens the page with the fake transport; reduced motion skips the splash unless asked. With
// `clock`, the page's timers wait for the test to move its clock (page.clock).
export async function openPage(h, { answers = {}, store = {}, splash = false, clock = false } = {}) {
  const context = await h.browser.newContext({
    viewport: { width: 1100, height: 680 },
    reducedMotion: splash ? 'no-preference' : 'reduce',
  });
  // Nothing leaves the machine: every address but the loopback server is refused.
  await context.route(
    (u) => !u.href.startsWith(h.url),
    (route) => route.abort(),
  );
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  await page.addInitScript({
    content: `window.__cspViolations = [];
document.addEventListener('securitypolicyviolation', (e) => window.__cspViolations.push(e.violatedDirective + ' ' + e.blockedURI));
(${installFakeIpc.toString()})(${JSON.stringify({ answers: { ...ONLINE, ...answers }, store })});`,
  });
  if (clock) {
    // Installed, the clock still runs with real time: paused, it moves only when the test moves it.
    const start = Date.now();
    await page.clock.install({ time: start });
    await page.clock.pauseAt(start + 1000);
  }
  await page.goto(`${h.url}/index.html`);
  return { page, context, problems };
}

export function screenshot(page, name, animations = 'disabled') {
  return page.screenshot({ path: path.join(artifactsDir, `${name}.png`), animations });
}

export const fake = {
  emit: (page, event, payload) => page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]),
  callsOf: (page, cmd) => page.evaluate((c) => window.__fake.callsOf(c), cmd),
  commands: (page) => page.evaluate(() => window.__fake.commands()),
  answer: (page, cmd, spec) => page.evaluate(([c, s]) => window.__fake.answer(c, s), [cmd, spec]),
  resolve: (page, cmd, value) => page.evaluate(([c, v]) => window.__fake.resolve(c, v), [cmd, value]),
  listening: (page, event) => page.evaluate((e) => window.__fake.listening(e), event),
  storeData: (page) => page.evaluate(() => ({ ...window.__fake.storeData, __saves: window.__fake.saves })),
  clipboard: (page) => page.evaluate(() => [...window.__fake.clipboard]),
};

// Waits until the page has subscribed to an event, so an emitted event is heard.
export async function waitForListener(page, event) {
  await page.waitForFunction((e) => window.__fake && window.__fake.listening(e) > 0, event);
}
