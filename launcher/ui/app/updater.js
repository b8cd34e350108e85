// Forced-update dialog: locks the launcher while an update is offered, installing or due.
// The pure helpers at the top need no DOM, so node can test them.
import { t, onChange, giveFocusBack, keepTabInside, invoke, listen, forwardLog, errorText, byId } from './i18n.js';

// The dialog's own byte format (not the game panel's).
export function formatUpdateBytes(value) {
  if (typeof value !== 'number' || !Number.isFinite(value)) return '';
  if (value < 1024) return `${value} B`;
  if (value < 1048576) return `${Math.round(value / 1024)} kB`;
  return `${(value / 1048576).toFixed(1)} MB`;
}

const nonEmpty = (v) => typeof v === 'string' && v !== '';

export function dialogShown(status) {
  if (!status || typeof status !== 'object') return false;
  return nonEmpty(status.available_version) || status.installing === true || status.auto_installing === true
    || status.finished === true || status.min_version_violation === true;
}

// Everything the dialog shows for one update status.
export function dialogPlan(status, tr = t) {
  const s = status && typeof status === 'object' ? status : {};
  const version = nonEmpty(s.available_version) ? s.available_version : null;
  const error = nonEmpty(s.error) ? s.error : null;
  const finished = s.finished === true;
  const midFlight = s.installing === true || (s.auto_installing === true && !error);

  let title;
  if (finished) title = tr('update.forced.title.installed');
  else if (midFlight) title = tr('update.forced.title.installing');
  else title = tr('update.forced.title.required');

  let lead;
  if (error && !version) lead = error;
  else if (finished) lead = tr('update.forced.lead.restarting');
  else if (midFlight && version) lead = tr('update.forced.lead.installing', { version });
  else if (version) lead = tr('update.forced.lead.available', { version });
  else lead = tr('update.forced.lead.outdated');

  const button = {
    hidden: midFlight || finished,
    disabled: !version,
    label: version ? tr('update.forced.btn') : tr('update.forced.btn.unavailable'),
  };

  let hint = { hidden: true, text: '' };
  if (error && version) hint = { hidden: false, text: error };
  else if (error) hint = { hidden: false, text: tr('update.forced.hint.reinstall') };

  const done = typeof s.bytes_done === 'number' && Number.isFinite(s.bytes_done) ? s.bytes_done : 0;
  const total = typeof s.bytes_total === 'number' && Number.isFinite(s.bytes_total) ? s.bytes_total : 0;
  let progress;
  if (done === 0 && total === 0) {
    progress = { hidden: true, pct: 0, label: '' };
  } else if (total > 0) {
    progress = {
      hidden: false,
      pct: Math.min(100, (done / total) * 100),
      label: `${formatUpdateBytes(done)} / ${formatUpdateBytes(total)}`,
    };
  } else {
    progress = { hidden: false, pct: 30, label: tr('update.bytes.downloaded', { size: formatUpdateBytes(done) }) };
  }
  return { title, lead, button, hint, progress };
}

// ---------------------------------------------------------------------------
// The live dialog

const dialog = {
  last: null,
  installPending: false,
  madeInert: [],
  returnFocus: null,
  coveredBy: null,
};

// The lock holds against the keyboard too: everything but the dialog, the window chrome and the dialogs drawn
// above it goes inert. A message or settings dialog open when the lock comes stays usable, so it can be closed;
// a new one cannot open, its openers being behind the lock.
const DRAWN_ABOVE = ['message-modal', 'settings-modal'];
const KEEP_LIVE = new Set(['forced-update', 'titlebar', 'boot-splash', ...DRAWN_ABOVE]);

const locked = () => document.body.classList.contains('has-forced-update');

// The layer over the dialog that holds the keyboard meanwhile: an open message or settings dialog, or the
// error splash.
function layerAbove() {
  for (const id of DRAWN_ABOVE) {
    const el = byId(id);
    if (el && !el.hidden) return el;
  }
  return document.body.classList.contains('is-boot-error') ? byId('boot-splash') : null;
}

function lockPage() {
  if (dialog.madeInert.length) return;
  for (const el of document.body.children) {
    if (KEEP_LIVE.has(el.id) || el.tagName === 'SCRIPT' || el.inert) continue;
    el.inert = true;
    dialog.madeInert.push(el);
  }
}

// Focus goes to the button when it can be used, else to the panel; never stays behind the dialog.
function focusInto(root) {
  const btn = byId('forced-update-btn');
  const panel = root.querySelector('.forced-update__panel') || root;
  const active = document.activeElement;
  const usable = btn && !btn.hidden && !btn.disabled;
  if (usable && (!active || !root.contains(active) || active === panel)) {
    btn.focus();
  } else if (!active || !root.contains(active) || (active === btn && !usable)) {
    if (!panel.hasAttribute('tabindex')) panel.setAttribute('tabindex', '-1');
    panel.focus();
  }
}

