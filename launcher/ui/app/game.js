// Game panel: the play button, the channel state cache, the check and verify chips,
// the manifest-offline banner, the launch splash and the short toasts.
// The pure helpers at the top need no DOM, so node can test them.
import { t, onChange, invoke, listen, hostCall, errorText, forwardLog, byId } from './i18n.js';

export const SPLASH_DURATION_MS = 5000;
export const CHECK_TOAST_DELAY_MS = 450;
export const TOAST_SHOW_MS = 3200;
export const TOAST_FADE_MS = 320;

// ---------------------------------------------------------------------------
// Pure helpers

export function channelOf(status) {
  return status && status.channel === 'beta' ? 'beta' : 'live';
}

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

// The panel's byte format (steps of 1024, one decimal below 100).
export function formatBytes(value) {
  if (typeof value !== 'number' || !Number.isFinite(value) || value <= 0) return '0 B';
  let v = value;
  let unit = 0;
  while (v >= 1024 && unit < UNITS.length - 1) {
    v /= 1024;
    unit += 1;
  }
  const text = unit === 0 || v >= 100 ? String(Math.round(v)) : (Math.round(v * 10) / 10).toFixed(1);
  return `${text} ${UNITS[unit]}`;
}

function strictNumber(part) {
  return typeof part === 'string' && part.trim() !== '' ? Number(part) : NaN;
}

// "insufficient-disk-space:{needed}:{available}" -> {needed, available}, else null.
export function parseDiskSpace(message) {
  if (typeof message !== 'string' || !message.startsWith('insufficient-disk-space:')) return null;
  const parts = message.split(':');
  const needed = strictNumber(parts[1]);
  const available = strictNumber(parts[2]);
  if (!Number.isFinite(needed) || !Number.isFinite(available)) return null;
  return { needed, available };
}

