// Rate sampler of the progress card: the smoothed rate needs only the previous sample.
export const EMPTY_SAMPLER = Object.freeze({ time: 0, done: 0, rate: 0 });

// Feeds one [done, total, label] sample taken at monotonic time t (ms).
// Answers the new sampler and the view the card shows.
export function sampleProgress(sampler, status, t) {
  const [done, total, label] = Array.isArray(status) ? status : [];
  let rate = sampler.rate;
  if (sampler.time !== 0 && t > sampler.time) {
    const instant = ((done - sampler.done) / (t - sampler.time)) * 1000;
    rate = rate === 0 ? instant : 0.8 * rate + 0.2 * instant;
  }
  const eta = rate > 0 && total > done ? (total - done) / rate : 0;
  return {
    sampler: { time: t, done, rate },
    view: { done, total, label: typeof label === 'string' ? label : '', rate, eta },
  };
}
