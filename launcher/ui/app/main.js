// Start-up module: boot splash, sign-in screen, main screen, user menu, title bar,
// render pause, external links and the page's own log lines.
import {
  t, focusWasIn, focusFirstIn, focusIf, giveFocusBack, keepTabInside, pageApi, invoke, listen, hostCall, errorText,
  forwardLog, DEV_WEBSITE_BASE, askWebsiteBase, byId,
} from './i18n.js';

const bootStart = performance.now();

export const BOOT_SPLASH_MIN_MS = 350;
const HINT_DELAY_MS = 900;
const BOOT_FALLBACK_MS = 6000;
const TOAST_SHOW_MS = 4000;
const TOAST_FADE_MS = 320;
export const ADMIN_ROLE_MIN = 7;

// ---- page API -------------------------------------------------------------

const host = pageApi();
if (!host) console.warn('velmar: window.velmarHost is missing; the page runs without the launcher');
const appWindow = host && host.window ? host.window : null;

const openUrl = (url) => hostCall('opener', 'openUrl', url);

// ---- elements -------------------------------------------------------------

const body = document.body;
const root = document.documentElement;
const splash = byId('boot-splash');
const splashHint = byId('boot-splash-hint');
const errorTitle = byId('boot-splash-error-title');
const errorHint = byId('boot-splash-error-hint');
const retryBtn = byId('boot-splash-retry');
const retryLabel = byId('boot-splash-retry-label');
const loginScreen = byId('screen-login');
const mainScreen = byId('screen-main');
const loginBtn = byId('login-btn');
const loginStatus = byId('login-status');
const menuWrap = byId('user-menu-wrap');
const menuToggle = byId('user-menu-toggle');
const menu = byId('user-menu');
const logoutBtn = byId('logout-btn');
const channelTabs = byId('channel-tabs');
const playBtn = byId('play-btn');

// ---- state ----------------------------------------------------------------

let websiteBase = DEV_WEBSITE_BASE;
let splashDismissed = false;
let hintTimer = 0;
let splashRemoveTimer = 0;
let retryInFlight = false;
let windowFocused = true;
let channelSwitchWired = false;
let toastTimers = [];
let focusBeforeBootError = null;

function setKeyText(el, key) {
  if (!el) return;
  el.setAttribute('data-i18n', key);
  el.textContent = t(key);
}

// ---- website base and version stamp ----------------------------------------

askWebsiteBase((base) => { websiteBase = base; });

invoke('about_info').then((info) => {
  const version = info && info.launcher_version;
  const stamp = byId('chrome-version');
  if (stamp && version !== undefined && version !== null && version !== '') stamp.textContent = `v${version}`;
}).catch(() => {});

// ---- zoom rule on resize ---------------------------------------------------

if (typeof window.__velmarApplyAppScale === 'function') {
  let framePending = false;
  window.addEventListener('resize', () => {
    if (framePending) return;
    framePending = true;
    requestAnimationFrame(() => {
      framePending = false;
      window.__velmarApplyAppScale();
    });
  }, { passive: true });
}

// ---- platform class --------------------------------------------------------

body.classList.add(/mac/i.test(navigator.platform || '') ? 'platform-macos' : 'platform-windows');

// ---- title bar -------------------------------------------------------------

const WINDOW_COMMANDS = {
  min: (w) => w.minimize(),
  max: (w) => w.toggleMaximize(),
  close: (w) => w.close(),
};

for (const btn of document.querySelectorAll('#titlebar [data-win-cmd]')) {
  btn.addEventListener('click', (event) => {
    event.preventDefault();
    const cmd = btn.getAttribute('data-win-cmd');
    const run = WINDOW_COMMANDS[cmd];
    if (!appWindow || !run) return;
    let pending;
    try {
      pending = Promise.resolve(run(appWindow));
    } catch (err) {
      pending = Promise.reject(err);
    }
    pending.catch((err) => forwardLog('warn', 'titlebar cmd failed', { cmd, error: errorText(err) }));
  });
}

