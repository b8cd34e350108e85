// Settings dialog (six tabs, a draft committed with settings_save), then its Logs tab, the log viewer.
// Each of the two opens with its pure helpers, which need no DOM, so node can test them.
import {
  t, onChange, setLanguage, focusablesIn, focusIf, giveFocusBack, keepTabInside, invoke, listen, hostCall, forwardLog,
  errorText, byId, el,
} from './i18n.js';

export const TABS = ['general', 'game', 'updates', 'network', 'logs', 'about'];
export const BANDWIDTH_STEPS = [0, 1, 2, 5, 10, 20, 50, 100];
export const LANGUAGES = ['fr', 'en', 'es'];

// ===========================================================================
// The settings dialog

// ---------------------------------------------------------------------------
// Draft helpers

export function cloneDoc(doc) {
  return JSON.parse(JSON.stringify(doc === undefined ? null : doc));
}

// Key order counts: the draft keeps the order of the document it was copied from.
export function isDirty(draft, current) {
  return JSON.stringify(draft) !== JSON.stringify(current);
}

export function getPath(obj, path) {
  let cur = obj;
  for (const part of path.split('.')) {
    if (cur === null || typeof cur !== 'object') return undefined;
    cur = cur[part];
  }
  return cur;
}

export function setPath(obj, path, value) {
  const parts = path.split('.');
  let cur = obj;
  for (const part of parts.slice(0, -1)) {
    if (cur[part] === null || typeof cur[part] !== 'object') cur[part] = {};
    cur = cur[part];
  }
  cur[parts[parts.length - 1]] = value;
}

// The port field stores what was typed as a number; the launcher refuses what is no port.
export function parsePort(text) {
  if (typeof text !== 'string' || text.trim() === '') return 0;
  const n = Number(text);
  return Number.isNaN(n) ? 0 : n;
}

export function bandwidthIndex(value) {
  const i = BANDWIDTH_STEPS.indexOf(value);
  return i < 0 ? 0 : i;
}

export function bandwidthLabel(value, tr = t) {
  return value === 0 ? tr('settings.network.bandwidth.unlimited') : `${value} MB/s`;
}

// The location hint parts: the chosen folder, else the launcher's root, else none (the default text).
export function locationBase(installLocation, reply) {
  if (typeof installLocation === 'string' && installLocation !== '') return installLocation;
  if (reply && typeof reply.root === 'string' && reply.root !== '') return reply.root;
  return null;
}

export function locationHint(base, installed, tr = t) {
  return (base === null ? tr('settings.game.location.default') : base) + (installed ? tr('settings.game.location.here') : '');
}

const CHECK_NAME_KEYS = {
  'Site web': 'settings.network.target.site',
  'État du serveur': 'settings.network.target.server',
  'CDN des mises à jour': 'settings.network.target.cdn',
};

// One connection-test row: reachable (any HTTP reply), its name and its detail.
export function diagRow(check, tr = t) {
  const c = check && typeof check === 'object' ? check : {};
  const ok = c.reachable === true;
  const name = Object.prototype.hasOwnProperty.call(CHECK_NAME_KEYS, c.name) ? tr(CHECK_NAME_KEYS[c.name]) : String(c.name ?? '');
  let meta;
  if (ok) meta = `${c.latency_ms} ms · HTTP ${c.status}`;
  else if (typeof c.error === 'string' && c.error !== '') meta = c.error;
  else meta = tr('settings.network.test.unavailable');
  return { ok, name, meta };
}

const OS_NAMES = { windows: 'Windows', macos: 'macOS', linux: 'Linux' };

export function aboutView(info) {
  const i = info && typeof info === 'object' ? info : {};
  const text = (v) => (typeof v === 'string' ? v : '');
  const os = text(i.os);
  const osName = os === '' ? '?' : Object.prototype.hasOwnProperty.call(OS_NAMES, os) ? OS_NAMES[os] : os;
  return {
    name: text(i.name) || 'Nerith Launcher',
    version: `v${text(i.launcher_version)}`,
    framework: text(i.framework_version) || '—',
    system: `${osName} · ${text(i.arch) || '?'}`,
    fingerprint: text(i.pubkey_fingerprint) || '—',
    links: i.links && typeof i.links === 'object' ? i.links : {},
  };
}

// "#settings" or "#settings:<tab>" -> {tab} (tab null when absent or unknown), else null.
export function parseSettingsHash(hash) {
  if (typeof hash !== 'string' || !hash.startsWith('#settings')) return null;
  const rest = hash.slice('#settings'.length);
  const name = rest.startsWith(':') ? rest.slice(1) : '';
  return { tab: TABS.includes(name) ? name : null };
}

// Keyboard highlight of the language list: wraps around; with none, down starts first and up last.
export function moveHighlight(index, count, step) {
  if (count <= 0) return -1;
  if (index < 0) return step > 0 ? 0 : count - 1;
  return (index + step + count) % count;
}

// ---------------------------------------------------------------------------
// DOM building blocks

function button(text, style, onClick) {
  const b = el('button', `btn ${style}`, text);
  b.type = 'button';
  if (onClick) b.addEventListener('click', onClick);
  return b;
}

function group(titleKey, rows) {
  const g = el('div', 'settings__group');
  if (titleKey) g.appendChild(el('div', 'settings__group-title', t(titleKey)));
  for (const r of rows) if (r) g.appendChild(r);
  return g;
}

