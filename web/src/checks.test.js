import { describe, it, expect } from 'vitest';
import { dismissedValue, installCommands, shouldShowChecks } from './checks.js';

const check = (id, ok, install = null) => ({ id, title: id, impact: '', ok, severity: 'degraded', install });
const report = (...checks) => ({ distro: 'Debian', checks, allOk: checks.every((c) => c.ok), hasBlocking: false });

describe('system-check dismissal rule', () => {
  it.each([
    ['all well', report(check('browser', true)), '', false],
    ['a failing check, nothing hidden', report(check('h264', false)), '', true],
    ['every failing check hidden', report(check('h264', false), check('alsa', false)), 'alsa,h264', false],
    ['a new failing id', report(check('h264', false), check('alsa', false)), 'h264', true],
    ['empty pieces are dropped', report(check('h264', false)), ',h264,,', false],
    ['ids are not trimmed', report(check('h264', false)), 'alsa, h264', true],
    ['letter case counts', report(check('h264', false)), 'H264', true],
    ['a hidden id that now passes', report(check('h264', true), check('alsa', false)), 'h264', true],
  ])('%s', (_name, r, dismissed, shown) => {
    expect(shouldShowChecks(r, dismissed)).toBe(shown);
  });

  it('stores only the ids that fail now, in report order', () => {
    const r = report(check('browser', false), check('compat', true), check('alsa', false, ''));
    expect(dismissedValue(r)).toBe('browser,alsa');
  });

  it('lists each install command once, dropping blank and missing ones', () => {
    const r = report(
      check('gst-audio', false, 'sudo apt install gstreamer1.0-plugins-good'),
      check('h264', false, 'sudo apt install gstreamer1.0-libav'),
      check('alsa', false, 'sudo apt install gstreamer1.0-plugins-good'),
      check('keyring', false, null),
      check('browser', false, ''),
      check('compat', true, 'sudo apt install wine'),
    );
    expect(installCommands(r)).toEqual([
      'sudo apt install gstreamer1.0-plugins-good',
      'sudo apt install gstreamer1.0-libav',
    ]);
  });
});
