// A stand-in for the shell's injected transport, window.__KELVANE_IPC__.
// Self-contained on purpose: the end-to-end run hands this very function to the
// browser as an init script, so it may not use anything from outside its body.
//
// config.answers maps a command to how it answers:
//   {value: V}       resolve with V
//   {error: E}       reject with E (a string, as the shell sends command errors)
//   {pending: true}  stay open until fake.resolve / fake.reject
//   {seq: [spec...]} one spec per call, the last one repeating
//   a function       (unit tests only) called with the args; its result is the answer
// Commands without an entry answer null. config.store seeds the settings store.
export function installFakeIpc(config) {
  const cfg = config || {};
  const answers = Object.assign({}, cfg.answers || {});
  const storeData = Object.assign({}, cfg.store || {});
  const calls = [];
  const callbacks = new Map();
  const listeners = new Map();
  const pending = [];
  const clipboard = [];
  let nextCallback = 1;
  let nextEvent = 1;

  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));

  function deliver(id, message) {
    const cb = callbacks.get(id);
    if (!cb) return false;
    if (cb.once) callbacks.delete(id);
    cb.fn(message);
    return true;
  }

  function builtIn(cmd, args) {
    switch (cmd) {
      case 'plugin:event|listen': {
        const eventId = nextEvent++;
        if (!listeners.has(args.event)) listeners.set(args.event, new Map());
        listeners.get(args.event).set(eventId, args.handler);
        return { value: eventId };
      }
      case 'plugin:event|unlisten': {
        const map = listeners.get(args.event);
        if (map) map.delete(args.eventId);
        return { value: null };
      }
      case 'plugin:store|load':
        return { value: 1 };
      case 'plugin:store|get':
        return {
          value: [
            Object.prototype.hasOwnProperty.call(storeData, args.key) ? clone(storeData[args.key]) : null,
            Object.prototype.hasOwnProperty.call(storeData, args.key),
          ],
        };
      case 'plugin:store|set':
        storeData[args.key] = clone(args.value);
        return { value: null };
      case 'plugin:store|save':
        fake.saves += 1;
        return { value: null };
      case 'plugin:clipboard-manager|write_text':
        clipboard.push(args.text);
        return { value: null };
      default:
        return { value: null };
    }
  }

  function specFor(cmd, args) {
    let spec = answers[cmd];
    if (spec && Array.isArray(spec.seq)) {
      const list = spec.seq;
      spec = list.length > 1 ? list.shift() : list[0];
    }
    if (typeof spec === 'function') {
      try {
        return { value: spec(args) };
      } catch (e) {
        return { error: e };
      }
    }
    if (spec === undefined) return builtIn(cmd, args);
    // Event subscriptions always work, so answers cannot break them by accident.
    if (cmd === 'plugin:event|listen' || cmd === 'plugin:event|unlisten') return builtIn(cmd, args);
    return spec;
  }

  function invoke(cmd, args) {
    const copy = args instanceof Uint8Array ? Array.from(args) : clone(args);
    calls.push({ cmd, args: copy });
    const spec = specFor(cmd, copy === undefined ? {} : copy);
    if (spec.pending) {
      return new Promise((resolve, reject) => pending.push({ cmd, resolve, reject }));
    }
    if (Object.prototype.hasOwnProperty.call(spec, 'error')) return Promise.reject(spec.error);
    return Promise.resolve(spec.value && typeof spec.value.then === 'function' ? spec.value : clone(spec.value));
  }

  function settle(cmd, how, value) {
    const i = pending.findIndex((p) => p.cmd === cmd);
    if (i < 0) throw new Error(`no pending ${cmd}`);
    const [p] = pending.splice(i, 1);
    p[how](value);
  }

  const fake = {
    calls,
    clipboard,
    storeData,
    saves: 0,
    answer(cmd, spec) {
      answers[cmd] = spec;
    },
    callsOf(cmd) {
      return calls.filter((c) => c.cmd === cmd).map((c) => c.args);
    },
    commands() {
      return calls.map((c) => c.cmd).filter((c) => !c.startsWith('plugin:'));
    },
    emit(event, payload) {
      const map = listeners.get(event);
      if (!map) return 0;
      let n = 0;
      for (const [eventId, handler] of Array.from(map.entries())) {
        if (deliver(handler, { event, id: eventId, payload: clone(payload) })) n += 1;
      }
      return n;
    },
    listening(event) {
      const map = listeners.get(event);
      return map ? map.size : 0;
    },
    pendingCount(cmd) {
      return pending.filter((p) => p.cmd === cmd).length;
    },
    resolve(cmd, value) {
      settle(cmd, 'resolve', value);
    },
    reject(cmd, error) {
      settle(cmd, 'reject', error);
    },
    deliver,
  };

  window.__KELVANE_IPC__ = {
    invoke,
    transformCallback(fn, once) {
      const id = nextCallback++;
      callbacks.set(id, { fn, once: Boolean(once) });
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
    __deliver: deliver,
  };
  window.__fake = fake;
  return fake;
}
