// A scriptable stand-in for the launcher's window.velmarHost, installed at document creation.
// It records every call, answers each from a reply table and lets a test emit events.
//
// Reply entries (by command name, or by operation name such as "opener.openUrl", "window.close"):
//   {value: X}                 resolve with X
//   {error: "text"}            reject with the text
//   {delay: ms, ...}           answer after ms
//   {pending: true}            hold the answer until __fakeHost.release(name, entry)
//   [entry, entry, ...]        one entry per call, the last one repeating
// A command without an entry resolves with null.
//
// Initial set-up (window.__velmarFakeInit, from the JSON file named by VELMAR_PAGE_REPLIES, and
// window.__velmarFakeExtra, set by a test before a reload): {replies, storage, language, platform,
// timerScale, gpuRenderer}.
(function () {
  'use strict';
  if (window.__fakeHost) return;

  const started = performance.now();
  const calls = [];
  const replies = {};
  const listeners = new Map();
  const focusHandlers = new Set();
  const held = new Map();

  // A check of the scenarios, not of the page: timerScale N makes every timer of the page N times
  // slower, as the page looks to a test on a fast machine (a test that acts before the page's own time
  // has come then fails).
  function scaleTimers(scale) {
    if (window.__velmarTimerScale || !(scale > 0) || scale === 1) return;
    window.__velmarTimerScale = scale;
    const realTimeout = window.setTimeout.bind(window);
    const realInterval = window.setInterval.bind(window);
    window.setTimeout = (fn, ms, ...rest) => realTimeout(fn, (Number(ms) || 0) * scale, ...rest);
    window.setInterval = (fn, ms, ...rest) => realInterval(fn, (Number(ms) || 0) * scale, ...rest);
  }

  function configure(setup) {
    if (!setup || typeof setup !== 'object') return;
    if (typeof setup.timerScale === 'number') scaleTimers(setup.timerScale);
    if (setup.replies) Object.assign(replies, setup.replies);
    if (setup.storage) {
      try {
        for (const [k, v] of Object.entries(setup.storage)) {
          if (v === null) localStorage.removeItem(k);
          else localStorage.setItem(k, String(v));
        }
      } catch (e) { /* storage may be unavailable */ }
    }
    if (typeof setup.language === 'string') {
      Object.defineProperty(Navigator.prototype, 'language', { configurable: true, get: () => setup.language });
      Object.defineProperty(Navigator.prototype, 'languages', { configurable: true, get: () => [setup.language] });
    }
    // gpuRenderer: the page is drawn as on a machine whose WebGL names this hardware renderer.
    if (typeof setup.gpuRenderer === 'string') {
      const realGetContext = HTMLCanvasElement.prototype.getContext;
      const renderer = setup.gpuRenderer;
      HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
        if (kind !== 'webgl') return realGetContext.call(this, kind, ...rest);
        const info = { UNMASKED_RENDERER_WEBGL: 0x9246 };
        return {
          getExtension: (name) => (name === 'WEBGL_debug_renderer_info' ? info : null),
          getParameter: (p) => (p === info.UNMASKED_RENDERER_WEBGL ? renderer : null),
        };
      };
    }
    if (typeof setup.platform === 'string') {
      Object.defineProperty(Navigator.prototype, 'platform', { configurable: true, get: () => setup.platform });
    }
  }

  function clone(value) {
    return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
  }

  function nextEntry(name) {
    const entry = replies[name];
    if (Array.isArray(entry)) {
      if (entry.length > 1) return entry.shift();
      return entry[0];
    }
    return entry;
  }

  function settle(entry, resolve, reject) {
    if (entry && Object.prototype.hasOwnProperty.call(entry, 'error')) reject(entry.error);
    else resolve(entry && Object.prototype.hasOwnProperty.call(entry, 'value') ? clone(entry.value) : null);
  }

  function answer(name, args) {
    calls.push({ cmd: name, args: clone(args), at: performance.now() - started });
    const entry = nextEntry(name);
    return new Promise((resolve, reject) => {
      if (entry && entry.pending) {
        if (!held.has(name)) held.set(name, []);
        held.get(name).push({ resolve, reject });
        return;
      }
      if (entry && entry.delay > 0) setTimeout(() => settle(entry, resolve, reject), entry.delay);
      else settle(entry, resolve, reject);
    });
  }

  function listen(name, handler) {
    calls.push({ cmd: 'event.listen', args: { event: name }, at: performance.now() - started });
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(handler);
    return Promise.resolve(() => listeners.get(name).delete(handler));
  }

  window.velmarHost = {
    core: { invoke: (cmd, args) => answer(cmd, args === undefined ? {} : args) },
    event: { listen },
    window: {
      minimize: () => answer('window.minimize', {}),
      toggleMaximize: () => answer('window.toggleMaximize', {}),
      close: () => answer('window.close', {}),
      hide: () => answer('window.hide', {}),
      onFocusChanged(handler) {
        calls.push({ cmd: 'window.onFocusChanged', args: {}, at: performance.now() - started });
        focusHandlers.add(handler);
        return Promise.resolve(() => focusHandlers.delete(handler));
      },
    },
    dialog: { open: (options) => answer('dialog.open', options || {}) },
    notification: {
      isPermissionGranted: () => answer('notification.isPermissionGranted', {}),
      requestPermission: () => answer('notification.requestPermission', {}),
      sendNotification: (options) => answer('notification.sendNotification', options || {}),
    },
    opener: { openUrl: (url) => answer('opener.openUrl', { url }) },
  };

  window.__fakeHost = {
    calls,
    configure,
    setReply(name, entry) { replies[name] = entry; },
    callsOf(name) { return calls.filter((c) => c.cmd === name); },
    clearCalls() { calls.length = 0; },
    listenerCount(name) { return listeners.has(name) ? listeners.get(name).size : 0; },
    emit(name, payload) {
      const set = listeners.get(name);
      if (!set) return 0;
      for (const handler of Array.from(set)) handler({ event: name, payload: clone(payload) });
      return set.size;
    },
    focus(focused) {
      for (const handler of Array.from(focusHandlers)) handler({ event: 'focus-changed', payload: Boolean(focused) });
      return focusHandlers.size;
    },
    release(name, entry) {
      const waiting = held.get(name);
      if (!waiting || waiting.length === 0) return false;
      const { resolve, reject } = waiting.shift();
      settle(entry || {}, resolve, reject);
      return true;
    },
    heldCount(name) { return held.has(name) ? held.get(name).length : 0; },
  };

  configure(window.__velmarFakeInit);
  configure(window.__velmarFakeExtra);
})();