// ---- render pause ----------------------------------------------------------

function updateRenderPause() {
  const paused = !windowFocused || document.visibilityState === 'hidden';
  root.classList.toggle('is-render-paused', paused);
  updateMotionClock();
}

// ---- motion clock ----------------------------------------------------------

// Without a GPU the launcher repaints its whole window for every frame in which anything on the page moves,
// however small, and such a frame costs it some 50 ms of work: an idle window whose decor moved at the
// engine's own rate kept one core and a half busy. The endless decorative animations (the background's
// drift, eggs and star, the pulses, the wordmark's shine, the skeleton highlight, the boot splash's ring and
// halo, which also keep going unseen once it has faded) are therefore stepped by one page clock, MOTION_FPS
// times a second and all on the same beat: the window draws at most MOTION_FPS frames a second for all of
// them together, and none when none shows a change. They keep their keyframes, durations, delays and
// easing; only how often they are sampled changes. The spinners of work under way and the download shimmer
// stay on the style engine's own clock. The clock stands still during the render pause. With a GPU the
// compositor moves the decor at little cost, so there every animation keeps the engine's own rate.
export const MOTION_FPS = 10;

// True when the page is drawn without a GPU: no hardware WebGL (none at all, or only a software renderer).
function drawnWithoutGpu() {
  try {
    const gl = document.createElement('canvas').getContext('webgl', { failIfMajorPerformanceCaveat: true });
    if (!gl) return true;
    const info = gl.getExtension('WEBGL_debug_renderer_info');
    const renderer = info ? String(gl.getParameter(info.UNMASKED_RENDERER_WEBGL)) : '';
    const lose = gl.getExtension('WEBGL_lose_context');
    if (lose) lose.loseContext();
    return /swiftshader|llvmpipe|softpipe|software/i.test(renderer);
  } catch {
    return true;
  }
}
export const MOTION_STEPPED = drawnWithoutGpu();
// The stylesheet gives the panels a still backdrop then (no live blur).
root.classList.toggle('is-without-gpu', MOTION_STEPPED);
const FREE_RUNNING = new Set(['btn-spin', 'play-btn-spinner', 'check-updates-spin', 'boot-splash-retry-spin', 'play-btn-progress-shimmer']);
const stepped = new Map(); // animation -> its current time minus the motion clock's
let motionClock = 0;
let motionLast = null;
let motionTimer = 0;

function motionTick() {
  const now = document.timeline.currentTime;
  const still = root.classList.contains('is-render-paused');
  if (motionLast !== null && now !== null && !still) motionClock += now - motionLast;
  motionLast = now;
  if (still) return;
  // One look at the page's animations per beat (it brings the styles up to date once): new endless ones join
  // the clock where they stand, those whose rule went leave it.
  const live = document.getAnimations();
  for (const a of stepped.keys()) if (a.playState === 'idle') stepped.delete(a);
  for (const a of live) {
    if (stepped.has(a) || !(a instanceof CSSAnimation) || FREE_RUNNING.has(a.animationName)) continue;
    const timing = a.effect && a.effect.getTiming();
    // One still waiting out its delay shows no change yet: it joins once it moves.
    if (!timing || timing.iterations !== Infinity || (a.currentTime || 0) < timing.delay) continue;
    // A rate of 0 holds it between beats. Unlike a pause from script it leaves the animation to its rule: the
    // render pause still pauses it, and a change of rule replaces or ends it as usual.
    const at = a.currentTime || 0;
    a.playbackRate = 0;
    stepped.set(a, at - motionClock);
  }
  // Only writes from here on: a read in between would bring the styles up to date once per animation.
  for (const [a, offset] of stepped) a.currentTime = motionClock + offset;
}

