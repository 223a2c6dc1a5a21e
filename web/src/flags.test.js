import { describe, it, expect } from 'vitest';
import { isSurprise } from './flags.js';

describe('surprise video rule', () => {
  it.each([
    ['1 April, any draw', new Date(2026, 3, 1, 23, 59), 0.99, true],
    ['1 April at midnight', new Date(2027, 3, 1, 0, 0), 0.5, true],
    ['another day, draw below 0.01', new Date(2026, 5, 9), 0.0099, true],
    ['another day, draw of 0.01', new Date(2026, 5, 9), 0.01, false],
    ['31 March', new Date(2026, 2, 31, 23, 59), 0.5, false],
    ['1 May', new Date(2026, 4, 1), 0.5, false],
  ])('%s', (_name, date, draw, expected) => {
    expect(isSurprise(date, draw)).toBe(expected);
  });
});
