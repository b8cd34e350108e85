// window.velmarHost over the Qt web channel, plus the drag-region and link-click behaviour of the window.
// The web channel client (qwebchannel.js) is placed in front of this text, inside the same function
// scope, so it defines no page globals.
'use strict';
if (window.velmarHost) return;

let bridge = null;
let nextId = 1;
// This document's name in its calls: a page loaded again (after its render process died) numbers its
// calls from 1 again, and answers meant for the document before carry that one's name.
const documentId = Array.from(crypto.getRandomValues(new Uint32Array(4)), (n) => n.toString(16)).join('-');
const pending = new Map();   // call id -> {resolve, reject}
const queued = [];           // calls made before the channel is ready
const listeners = new Map(); // event name -> Set of {id, handler}

function send(call) {
  if (bridge) call(bridge);
  else queued.push(call);
}

function toBase64(bytes) {
  let text = '';
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) {
    text += String.fromCharCode.apply(null, bytes.subarray(i, i + step));
  }
  return btoa(text);
}

function invoke(cmd, args, onAnswer) {
  return new Promise((resolve, reject) => {
    const id = nextId++;
    const name = String(cmd);
    let bytes = null;
    if (args instanceof ArrayBuffer) bytes = new Uint8Array(args);
    else if (ArrayBuffer.isView(args)) bytes = new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
    let json = null;
    if (!bytes) {
      try {
        json = args === undefined ? '{}' : JSON.stringify(args);
      } catch (e) {
        reject(`invalid args for command ${name}: ${e && e.message ? e.message : e}`);
        return;
      }
      if (json === undefined) json = 'null';
    }
    pending.set(id, { resolve, reject, onAnswer });
    if (bytes) {
      const encoded = toBase64(bytes);
      send((b) => b.invokeBytes(documentId, id, name, encoded));
    } else {
      send((b) => b.invoke(documentId, id, name, json));
    }
  });
}

function onReply(doc, id, ok, text) {
  if (doc !== documentId) return;
  const call = pending.get(id);
  if (!call) return;
  pending.delete(id);
  let value;
  try {
    value = JSON.parse(text);
  } catch (e) {
    value = text;
  }
  if (call.onAnswer) call.onAnswer(ok, value);
  if (ok) call.resolve(value);
  else call.reject(value);
}

function onEvent(name, text) {
  const handlers = listeners.get(name);
  if (!handlers || handlers.size === 0) return;
  let payload;
  try {
    payload = JSON.parse(text);
  } catch (e) {
    payload = text;
  }
  for (const entry of Array.from(handlers)) {
    try {
      entry.handler({ event: name, id: entry.id, payload });
    } catch (e) {
      setTimeout(() => { throw e; });
    }
  }
}

// The listener is in place from the moment the launcher answers, before any promise reaction runs: the
// events it kept for this page until it listened come right after that answer.
function listen(name, handler) {
  const eventName = String(name);
  const entry = { id: null, handler };
  const onAnswer = (ok, id) => {
    if (!ok) return;
    entry.id = id;
    if (!listeners.has(eventName)) listeners.set(eventName, new Set());
    listeners.get(eventName).add(entry);
  };
  return invoke('event.listen', { event: eventName }, onAnswer).then((id) => () => {
    const handlers = listeners.get(eventName);
    if (handlers) handlers.delete(entry);
    return invoke('event.unlisten', { event: eventName, eventId: id });
  });
}

function connect() {
  if (typeof qt === 'undefined' || !qt.webChannelTransport) {
    setTimeout(connect, 5);
    return;
  }
  new QWebChannel(qt.webChannelTransport, (channel) => {
    const b = channel.objects.velmarBridge;
    b.reply.connect(onReply);
    b.event.connect(onEvent);
    bridge = b;
    while (queued.length) queued.shift()(b);
  });
}

