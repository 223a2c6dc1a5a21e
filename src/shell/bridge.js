// Injected at document start into the launcher's page (top frame only). The page's only way to
// the native side: commands with a reply envelope, and callbacks the native side runs for events.
(function () {
  'use strict';
  if (window.__KELVANE_IPC__) return;
  // Taken now, so that the page cannot swap the transport later.
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.kelvane;
  var post = handler && handler.postMessage.bind(handler);
  var callbacks = new Map();
  var nextCallback = 1;

  function invoke(cmd, args) {
    var message = { cmd: String(cmd) };
    if (args instanceof Uint8Array) {
      message.bytes = Array.from(args);
    } else if (args instanceof ArrayBuffer) {
      message.bytes = Array.from(new Uint8Array(args));
    } else if (args !== undefined) {
      message.args = args;
    }
    if (!post) return Promise.reject('the launcher bridge is not available');
    var sent;
    try {
      sent = post(message);
    } catch (e) {
      return Promise.reject(String(e));
    }
    // The envelope travels as JSON text: object keys keep the order the launcher gave them.
    return Promise.resolve(sent).then(function (text) {
      var envelope = typeof text === 'string' ? JSON.parse(text) : text;
      if (envelope && envelope.ok === true) return envelope.value;
      if (envelope && envelope.ok === false) throw envelope.error;
      throw 'the launcher sent no answer';
    });
  }

  function transformCallback(fn, once) {
    var id = nextCallback++;
    callbacks.set(id, { fn: fn, once: once === true });
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  function deliver(id, message) {
    var entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    if (typeof entry.fn === 'function') entry.fn(message);
  }

  Object.defineProperty(window, '__KELVANE_IPC__', {
    value: Object.freeze({
      invoke: invoke,
      transformCallback: transformCallback,
      unregisterCallback: unregisterCallback,
      __deliver: deliver
    }),
    writable: false,
    configurable: false,
    enumerable: false
  });

  // The page marks its title bar with data-kelvane-drag-region: a left press there moves the
  // window, a double press asks to toggle maximised. Presses on controls inside it stay theirs.
  var interactive = 'button, input, select, textarea, a, label, [contenteditable], [role="button"]';
  document.addEventListener('mousedown', function (e) {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    var region = e.target.closest('[data-kelvane-drag-region]');
    if (!region) return;
    var control = e.target.closest(interactive);
    if (control && region.contains(control)) return;
    e.preventDefault();
    var cmd = e.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging';
    invoke(cmd, {}).catch(function () {});
  });
})();
