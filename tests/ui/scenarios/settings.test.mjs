// The settings dialog in Qt WebEngine: draft and dirty state, save, reset, the language preview and
// its revert, Escape and the close question.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SETTINGS, answerConfirm, confirms, text } from './signed-in.mjs';
import { settingsDriver, clone } from './settings-driver.mjs';

const d = settingsDriver();
const { press, open, closeClean, foot, rowControl, clickIn, rowHint } = d;
// The page session, once `before` has started it.
const s = new Proxy({}, { get: (_, key) => (typeof d.s[key] === 'function' ? d.s[key].bind(d.s) : d.s[key]) });

test('opening reads the settings and the game location, general tab first', async () => {
  await s.clearCalls();
  await open();
  const names = (await s.calls()).map((c) => c.cmd).filter((c) => c === 'settings_get' || c === 'game_install_root');
  assert.deepEqual(names, ['settings_get', 'game_install_root']);
  assert.equal(await s.page.$eval('#settings-modal', (m) => m.getAttribute('aria-hidden')), 'false');
  assert.equal(await s.page.$eval('.settings__tab.is-active', (b) => b.dataset.tab), 'general');
  assert.deepEqual(await foot(), { text: '', kind: null, save: false });
  await s.screenshot('settings-general');
  await closeClean();
});

test('a switch flipped and flipped back leaves the draft clean', async () => {
  await open('general');
  await clickIn('Démarrer avec le système', '.toggle');
  assert.equal(await (await rowControl('Démarrer avec le système')).$eval('.toggle', (b) => b.getAttribute('aria-checked')), 'true');
  assert.deepEqual(await foot(), { text: 'Modifications non enregistrées.', kind: null, save: true });
  await clickIn('Démarrer avec le système', '.toggle');
  assert.deepEqual(await foot(), { text: '', kind: null, save: false });
  await closeClean();
});

test('save sends the whole draft with hidden fields and key order, then shows "Enregistré."', async () => {
  const saved = clone(SETTINGS);
  saved.general.voteReminder = false;
  await s.setReply('settings_save', { value: saved, delay: 150 });
  await open('general');
  await clickIn('Rappel de vote', '.toggle');
  await s.clearCalls();
  await press('#settings-save');
  assert.deepEqual(await foot(), { text: 'Enregistrement…', kind: null, save: false });
  await s.waitFor(() => document.getElementById('settings-foot-status').textContent === 'Enregistré.');
  const sent = (await s.calls('settings_save'))[0].args.next;
  assert.equal(JSON.stringify(sent), JSON.stringify(saved));
  assert.deepEqual(await foot(), { text: 'Enregistré.', kind: 'ok', save: false });

  // The launcher announces the saved document; a clean draft follows it without losing the status.
  await s.emit('launcher://settings-changed', saved);
  assert.deepEqual(await foot(), { text: 'Enregistré.', kind: 'ok', save: false });
  await closeClean();
});

test('a failed save keeps the draft, shows the launcher text and allows a retry', async () => {
  await s.setReply('settings_save', { error: "invalid type: floating point `80.5`, expected u16" });
  await open('network');
  await s.page.select('#settings-content select.settings__select', 'manual');
  const port = await (await rowControl('Port')).$('input');
  await port.type('80.5');
  await press('#settings-save');
  await s.waitFor(() => document.getElementById('settings-foot-status').classList.contains('is-error'));
  assert.deepEqual(await foot(), { text: "Erreur : invalid type: floating point `80.5`, expected u16", kind: 'error', save: true });
  assert.equal((await s.calls('settings_save')).at(-1).args.next.network.proxyPort, 80.5);
  assert.ok((await s.logs()).some((l) => l.message === 'settings_save failed'));
  await closeClean();
});

test('language preview: English at once, back to French on a confirmed close', async () => {
  await answerConfirm(s, true);
  await open('general');
  await clickIn('Langue', '.flag-select__btn');
  assert.equal(await s.page.$eval('.flag-select', (p) => p.classList.contains('is-open')), true);
  await press('.flag-select__opt[data-value="en"]');
  await s.waitFor(() => document.getElementById('settings-title').textContent === 'Settings');
  assert.equal(await text(s, '#play-btn .play-btn__label'), 'PLAY');
  assert.equal(await text(s, '.settings__tab[data-tab="game"] [data-i18n]'), (await s.page.evaluate(() => window.i18n.t('settings.tab.game'))));
  assert.equal((await foot()).save, true, 'the dirty state survives the language flip');
  await s.screenshot('settings-general-en');
  const ask = await s.page.evaluate(() => window.i18n.t('settings.confirm.close'));
  await press('#settings-modal .modal__close');
  await s.waitFor(() => document.getElementById('settings-modal').hidden);
  assert.equal((await confirms(s)).at(-1), ask);
  assert.equal(await text(s, '#play-btn .play-btn__label'), 'JOUER');
  assert.equal(await s.page.evaluate(() => window.i18n.getLanguage()), 'fr');
});

