import { act, render } from '@testing-library/react';
import { vi } from 'vitest';
import App from '../App.jsx';
import { installFakeIpc } from './fakeIpc.js';

// Lets every queued promise chain run (fake timers do not drive microtasks by themselves).
export async function flush(rounds = 40) {
  for (let i = 0; i < rounds; i += 1) {
    await act(async () => {
      await Promise.resolve();
    });
  }
}

export async function advance(ms) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
  await flush();
}

export const ONLINE = {
  check_online: { value: 0 },
  fetch_update: { value: null },
  preflight: { value: { distro: 'Debian GNU/Linux 12', checks: [], allOk: true, hasBlocking: false } },
  media_support: { value: { video: false, audioSink: true, h264: false } },
  setup_music: { value: false },
};

// Renders the whole page over a fake transport, past the splash unless asked otherwise.
export async function renderApp({ answers = {}, store = {}, splash = false } = {}) {
  const fake = installFakeIpc({ answers: { ...ONLINE, ...answers }, store });
  const view = render(<App skipSplash={!splash} />);
  await flush();
  return { fake, ...view };
}

export function playButton(screen) {
  return screen.getByTestId('play-button');
}
