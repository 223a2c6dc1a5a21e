import { describe, it, expect } from 'vitest';
import { EMPTY_SAMPLER, sampleProgress } from './progress.js';

function feed(samples) {
  let sampler = EMPTY_SAMPLER;
  const views = [];
  for (const [t, status] of samples) {
    const next = sampleProgress(sampler, status, t);
    sampler = next.sampler;
    views.push(next.view);
  }
  return views;
}

describe('progress rate sampler', () => {
  it('shows no rate on the first sample, the plain rate on the second, then smooths', () => {
    const views = feed([
      [1000, [0, 10000, 'Downloading']],
      [2000, [1000, 10000, 'Downloading']],
      [3000, [3000, 10000, 'Downloading']],
    ]);
    expect(views.map((v) => v.rate)).toEqual([0, 1000, 0.8 * 1000 + 0.2 * 2000]);
    expect(views[0].eta).toBe(0);
    expect(views[1].eta).toBe(9);
    expect(views[2].eta).toBeCloseTo(7000 / 1200);
  });

  it('lets a stalled download decay the rate by a fifth per event and grow the time left', () => {
    const views = feed([
      [1000, [0, 5000, '']],
      [2000, [1000, 5000, '']],
      [3000, [1000, 5000, '']],
      [4000, [1000, 5000, '']],
    ]);
    expect(views.map((v) => v.rate)).toEqual([0, 1000, 800, 640]);
    expect(views[3].eta).toBeGreaterThan(views[2].eta);
  });

  it.each([
    ['unknown total', [500, 0, 'x'], 0],
    ['done beyond total', [2500, 2000, 'x'], 0],
  ])('gives no time left for %s', (_name, status, eta) => {
    const views = feed([
      [1000, [0, 2000, 'x']],
      [2000, status],
    ]);
    expect(views[1].eta).toBe(eta);
  });

  it('ignores a sample that is not later than the last one', () => {
    const views = feed([
      [1000, [0, 100, '']],
      [1000, [50, 100, '']],
    ]);
    expect(views[1].rate).toBe(0);
  });
});