function updateMotionClock() {
  if (!MOTION_STEPPED) return;
  const run = !root.classList.contains('is-render-paused');
  if (run === Boolean(motionTimer)) return;
  if (run) {
    motionLast = document.timeline.currentTime; // the pause does not count
    motionTimer = setInterval(motionTick, 1000 / MOTION_FPS);
    motionTick();
  } else {
    clearInterval(motionTimer);
    motionTimer = 0;
  }
}

if (appWindow && typeof appWindow.onFocusChanged === 'function') {
  try {
    Promise.resolve(appWindow.onFocusChanged((event) => {
      windowFocused = Boolean(event && event.payload);
      updateRenderPause();
    })).catch(() => {});
  } catch {
    // without the subscription the window counts as focused
  }
} else {
  window.addEventListener('blur', () => { windowFocused = false; updateRenderPause(); });
  window.addEventListener('focus', () => { windowFocused = true; updateRenderPause(); });
}
document.addEventListener('visibilitychange', updateRenderPause);
updateRenderPause();

// ---- boot splash -----------------------------------------------------------

setKeyText(splashHint, 'boot.connecting');
hintTimer = setTimeout(() => {
  hintTimer = 0;
  if (!splashDismissed) setKeyText(splashHint, 'boot.checking_session');
}, HINT_DELAY_MS);
setTimeout(() => {
  if (splashDismissed || body.classList.contains('is-boot-error')) return;
  forwardLog('warn', 'boot splash timed out — forcing login screen');
  handleNeedsLogin();
}, BOOT_FALLBACK_MS);

function cancelHint() {
  if (hintTimer) clearTimeout(hintTimer);
  hintTimer = 0;
}

function dismissSplash() {
  if (splashDismissed) return;
  splashDismissed = true;
  cancelHint();
  setKeyText(splashHint, 'boot.ready');
  const wait = Math.max(0, BOOT_SPLASH_MIN_MS - (performance.now() - bootStart));
  clearTimeout(splashRemoveTimer);
  splashRemoveTimer = setTimeout(() => {
    // the error variant may have come back meanwhile
    if (splashDismissed) body.classList.remove('is-booting');
  }, wait);
}

function resetRetryButton() {
  retryBtn.disabled = false;
  retryBtn.classList.remove('is-retrying');
  setKeyText(retryLabel, 'boot.error.retry');
}

function clearRetry() {
  if (!retryInFlight) return;
  retryInFlight = false;
  resetRetryButton();
}

function showBootError() {
  // The splash covers the window: the keyboard goes with it, and comes back where it was when it lifts.
  if (!splash.contains(document.activeElement)) {
    const active = document.activeElement;
    focusBeforeBootError = active && active !== body ? active : focusBeforeBootError;
  }
  body.classList.add('is-booting', 'is-boot-error');
  splashDismissed = false;
  clearTimeout(splashRemoveTimer);
  cancelHint();
  setKeyText(errorTitle, 'boot.error.title');
  setKeyText(errorHint, 'boot.error.hint');
  resetRetryButton();
  if (!splash.contains(document.activeElement)) focusIf(retryBtn);
}

function releaseSplashFocus() {
  const back = focusBeforeBootError;
  focusBeforeBootError = null;
  if (!focusWasIn(splash)) return;
  giveFocusBack(back, visibleScreen());
}

function liftBootError() {
  if (!body.classList.contains('is-boot-error')) return;
  body.classList.remove('is-boot-error');
  resetRetryButton();
  dismissSplash();
  releaseSplashFocus();
}

function showToast() {
  for (const timer of toastTimers) clearTimeout(timer);
  toastTimers = [];
  for (const old of splash.querySelectorAll('.boot-splash__toast')) old.remove();
  const toast = document.createElement('div');
  toast.className = 'boot-splash__toast';
  toast.setAttribute('role', 'status');
  toast.setAttribute('aria-live', 'polite');
  const dot = document.createElement('span');
  dot.className = 'boot-splash__toast-dot';
  dot.setAttribute('aria-hidden', 'true');
  const text = document.createElement('span');
  text.className = 'boot-splash__toast-text';
  text.textContent = t('boot.error.toast');
  toast.append(dot, text);
  splash.appendChild(toast);
  void toast.offsetWidth; // start the slide from the hidden pose
  toast.classList.add('is-in');
  toastTimers.push(setTimeout(() => {
    toast.classList.remove('is-in');
    toastTimers.push(setTimeout(() => toast.remove(), TOAST_FADE_MS));
  }, TOAST_SHOW_MS));
}