function row(labelText, hintText, control, stacked = false) {
  const r = el('div', stacked ? 'settings__row settings__row--stacked' : 'settings__row');
  const label = el('div', 'settings__label');
  label.appendChild(el('div', 'settings__label-text', labelText));
  if (hintText) label.appendChild(el('div', 'settings__label-hint', hintText));
  const ctl = el('div', 'settings__control');
  for (const c of [].concat(control)) if (c) ctl.appendChild(c);
  r.append(label, ctl);
  return r;
}

const SVG_NS = 'http://www.w3.org/2000/svg';

function svg(children) {
  const s = document.createElementNS(SVG_NS, 'svg');
  s.setAttribute('viewBox', '0 0 30 20');
  s.setAttribute('width', '22');
  s.setAttribute('height', '15');
  s.setAttribute('aria-hidden', 'true');
  for (const [tag, attrs] of children) {
    const c = document.createElementNS(SVG_NS, tag);
    for (const [k, v] of Object.entries(attrs)) c.setAttribute(k, v);
    s.appendChild(c);
  }
  const box = el('span', 'flag-select__flag');
  box.appendChild(s);
  return box;
}

// Flags are drawn here: emoji flags do not render reliably on Windows.
function flag(lang) {
  if (lang === 'fr') {
    return svg([
      ['rect', { width: 10, height: 20, fill: '#0055a4' }],
      ['rect', { x: 10, width: 10, height: 20, fill: '#ffffff' }],
      ['rect', { x: 20, width: 10, height: 20, fill: '#ef4135' }],
    ]);
  }
  if (lang === 'es') {
    return svg([
      ['rect', { width: 30, height: 20, fill: '#aa151b' }],
      ['rect', { y: 5, width: 30, height: 10, fill: '#f1bf00' }],
    ]);
  }
  return svg([
    ['rect', { width: 30, height: 20, fill: '#012169' }],
    ['path', { d: 'M0 0L30 20M30 0L0 20', stroke: '#ffffff', 'stroke-width': 4 }],
    ['path', { d: 'M0 0L30 20M30 0L0 20', stroke: '#c8102e', 'stroke-width': 1.6 }],
    ['path', { d: 'M15 0V20M0 10H30', stroke: '#ffffff', 'stroke-width': 6 }],
    ['path', { d: 'M15 0V20M0 10H30', stroke: '#c8102e', 'stroke-width': 3.4 }],
  ]);
}

// The web view may refuse the asynchronous clipboard; a copy command inside the click still works.
function commandCopy(text) {
  const previous = document.activeElement;
  const area = el('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.appendChild(area);
  area.select();
  let ok = false;
  try {
    ok = document.execCommand('copy');
  } catch {
    ok = false;
  }
  area.remove();
  if (previous && typeof previous.focus === 'function') previous.focus();
  return ok;
}

async function copyText(text) {
  if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
    try {
      await navigator.clipboard.writeText(text);
      return;
    } catch (err) {
      if (commandCopy(text)) return;
      throw err;
    }
  }
  if (!commandCopy(text)) throw new Error('clipboard unavailable');
}

// ---------------------------------------------------------------------------
// Dialog state

const sd = {
  open: false,
  current: null,
  draft: null,
  tab: 'general',
  saving: false,
  loc: { base: null, installed: false },
  about: null,
  pickerCleanup: null,
  opener: null,
};

function setStatus(text, kind) {
  const s = byId('settings-foot-status');
  if (!s) return;
  s.textContent = text || '';
  s.classList.toggle('is-ok', kind === 'ok');
  s.classList.toggle('is-error', kind === 'error');
}

function errorStatus(err) {
  setStatus(t('settings.status.error', { error: errorText(err) }), 'error');
}

// A command that the user confirms first: {done: true, reply} once it answered; {done: false} when the user
// declined or the command failed (the failure shows in the footer).
async function confirmedCommand(question, cmd) {
  if (!window.confirm(question)) return { done: false };
  try {
    return { done: true, reply: await invoke(cmd) };
  } catch (err) {
    errorStatus(err);
    return { done: false };
  }
}

function setSaveEnabled(enabled) {
  const save = byId('settings-save');
  if (save) save.disabled = !enabled;
}

function updateDirty() {
  const dirty = isDirty(sd.draft, sd.current);
  setSaveEnabled(dirty);
  if (dirty) setStatus(t('settings.status.dirty'), null);
  else setStatus('', null);
}

function editDraft(path, value) {
  setPath(sd.draft, path, value);
  updateDirty();
}

// ---------------------------------------------------------------------------
// Controls bound to the draft

function toggleControl(path) {
  const b = el('button', 'toggle');
  b.type = 'button';
  b.setAttribute('role', 'switch');
  const show = (on) => {
    b.classList.toggle('is-on', on);
    b.setAttribute('aria-checked', on ? 'true' : 'false');
  };
  show(getPath(sd.draft, path) === true);
  b.addEventListener('click', () => {
    const on = !b.classList.contains('is-on');
    show(on);
    editDraft(path, on);
  });
  return b;
}

function selectControl(path, options, after) {
  const s = el('select', 'settings__select');
  for (const [value, key] of options) {
    const o = el('option', null, t(key));
    o.value = value;
    s.appendChild(o);
  }
  s.value = String(getPath(sd.draft, path) ?? '');
  s.addEventListener('change', () => {
    editDraft(path, s.value);
    if (after) after();
  });
  return s;
}

