const UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];

// One decimal, an exact half rounded upwards (toFixed rounds binary halves unpredictably).
function oneDecimal(x) {
  return (Math.floor(x * 10 + 0.5) / 10).toFixed(1);
}

export function formatBytes(n) {
  if (typeof n !== 'number' || !Number.isFinite(n) || n <= 0) return '0 B';
  let i = Math.floor(Math.log(n) / Math.log(1024));
  i = Math.min(Math.max(i, 0), UNITS.length - 1);
  return `${oneDecimal(n / 1024 ** i)} ${UNITS[i]}`;
}

export function formatRate(n) {
  if (typeof n !== 'number' || !Number.isFinite(n) || n <= 0) return '--';
  return `${formatBytes(n)}/s`;
}

export function formatEta(s) {
  if (typeof s !== 'number' || !Number.isFinite(s) || s <= 0) return '--';
  const seconds = Math.floor(s % 60);
  const minutes = Math.floor((s / 60) % 60);
  const hours = Math.floor(s / 3600);
  if (hours > 0) return `${hours}h ${minutes}m`;
  if (minutes > 0) return `${minutes}m ${seconds}s`;
  return `${seconds}s`;
}

// Whole percentage for the card's label: an exact half rounds upwards, capped at 100.
export function percentText(done, total) {
  return `${Math.floor(percent(done, total) + 0.5)}%`;
}

export function percent(done, total) {
  if (!(total > 0)) return 0;
  return Math.min(100, (done / total) * 100);
}