// ---- retry and the watchdog ------------------------------------------------

retryBtn.addEventListener('click', () => {
  if (retryInFlight) return;
  retryInFlight = true;
  retryBtn.classList.add('is-retrying');
  retryBtn.disabled = true;
  setKeyText(retryLabel, 'boot.error.retrying');
  invoke('auth_retry_silent_refresh').catch((err) => {
    forwardLog('warn', 'retry IPC failed', { error: errorText(err) });
    retryInFlight = false;
    resetRetryButton();
    showToast();
  });
});

document.addEventListener('launcher:connection-lost', () => {
  forwardLog('warn', 'connection-lost surfaced from watchdog');
  showBootError();
});

document.addEventListener('launcher:connection-restored', () => {
  forwardLog('info', 'connection-restored — lifting overlay');
  liftBootError();
});

// ---- screens ----------------------------------------------------------------

function visibleScreen() {
  if (mainScreen.classList.contains('is-visible')) return mainScreen;
  if (loginScreen.classList.contains('is-visible')) return loginScreen;
  return null;
}

function showScreen(name) {
  const before = visibleScreen();
  const next = name === 'main' ? mainScreen : loginScreen;
  // A keyboard user on the screen that goes away lands on the first control of the one that comes.
  const moveFocus = before !== null && before !== next && focusWasIn(before);
  if (name !== 'main') setMenuOpen(false);
  loginScreen.classList.toggle('is-visible', name === 'login');
  mainScreen.classList.toggle('is-visible', name === 'main');
  if (moveFocus) focusFirstIn(next);
}

function setLoginStatus(text, isError) {
  loginStatus.textContent = text;
  loginStatus.classList.toggle('is-error', Boolean(text) && Boolean(isError));
}

function setLoginBusy(busy) {
  loginBtn.disabled = busy;
  loginBtn.classList.toggle('is-waiting', busy);
}

function resetLogin() {
  setLoginBusy(false);
  setLoginStatus('', false);
}

// ---- user box ----------------------------------------------------------------

// A field of another type than text counts as absent, so it falls through like a missing one.
const textField = (v) => (typeof v === 'string' ? v : null);

export function displayNameOf(user) {
  return textField(user.nickname) ?? textField(user.login) ?? '?';
}

export function avatarInitialOf(name) {
  const first = Array.from(String(name).trim())[0];
  return first ? first.toUpperCase() : '?';
}

function fillUser(user) {
  const name = displayNameOf(user);
  byId('profile-nickname').textContent = name;
  byId('user-menu-avatar').textContent = avatarInitialOf(name);
  byId('user-menu-login').textContent = textField(user.login) ?? '';
  byId('user-menu-admin').hidden = !(typeof user.role === 'number' && user.role >= ADMIN_ROLE_MIN);
}

function setMenuOpen(open) {
  // Closing the menu under the keyboard focus gives the focus back to its toggle.
  const refocus = !open && !menu.hidden && focusWasIn(menu);
  menu.hidden = !open;
  menuToggle.classList.toggle('open', open);
  menuToggle.setAttribute('aria-expanded', open ? 'true' : 'false');
  if (refocus) focusIf(menuToggle);
}

// ---- channel switch -------------------------------------------------------------

const tabChannel = (tab) => (tab.getAttribute('data-channel') === 'beta' ? 'beta' : 'live');

