// The forced-update dialog in Qt WebEngine: its flavours from update-status events, the lock over
// the rest of the page (pointer, keyboard), the settings and message dialogs drawn above it, install-now and
// the language repaint.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { clickWhenStill } from '../../node/lib/page-host.mjs';
import { signedIn, IDLE_UPDATE } from './signed-in.mjs';

const st = (over) => ({ ...IDLE_UPDATE, ...over });
let s;

// One community message, answered to every website read: the feed shows it to open, and with no read failing
// the connection watchdog leaves the page alone however long the file runs.
const MESSAGE = { id: 'f1', channelId: 'c', channelName: 'annonces', author: { name: 'Ayla' },
  timestamp: new Date().toISOString(), content: 'Maintenance ce soir', url: 'https://discord.com/channels/1/2/3' };

before(async () => {
  s = await signedIn({ extra: { api_get: { value: { messages: [MESSAGE] } } } });
});
after(async () => {
  if (s) await s.close();
});

function readDialog() {
  return s.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const shown = (e) => !e.hidden && getComputedStyle(e).display !== 'none';
    return {
      shown: shown($('forced-update')),
      aria: $('forced-update').getAttribute('aria-hidden'),
      bodyMark: document.body.classList.contains('has-forced-update'),
      title: $('forced-update-title').textContent,
      lead: $('forced-update-lead').textContent,
      btn: shown($('forced-update-btn')) ? { label: $('forced-update-btn').textContent, disabled: $('forced-update-btn').disabled } : null,
      hint: shown($('forced-update-hint')) ? $('forced-update-hint').textContent : null,
      progress: shown($('forced-update-progress'))
        ? { fill: $('forced-update-progress-fill').style.width, label: $('forced-update-progress-label').textContent } : null,
    };
  });
}

async function apply(event, payload) {
  await s.emit(event, payload);
  return readDialog();
}

test('the flavours of the dialog', async () => {
  const AVAILABLE = "Une nouvelle version (1.3.0) est disponible. Le launcher se verrouillera jusqu'à l'installation.";
  const INSTALLING = 'Installation automatique de la version 1.3.0. Ne ferme pas le launcher.';
  const OBSOLETE = 'Cette version du launcher est obsolète. Réinstalle depuis le site officiel.';
  const cases = [
    ['start-up check found an update', st({ available_version: '1.3.0', auto_installing: true }),
      { shown: true, title: 'Mise à jour en cours', lead: INSTALLING, btn: null, hint: null, progress: null }],
    ['first chunk of unknown total', st({ available_version: '1.3.0', auto_installing: true, installing: true, bytes_done: 3145728 }),
      { shown: true, title: 'Mise à jour en cours', lead: INSTALLING, btn: null, hint: null, progress: { fill: '30%', label: '3.0 MB téléchargés' } }],
    ['download with known total', st({ available_version: '1.3.0', installing: true, bytes_done: 10485760, bytes_total: 52428800 }),
      { shown: true, title: 'Mise à jour en cours', lead: INSTALLING, btn: null, hint: null, progress: { fill: '20%', label: '10.0 MB / 50.0 MB' } }],
    ['later check found an update', st({ available_version: '1.3.0' }),
      { shown: true, title: 'Mise à jour requise', lead: AVAILABLE, btn: { label: 'Mettre à jour maintenant', disabled: false }, hint: null, progress: null }],
    ['install failed', st({ available_version: '1.3.0', error: 'install failed: signature mismatch', bytes_done: 10, bytes_total: 100 }),
      { shown: true, title: 'Mise à jour requise', lead: AVAILABLE, btn: { label: 'Mettre à jour maintenant', disabled: false },
        hint: 'install failed: signature mismatch', progress: { fill: '10%', label: '10 B / 100 B' } }],
    ['install finished', st({ available_version: '1.3.0', finished: true }),
      { shown: true, title: 'Mise à jour installée', lead: 'Redémarrage en cours…', btn: null, hint: null, progress: null }],
    ['below the minimum without an offer', st({ min_version_violation: true, error: OBSOLETE }),
      { shown: true, title: 'Mise à jour requise', lead: OBSOLETE, btn: { label: 'Indisponible', disabled: true },
        hint: 'Réinstalle le launcher depuis le site officiel.', progress: null }],
    ['minimum violation alone', st({ min_version_violation: true }),
      { shown: true, title: 'Mise à jour requise', lead: 'Cette version du launcher est obsolète. Mets-la à jour pour continuer.',
        btn: { label: 'Indisponible', disabled: true }, hint: null, progress: null }],
  ];
  for (const [name, payload, want] of cases) {
    const got = await apply('launcher://update-status', payload);
    for (const key of Object.keys(want)) assert.deepEqual(got[key], want[key], `${name}: ${key}`);
    assert.equal(got.bodyMark, true, `${name}: body mark`);
    assert.equal(got.aria, 'false', `${name}: aria-hidden`);
    if (name === 'later check found an update') {
      await s.screenshot('forced-update');
    }
  }
  const hidden = await apply('launcher://update-status', st({ error: 'update check failed: timeout' }));
  assert.equal(hidden.shown, false, 'no offer and no violation hides the dialog');
  assert.equal(hidden.bodyMark, false);
  assert.equal(hidden.aria, 'true');
});

