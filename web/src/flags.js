// Fixed once when the script loads and kept for the page's whole life.

export function isSurprise(date, random) {
  return (date.getMonth() === 3 && date.getDate() === 1) || random < 0.01;
}

function prefersReducedMotion() {
  try {
    return window.matchMedia('(prefers-reduced-motion: reduce)').matches;
  } catch {
    return false;
  }
}

export const surpriseVideo = isSurprise(new Date(), Math.random());
export const reducedMotion = prefersReducedMotion();