function selectChannel(channel) {
  channelTabs.setAttribute('data-channel', channel);
  playBtn.setAttribute('data-channel', channel);
  for (const tab of channelTabs.querySelectorAll('.channel-tab')) {
    const active = tabChannel(tab) === channel;
    tab.classList.toggle('is-active', active);
    tab.setAttribute('aria-selected', active ? 'true' : 'false');
    // One tab stop for the whole switch: the arrow keys move between its tabs.
    tab.tabIndex = active ? 0 : -1;
  }
}

function switchGameChannel(channel) {
  import('./game.js')
    .then((game) => game.setActiveChannel(channel))
    .catch((err) => forwardLog('warn', 'channel switch failed', { error: errorText(err), channel }));
}

function applyChannelSwitch(betaAccess) {
  channelTabs.hidden = !betaAccess;
  if (!betaAccess) {
    // an account without beta access must not stay on a channel it cannot leave
    if (channelTabs.getAttribute('data-channel') !== 'live' || playBtn.getAttribute('data-channel') !== 'live') {
      selectChannel('live');
      switchGameChannel('live');
    }
    return;
  }
  if (channelSwitchWired) return;
  channelSwitchWired = true;
  selectChannel(channelTabs.getAttribute('data-channel') === 'beta' ? 'beta' : 'live');
  channelTabs.addEventListener('click', (event) => {
    const tab = event.target instanceof Element ? event.target.closest('.channel-tab') : null;
    if (!tab || !channelTabs.contains(tab)) return;
    const channel = tabChannel(tab);
    selectChannel(channel);
    switchGameChannel(channel);
  });
  // The usual tab pattern: Left and Right (Home and End) move to a tab and select it.
  channelTabs.addEventListener('keydown', (event) => {
    const tabs = Array.from(channelTabs.querySelectorAll('.channel-tab'));
    const at = tabs.indexOf(event.target instanceof Element ? event.target.closest('.channel-tab') : null);
    if (at === -1) return;
    let to;
    if (event.key === 'ArrowRight') to = (at + 1) % tabs.length;
    else if (event.key === 'ArrowLeft') to = (at + tabs.length - 1) % tabs.length;
    else if (event.key === 'Home') to = 0;
    else if (event.key === 'End') to = tabs.length - 1;
    else return;
    event.preventDefault();
    tabs[to].focus();
    if (!tabs[to].classList.contains('is-active')) tabs[to].click();
  });
}

function callSafely(fn, ...args) {
  try {
    return Promise.resolve(fn(...args));
  } catch (err) {
    return Promise.reject(err);
  }
}

function bootGameModule(betaAccess) {
  import('./game.js').then((game) => {
    const started = callSafely(() => game.startGameModule());
    applyChannelSwitch(betaAccess);
    const beta = callSafely(() => game.enableBetaChannel(betaAccess));
    return Promise.all([started, beta]);
  }).catch((err) => forwardLog('warn', 'game module boot failed', { error: errorText(err) }));
}

// ---- sign-in events --------------------------------------------------------------

function handleReady(user) {
  const account = user && typeof user === 'object' ? user : {};
  const signingIn = !mainScreen.classList.contains('is-visible');
  clearRetry();
  body.classList.remove('is-boot-error');
  dismissSplash();
  releaseSplashFocus();
  fillUser(account);
  showScreen('main');
  // The shared feed may have been scrolled on the sign-in screen: the main screen starts at its top.
  if (signingIn) {
    const feed = document.querySelector('.feed-section__scroll');
    if (feed) feed.scrollTop = 0;
  }
  // Only the JSON value true grants the beta channel ("false" as a text is no grant).
  const betaAccess = account.betaAccess === true;
  forwardLog('info', 'auth ready', { account_id: account.id, beta_access: betaAccess });
  bootGameModule(betaAccess);
}

function handleNeedsLogin(reason) {
  clearRetry();
  body.classList.remove('is-boot-error');
  dismissSplash();
  releaseSplashFocus();
  showScreen('login');
  resetLogin();
  if (reason === 'session-expired') setLoginStatus(t('login.error.sessionExpired'), true);
}

