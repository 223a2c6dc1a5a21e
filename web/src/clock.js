// The page's monotonic clock in milliseconds; 0 is the page's start.
export function now() {
  return performance.now();
}