const host = Object.freeze({
  core: Object.freeze({ invoke: (cmd, args) => invoke(cmd, args) }),
  event: Object.freeze({ listen }),
  window: Object.freeze({
    minimize: () => invoke('window.minimize'),
    toggleMaximize: () => invoke('window.toggle_maximize'),
    close: () => invoke('window.close'),
    hide: () => invoke('window.hide'),
    onFocusChanged: (handler) => listen('focus-changed', handler),
  }),
  dialog: Object.freeze({
    open: (options) => invoke('dialog.open', { options: options || {} }),
  }),
  notification: Object.freeze({
    isPermissionGranted: () => invoke('notification.is_permission_granted'),
    requestPermission: () => invoke('notification.request_permission'),
    sendNotification: (options) => {
      const o = typeof options === 'string' ? { title: options } : options || {};
      return invoke('notification.notify', { options: o });
    },
  }),
  opener: Object.freeze({
    openUrl: (url) => invoke('opener.open_url', { url: String(url) }),
  }),
});
Object.defineProperty(window, 'velmarHost', { value: host, writable: false, configurable: false, enumerable: false });

// Drag regions: this engine drops the CSS app-region property while parsing, so the rules that set it
// are read from the page's own style text (style elements, same-origin stylesheets, style attributes).
// A primary press inside a drag region moves the window and a double click there toggles maximize; the
// nearest element marked no-drag keeps its clicks.
const regionRules = { drag: [], 'no-drag': [] };
const scannedStyles = new WeakSet();
const regionPattern = /(?:^|[;{\s])(?:-webkit-)?app-region\s*:\s*(no-drag|drag)\b/i;

function addRules(cssText) {
  const text = String(cssText).replace(/\/\*[\s\S]*?\*\//g, '');
  const block = /([^{}]+)\{([^{}]*)\}/g;
  let m;
  while ((m = block.exec(text))) {
    const found = regionPattern.exec(' ' + m[2]);
    if (!found) continue;
    for (const selector of m[1].split(',').map((x) => x.trim()).filter(Boolean)) {
      try {
        document.createDocumentFragment().querySelector(selector);
        regionRules[found[1].toLowerCase()].push(selector);
      } catch (e) { /* not a selector (an at-rule's prelude) */ }
    }
  }
}

function scanStyles() {
  for (const node of document.querySelectorAll('style, link[rel~="stylesheet"][href]')) {
    if (scannedStyles.has(node)) continue;
    scannedStyles.add(node);
    if (node.tagName === 'STYLE') {
      addRules(node.textContent);
    } else {
      let url;
      try { url = new URL(node.href, document.baseURI); } catch (e) { continue; }
      if (url.origin !== location.origin) continue;
      const xhr = new XMLHttpRequest();
      xhr.open('GET', url.href);
      xhr.onload = () => { if (xhr.status === 0 || (xhr.status >= 200 && xhr.status < 300)) addRules(xhr.responseText); };
      xhr.send();
    }
  }
}
document.addEventListener('DOMContentLoaded', scanStyles);
window.addEventListener('load', scanStyles);

function regionOf(target) {
  scanStyles();
  for (let el = target; el && el.nodeType === 1; el = el.parentElement) {
    const inline = regionPattern.exec(' ' + (el.getAttribute('style') || ''));
    if (inline) return inline[1].toLowerCase();
    if (regionRules['no-drag'].some((sel) => el.matches(sel))) return 'no-drag';
    if (regionRules.drag.some((sel) => el.matches(sel))) return 'drag';
  }
  return null;
}
window.addEventListener('mousedown', (e) => {
  if (e.button !== 0 || e.defaultPrevented || e.detail > 1) return;
  if (regionOf(e.target) !== 'drag') return;
  e.preventDefault();
  invoke('window.start_dragging').catch(() => {});
});
window.addEventListener('dblclick', (e) => {
  if (e.button !== 0 || e.defaultPrevented) return;
  if (regionOf(e.target) !== 'drag') return;
  invoke('window.toggle_maximize').catch(() => {});
});

// Links meant for a new window (target _blank, or any link with Ctrl or Shift held) go to the system's
// handler instead of the web view, for web, mail and phone addresses.
window.addEventListener('click', (e) => {
  if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
  const link = e.target && e.target.closest ? e.target.closest('a[href]') : null;
  if (!link) return;
  if (!(link.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
  let url;
  try {
    url = new URL(link.href, document.baseURI);
  } catch (err) {
    return;
  }
  if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
  e.preventDefault();
  invoke('opener.open_url', { url: url.href }).catch(() => {});
});

connect();