function handleAuthError(message) {
  clearRetry();
  setLoginBusy(false);
  setLoginStatus(t('login.error.failed', { message: message ?? '?' }), true);
}

function handleServerDown(message) {
  forwardLog('warn', 'auth:server-down', { error: message });
  if (retryInFlight) {
    clearRetry();
    showToast();
  } else {
    showBootError();
  }
}

// ---- user box, links, sign-in and sign-out -------------------------------------------

menuToggle.addEventListener('click', (event) => {
  event.stopPropagation();
  setMenuOpen(menu.hidden);
});

document.addEventListener('click', (event) => {
  if (menu.hidden) return;
  const target = event.target instanceof Element ? event.target : null;
  if (!target || !menuWrap.contains(target)) {
    setMenuOpen(false);
  } else if (target.closest('[role="menuitem"]')) {
    setMenuOpen(false);
  }
});

document.addEventListener('keydown', (event) => {
  if (event.key === 'Escape' && !menu.hidden) setMenuOpen(false);
  // The error splash covers the window: Tab goes round its controls.
  if (event.key === 'Tab' && body.classList.contains('is-boot-error')) keepTabInside(splash, event);
});

document.addEventListener('click', (event) => {
  const target = event.target instanceof Element ? event.target : null;
  const link = target ? target.closest('[data-open], [data-open-path]') : null;
  if (!link) return;
  event.preventDefault();
  const url = link.hasAttribute('data-open')
    ? link.getAttribute('data-open')
    : websiteBase + link.getAttribute('data-open-path');
  openUrl(url).catch((err) => forwardLog('warn', 'open_url failed', { url, error: errorText(err) }));
});

loginBtn.addEventListener('click', () => {
  if (loginBtn.disabled) return;
  setLoginBusy(true);
  setLoginStatus(t('login.status.opening'), false);
  invoke('auth_start_login')
    .then((reply) => {
      setLoginStatus(t('login.status.waiting'), false);
      return openUrl(reply.auth_url);
    })
    .catch((err) => {
      const error = errorText(err);
      setLoginBusy(false);
      setLoginStatus(t('login.error.generic', { error }), true);
      forwardLog('error', 'auth_start_login failed', { error });
    });
});

logoutBtn.addEventListener('click', () => {
  logoutBtn.disabled = true;
  invoke('auth_logout')
    .catch((err) => forwardLog('warn', 'auth_logout failed', { error: errorText(err) }))
    .finally(() => {
      logoutBtn.disabled = false;
      showScreen('login');
      resetLogin();
    });
});

// ---- the four sign-in listeners, before the status is asked ------------------------------

const payloadOf = (event) => (event && event.payload && typeof event.payload === 'object' ? event.payload : {});

// The launcher keeps the sign-in outcome for a page that listens late and hands it over before it answers
// `auth_status`: once an event has decided the screen, the answer (which cannot tell "signed out" from
// "the website is down") changes nothing.
let screenDecided = false;
const deciding = (handler) => (event) => {
  screenDecided = true;
  handler(event);
};

for (const [name, handler] of [
  ['auth:ready', deciding((event) => handleReady(payloadOf(event).user))],
  ['auth:needs-login', deciding((event) => handleNeedsLogin(payloadOf(event).reason))],
  ['auth:error', (event) => handleAuthError(payloadOf(event).message)],
  ['auth:server-down', deciding((event) => handleServerDown(payloadOf(event).message))],
]) {
  listen(name, handler);
}

// ---- boot --------------------------------------------------------------------------------

forwardLog('info', 'webview boot');

invoke('auth_status')
  .then((status) => {
    if (screenDecided) return;
    if (status && status.signed_in === true && status.user) handleReady(status.user);
    else handleNeedsLogin();
  })
  .catch((err) => {
    forwardLog('warn', 'auth_status query failed', { error: errorText(err) });
    if (!screenDecided) handleNeedsLogin();
  });
