import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest';
import { render, screen, fireEvent } from '@testing-library/react';
import BackgroundMedia, { wantsVideo } from './BackgroundMedia.jsx';
import { installFakeIpc } from '../test/fakeIpc.js';
import { advance, flush } from '../test/helpers.jsx';

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(HTMLMediaElement.prototype, 'play').mockImplementation(() => Promise.resolve());
  vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const VIDEO = { video: true, audioSink: true, h264: true };

async function mount(props, support = { value: VIDEO }) {
  const fake = installFakeIpc({ answers: { media_support: support } });
  const view = render(<BackgroundMedia ready preferStatic={false} surprise={false} {...props} />);
  await flush();
  return { fake, ...view };
}

describe('background media', () => {
  it.each([
    ['all clear', { ready: true, preferStatic: false, failed: false, support: VIDEO }, true],
    ['settings still loading', { ready: false, preferStatic: false, failed: false, support: VIDEO }, false],
    ['still image chosen', { ready: true, preferStatic: true, failed: false, support: VIDEO }, false],
    ['a failure marked', { ready: true, preferStatic: false, failed: true, support: VIDEO }, false],
    ['no answer yet', { ready: true, preferStatic: false, failed: false, support: null }, false],
    ['video "true" as text', { ready: true, preferStatic: false, failed: false, support: { video: 'true' } }, false],
  ])('video rule: %s', (_name, input, expected) => {
    expect(wantsVideo(input)).toBe(expected);
  });

  it('asks media_support once and shows the muted looping background video', async () => {
    const { fake } = await mount({});
    expect(fake.callsOf('media_support')).toHaveLength(1);
    const video = screen.getByTestId('background-video');
    expect(video.getAttribute('src')).toBe('https://media.kelvane.example/kelvane-bg1.mp4');
    expect(video.muted).toBe(true);
    expect(video.loop).toBe(true);
  });

  it('plays the surprise video with its sound', async () => {
    await mount({ surprise: true });
    const video = screen.getByTestId('background-video');
    expect(video.getAttribute('src')).toBe('https://media.kelvane.example/rickroll.mp4');
    expect(video.muted).toBe(false);
  });

  it('shows the still image when media_support fails', async () => {
    await mount({}, { error: 'x' });
    expect(screen.getByTestId('background-image')).toHaveAttribute('src', './background.png');
  });

  it('falls back to the still image when no frame came within 6 s, until the setting changes', async () => {
    const { rerender } = await mount({});
    Object.defineProperty(screen.getByTestId('background-video'), 'readyState', { value: 1 });
    await advance(5999);
    expect(screen.getByTestId('background-video')).toBeInTheDocument();
    await advance(1);
    expect(screen.getByTestId('background-image')).toBeInTheDocument();
    rerender(<BackgroundMedia ready preferStatic surprise={false} />);
    await flush();
    expect(screen.getByTestId('background-image')).toBeInTheDocument();
    rerender(<BackgroundMedia ready preferStatic={false} surprise={false} />);
    await flush();
    expect(screen.getByTestId('background-video')).toBeInTheDocument();
  });

  it('keeps a video that has a frame after 6 s', async () => {
    await mount({});
    Object.defineProperty(screen.getByTestId('background-video'), 'readyState', { value: 4 });
    await advance(6000);
    expect(screen.getByTestId('background-video')).toBeInTheDocument();
  });

  it.each([
    ['an error event', () => fireEvent.error(screen.getByTestId('background-video'))],
    ['a refused play request', null],
  ])('falls back to the still image on %s', async (_name, fail) => {
    if (!fail) HTMLMediaElement.prototype.play.mockImplementation(() => Promise.reject(new Error('NotAllowed')));
    await mount({});
    if (fail) fail();
    await flush();
    expect(screen.getByTestId('background-image')).toBeInTheDocument();
  });
});