test('the same status as update-available then update-status paints the same dialog', async () => {
  const first = await apply('launcher://update-available', st({ available_version: '1.3.0' }));
  const second = await apply('launcher://update-status', st({ available_version: '1.3.0' }));
  assert.equal(first.shown, true);
  assert.deepEqual(second, first);
  await apply('launcher://update-status', IDLE_UPDATE);
});

// Where the keyboard focus is: its id and the layer that holds it.
const focusAt = () => s.page.evaluate(() => {
  const a = document.activeElement;
  const layers = ['forced-update', 'settings-modal', 'message-modal', 'boot-splash', 'app-deck', 'titlebar'];
  return { id: a && a.id, layer: layers.find((id) => document.getElementById(id).contains(a)) || (a && a.tagName) };
});

// Presses Tab (Shift-Tab with `back`) `n` times; the layers the focus went to.
async function tabLayers(n, back = false) {
  const seen = new Set();
  for (let i = 0; i < n; i += 1) {
    if (back) await s.page.keyboard.down('Shift');
    await s.page.keyboard.press('Tab');
    if (back) await s.page.keyboard.up('Shift');
    seen.add((await focusAt()).layer);
  }
  return [...seen];
}

const lockedOut = () => s.page.evaluate(() => ({
  dialog: !document.getElementById('forced-update').hidden,
  deckInert: document.getElementById('app-deck').inert,
  dialogInert: document.getElementById('forced-update').inert,
}));

// A point on the dialog's backdrop, beside its panel, that a click reaches.
const backdropPoint = (id) => s.page.evaluate((i) => {
  const panel = document.querySelector(`#${i} .modal__panel`).getBoundingClientRect();
  const x = panel.left / 2;
  const y = panel.top + panel.height / 2;
  const hit = document.elementFromPoint(x, y);
  return hit && hit.matches(`#${i} .modal__backdrop`) ? { x, y } : null;
}, id);

const OVER = {
  settings: {
    id: 'settings-modal',
    async open() {
      await clickWhenStill(s.page, '#settings-btn');
      await s.waitFor(() => document.getElementById('settings-modal').contains(document.activeElement));
    },
    // A tab of the dialog answers the pointer.
    async use() {
      await clickWhenStill(s.page, '.settings__tab[data-tab="about"]');
      await s.waitFor(() => document.querySelector('.settings__tab[data-tab="about"]').classList.contains('is-active'));
    },
  },
  message: {
    id: 'message-modal',
    async open() {
      await clickWhenStill(s.page, '#feed-list .discord-msg');
      await s.waitFor(() => document.activeElement && document.activeElement.matches('#message-modal .modal__close'));
    },
  },
};