function num(v) {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

function present(v) {
  return v !== undefined && v !== null;
}

function errorSub(message, tr) {
  const disk = parseDiskSpace(message);
  if (disk) {
    return tr('play.disk_full.sub', { needed: formatBytes(disk.needed), available: formatBytes(disk.available) });
  }
  if (message === 'manifest-unreachable') return tr('play.cdn_offline.sub');
  if (!present(message) || message === '') return tr('play.error.generic');
  return String(message);
}

// What the play button shows for one status: kind, label, sub-text, enabled state,
// progress strip (pct, or null when hidden), chip and banner visibility.
export function paintPlan(status, tr = t) {
  const state = status && typeof status.state === 'object' && status.state ? status.state : null;
  const kind = state && typeof state.kind === 'string' && state.kind ? state.kind : 'unknown';
  const progress = status && typeof status.progress === 'object' && status.progress ? status.progress : null;
  const total = num(progress && progress.bytesTotal);
  const done = num(progress && progress.bytesDone);
  const plan = { kind, label: '…', sub: '', disabled: true, pct: null, showCheck: false, showVerify: false, showBanner: false };

  switch (kind) {
    case 'not-installed':
      plan.label = tr('play.install');
      plan.sub = total > 0 ? tr('play.install.sub.size', { size: formatBytes(total) }) : tr('play.install.sub');
      plan.disabled = false;
      break;
    case 'downloading': {
      plan.label = tr('play.pause');
      if (total > 0) {
        const rate = num(progress.bytesPerSec) > 0 ? `${formatBytes(progress.bytesPerSec)}/s` : '';
        plan.sub = `${formatBytes(done)} / ${formatBytes(total)} · ${rate}`;
      } else {
        plan.sub = tr('play.downloading');
      }
      plan.disabled = false;
      plan.pct = total > 0 ? Math.min(100, (done / total) * 100) : 0;
      break;
    }
    case 'update': {
      plan.label = tr('play.update');
      const size = present(state.deltaBytes) ? state.deltaBytes : progress && present(progress.bytesTotal) ? progress.bytesTotal : 0;
      plan.sub = `v${present(state.from) ? state.from : '?'} → v${present(state.to) ? state.to : '?'} (${formatBytes(size)})`;
      plan.disabled = false;
      break;
    }
    case 'verifying':
      plan.label = tr('play.verifying');
      plan.sub = tr('play.verifying.sub');
      break;
    case 'ready':
      plan.label = tr('play.action');
      plan.sub = tr('play.ready.sub', { version: present(state.version) ? state.version : '?' });
      plan.disabled = false;
      plan.showCheck = true;
      plan.showVerify = true;
      break;
    case 'running':
      plan.label = tr('play.running');
      plan.sub = tr('play.running.sub');
      break;
    case 'error':
      plan.label = tr('play.retry');
      plan.sub = errorSub(state.message, tr);
      plan.disabled = false;
      plan.showVerify = true;
      break;
    default:
      plan.label = '…';
      plan.sub = tr('play.detecting.sub');
      break;
  }
  plan.showBanner = (status && status.manifestOffline === true) || (kind === 'error' && state.message === 'manifest-unreachable');
  return plan;
}

// What a click on the play button does for a state kind.
export function clickAction(kind) {
  switch (kind) {
    case 'not-installed':
    case 'update':
    case 'error':
      return 'install';
    case 'ready':
      return 'launch';
    case 'downloading':
      return 'pause';
    default:
      return 'none';
  }
}

// The toast of the check-for-updates chip for a game_status reply.
export function checkToast(reply, tr = t) {
  const state = reply && typeof reply.state === 'object' && reply.state ? reply.state : {};
  const orQ = (v) => (present(v) ? v : '?');
  switch (state.kind) {
    case 'ready':
      return { kind: 'ok', text: tr('check.toast.uptodate', { version: orQ(state.version) }) };
    case 'update':
      return { kind: 'info', text: tr('check.toast.update', { from: orQ(state.from), to: orQ(state.to) }) };
    case 'not-installed':
      return { kind: 'info', text: tr('check.toast.notinstalled') };
    case 'error':
      return { kind: 'error', text: tr('check.toast.error', { message: orQ(state.message) }) };
    case 'downloading':
    case 'verifying':
    case 'running':
      return { kind: 'info', text: tr('check.toast.running') };
    default:
      return { kind: 'ok', text: tr('check.toast.done') };
  }
}

// How long to keep the splash up after game_play answered.
export function splashRemainingMs(splashStart, now, duration = SPLASH_DURATION_MS) {
  return Math.max(0, duration - (now - splashStart));
}

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// ---------------------------------------------------------------------------
// Toasts (also used by the settings dialog)

export function showToast(text, kind = 'info') {
  if (typeof document === 'undefined') return null;
  for (const old of document.querySelectorAll('.check-toast')) old.remove();
  const el = document.createElement('div');
  el.className = `check-toast check-toast--${kind}`;
  el.setAttribute('role', 'status');
  el.setAttribute('aria-live', 'polite');
  el.textContent = text;
  document.body.appendChild(el);
  void el.offsetWidth;
  el.classList.add('is-in');
  setTimeout(() => {
    el.classList.remove('is-in');
    setTimeout(() => el.remove(), TOAST_FADE_MS);
  }, TOAST_SHOW_MS);
  return el;
}

// ---------------------------------------------------------------------------
// The live panel

const panel = {
  cache: { live: null, beta: null },
  active: 'live',
  booted: new Set(),
  splashStart: 0,
  progressEl: null,
  bannerEl: null,
};

function ensureBanner(btn) {
  if (panel.bannerEl) return panel.bannerEl;
  const banner = document.createElement('div');
  banner.className = 'play-btn__cdn-banner';
  banner.setAttribute('role', 'status');
  banner.setAttribute('aria-live', 'polite');
  const dot = document.createElement('span');
  dot.className = 'play-btn__cdn-dot';
  dot.setAttribute('aria-hidden', 'true');
  const label = document.createElement('span');
  label.className = 'play-btn__cdn-label';
  label.setAttribute('data-i18n', 'play.cdn_offline');
  label.textContent = t('play.cdn_offline');
  banner.append(dot, label);
  btn.after(banner);
  panel.bannerEl = banner;
  return banner;
}

function paint(status) {
  const btn = byId('play-btn');
  if (!btn) return;
  const plan = paintPlan(status, t);
  btn.dataset.state = plan.kind;
  const label = btn.querySelector('.play-btn__label');
  const sub = btn.querySelector('.play-btn__sub');
  if (label) label.textContent = plan.label;
  if (sub) {
    sub.classList.remove('play-btn__sub--booting');
    sub.removeAttribute('aria-hidden');
    sub.textContent = plan.sub;
  }
  btn.disabled = plan.disabled;

  if (plan.pct !== null) {
    if (!panel.progressEl) {
      const strip = document.createElement('span');
      strip.className = 'play-btn__progress';
      strip.setAttribute('aria-hidden', 'true');
      btn.appendChild(strip);
      panel.progressEl = strip;
    }
    btn.style.setProperty('--pct', `${plan.pct}%`);
    panel.progressEl.hidden = false;
  } else if (panel.progressEl) {
    panel.progressEl.hidden = true;
  }

  const check = byId('check-updates-btn');
  const verify = byId('verify-files-btn');
  if (check) check.hidden = !plan.showCheck;
  if (verify) verify.hidden = !plan.showVerify;

  if (plan.showBanner) {
    const banner = ensureBanner(btn);
    const bannerLabel = banner.querySelector('.play-btn__cdn-label');
    if (bannerLabel) bannerLabel.textContent = t('play.cdn_offline');
    banner.hidden = false;
  } else if (panel.bannerEl) {
    panel.bannerEl.hidden = true;
  }
}

function ingest(status) {
  if (!status || typeof status !== 'object') return;
  const ch = channelOf(status);
  panel.cache[ch] = status;
  if (ch === panel.active) paint(status);
}

async function bootChannel(ch) {
  panel.booted.add(ch);
  try {
    const reply = await invoke('game_status', { channel: ch });
    if (reply) ingest(reply);
  } catch (err) {
    forwardLog('warn', 'game_status failed', { error: errorText(err), channel: ch });
  }
}

export function startGameModule() {
  return bootChannel('live');
}

export function enableBetaChannel(enabled) {
  if (enabled === true && !panel.booted.has('beta')) bootChannel('beta');
}

export function setActiveChannel(name) {
  const ch = name === 'beta' ? 'beta' : 'live';
  if (ch === panel.active) return;
  panel.active = ch;
  if (!panel.booted.has(ch)) {
    bootChannel(ch);
  } else if (panel.cache[ch]) {
    paint(panel.cache[ch]);
  }
}

export function getActiveChannel() {
  return panel.active;
}

function showSplash() {
  const splash = byId('launch-splash');
  if (!splash) return;
  splash.hidden = false;
  splash.setAttribute('aria-hidden', 'false');
  splash.removeAttribute('data-running');
  void splash.offsetWidth;
  splash.setAttribute('data-running', '');
}

function hideSplash() {
  const splash = byId('launch-splash');
  if (!splash) return;
  splash.hidden = true;
  splash.setAttribute('aria-hidden', 'true');
  splash.removeAttribute('data-running');
}

async function launch() {
  const channel = panel.active;
  showSplash();
  panel.splashStart = performance.now();
  try {
    await invoke('game_play', { channel });
  } catch (err) {
    forwardLog('warn', 'game_play failed', { error: errorText(err), channel });
    hideSplash();
    return;
  }
  await sleep(splashRemainingMs(panel.splashStart, performance.now()));
  hideSplash();
  // A client that already exited (or crashed) must not leave the launcher hidden with nothing running.
  const now = panel.cache[channel];
  if (!now || !now.state || now.state.kind !== 'running') {
    forwardLog('info', 'game no longer running after launch — window kept', { channel });
    return;
  }
  try {
    await hostCall('window', 'hide');
  } catch (err) {
    forwardLog('warn', 'window hide failed', { error: errorText(err) });
  }
}

function onPlayClick() {
  const channel = panel.active;
  const status = panel.cache[channel];
  const kind = status && status.state && typeof status.state.kind === 'string' ? status.state.kind : 'unknown';
  switch (clickAction(kind)) {
    case 'install':
      invoke('game_install', { channel }).catch((err) => {
        forwardLog('warn', 'game_install failed', { error: errorText(err), channel });
      });
      break;
    case 'launch':
      launch();
      break;
    case 'pause':
      forwardLog('info', 'pause click — not yet wired', { channel });
      break;
    default:
      break;
  }
}

function startSpin(chip) {
  if (chip.classList.contains('is-spinning')) return false;
  chip.classList.add('is-spinning');
  chip.disabled = true;
  return true;
}

function stopSpin(chip) {
  chip.classList.remove('is-spinning');
  chip.disabled = false;
}

async function onCheckClick(event) {
  const chip = event.currentTarget;
  if (!startSpin(chip)) return;
  let toast;
  try {
    const reply = await invoke('game_status', { channel: panel.active });
    toast = checkToast(reply, t);
  } catch (err) {
    forwardLog('warn', 'manual game_status failed', { error: errorText(err) });
    toast = { kind: 'error', text: t('check.toast.failed', { error: errorText(err) }) };
  }
  await sleep(CHECK_TOAST_DELAY_MS);
  stopSpin(chip);
  showToast(toast.text, toast.kind);
}

async function onVerifyClick(event) {
  const chip = event.currentTarget;
  if (!startSpin(chip)) return;
  showToast(t('repair.toast.started'), 'info');
  const channel = panel.active;
  try {
    await invoke('game_verify', { channel });
  } catch (err) {
    forwardLog('warn', 'game_verify failed', { error: errorText(err), channel });
  }
  stopSpin(chip);
}

function startPanel() {
  listen('game://status', (msg) => ingest(msg && msg.payload));
  const btn = byId('play-btn');
  if (btn) btn.addEventListener('click', onPlayClick);
  const check = byId('check-updates-btn');
  if (check) check.addEventListener('click', onCheckClick);
  const verify = byId('verify-files-btn');
  if (verify) verify.addEventListener('click', onVerifyClick);
  onChange(() => {
    const status = panel.cache[panel.active];
    if (status) paint(status);
  });
}

if (typeof document !== 'undefined' && typeof window !== 'undefined') startPanel();
