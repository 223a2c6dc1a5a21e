import { describe, it, expect } from 'vitest';
import { EMPTY_TOASTS, dismissToast, levelName, pushToast } from './toasts.js';

const push = (state, ...msgs) => msgs.reduce((s, m) => pushToast(s, 'info', m), state);

describe('toast queue', () => {
  it('drops a message equal to the newest toast, whatever its level', () => {
    let s = pushToast(EMPTY_TOASTS, 'info', 'Saved');
    s = pushToast(s, 'error', 'Saved');
    expect(s.list.map((t) => t.message)).toEqual(['Saved']);
  });

  it('adds a message again once another toast came between, and one equal to an older toast', () => {
    const s = push(EMPTY_TOASTS, 'a', 'b', 'a', 'b');
    expect(s.list.map((t) => t.message)).toEqual(['a', 'b', 'a', 'b']);
  });

  it('keeps the newest five and gives every added toast the next id', () => {
    const s = push(EMPTY_TOASTS, '1', '2', '3', '4', '5', '6');
    expect(s.list.map((t) => t.message)).toEqual(['2', '3', '4', '5', '6']);
    expect(s.list.map((t) => t.id)).toEqual([2, 3, 4, 5, 6]);
  });

  it('dismisses by id and ignores ids already gone', () => {
    const s = push(EMPTY_TOASTS, 'a', 'b');
    expect(dismissToast(s, 1).list.map((t) => t.message)).toEqual(['b']);
    expect(dismissToast(s, 99)).toBe(s);
  });

  it.each([
    [0, 'info'],
    [1, 'success'],
    [2, 'error'],
    [3, 'info'],
    [-1, 'info'],
    ['2', 'info'],
    [null, 'info'],
  ])('notification level %s shows as %s', (level, name) => {
    expect(levelName(level)).toBe(name);
  });
});
