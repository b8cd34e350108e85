// The forced-update dialog in Qt WebEngine: its flavours from update-status events, the lock over
// the rest of the page (pointer, keyboard, an open dialog), install-now and the language repaint.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { clickWhenStill } from '../../node/lib/page-host.mjs';
import { signedIn, IDLE_UPDATE } from './signed-in.mjs';

const st = (over) => ({ ...IDLE_UPDATE, ...over });
let s;

before(async () => {
  s = await signedIn();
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

test('the lock holds against the keyboard and an open dialog', async () => {
  await clickWhenStill(s.page, '#settings-btn');
  await s.waitFor(() => !document.getElementById('settings-modal').hidden);
  await s.page.focus('#settings-content button, #settings-modal .settings__tab');
  await apply('launcher://update-status', st({ available_version: '1.3.0' }));
  const state = await s.page.evaluate(() => ({
    focus: document.activeElement && document.activeElement.id,
    inDialog: document.getElementById('forced-update').contains(document.activeElement),
    deckInert: document.getElementById('app-deck').inert,
    settingsInert: document.getElementById('settings-modal').inert,
    dialogInert: document.getElementById('forced-update').inert,
  }));
  assert.deepEqual(state, { focus: 'forced-update-btn', inDialog: true, deckInert: true, settingsInert: true, dialogInert: false });

  await s.clearCalls();
  for (let i = 0; i < 6; i += 1) await s.page.keyboard.press('Tab');
  const escaped = await s.page.evaluate(() => {
    const a = document.activeElement;
    return !!a && (document.getElementById('app-deck').contains(a) || document.getElementById('settings-modal').contains(a));
  });
  assert.equal(escaped, false, 'Tab never reaches the page behind');
  await s.page.keyboard.press('Escape');
  assert.equal(await s.page.$eval('#settings-modal', (m) => m.hidden), false, 'Escape does not reach the settings dialog');
  await s.page.mouse.click(550, 650);
  assert.equal((await s.calls()).filter((c) => /^game_/.test(c.cmd)).length, 0);

  await apply('launcher://update-status', IDLE_UPDATE);
  const after = await s.page.evaluate(() => ({
    deckInert: document.getElementById('app-deck').inert,
    settingsInert: document.getElementById('settings-modal').inert,
  }));
  assert.deepEqual(after, { deckInert: false, settingsInert: false });
  await s.page.keyboard.press('Escape');
  await s.waitFor(() => document.getElementById('settings-modal').hidden);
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