function inputControl(path, { code = false, placeholderKey = null, show = (v) => String(v ?? ''), store = (s) => s } = {}) {
  const i = el('input', code ? 'settings__input settings__input--code' : 'settings__input');
  i.type = 'text';
  i.spellcheck = false;
  if (placeholderKey) i.placeholder = t(placeholderKey);
  i.value = show(getPath(sd.draft, path));
  i.addEventListener('input', () => editDraft(path, store(i.value)));
  return i;
}

function sliderControl(path) {
  const wrap = el('div', 'slider');
  const range = el('input', 'slider__input');
  range.type = 'range';
  range.min = '0';
  range.max = String(BANDWIDTH_STEPS.length - 1);
  range.step = '1';
  range.value = String(bandwidthIndex(getPath(sd.draft, path)));
  const value = el('span', 'slider__value', bandwidthLabel(BANDWIDTH_STEPS[Number(range.value)]));
  range.addEventListener('input', () => {
    const v = BANDWIDTH_STEPS[Number(range.value)];
    value.textContent = bandwidthLabel(v);
    editDraft(path, v);
  });
  wrap.append(range, value);
  return wrap;
}

function languagePicker(path) {
  const picker = el('div', 'flag-select');
  const btn = el('button', 'flag-select__btn');
  btn.type = 'button';
  btn.setAttribute('aria-haspopup', 'listbox');
  btn.setAttribute('aria-expanded', 'false');
  const menu = el('div', 'flag-select__menu');
  menu.setAttribute('role', 'listbox');
  menu.hidden = true;
  picker.append(btn, menu);
  let chosen = LANGUAGES.includes(getPath(sd.draft, path)) ? getPath(sd.draft, path) : 'fr';
  let highlight = -1;
  const options = [];

  const paintButton = () => {
    btn.replaceChildren(flag(chosen), el('span', 'flag-select__label', t(`settings.language.${chosen}`)),
      el('span', 'flag-select__caret', '▾'));
  };
  const paintList = () => {
    options.forEach((o, i) => {
      const on = o.dataset.value === chosen;
      o.classList.toggle('is-active', on);
      o.setAttribute('aria-selected', on ? 'true' : 'false');
      o.classList.toggle('is-hover', i === highlight);
    });
  };
  const onOutside = (e) => {
    if (!picker.contains(e.target)) close();
  };
  const open = () => {
    picker.classList.add('is-open');
    menu.hidden = false;
    btn.setAttribute('aria-expanded', 'true');
    // The keyboard starts from the current language, as in a native list.
    highlight = options.findIndex((o) => o.dataset.value === chosen);
    paintList();
    document.addEventListener('click', onOutside, true);
    sd.pickerCleanup = () => document.removeEventListener('click', onOutside, true);
  };
  function close() {
    picker.classList.remove('is-open');
    menu.hidden = true;
    btn.setAttribute('aria-expanded', 'false');
    highlight = -1;
    if (sd.pickerCleanup) sd.pickerCleanup();
    sd.pickerCleanup = null;
  }
  const choose = (lang) => {
    chosen = lang;
    paintButton();
    paintList();
    close();
    setPath(sd.draft, path, lang);
    // Live preview: the whole page follows at once; closing without saving undoes it.
    setLanguage(lang);
    updateDirty();
  };

  for (const lang of LANGUAGES) {
    const o = el('div', 'flag-select__opt');
    o.setAttribute('role', 'option');
    o.dataset.value = lang;
    o.append(flag(lang), el('span', 'flag-select__opt-label', t(`settings.language.${lang}`)));
    o.addEventListener('click', (e) => {
      e.stopPropagation();
      choose(lang);
    });
    options.push(o);
    menu.appendChild(o);
  }
  btn.addEventListener('click', () => (picker.classList.contains('is-open') ? close() : open()));
  picker.addEventListener('keydown', (e) => {
    if (!picker.classList.contains('is-open')) return;
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      close();
      btn.focus();
    } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      highlight = moveHighlight(highlight, options.length, e.key === 'ArrowDown' ? 1 : -1);
      paintList();
    } else if ((e.key === 'Enter' || e.key === ' ') && highlight >= 0) {
      e.preventDefault();
      choose(options[highlight].dataset.value);
    }
  });
  paintButton();
  paintList();
  return picker;
}

// ---------------------------------------------------------------------------
// Tabs

function renderGeneral(content) {
  const sw = (label, hint, path) => row(t(label), t(hint), toggleControl(path));
  content.append(
    group('settings.appearance', [row(t('settings.language'), t('settings.language.hint'), languagePicker('general.language'))]),
    group('settings.startup', [
      sw('settings.start_with_system', 'settings.start_with_system.hint', 'general.startWithSystem'),
      sw('settings.tray', 'settings.tray.hint', 'general.minimizeToTray'),
      sw('settings.min_on_play', 'settings.min_on_play.hint', 'general.minimizeOnGameStart'),
      sw('settings.hwaccel', 'settings.hwaccel.hint', 'general.hardwareAcceleration'),
    ]),
    group('settings.notifications', [sw('settings.vote_reminder', 'settings.vote_reminder.hint', 'general.voteReminder')]),
  );
}

async function refreshLocation() {
  try {
    const reply = await invoke('game_install_root');
    sd.loc = {
      base: locationBase(getPath(sd.draft, 'game.installLocation'), reply),
      installed: !!(reply && reply.installed === true),
    };
  } catch (err) {
    forwardLog('warn', 'game_install_root failed', { error: errorText(err) });
  }
}