function unlockPage() {
  for (const el of dialog.madeInert) el.inert = false;
  dialog.madeInert = [];
}

function setHidden(el, hidden) {
  if (el) el.hidden = hidden;
}

function setText(el, text) {
  if (el) el.textContent = text;
}

function hideDialog() {
  const root = byId('forced-update');
  const shown = !!root && !root.hidden;
  const hadFocus = shown && !layerAbove()
    && (root.contains(document.activeElement) || document.activeElement === document.body);
  if (root) {
    root.hidden = true;
    root.setAttribute('aria-hidden', 'true');
  }
  document.body.classList.remove('has-forced-update');
  unlockPage();
  // The focus goes back where it was before the lock, else to the screen on show.
  const back = dialog.returnFocus;
  dialog.returnFocus = null;
  if (hadFocus) giveFocusBack(back, document.querySelector('.screen.is-visible'));
}

function showDialog(status) {
  const root = byId('forced-update');
  if (!root) return;
  const plan = dialogPlan(status, t);
  if (root.hidden && !root.contains(document.activeElement)) dialog.returnFocus = document.activeElement;
  root.hidden = false;
  root.setAttribute('aria-hidden', 'false');
  document.body.classList.add('has-forced-update');

  setText(byId('forced-update-title'), plan.title);
  setText(byId('forced-update-lead'), plan.lead);

  const btn = byId('forced-update-btn');
  if (btn) {
    btn.hidden = plan.button.hidden;
    btn.disabled = plan.button.disabled || dialog.installPending;
    btn.textContent = plan.button.label;
  }

  const hint = byId('forced-update-hint');
  setHidden(hint, plan.hint.hidden);
  setText(hint, plan.hint.text);

  const bar = byId('forced-update-progress');
  const fill = byId('forced-update-progress-fill');
  setHidden(bar, plan.progress.hidden);
  if (fill) fill.style.width = `${plan.progress.pct}%`;
  setText(byId('forced-update-progress-label'), plan.progress.label);

  lockPage();
  // A layer above keeps the focus; it comes here when that layer goes.
  if (!layerAbove()) focusInto(root);
}

export function applyStatus(status) {
  if (!status || typeof status !== 'object') return;
  dialog.last = status;
  if (dialogShown(status)) showDialog(status);
  else hideDialog();
}

async function installNow(event) {
  const btn = event.currentTarget;
  btn.disabled = true;
  dialog.installPending = true;
  try {
    await invoke('updater_install_now');
    dialog.installPending = false;
  } catch (err) {
    dialog.installPending = false;
    forwardLog('warn', 'updater_install_now failed', { error: errorText(err) });
    // A status that arrived meanwhile decides whether another try makes sense.
    const plan = dialogPlan(dialog.last, t);
    btn.disabled = plan.button.disabled;
  }
}

function startDialog() {
  const onStatus = (msg) => applyStatus(msg && msg.payload);
  listen('launcher://update-status', onStatus);
  listen('launcher://update-available', onStatus);
  const btn = byId('forced-update-btn');
  if (btn) btn.addEventListener('click', installNow);
  // The lock holds the keyboard, ahead of every other handler: Tab goes round the dialog, never to the window
  // chrome, and Escape reaches nothing behind it. A layer above keeps its own keys (its Escape closes it).
  window.addEventListener('keydown', (e) => {
    const root = byId('forced-update');
    if (!root || root.hidden || layerAbove()) return;
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopImmediatePropagation();
    } else if (e.key === 'Tab') {
      keepTabInside(root.querySelector('.forced-update__panel') || root, e);
    }
  }, true);
  // The focus of a layer that closes over the lock would fall behind it, where nothing can take it.
  const watch = new MutationObserver(() => {
    const was = dialog.coveredBy;
    dialog.coveredBy = layerAbove();
    const root = byId('forced-update');
    if (was && !dialog.coveredBy && locked() && root && !root.hidden) focusInto(root);
  });
  for (const id of DRAWN_ABOVE) {
    const el = byId(id);
    if (el) watch.observe(el, { attributes: true, attributeFilter: ['hidden'] });
  }
  watch.observe(document.body, { attributes: true, attributeFilter: ['class'] });
  dialog.coveredBy = layerAbove();
  onChange(() => {
    if (dialog.last) applyStatus(dialog.last);
  });
  invoke('updater_status').then(applyStatus, () => {});
}

if (typeof document !== 'undefined' && typeof window !== 'undefined') startDialog();