const CLOSE = {
  Escape: () => s.page.keyboard.press('Escape'),
  'its close button': (d) => clickWhenStill(s.page, `#${d.id} .modal__close`),
  'its backdrop': async (d) => {
    await s.settle();
    const at = await backdropPoint(d.id);
    assert.ok(at, 'a point of the backdrop beside the panel');
    await s.page.mouse.click(at.x, at.y);
  },
};

test('a settings or message dialog open when the lock comes stays usable above it and closes into it', async () => {
  const cases = [['settings', 'Escape'], ['settings', 'its close button'], ['message', 'Escape'], ['message', 'its backdrop']];
  for (const [which, how] of cases) {
    const name = `${which} closed with ${how}`;
    const d = OVER[which];
    await d.open();
    const before = await focusAt();
    await apply('launcher://update-status', st({ available_version: '1.3.0' }));
    assert.deepEqual(await lockedOut(), { dialog: true, deckInert: true, dialogInert: false }, `${name}: the lock`);
    const over = await s.page.evaluate((id) => {
      const m = document.getElementById(id);
      const r = m.querySelector('.modal__panel').getBoundingClientRect();
      return { inert: m.inert, drawnOnTop: m.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)) };
    }, d.id);
    assert.deepEqual(over, { inert: false, drawnOnTop: true }, `${name}: the dialog above the lock`);
    assert.deepEqual(await focusAt(), before, `${name}: the focus stays in the dialog above`);
    assert.deepEqual(await tabLayers(8), [d.id], `${name}: Tab`);
    assert.deepEqual(await tabLayers(8, true), [d.id], `${name}: Shift-Tab`);
    if (d.use) await d.use();
    // A status that repaints the forced-update dialog leaves the focus where the user is.
    const held = await focusAt();
    await apply('launcher://update-status', st({ available_version: '1.3.0', error: 'install failed: disk full' }));
    assert.deepEqual(await focusAt(), held, `${name}: the focus after a repaint`);
    await s.screenshot(`forced-update-under-${which}`);

    await CLOSE[how](d);
    await s.waitFor((id) => document.getElementById(id).hidden, d.id);
    await s.waitFor(() => document.getElementById('forced-update').contains(document.activeElement));
    assert.deepEqual(await focusAt(), { id: 'forced-update-btn', layer: 'forced-update' }, `${name}: the focus after closing`);
    assert.deepEqual(await tabLayers(4), ['forced-update'], `${name}: Tab after closing`);
    assert.deepEqual(await tabLayers(4, true), ['forced-update'], `${name}: Shift-Tab after closing`);
    await apply('launcher://update-status', IDLE_UPDATE);
    assert.equal((await lockedOut()).deckInert, false, `${name}: the lock lifted`);
  }
});

test('with no other dialog open nothing behind the lock answers the pointer or the keyboard', async () => {
  await clickWhenStill(s.page, '#user-menu-toggle');
  await s.waitFor(() => !document.getElementById('user-menu').hidden);
  await apply('launcher://update-status', st({ available_version: '1.3.0' }));
  assert.deepEqual(await focusAt(), { id: 'forced-update-btn', layer: 'forced-update' });
  assert.deepEqual(await tabLayers(6), ['forced-update'], 'Tab');
  assert.deepEqual(await tabLayers(6, true), ['forced-update'], 'Shift-Tab');
  await s.page.keyboard.press('Escape');
  const menuOpen = () => s.page.$eval('#user-menu', (m) => !m.hidden);
  assert.equal(await menuOpen(), true, 'Escape does not reach the menu behind the lock');
  assert.equal((await readDialog()).shown, true, 'Escape does not close the dialog');

  // Clicks where the gear and the play button are drawn.
  await s.clearCalls();
  const centre = (sel) => s.page.$eval(sel, (e) => { const r = e.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; });
  for (const sel of ['#settings-btn', '#play-btn']) {
    const { x, y } = await centre(sel);
    await s.page.mouse.click(x, y);
  }
  assert.deepEqual((await s.calls()).filter((c) => c.cmd === 'settings_get' || /^game_/.test(c.cmd)), []);
  assert.equal(await s.page.$eval('#settings-modal', (m) => m.hidden), true, 'the settings dialog cannot open');

  await apply('launcher://update-status', IDLE_UPDATE);
  assert.equal((await lockedOut()).deckInert, false);
  await s.page.focus('#user-menu-toggle');
  await s.page.keyboard.press('Escape');
  assert.equal(await menuOpen(), false, 'once the lock lifts Escape closes the menu again');
});