function rerenderIf(tab) {
  if (sd.open && sd.tab === tab) render();
}

async function chooseFolder() {
  let picked;
  try {
    picked = await hostCall('dialog', 'open', { directory: true, multiple: false, title: t('settings.game.choose.title') });
  } catch (err) {
    errorStatus(err);
    return;
  }
  if (typeof picked !== 'string' || picked === '') return;
  if (sd.loc.installed && !window.confirm(t('settings.game.choose.warn', { folder: picked }))) return;
  editDraft('game.installLocation', picked);
  await refreshLocation();
  rerenderIf('game');
}

async function resetFolder() {
  editDraft('game.installLocation', null);
  await refreshLocation();
  rerenderIf('game');
}

function verifyGame() {
  closeDialog();
  invoke('game_verify').catch(() => {});
}

async function uninstallGame() {
  if (!(await confirmedCommand(t('settings.game.uninstall.confirm'), 'game_uninstall')).done) return;
  setStatus(t('settings.game.uninstall.done'), 'ok');
  // The "installed here" mark must not outlive the installation.
  await refreshLocation();
  rerenderIf('game');
}

function renderGame(content) {
  const locControls = [button(t('settings.game.choose'), 'ghost sm', chooseFolder)];
  const chosen = getPath(sd.draft, 'game.installLocation');
  if (chosen !== null && chosen !== undefined && chosen !== '') {
    locControls.push(button(t('settings.game.reset'), 'ghost sm', resetFolder));
  }
  content.append(
    group('settings.game.access', [
      row(t('settings.game.auto_connect'), t('settings.game.auto_connect.hint'), selectControl('game.autoConnect', [
        ['characterSelection', 'settings.game.auto_connect.selection'],
        ['lastCharacter', 'settings.game.auto_connect.last'],
      ])),
    ]),
    group('settings.game.install', [
      row(t('settings.game.location'), locationHint(sd.loc.base, sd.loc.installed), locControls, true),
      row(t('settings.game.verify'), t('settings.game.verify.hint'), button(t('settings.game.verify.btn'), 'ghost sm', verifyGame)),
      row(t('settings.game.uninstall'), t('settings.game.uninstall.hint'),
        button(t('settings.game.uninstall.btn'), 'danger sm', uninstallGame)),
    ]),
  );
}

async function checkLauncherUpdate() {
  setStatus(t('settings.updates.checking'), null);
  try {
    await invoke('updater_check');
  } catch (err) {
    errorStatus(err);
    return;
  }
  setStatus(t('settings.updates.checked'), 'ok');
}

function renderUpdates(content) {
  content.append(
    group('settings.updates.launcher', [
      row(t('settings.updates.auto_launcher.locked'), t('settings.updates.auto_launcher.locked.hint'),
        el('span', 'settings__locked', t('settings.updates.auto_launcher.locked.value'))),
      row(t('settings.updates.check'), t('settings.updates.check.hint'),
        button(t('settings.updates.check.btn'), 'ghost sm', checkLauncherUpdate)),
    ]),
    group('settings.updates.game', [
      row(t('settings.updates.auto_game'), t('settings.updates.auto_game.hint'), toggleControl('updates.autoUpdateGame')),
    ]),
  );
}

async function runConnectionTest(strip) {
  strip.replaceChildren(el('div', 'net-diag__line', t('settings.network.test.running')));
  let reply;
  try {
    reply = await invoke('network_test_connection');
  } catch (err) {
    strip.replaceChildren(el('div', 'net-diag__line is-fail', t('settings.status.error', { error: errorText(err) })));
    return;
  }
  const rows = (Array.isArray(reply) ? reply : []).map((check) => {
    const view = diagRow(check);
    const r = el('div', `net-diag__row ${view.ok ? 'is-ok' : 'is-fail'}`);
    const dot = el('span', 'net-diag__dot');
    dot.setAttribute('aria-hidden', 'true');
    r.append(dot, el('span', 'net-diag__name', view.name), el('span', 'net-diag__meta', view.meta));
    return r;
  });
  strip.replaceChildren(...rows);
}

function renderNetwork(content) {
  const manual = getPath(sd.draft, 'network.proxyMode') === 'manual';
  const strip = el('div', 'net-diag');
  strip.id = 'net-diag';
  content.append(
    group('settings.network.download', [
      row(t('settings.network.bandwidth'), t('settings.network.bandwidth.hint'), sliderControl('network.bandwidthMbps')),
    ]),
    group('settings.network.proxy', [
      row(t('settings.network.proxy.mode'), t('settings.network.proxy.mode.hint'), selectControl('network.proxyMode', [
        ['auto', 'settings.network.proxy.mode.auto'],
        ['none', 'settings.network.proxy.mode.none'],
        ['manual', 'settings.network.proxy.mode.manual'],
      ], () => rerenderIf('network'))),
      manual && row(t('settings.network.proxy.host'), null,
        inputControl('network.proxyHost', { code: true, placeholderKey: 'settings.network.proxy.host.placeholder' })),
      manual && row(t('settings.network.proxy.port'), null, inputControl('network.proxyPort', {
        code: true,
        placeholderKey: 'settings.network.proxy.port.placeholder',
        show: (v) => (v ? String(v) : ''),
        store: parsePort,
      })),
      manual && row(t('settings.network.proxy.user'), t('settings.network.proxy.user.hint'),
        inputControl('network.proxyUser', { placeholderKey: 'settings.network.proxy.user.placeholder' })),
    ]),
    group('settings.network.test', [
      row(t('settings.network.test.label'), t('settings.network.test.hint'),
        button(t('settings.network.test.btn'), 'ghost sm', () => runConnectionTest(strip))),
    ]),
    strip,
  );
}

