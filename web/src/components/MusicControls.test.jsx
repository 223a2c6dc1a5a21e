import { describe, it, expect } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/react';
import MusicControls, { marqueeStep, sliderFromVolume } from './MusicControls.jsx';
import { installFakeIpc } from '../test/fakeIpc.js';
import { flush } from '../test/helpers.jsx';

const PLAYER = {
  setup_music: { value: true },
  music_status: { value: [0.2, false, true] },
  switch_song: (args) => ({ '': 'Harbour Lights', next: 'Frostline', prev: 'Old Roads' })[args.mode],
};

async function mount(answers = {}, props = {}) {
  const fake = installFakeIpc({ answers: { ...PLAYER, ...answers } });
  const errors = [];
  const view = render(<MusicControls onError={(t) => errors.push(t)} surprise={false} {...props} />);
  await flush();
  return { fake, errors, ...view };
}

describe('music controls', () => {
  it('sets up the player, reads its state and the title, and shows the volume on the 0..50 slider', async () => {
    const { fake } = await mount();
    expect(fake.commands()).toEqual(['setup_music', 'music_status', 'switch_song']);
    expect(fake.callsOf('switch_song')).toEqual([{ mode: '' }]);
    expect(screen.getByRole('slider', { name: 'Launcher volume' })).toHaveValue('10');
    expect(screen.getByRole('button', { name: 'Pause' })).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Mute' })).toBeInTheDocument();
    expect(screen.getByTestId('music-title')).toHaveTextContent('Harbour Lights');
    expect(screen.getByTestId('music-title')).toHaveAttribute('title', 'Harbour Lights');
  });

  it.each([
    ['no playable music', { setup_music: { value: false } }],
    ['a failed set-up', { setup_music: { error: 'x' } }],
    ['a failed status read', { music_status: { error: 'x' } }],
  ])('stays hidden with %s', async (_name, answers) => {
    await mount(answers);
    expect(screen.queryByTestId('music-controls')).toBeNull();
  });

  it('shows up after music has been staged, and hides again when a later set-up fails', async () => {
    const { fake } = await mount({ setup_music: { seq: [{ value: false }, { value: true }, { value: false }] } });
    expect(screen.queryByTestId('music-controls')).toBeNull();
    fake.emit('musicStaged', null);
    await flush();
    expect(screen.getByTestId('music-controls')).toBeInTheDocument();
    fake.emit('musicStaged', null);
    await flush();
    expect(screen.queryByTestId('music-controls')).toBeNull();
  });

  it('never sends a music command with the surprise video, not even after musicStaged', async () => {
    const { fake } = await mount({}, { surprise: true });
    fake.emit('musicStaged', null);
    await flush();
    expect(fake.commands()).toEqual([]);
    expect(screen.queryByTestId('music-controls')).toBeNull();
  });

  it.each([
    ['Mute', 'toggle_volume', true, 'Unmute'],
    ['Pause', 'toggle_music', false, 'Play'],
  ])('%s sends %s and shows the answer', async (button, command, answer, after) => {
    const { fake } = await mount({ [command]: { value: answer } });
    fireEvent.click(screen.getByRole('button', { name: button }));
    await flush();
    expect(fake.callsOf(command)).toHaveLength(1);
    expect(screen.getByRole('button', { name: after })).toBeInTheDocument();
  });

  it.each([
    ['Next track', 'next', 'Frostline'],
    ['Previous track', 'prev', 'Old Roads'],
  ])('%s switches the title and always shows Pause', async (button, mode, title) => {
    const { fake } = await mount({ music_status: { value: [0.2, false, false] } });
    expect(screen.getByRole('button', { name: 'Play' })).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: button }));
    await flush();
    expect(fake.callsOf('switch_song').at(-1)).toEqual({ mode });
    expect(screen.getByTestId('music-title')).toHaveTextContent(title);
    expect(screen.getByRole('button', { name: 'Pause' })).toBeInTheDocument();
  });

  it('reports a rejected button command and keeps the state', async () => {
    const { errors } = await mount({ toggle_music: { error: 'the music thread is gone' } });
    fireEvent.click(screen.getByRole('button', { name: 'Pause' }));
    await flush();
    expect(errors).toEqual(['the music thread is gone']);
    expect(screen.getByRole('button', { name: 'Pause' })).toBeInTheDocument();
  });

  it('follows musicPlaying from the game launch', async () => {
    const { fake } = await mount();
    fake.emit('musicPlaying', false);
    await flush();
    expect(screen.getByRole('button', { name: 'Play' })).toBeInTheDocument();
    fake.emit('musicPlaying', true);
    await flush();
    expect(screen.getByRole('button', { name: 'Pause' })).toBeInTheDocument();
  });

  it('sends each slider position without commit and commits on release and on blur', async () => {
    const { fake } = await mount({ change_volume: { error: 'ignored' } });
    const slider = screen.getByRole('slider', { name: 'Launcher volume' });
    for (const v of [11, 18, 25]) fireEvent.change(slider, { target: { value: String(v) } });
    fireEvent.pointerUp(slider);
    fireEvent.blur(slider);
    await flush();
    expect(fake.callsOf('change_volume')).toEqual([
      { volume: 11, commit: false },
      { volume: 18, commit: false },
      { volume: 25, commit: false },
      { volume: 25, commit: true },
      { volume: 25, commit: true },
    ]);
  });

  it('ends its subscriptions when removed', async () => {
    const { fake, unmount } = await mount();
    expect(fake.listening('musicPlaying')).toBe(1);
    unmount();
    await flush();
    expect(fake.listening('musicPlaying')).toBe(0);
    expect(fake.listening('musicStaged')).toBe(0);
  });
});

describe('volume and marquee rules', () => {
  it.each([
    [0.2, 10],
    [0.01, 1],
    [0.03, 2],
    [1, 50],
    [1.4, 50],
    [-0.2, 0],
    ['x', 0],
  ])('volume %s shows as slider %s', (volume, slider) => {
    expect(sliderFromVolume(volume)).toBe(slider);
  });

  it('bounces between the start and the end of the title', () => {
    let state = { pos: 0, dir: 1 };
    const seen = [];
    for (let i = 0; i < 14; i += 1) {
      state = marqueeStep(state.pos, state.dir, 2);
      seen.push(state.dir);
    }
    // 0.3 px a frame: turns back after reaching 2 px (7 frames), then heads home.
    expect(seen.indexOf(-1)).toBe(6);
    expect(seen.lastIndexOf(1)).toBe(13);
  });
});