test('the error splash over the lock keeps the keyboard and hands it to the dialog when it lifts', async () => {
  await s.page.focus('#play-btn');
  await s.page.evaluate(() => document.dispatchEvent(new CustomEvent('launcher:connection-lost')));
  await s.waitFor(() => document.body.classList.contains('is-boot-error'));
  await apply('launcher://update-status', st({ available_version: '1.3.0' }));
  assert.deepEqual(await focusAt(), { id: 'boot-splash-retry', layer: 'boot-splash' });
  assert.deepEqual(await tabLayers(4), ['boot-splash'], 'Tab');
  await s.page.evaluate(() => document.dispatchEvent(new CustomEvent('launcher:connection-restored')));
  await s.waitFor(() => !document.body.classList.contains('is-boot-error'));
  await s.waitFor(() => document.getElementById('forced-update').contains(document.activeElement));
  assert.deepEqual(await focusAt(), { id: 'forced-update-btn', layer: 'forced-update' });
  await apply('launcher://update-status', IDLE_UPDATE);
  await s.booted('main');
});

test('install now: disabled while the call runs; a failure logs and enables it again', async () => {
  await apply('launcher://update-status', st({ available_version: '1.3.0' }));
  await s.setReply('updater_install_now', { pending: true });
  await s.clearCalls();
  await clickWhenStill(s.page, '#forced-update-btn');
  assert.equal(await s.page.$eval('#forced-update-btn', (b) => b.disabled), true);
  await apply('launcher://update-available', st({ available_version: '1.3.0' }));
  assert.equal(await s.page.$eval('#forced-update-btn', (b) => b.disabled), true, 'a repaint during the call keeps it disabled');
  await s.release('updater_install_now', { error: 'updater unavailable' });
  await s.waitFor(() => !document.getElementById('forced-update-btn').disabled);
  const warn = (await s.logs()).find((l) => l.message === 'updater_install_now failed');
  assert.deepEqual(warn, { level: 'warn', message: 'updater_install_now failed', fields: { error: 'updater unavailable' } });
  assert.equal((await s.calls('updater_install_now')).length, 1);
  await apply('launcher://update-status', IDLE_UPDATE);
});

test('a language change repaints the dialog but not the launcher texts', async () => {
  await apply('launcher://update-status', st({ available_version: '1.3.0', error: 'install failed: disk full' }));
  await s.page.evaluate(() => window.i18n.setLanguage('en'));
  const en = await readDialog();
  assert.equal(en.title, 'Update required');
  assert.match(en.lead, /1\.3\.0/);
  assert.notEqual(en.lead, "Une nouvelle version (1.3.0) est disponible. Le launcher se verrouillera jusqu'à l'installation.");
  assert.equal(en.hint, 'install failed: disk full');
  await s.page.evaluate(() => window.i18n.setLanguage('fr'));
  assert.equal((await readDialog()).title, 'Mise à jour requise');
  await apply('launcher://update-status', IDLE_UPDATE);
});

test('a reload while an update is due shows the dialog at once', async () => {
  await s.reload({ replies: { updater_status: { value: st({ available_version: '1.3.0', auto_installing: true, installing: true }) } } });
  await s.waitFor(() => !document.getElementById('forced-update').hidden);
  const d = await readDialog();
  assert.equal(d.title, 'Mise à jour en cours');
  assert.equal(d.bodyMark, true);
});