function fillAbout(parts, info) {
  const view = aboutView(info);
  parts.name.textContent = view.name;
  parts.version.textContent = view.version;
  parts.framework.textContent = view.framework;
  parts.os.textContent = view.system;
  parts.archRow.remove();
  parts.fingerprint.textContent = view.fingerprint;
  const links = [
    ['settings.about.website', view.links.website],
    ['settings.about.discord', view.links.discord],
    ['settings.about.support', view.links.support],
    ['settings.about.privacy', view.links.privacy],
  ];
  parts.links.replaceChildren(...links.map(([key, url]) => button(`${t(key)} →`, 'ghost sm', () => {
    hostCall('opener', 'openUrl', url).catch((err) => {
      forwardLog('warn', 'opener open_url failed', { url, error: errorText(err) });
    });
  })));
}

function renderAbout(content) {
  const card = el('div', 'about__card');
  const mark = el('img', 'about__mark');
  mark.alt = 'Nerith';
  mark.draggable = false;
  mark.src = './assets/logo-mark.webp';
  const name = el('div', 'about__name', 'Nerith Launcher');
  mark.addEventListener('error', () => {
    mark.replaceWith(el('div', 'about__mark-fallback', (name.textContent || 'N').charAt(0)));
  });
  const version = el('div', 'about__version', '—');
  const ident = el('div', 'about__ident');
  ident.append(name, version);
  card.append(mark, ident);

  const readout = (text) => el('span', 'settings__locked settings__locked--plain', text);
  const framework = readout('—');
  const os = readout('—');
  const arch = readout('—');
  const archRow = row(t('settings.about.arch'), null, arch);
  const fingerprint = el('code', 'about__fingerprint', '—');
  fingerprint.addEventListener('click', () => {
    const range = document.createRange();
    range.selectNodeContents(fingerprint);
    const sel = window.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
  });
  const copy = button(t('settings.about.copy'), 'ghost sm', async () => {
    try {
      await copyText(fingerprint.textContent);
      setStatus(t('settings.about.copy.done'), 'ok');
    } catch (err) {
      errorStatus(err);
    }
  });
  const links = el('div', 'about__links');
  content.append(
    card,
    group('settings.about.build', [
      row(t('settings.about.framework'), null, framework),
      row(t('settings.about.os'), null, os),
      archRow,
    ]),
    group('settings.about.security', [
      row(t('settings.about.fingerprint'), t('settings.about.fingerprint.hint'), [fingerprint, copy], true),
    ]),
    group('settings.about.links', [links]),
  );
  const parts = { name, version, framework, os, archRow, fingerprint, links };
  if (sd.about) {
    fillAbout(parts, sd.about);
    return;
  }
  const unavailable = () => {
    if (version.isConnected) version.textContent = t('settings.about.unavailable');
  };
  invoke('about_info').then((info) => {
    if (!info || typeof info !== 'object') {
      unavailable();
      return;
    }
    if (!sd.about) sd.about = info;
    if (version.isConnected) fillAbout(parts, info);
  }, (err) => {
    forwardLog('warn', 'about_info failed', { error: errorText(err) });
    unavailable();
  });
}

// ---------------------------------------------------------------------------
// Dialog

const RENDERERS = {
  general: renderGeneral,
  game: renderGame,
  updates: renderUpdates,
  network: renderNetwork,
  logs: renderLogs,
  about: renderAbout,
};

function activeTabButton() {
  return document.querySelector('#settings-modal .settings__tab.is-active');
}

function render() {
  stopTail();
  if (sd.pickerCleanup) sd.pickerCleanup();
  sd.pickerCleanup = null;
  const content = byId('settings-content');
  if (!content || !sd.draft) return;
  // A control that re-renders the tab (proxy mode, language, folder) keeps the keyboard focus: it goes to
  // the control in the same place of the new content.
  const focusAt = content.contains(document.activeElement) ? focusablesIn(content).indexOf(document.activeElement) : -1;
  content.replaceChildren();
  for (const tab of document.querySelectorAll('#settings-modal .settings__tab')) {
    tab.classList.toggle('is-active', tab.dataset.tab === sd.tab);
  }
  (RENDERERS[sd.tab] || renderGeneral)(content);
  if (focusAt !== -1) {
    const controls = focusablesIn(content);
    giveFocusBack(controls[Math.min(focusAt, controls.length - 1)], activeTabButton());
  }
}

export async function openSettings() {
  let reply;
  try {
    reply = await invoke('settings_get');
  } catch (err) {
    forwardLog('warn', 'settings_get failed', { error: errorText(err) });
    return;
  }
  if (!reply || typeof reply !== 'object') return;
  sd.current = reply;
  sd.draft = cloneDoc(reply);
  await refreshLocation();
  const modal = byId('settings-modal');
  if (!modal) return;
  const wasOpen = sd.open;
  if (!wasOpen) sd.opener = document.activeElement;
  modal.hidden = false;
  modal.setAttribute('aria-hidden', 'false');
  sd.open = true;
  updateDirty();
  render();
  // The dialog takes the keyboard focus, on its active tab.
  if (!wasOpen && !modal.contains(document.activeElement)) focusIf(activeTabButton());
}

