import { useCallback, useEffect, useRef, useState } from 'react';
import { store } from './shell.js';
import { SETTINGS_DEFAULTS, STORE_FILE } from './settingsKeys.js';

// Reads every key one after another; any failure gives the defaults and no store.
export async function loadSettings() {
  const rid = await store.load(STORE_FILE);
  const record = { ...SETTINGS_DEFAULTS };
  for (const key of Object.keys(SETTINGS_DEFAULTS)) {
    const answer = await store.get(rid, key);
    const [value, exists] = Array.isArray(answer) ? answer : [undefined, false];
    if (exists && value !== null && typeof value === typeof SETTINGS_DEFAULTS[key]) {
      record[key] = value;
    }
  }
  return { rid, record };
}

export function useSettings() {
  const [settings, setSettings] = useState(SETTINGS_DEFAULTS);
  const [loaded, setLoaded] = useState(false);
  const rid = useRef(null);

  useEffect(() => {
    let live = true;
    loadSettings().then(
      (result) => {
        if (!live) return;
        rid.current = result.rid;
        setSettings(result.record);
        setLoaded(true);
      },
      () => {
        if (live) setLoaded(true);
      },
    );
    return () => {
      live = false;
    };
  }, []);

  const update = useCallback((key, value) => {
    setSettings((prev) => ({ ...prev, [key]: value }));
    const handle = rid.current;
    if (handle === null) return;
    // Not awaited and never reported: the screen already shows the new value.
    store
      .set(handle, key, value)
      .then(() => store.save(handle))
      .catch(() => {});
  }, []);

  return { settings, update, loaded };
}
