import { describe, it, expect, afterEach } from 'vitest';
import { Channel, invoke, listen, listenWhileMounted, openDialog } from './shell.js';
import { installFakeIpc } from './test/fakeIpc.js';
import { flush } from './test/helpers.jsx';

afterEach(() => {
  delete window.__KELVANE_IPC__;
});

describe('shell adapter', () => {
  it('passes commands to the transport and its rejection text through unchanged', async () => {
    const fake = installFakeIpc({ answers: { app_version: { value: '0.1.0' }, check_online: { error: 'could not reach the Kelvane backend' } } });
    await expect(invoke('app_version')).resolves.toBe('0.1.0');
    await expect(invoke('check_online')).rejects.toBe('could not reach the Kelvane backend');
    expect(fake.calls.map((c) => c.cmd)).toEqual(['app_version', 'check_online']);
  });

  it('rejects instead of throwing when the bridge is missing', async () => {
    delete window.__KELVANE_IPC__;
    await expect(invoke('app_version')).rejects.toThrow();
  });

  it('subscribes with a callback id for any target and unsubscribes with the event id', async () => {
    const fake = installFakeIpc({});
    const got = [];
    const stop = await listen('notification', (msg) => got.push(msg));
    const [args] = fake.callsOf('plugin:event|listen');
    expect(args).toEqual({ event: 'notification', target: { kind: 'Any' }, handler: expect.any(Number) });
    fake.emit('notification', ['hi', 0]);
    expect(got).toEqual([{ event: 'notification', id: 1, payload: ['hi', 0] }]);
    await stop();
    expect(fake.callsOf('plugin:event|unlisten')).toEqual([{ event: 'notification', eventId: 1 }]);
    expect(fake.emit('notification', ['again', 0])).toBe(0);
    expect(got).toHaveLength(1);
  });

  it('releases a subscription whose cleanup ran before it was confirmed', async () => {
    const fake = installFakeIpc({});
    const got = [];
    const stop = listenWhileMounted('progressBar', (p) => got.push(p));
    stop();
    await flush(5);
    expect(fake.listening('progressBar')).toBe(0);
    expect(got).toEqual([]);
  });

  it('carries a channel as its callback id and stops delivering once closed', () => {
    installFakeIpc({});
    const got = [];
    const channel = new Channel((m) => got.push(m));
    window.__KELVANE_IPC__.__deliver(channel.id, { event: 'Started', data: { contentLength: 3 } });
    channel.close();
    window.__KELVANE_IPC__.__deliver(channel.id, { event: 'Finished' });
    expect(got).toEqual([{ event: 'Started', data: { contentLength: 3 } }]);
    expect(JSON.parse(JSON.stringify({ onEvent: channel }))).toEqual({ onEvent: channel.id });
  });

  it('asks the file dialog for one folder or one file', async () => {
    const fake = installFakeIpc({ answers: { 'plugin:dialog|open': { value: null } } });
    await expect(openDialog({ directory: true })).resolves.toBeNull();
    await openDialog({ directory: false, multiple: false });
    expect(fake.callsOf('plugin:dialog|open')).toEqual([
      { options: { directory: true, multiple: false } },
      { options: { directory: false, multiple: false } },
    ]);
  });
});