function closeDialog() {
  if (!sd.open) return;
  sd.open = false;
  stopTail();
  if (sd.pickerCleanup) sd.pickerCleanup();
  sd.pickerCleanup = null;
  const modal = byId('settings-modal');
  const hadFocus = !!modal && modal.contains(document.activeElement);
  if (modal) {
    modal.hidden = true;
    modal.setAttribute('aria-hidden', 'true');
  }
  const saved = getPath(sd.current, 'general.language');
  if (getPath(sd.draft, 'general.language') !== saved && typeof saved === 'string') setLanguage(saved);
  // The focus goes back to what opened the dialog (the gear).
  const opener = sd.opener;
  sd.opener = null;
  if (hadFocus || document.activeElement === document.body) giveFocusBack(opener, byId('settings-btn'));
}

async function save() {
  setSaveEnabled(false);
  setStatus(t('settings.status.saving'), null);
  sd.saving = true;
  let reply;
  try {
    reply = await invoke('settings_save', { next: sd.draft });
  } catch (err) {
    sd.saving = false;
    setSaveEnabled(true);
    errorStatus(err);
    forwardLog('warn', 'settings_save failed', { error: errorText(err) });
    return;
  }
  sd.saving = false;
  if (reply && typeof reply === 'object') {
    sd.current = reply;
    sd.draft = cloneDoc(reply);
  }
  updateDirty();
  setStatus(t('settings.status.saved'), 'ok');
}

async function reset() {
  const { done, reply } = await confirmedCommand(t('settings.confirm.reset'), 'settings_reset');
  if (!done) return;
  if (reply && typeof reply === 'object') {
    sd.current = reply;
    sd.draft = cloneDoc(reply);
  }
  updateDirty();
  setStatus(t('settings.status.reset_done'), 'ok');
  if (sd.open) render();
}

function onSettingsChanged(payload) {
  if (!sd.open || !payload || typeof payload !== 'object') return;
  const wasClean = sd.saving || !isDirty(sd.draft, sd.current);
  sd.current = payload;
  if (wasClean) {
    sd.draft = cloneDoc(payload);
    setSaveEnabled(false);
    render();
  } else {
    updateDirty();
  }
}

function startSettings() {
  const gear = byId('settings-btn');
  if (gear) gear.addEventListener('click', () => openSettings());
  const modal = byId('settings-modal');
  if (modal) {
    modal.addEventListener('click', (e) => {
      const target = e.target instanceof Element ? e.target : null;
      if (!target) return;
      if (target.closest('[data-settings-close]')) {
        if (isDirty(sd.draft, sd.current) && !window.confirm(t('settings.confirm.close'))) return;
        closeDialog();
        return;
      }
      const tab = target.closest('.settings__tab');
      if (tab && tab.dataset.tab) {
        sd.tab = TABS.includes(tab.dataset.tab) ? tab.dataset.tab : 'general';
        render();
      }
    });
  }
  const resetBtn = byId('settings-reset');
  if (resetBtn) resetBtn.addEventListener('click', reset);
  const saveBtn = byId('settings-save');
  if (saveBtn) saveBtn.addEventListener('click', save);
  document.addEventListener('keydown', (e) => {
    if (!sd.open) return;
    if (e.key === 'Escape') closeDialog();
    else if (e.key === 'Tab' && modal) keepTabInside(modal.querySelector('.modal__panel') || modal, e);
  });
  listen('launcher://settings-changed', (msg) => onSettingsChanged(msg && msg.payload));
  onChange(() => {
    if (sd.open) render();
  });
  const fromHash = parseSettingsHash(window.location.hash);
  if (fromHash) {
    if (fromHash.tab) sd.tab = fromHash.tab;
    const go = () => openSettings();
    if (document.readyState === 'complete') go();
    else window.addEventListener('load', go, { once: true });
  }
}

// ===========================================================================
// The log viewer: the Logs tab

// ---------------------------------------------------------------------------
// Log viewer helpers

export const SOURCES = ['launcher', 'auth', 'updater', 'download', 'network', 'webview', 'game', 'dovi', 'settings'];
export const LEVELS = ['debug', 'info', 'warn', 'error'];
export const HELD_CAP = 10000;
export const DRAWN_CAP = 1000;
export const TAIL_MS = 1500;
export const SHARE_TOAST_MS = 5500;

export function foldText(text) {
  return String(text).normalize('NFD').replace(/\p{M}/gu, '').toLowerCase();
}

function fieldsJson(fields) {
  return JSON.stringify(fields === undefined ? {} : fields);
}

function hasKeys(fields) {
  return fields !== null && typeof fields === 'object' && !Array.isArray(fields) && Object.keys(fields).length > 0;
}

// Sources without a chip are always shown: they join the selection as soon as they are held.
export function adoptUnknownSources(records, selected) {
  for (const r of records) {
    if (typeof r.src === 'string' && !SOURCES.includes(r.src)) selected.add(r.src);
  }
}

export function visibleRecords(records, { sources, levels, search }) {
  adoptUnknownSources(records, sources);
  const needle = foldText(String(search ?? '').trim());
  return records.filter((r) => {
    if (!sources.has(r.src) || !LEVELS.includes(r.level) || !levels.has(r.level)) return false;
    if (needle === '') return true;
    return foldText(`${r.msg ?? ''} ${fieldsJson(r.fields)}`).includes(needle);
  });
}

