import { describe, it, expect, vi, afterEach } from 'vitest';
import { copyText } from './copyText.js';
import { installFakeIpc } from './test/fakeIpc.js';

afterEach(() => {
  vi.restoreAllMocks();
  delete document.execCommand;
});

describe('copyText', () => {
  it('uses the shell clipboard first', async () => {
    const fake = installFakeIpc({});
    await expect(copyText('sudo apt install wine')).resolves.toBe(true);
    expect(fake.callsOf('plugin:clipboard-manager|write_text')).toEqual([{ text: 'sudo apt install wine' }]);
  });

  it.each([
    ['the copy command works', () => true, true],
    ['the copy command fails', () => false, false],
    ['the copy command throws', () => { throw new Error('no'); }, false],
  ])('falls back to a hidden text area when %s, and removes it', async (_name, exec, expected) => {
    installFakeIpc({ answers: { 'plugin:clipboard-manager|write_text': { error: 'denied' } } });
    document.execCommand = vi.fn(exec);
    await expect(copyText('x')).resolves.toBe(expected);
    expect(document.execCommand).toHaveBeenCalledWith('copy');
    expect(document.querySelector('textarea')).toBeNull();
  });

  it('never rejects, even without a bridge', async () => {
    delete window.__KELVANE_IPC__;
    await expect(copyText('x')).resolves.toBe(false);
  });
});
