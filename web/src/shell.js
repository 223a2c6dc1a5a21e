// The one module that talks to the native shell. Everything goes through
// window.__KELVANE_IPC__, which the shell injects before the page loads;
// tests swap that transport, never this module.

function transport() {
  const t = window.__KELVANE_IPC__;
  if (!t) throw new Error('the launcher bridge is not available');
  return t;
}

// Resolves with the command's answer or rejects with its error exactly as sent.
export function invoke(cmd, args) {
  try {
    return Promise.resolve(transport().invoke(cmd, args));
  } catch (e) {
    return Promise.reject(e);
  }
}

function registerCallback(fn, once = false) {
  return transport().transformCallback(fn, once);
}

function dropCallback(id) {
  try {
    transport().unregisterCallback(id);
  } catch {
    // The bridge is gone with the page; nothing to release.
  }
}

// Subscribes to a program event. The handler gets {event, id, payload}.
// Answers a promise of the function that ends the subscription.
export async function listen(event, handler) {
  const callbackId = registerCallback(handler);
  let eventId;
  try {
    eventId = await invoke('plugin:event|listen', {
      event,
      target: { kind: 'Any' },
      handler: callbackId,
    });
  } catch (e) {
    dropCallback(callbackId);
    throw e;
  }
  return () => {
    dropCallback(callbackId);
    return invoke('plugin:event|unlisten', { event, eventId });
  };
}

// Subscribes for as long as a component lives: the returned cleanup works even
// when it runs before the subscription has been confirmed.
export function listenWhileMounted(event, handler) {
  let stopped = false;
  let unlisten = null;
  listen(event, (msg) => {
    if (!stopped) handler(msg.payload, msg);
  }).then(
    (fn) => {
      if (stopped) fn().catch(() => {});
      else unlisten = fn;
    },
    () => {},
  );
  return () => {
    stopped = true;
    if (unlisten) unlisten().catch(() => {});
  };
}

// A one-way message channel from a command back to the page: a registered
// callback whose id travels as the argument value.
export class Channel {
  constructor(onmessage) {
    this.onmessage = onmessage;
    this.id = registerCallback((msg) => this.onmessage(msg));
  }

  close() {
    dropCallback(this.id);
  }

  toJSON() {
    return this.id;
  }
}

export const appWindow = {
  minimize: () => invoke('plugin:window|minimize', { label: 'main' }),
  close: () => invoke('plugin:window|close', { label: 'main' }),
};

export const clipboard = {
  writeText: (text) => invoke('plugin:clipboard-manager|write_text', { text }),
};

// Answers the chosen path, or null when the player cancels.
export function openDialog({ directory, multiple = false, title } = {}) {
  const options = { directory: Boolean(directory), multiple };
  if (title !== undefined) options.title = title;
  return invoke('plugin:dialog|open', { options });
}

export const store = {
  load: (path) => invoke('plugin:store|load', { path, options: { autoSave: false } }),
  get: (rid, key) => invoke('plugin:store|get', { rid, key }),
  set: (rid, key, value) => invoke('plugin:store|set', { rid, key, value }),
  save: (rid) => invoke('plugin:store|save', { rid }),
};