// "Tous" is on when the selection is exactly the nine known sources: a source held without a chip is
// always selected, so it keeps "Tous" off, and a click then selects every known source.
export function allSourcesOn(selected) {
  return selected.size === SOURCES.length && SOURCES.every((src) => selected.has(src));
}

export function logTime(stamp) {
  if (typeof stamp !== 'string') return '';
  const m = /T(\d{2}:\d{2}:\d{2})(?:\.(\d{1,3}))?/.exec(stamp);
  if (!m) return stamp;
  return m[2] ? `${m[1]}.${m[2]}` : m[1];
}

export function copyLine(r) {
  const level = String(r.level ?? '').toUpperCase().padEnd(5, ' ');
  const tail = hasKeys(r.fields) ? ` ${JSON.stringify(r.fields)}` : '';
  return `${r.t ?? ''} ${level} [${r.src ?? ''}] ${r.msg ?? ''}${tail}`;
}

export function rowKey(r) {
  return `${r.t}|${r.src}|${r.msg}`;
}

// Appends a tail reply: only records later than the last one held (a poll that raced a full load, or
// an older poll, must not add lines twice), then keeps the newest `cap`.
export function mergeTail(held, last, reply, cap = HELD_CAP) {
  const fresh = Array.isArray(reply) ? reply.filter((r) => last === null || (typeof r.t === 'string' && r.t > last)) : [];
  if (fresh.length === 0) return { records: held, last, added: 0 };
  let records = held.concat(fresh);
  if (records.length > cap) records = records.slice(records.length - cap);
  return { records, last: fresh[fresh.length - 1].t, added: fresh.length };
}

// ---------------------------------------------------------------------------
// Logs tab

const logs = {
  records: [],
  sources: new Set(SOURCES),
  levels: new Set(['info', 'warn', 'error']),
  search: '',
  follow: true,
  expanded: new Set(),
  last: null,
  timer: null,
  tailInFlight: false,
  shareToastShown: false,
};

function stopTail() {
  if (logs.timer !== null) clearInterval(logs.timer);
  logs.timer = null;
}

function logRow(r) {
  const key = rowKey(r);
  const expandable = hasKeys(r.fields);
  const expanded = expandable && logs.expanded.has(key);
  const node = el('div', expanded ? 'logrow is-expanded' : 'logrow');
  node.append(
    el('span', 'logrow__time', logTime(r.t)),
    el('span', `logrow__level logrow__level--${r.level}`, r.level),
    el('span', 'logrow__src', r.src),
    el('span', 'logrow__msg', r.msg),
  );
  if (expanded) node.appendChild(el('pre', 'logrow__fields', JSON.stringify(r.fields, null, 2)));
  if (expandable) {
    node.addEventListener('click', () => {
      if (logs.expanded.has(key)) logs.expanded.delete(key);
      else logs.expanded.add(key);
      paintLogs();
    });
  }
  return node;
}

function paintLogs() {
  const list = byId('logs-list');
  const count = byId('logs-count');
  if (!list) return;
  const visible = visibleRecords(logs.records, logs);
  syncChips(); // sources met for the first time join the selection, which "Tous" reflects
  if (count) count.textContent = t('settings.logs.count', { visible: visible.length, total: logs.records.length });
  if (visible.length === 0) {
    list.replaceChildren(el('div', 'logs__empty', t('settings.logs.empty')));
    return;
  }
  const frag = document.createDocumentFragment();
  for (const r of visible.slice(-DRAWN_CAP)) frag.appendChild(logRow(r));
  list.replaceChildren(frag);
  if (logs.follow) list.scrollTop = list.scrollHeight;
}

function syncChips() {
  for (const chip of document.querySelectorAll('.logs [data-src]')) {
    chip.classList.toggle('is-on', logs.sources.has(chip.dataset.src));
  }
  const all = document.querySelector('.logs [data-all]');
  if (all) all.classList.toggle('is-on', allSourcesOn(logs.sources));
}

function chip(text, extra, onClick) {
  const c = el('span', extra ? `chip ${extra}` : 'chip', text);
  c.setAttribute('role', 'button');
  c.tabIndex = 0;
  c.addEventListener('click', onClick);
  c.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      onClick();
    }
  });
  return c;
}

// Over the open dialog the toast would lie on the footer's status and on the tab's line counter: it is told
// how far up the tab's footer starts (the dialog's footer, when a short window has scrolled the tab's footer out
// of sight), and the stylesheet lifts it above that, over the end of the list. Boxes are measured in the root's
// zoomed space, as the toast's offset is.
function clearLogsFoot(toast) {
  const dialogFoot = document.querySelector('#settings-modal:not([hidden]) .settings__foot');
  const logsFoot = document.querySelector('#settings-modal:not([hidden]) .logs__foot');
  if (!dialogFoot || !logsFoot) return;
  const zoom = parseFloat(document.documentElement.style.zoom || getComputedStyle(document.documentElement).zoom) || 1;
  const top = Math.min(dialogFoot.getBoundingClientRect().top, logsFoot.getBoundingClientRect().top);
  const clear = window.innerHeight / zoom - top;
  if (clear > 0) toast.style.setProperty('--logs-toast-clear', `${Math.round(clear)}px`);
}

function shareSafetyToast() {
  if (logs.shareToastShown) return;
  logs.shareToastShown = true;
  const toast = el('div', 'logs-toast', t('settings.logs.share_safety'));
  toast.setAttribute('role', 'status');
  document.body.appendChild(toast);
  clearLogsFoot(toast);
  void toast.offsetWidth;
  toast.classList.add('is-in');
  setTimeout(() => {
    toast.classList.remove('is-in');
    setTimeout(() => toast.remove(), 350);
  }, SHARE_TOAST_MS);
}

