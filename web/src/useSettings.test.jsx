import { describe, it, expect } from 'vitest';
import { act, renderHook } from '@testing-library/react';
import { useSettings } from './useSettings.js';
import { SETTINGS_DEFAULTS } from './settingsKeys.js';
import { installFakeIpc } from './test/fakeIpc.js';
import { flush } from './test/helpers.jsx';

async function load(config) {
  const fake = installFakeIpc(config);
  const hook = renderHook(() => useSettings());
  expect(hook.result.current.loaded).toBe(false);
  await flush();
  return { fake, hook };
}

describe('settings hook', () => {
  it('reads every key in turn after loading storage.json without auto-save', async () => {
    const { fake, hook } = await load({});
    expect(fake.callsOf('plugin:store|load')).toEqual([{ path: 'storage.json', options: { autoSave: false } }]);
    expect(fake.callsOf('plugin:store|get').map((a) => a.key)).toEqual(Object.keys(SETTINGS_DEFAULTS));
    expect(Object.keys(SETTINGS_DEFAULTS)).toHaveLength(13);
    expect(hook.result.current.loaded).toBe(true);
    expect(hook.result.current.settings).toEqual(SETTINGS_DEFAULTS);
  });

  it.each([
    ['a text of the right type, untrimmed', 'game_directory', '  /games/kelvane ', '  /games/kelvane '],
    ['an empty text', 'compat_tool', '', ''],
    ['a boolean stored as text', 'autorun_steam', 'false', true],
    ['a boolean', 'autorun_steam', false, false],
    ['a number stored as text', 'current_volume', '0.5', 0.2],
    ['a number', 'current_volume', 0.75, 0.75],
    ['a boolean stored as a number', 'static_background', 1, false],
    ['null', 'dismissed_checks', null, ''],
    ['an object', 'wine_path', { path: '/usr/bin/wine' }, ''],
  ])('takes %s only when its type matches the default', async (_name, key, stored, expected) => {
    const { hook } = await load({ store: { [key]: stored } });
    expect(hook.result.current.settings[key]).toEqual(expected);
  });

  it.each([
    ['the load fails', { 'plugin:store|load': { error: 'no store' } }],
    ['a read fails', { 'plugin:store|get': { seq: [{ value: ['proton', true] }, { error: 'broken' }] } }],
  ])('keeps every default and no store when %s, and stores nothing later', async (_name, answers) => {
    const { fake, hook } = await load({ answers, store: { game_directory: '/x' } });
    expect(hook.result.current.loaded).toBe(true);
    expect(hook.result.current.settings).toEqual(SETTINGS_DEFAULTS);
    act(() => hook.result.current.update('static_background', true));
    await flush();
    expect(hook.result.current.settings.static_background).toBe(true);
    expect(fake.callsOf('plugin:store|set')).toHaveLength(0);
    expect(fake.saves).toBe(0);
  });

  it('shows a change at once, then sets and saves it', async () => {
    const { fake, hook } = await load({ answers: { 'plugin:store|set': { pending: true } } });
    act(() => hook.result.current.update('compat_tool', 'proton'));
    expect(hook.result.current.settings.compat_tool).toBe('proton');
    expect(fake.callsOf('plugin:store|set')).toEqual([{ rid: 1, key: 'compat_tool', value: 'proton' }]);
    expect(fake.callsOf('plugin:store|save')).toHaveLength(0);
    fake.resolve('plugin:store|set', null);
    await flush();
    expect(fake.callsOf('plugin:store|save')).toEqual([{ rid: 1 }]);
  });

  it('keeps a failed write on screen and does not save it', async () => {
    const { fake, hook } = await load({ answers: { 'plugin:store|set': { error: 'disk full' } } });
    act(() => hook.result.current.update('wine_path', '/opt/wine/bin/wine'));
    await flush();
    expect(hook.result.current.settings.wine_path).toBe('/opt/wine/bin/wine');
    expect(fake.callsOf('plugin:store|save')).toHaveLength(0);
  });

  it('takes nothing over when unmounted before the load ends', async () => {
    const fake = installFakeIpc({ answers: { 'plugin:store|load': { pending: true } } });
    const hook = renderHook(() => useSettings());
    hook.unmount();
    fake.resolve('plugin:store|load', 1);
    await flush();
    expect(hook.result.current.loaded).toBe(false);
  });
});
