import { describe, it, expect } from 'vitest';
import { buttonLook, clickRoad } from './launcherState.js';

describe('launcher state on the play button', () => {
  it.each([
    // state, disabled, spinner, glows, background class, text class
    ['PLAY', false, false, true, 'bg-accent', 'text-black'],
    ['DOWNLOAD', false, false, true, 'bg-accent', 'text-black'],
    ['UPDATE', false, false, true, 'bg-accent', 'text-black'],
    ['LOGIN', false, false, true, 'bg-info', 'text-white'],
    ['PLAYING', true, true, false, 'bg-accent-dim', 'text-white/80'],
    ['UPDATING', true, true, false, 'bg-warn', 'text-black'],
    ['LOADING', true, true, false, 'bg-surface-3', 'text-white/60'],
    ['OFFLINE', false, false, false, 'bg-danger', 'text-white'],
    ['MAINTENANCE', false, false, false, 'bg-danger', 'text-white'],
    ['RETRY UPDATE', false, false, true, 'bg-danger', 'text-white'],
    ['SOMETHING NEW', false, false, false, 'bg-surface-3', 'text-white/60'],
  ])('%s: disabled %s, spinner %s, glow %s', (state, disabled, spinner, glows, bg, text) => {
    const look = buttonLook(state, false);
    expect(look).toMatchObject({ disabled, spinner, glows });
    expect(look.className.split(' ')).toEqual(expect.arrayContaining([bg, text]));
  });

  it.each(['PLAY', 'LOGIN', 'RETRY UPDATE', 'OFFLINE'])('a busy button in %s is disabled and does not glow', (state) => {
    expect(buttonLook(state, true)).toMatchObject({ disabled: true, glows: false });
  });

  it.each([
    ['LOGIN', 'login'],
    ['DOWNLOAD', 'install'],
    ['UPDATE', 'install'],
    ['RETRY UPDATE', 'install'],
    ['PLAY', 'play'],
    ['OFFLINE', 'online'],
    ['MAINTENANCE', 'refresh'],
    ['PLAYING', 'refresh'],
    ['UPDATING', 'refresh'],
    ['LOADING', 'refresh'],
    ['Retry update', 'refresh'],
  ])('a click in %s takes the %s road', (state, road) => {
    expect(clickRoad(state)).toBe(road);
  });
});
