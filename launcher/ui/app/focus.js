// Keyboard focus shared by the page's dialogs, menus and screens: what can take the focus, keeping Tab
// inside an open dialog, and handing the focus back when a dialog closes. A keyboard user never ends up
// on the page body or behind a dialog.

const CANDIDATES = 'a[href], button, input, select, textarea, summary, video[controls], [tabindex], [contenteditable="true"]';

function takesFocus(el) {
  if (el.disabled || el.tabIndex < 0 || el.closest('[inert]')) return false;
  // Not rendered (display none, hidden ancestors) or not visible: the focus cannot sit there.
  if (!el.getClientRects().length) return false;
  return getComputedStyle(el).visibility !== 'hidden';
}

// The controls inside `root` that Tab can reach, in document order.
export function focusablesIn(root) {
  if (!root) return [];
  return Array.from(root.querySelectorAll(CANDIDATES)).filter(takesFocus);
}

export function canFocus(el) {
  return !!el && el instanceof Element && el.isConnected && el.matches(CANDIDATES) && takesFocus(el);
}

// Moves the focus to `el` when it can take it; true when it did.
export function focusIf(el) {
  if (!canFocus(el)) return false;
  el.focus();
  return document.activeElement === el;
}

// The first control of `root` that takes the focus; true when there was one.
export function focusFirstIn(root) {
  const first = focusablesIn(root)[0];
  return first ? focusIf(first) : false;
}

// A keydown handler's part for an open dialog: Tab and Shift-Tab go round the dialog's controls and never
// leave it. True when the key was handled.
export function keepTabInside(root, event) {
  if (!root || event.key !== 'Tab' || event.altKey || event.ctrlKey || event.metaKey) return false;
  const list = focusablesIn(root);
  event.preventDefault();
  if (!list.length) {
    if (!root.hasAttribute('tabindex')) root.setAttribute('tabindex', '-1');
    root.focus();
    return true;
  }
  const at = list.indexOf(document.activeElement);
  let next;
  if (at === -1) next = event.shiftKey ? list[list.length - 1] : list[0];
  else next = list[(at + (event.shiftKey ? list.length - 1 : 1)) % list.length];
  next.focus();
  return true;
}

// Where the focus goes when something that held it goes away: `preferred` when it can take it, else each
// fallback in turn (a control itself, or the first control inside it).
export function giveFocusBack(preferred, ...fallbacks) {
  if (focusIf(preferred)) return true;
  for (const f of fallbacks) if (focusIf(f) || focusFirstIn(f)) return true;
  return false;
}

// Whether the keyboard focus is inside `root`, or was there when it was lost to the page body (a control
// that is disabled or hidden while it holds the focus drops it on the body).
let lastFocused = null;
if (typeof document !== 'undefined') {
  document.addEventListener('focusin', (e) => { lastFocused = e.target instanceof Element ? e.target : null; }, true);
}

export function focusWasIn(root) {
  if (!root) return false;
  const active = document.activeElement;
  if (active && active !== document.body && active !== document.documentElement) return root.contains(active);
  return !!lastFocused && root.contains(lastFocused);
}
