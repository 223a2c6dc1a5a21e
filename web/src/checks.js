// Rules of the system-check report as the page uses it.

export function hiddenChecks(dismissed) {
  return new Set(String(dismissed ?? '').split(',').filter((id) => id !== ''));
}

export function failingChecks(report) {
  return Array.isArray(report?.checks) ? report.checks.filter((c) => c && c.ok === false) : [];
}

// The start-up dialog shows only when some failing check has not been hidden.
export function shouldShowChecks(report, dismissed) {
  if (!report || report.allOk) return false;
  const hidden = hiddenChecks(dismissed);
  return failingChecks(report).some((c) => !hidden.has(c.id));
}

// Install commands of the failing checks, blanks dropped, first appearance kept.
export function installCommands(report) {
  const seen = [];
  for (const c of failingChecks(report)) {
    if (typeof c.install === 'string' && c.install !== '' && !seen.includes(c.install)) seen.push(c.install);
  }
  return seen;
}

// What "Don't show again" stores: every failing id, in the report's order.
export function dismissedValue(report) {
  return failingChecks(report).map((c) => c.id).join(',');
}