async function loadLogs() {
  let reply;
  try {
    reply = await invoke('log_recent', { args: { limit: 2000 } });
  } catch (err) {
    setStatus(`Erreur logs : ${errorText(err)}`, 'error');
    return;
  }
  logs.records = Array.isArray(reply) ? reply.slice(-HELD_CAP) : [];
  if (logs.records.length > 0) logs.last = logs.records[logs.records.length - 1].t;
  paintLogs();
}

// One poll in flight at a time; a poll that overlaps a load or another poll adds nothing twice.
async function tailLogs() {
  if (logs.tailInFlight) return;
  logs.tailInFlight = true;
  try {
    const reply = await invoke('log_recent', { args: { limit: 500, after: logs.last } });
    const merged = mergeTail(logs.records, logs.last, reply);
    if (merged.added > 0) {
      logs.records = merged.records;
      logs.last = merged.last;
      paintLogs();
    }
  } catch {
    // the next poll tries again
  } finally {
    logs.tailInFlight = false;
  }
}

function dropRecords() {
  logs.records = [];
  logs.last = null;
  paintLogs();
}

function renderLogs(content) {
  const root = el('div', 'logs');

  const srcRow = el('div', 'logs__chips');
  srcRow.appendChild(el('span', 'logs__chips-label', t('settings.logs.sources')));
  const all = chip(t('settings.logs.all'), null, () => {
    if (allSourcesOn(logs.sources)) logs.sources.clear();
    else logs.sources = new Set(SOURCES);
    paintLogs();
  });
  all.dataset.all = '';
  srcRow.appendChild(all);
  for (const src of SOURCES) {
    const c = chip(src, null, () => {
      if (logs.sources.has(src)) logs.sources.delete(src);
      else logs.sources.add(src);
      paintLogs();
    });
    c.dataset.src = src;
    srcRow.appendChild(c);
  }

  const lvlRow = el('div', 'logs__chips');
  lvlRow.appendChild(el('span', 'logs__chips-label', t('settings.logs.level')));
  for (const level of LEVELS) {
    const c = chip(level, `chip--lvl-${level}`, () => {
      const on = !logs.levels.has(level);
      if (on) logs.levels.add(level);
      else logs.levels.delete(level);
      c.classList.toggle('is-on', on);
      if (level === 'debug') {
        invoke('log_set_level', { level: on ? 'debug' : 'info' }).catch((err) => {
          forwardLog('warn', 'log_set_level failed', { error: errorText(err) });
        });
      }
      paintLogs();
    });
    c.dataset.level = level;
    c.classList.toggle('is-on', logs.levels.has(level));
    lvlRow.appendChild(c);
  }

  const searchRow = el('div', 'logs__search-row');
  const search = el('input', 'settings__input logs__search');
  search.type = 'search';
  search.spellcheck = false;
  search.placeholder = t('settings.logs.filter');
  search.value = logs.search;
  search.addEventListener('input', () => {
    logs.search = search.value;
    paintLogs();
  });
  const followLabel = el('label', 'logs__follow');
  const follow = el('input');
  follow.type = 'checkbox';
  follow.checked = logs.follow;
  follow.addEventListener('change', () => {
    logs.follow = follow.checked;
  });
  followLabel.append(follow, el('span', null, t('settings.logs.follow')));
  const copy = button(t('settings.logs.copy'), 'ghost sm', async () => {
    const text = visibleRecords(logs.records, logs).map(copyLine).join('\n');
    try {
      await copyText(text);
    } catch (err) {
      errorStatus(err);
      return;
    }
    setStatus(t('settings.logs.copy.done'), 'ok');
    shareSafetyToast();
  });
  const folder = button(t('settings.logs.folder'), 'ghost sm', async () => {
    try {
      await invoke('log_open_folder');
    } catch (err) {
      errorStatus(err);
      return;
    }
    shareSafetyToast();
  });
  searchRow.append(search, followLabel, copy, folder);

  const wrap = el('div', 'logs__list-wrap');
  const list = el('div', 'logs__list');
  list.id = 'logs-list';
  list.addEventListener('scroll', () => {
    if (logs.follow && list.scrollHeight - list.scrollTop - list.clientHeight >= 16) {
      logs.follow = false;
      follow.checked = false;
    }
  });
  wrap.appendChild(list);

  const foot = el('div', 'logs__foot');
  const count = el('span', 'logs-count');
  count.id = 'logs-count';
  foot.append(
    count,
    el('span', 'logs__spacer'),
    button(t('settings.logs.clear'), 'ghost sm', dropRecords),
    button(t('settings.logs.wipe'), 'danger sm', async () => {
      const { done, reply: n } = await confirmedCommand(t('settings.logs.wipe.confirm'), 'log_wipe');
      if (!done) return;
      dropRecords();
      setStatus(t('settings.logs.wipe.done', { n: n ?? 0 }), 'ok');
    }),
  );

  root.append(srcRow, lvlRow, searchRow, wrap, foot);
  content.appendChild(root);
  paintLogs();
  loadLogs();
  logs.timer = setInterval(tailLogs, TAIL_MS);
}

if (typeof document !== 'undefined' && typeof window !== 'undefined') startSettings();