// Only a key of the page's own tables is drawn as markup; any other text at that place stays text.
test('a markup translation draws only the tables\' own texts as markup', async () => {
  const got = await s.page.evaluate(() => {
    const probe = document.createElement('div');
    probe.setAttribute('data-i18n-html', '<img src=x onerror="window.__hit=1">');
    const known = document.createElement('div');
    known.setAttribute('data-i18n-html', 'settings.tab.game');
    document.body.append(probe, known);
    window.i18n.applyTranslations();
    const out = { children: probe.children.length, text: probe.textContent, known: known.textContent, expected: window.i18n.t('settings.tab.game') };
    probe.remove();
    known.remove();
    return out;
  });
  assert.deepEqual(got, { children: 0, text: '<img src=x onerror="window.__hit=1">', known: got.expected, expected: got.expected });
});

test('saving the previewed language keeps it after closing', async () => {
  const english = clone(SETTINGS);
  english.general.language = 'en';
  await s.setReply('settings_save', { value: english });
  await open('general');
  await clickIn('Langue', '.flag-select__btn');
  await press('.flag-select__opt[data-value="en"]');
  await press('#settings-save');
  await s.waitFor(() => document.getElementById('settings-save').disabled
    && document.getElementById('settings-foot-status').classList.contains('is-ok'));
  await s.emit('launcher://settings-changed', english);
  await press('#settings-modal .modal__close');
  await s.waitFor(() => document.getElementById('settings-modal').hidden);
  assert.equal(await s.page.evaluate(() => window.i18n.getLanguage()), 'en');
  assert.equal(await text(s, '#play-btn .play-btn__label'), 'PLAY');
});

test('language picker by keyboard; a cancelled close keeps the dialog open', async () => {
  await answerConfirm(s, false);
  await open('general');
  await clickIn('Langue', '.flag-select__btn');
  await s.page.focus('.flag-select__btn');
  assert.equal(await s.page.$eval('.flag-select__opt.is-hover', (o) => o.dataset.value), 'fr', 'the list starts on the current language');
  await s.page.keyboard.press('ArrowUp'); // from the first option up to the last
  assert.equal(await s.page.$eval('.flag-select__opt.is-hover', (o) => o.dataset.value), 'es');
  await s.page.keyboard.press('ArrowDown'); // wraps to the first
  await s.page.keyboard.press('ArrowDown');
  assert.equal(await s.page.$eval('.flag-select__opt.is-hover', (o) => o.dataset.value), 'en');
  await s.page.keyboard.press('Escape');
  assert.equal(await s.page.$eval('.flag-select', (p) => p.classList.contains('is-open')), false);
  assert.equal(await s.page.$eval('#settings-modal', (m) => m.hidden), false, 'Escape closed only the list');
  await clickIn('Langue', '.flag-select__btn');
  await s.page.focus('.flag-select__btn');
  await s.page.keyboard.press('ArrowDown'); // from French: English, then Spanish
  await s.page.keyboard.press('ArrowDown');
  await s.page.keyboard.press('Enter');
  await s.waitFor(() => window.i18n.getLanguage() === 'es');
  // beside the panel, inside the dialog's margin
  await s.settle();
  await s.page.click('#settings-modal .modal__backdrop', { offset: { x: 12, y: 400 } });
  assert.equal(await s.page.$eval('#settings-modal', (m) => m.hidden), false, 'cancelled: still open');
  assert.equal((await confirms(s)).length > 0, true);
  await closeClean(); // Escape closes without asking and reverts the preview
  assert.equal(await s.page.evaluate(() => window.i18n.getLanguage()), 'fr');
});

test('Escape closes a dirty dialog without asking; the next opening starts from the saved document', async () => {
  await answerConfirm(s, false);
  const before = (await confirms(s)).length;
  await open('general');
  await clickIn('Accélération matérielle', '.toggle');
  await closeClean();
  assert.equal((await confirms(s)).length, before);
  await open('general');
  assert.equal(await (await rowControl('Accélération matérielle')).$eval('.toggle', (b) => b.getAttribute('aria-checked')), 'true');
  assert.deepEqual(await foot(), { text: '', kind: null, save: false });
  await closeClean();
});

test('reset asks first, then stores the defaults', async () => {
  const defaults = clone(SETTINGS);
  defaults.general.minimizeToTray = false;
  await s.setReply('settings_reset', { value: defaults });
  await open('general');
  await answerConfirm(s, false);
  await s.clearCalls();
  await press('#settings-reset');
  assert.equal((await s.calls('settings_reset')).length, 0);
  await answerConfirm(s, true);
  await press('#settings-reset');
  await s.waitFor(() => document.getElementById('settings-foot-status').textContent === 'Paramètres réinitialisés.');
  assert.equal((await confirms(s)).at(-1), 'Réinitialiser tous les paramètres aux valeurs par défaut ? Cette action est immédiate.');
  assert.equal(await (await rowControl('Minimiser dans la barre des tâches')).$eval('.toggle', (b) => b.getAttribute('aria-checked')), 'false');
  assert.deepEqual(await foot(), { text: 'Paramètres réinitialisés.', kind: 'ok', save: false });
  await closeClean();
});
