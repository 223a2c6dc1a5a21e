import { describe, it, expect } from 'vitest';
import { formatBytes, formatEta, formatRate, percentText } from './format.js';

describe('progress formatters', () => {
  it.each([
    [0, '0 B'],
    [-5, '0 B'],
    [NaN, '0 B'],
    [Infinity, '0 B'],
    ['12', '0 B'],
    [0.5, '0.5 B'],
    [1023, '1023.0 B'],
    [1024, '1.0 KiB'],
    [1536, '1.5 KiB'],
    [1024 * 1.25, '1.3 KiB'],
    [1024 ** 5 * 3, '3.0 PiB'],
    [1024 ** 6, '1024.0 PiB'],
  ])('formatBytes(%s) is %s', (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });

  it.each([
    [2621440, '2.5 MiB/s'],
    [0, '--'],
    [-1, '--'],
    [NaN, '--'],
    [0.04, '0.0 B/s'],
  ])('formatRate(%s) is %s', (n, text) => {
    expect(formatRate(n)).toBe(text);
  });

  it.each([
    [3725, '1h 2m'],
    [90061, '25h 1m'],
    [125, '2m 5s'],
    [59.9, '59s'],
    [0.4, '0s'],
    [0, '--'],
    [-3, '--'],
    [Infinity, '--'],
  ])('formatEta(%s) is %s', (s, text) => {
    expect(formatEta(s)).toBe(text);
  });

  it.each([
    [995, 1000, '100%'],
    [994, 1000, '99%'],
    [5, 1000, '1%'],
    [3000, 1000, '100%'],
  ])('percentage of %s of %s rounds halves up and caps at 100', (done, total, text) => {
    expect(percentText(done, total)).toBe(text);
  });
});
