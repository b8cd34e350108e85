// The settings dialog's tabs in Qt WebEngine: the game folder, verify and uninstall, the update check,
// the network tab with its connection test, the about tab, outside changes and the address fragment.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SETTINGS, answerConfirm, confirms, text } from './signed-in.mjs';
import { settingsDriver, clone } from './settings-driver.mjs';

const d = settingsDriver();
const { press, open, closeClean, foot, rowControl, clickIn, rowHint } = d;
// The page session, once `before` has started it.
const s = new Proxy({}, { get: (_, key) => (typeof d.s[key] === 'function' ? d.s[key].bind(d.s) : d.s[key]) });

test('game folder: picker, warning over an installed game, reset to the default', async () => {
  await open('game');
  assert.equal(await rowHint('Emplacement'), 'C:\\Users\\ayla\\AppData\\Local\\Velmar\\game · jeu installé ici');
  await s.screenshot('settings-game');

  await s.setReply('dialog.open', { value: null });
  await s.clearCalls();
  await clickIn('Emplacement', 'button');
  await s.waitFor(() => window.__fakeHost.callsOf('dialog.open').length === 1);
  assert.deepEqual((await s.calls('dialog.open'))[0].args,
    { directory: true, multiple: false, title: "Choisir l'emplacement d'installation du jeu" });
  assert.equal((await foot()).save, false, 'a cancelled picker changes nothing');

  await s.setReply('dialog.open', { value: 'D:\\Games\\Nerith' });
  await answerConfirm(s, true);
  await clickIn('Emplacement', 'button');
  await s.waitFor(() => Array.from(document.querySelectorAll('.settings__label-hint')).some((h) => h.textContent.startsWith('D:\\Games')));
  const warn = (await confirms(s)).at(-1);
  assert.match(warn, /^Le jeu est déjà installé à l'ancien emplacement\./);
  assert.ok(warn.endsWith('\n\nUtiliser :\nD:\\Games\\Nerith ?'), JSON.stringify(warn));
  assert.equal(await rowHint('Emplacement'), 'D:\\Games\\Nerith · jeu installé ici');
  assert.equal((await foot()).save, true);

  const buttons = await (await rowControl('Emplacement')).$$eval('button', (l) => l.map((b) => b.textContent));
  assert.deepEqual(buttons, ['Choisir un dossier…', 'Réinitialiser']);
  await clickIn('Emplacement', 'button:nth-of-type(2)');
  await s.waitFor(() => document.querySelectorAll('#settings-content .settings__row--stacked button').length === 1);
  assert.equal((await foot()).save, false, 'back to the saved document');

  await s.setReply('dialog.open', { error: 'dialog refused' });
  await clickIn('Emplacement', 'button');
  await s.waitFor(() => document.getElementById('settings-foot-status').classList.contains('is-error'));
  assert.equal((await foot()).text, 'Erreur : dialog refused');
  await closeClean();
});

test('verify closes a dirty dialog without asking and runs game_verify', async () => {
  await answerConfirm(s, false);
  const before = (await confirms(s)).length;
  await open('game');
  await s.page.select('#settings-content select.settings__select', 'lastCharacter');
  assert.equal((await foot()).save, true);
  await s.clearCalls();
  await clickIn('Vérifier les fichiers du jeu', 'button');
  await s.waitFor(() => document.getElementById('settings-modal').hidden);
  assert.equal((await confirms(s)).length, before);
  assert.deepEqual((await s.calls('game_verify')).map((c) => c.args), [{}]);
});

test('uninstall asks first; success and failure land in the footer', async () => {
  await open('game');
  await answerConfirm(s, false);
  await s.clearCalls();
  await clickIn('Désinstaller le jeu', 'button');
  assert.equal((await s.calls('game_uninstall')).length, 0);
  assert.equal((await confirms(s)).at(-1), "Supprimer toute l'installation du jeu ? Tu devras tout retélécharger.");

  await answerConfirm(s, true);
  await s.setReply('game_install_root', { value: { root: 'C:\\Users\\ayla\\AppData\\Local\\Velmar\\game', installed: false } });
  await clickIn('Désinstaller le jeu', 'button');
  await s.waitFor(() => document.getElementById('settings-foot-status').textContent === 'Jeu désinstallé.');
  assert.deepEqual((await s.calls('game_uninstall')).map((c) => c.args), [{}]);
  assert.equal((await foot()).kind, 'ok');
  await s.waitFor(() => !document.querySelector('#settings-content .settings__label-hint').textContent.includes('installé ici'));

  await s.setReply('game_uninstall', { error: 'Access is denied. (os error 5)' });
  await clickIn('Désinstaller le jeu', 'button');
  await s.waitFor(() => document.getElementById('settings-foot-status').classList.contains('is-error'));
  assert.equal((await foot()).text, 'Erreur : Access is denied. (os error 5)');
  await s.setReply('game_install_root', { value: { root: 'C:\\Users\\ayla\\AppData\\Local\\Velmar\\game', installed: true } });
  await closeClean();
});

test('updates tab: the launcher update check', async () => {
  await s.setReply('updater_check', { value: null, delay: 200 });
  await open('updates');
  await s.screenshot('settings-updates');
  await clickIn('Vérifier maintenant', 'button');
  assert.equal((await foot()).text, 'Vérification…');
  await s.waitFor(() => document.getElementById('settings-foot-status').textContent === 'Vérification terminée.');
  assert.equal((await foot()).kind, 'ok');
  await s.setReply('updater_check', { error: 'update check failed: timeout' });
  await clickIn('Vérifier maintenant', 'button');
  await s.waitFor(() => document.getElementById('settings-foot-status').classList.contains('is-error'));
  assert.equal((await foot()).text, 'Erreur : update check failed: timeout');
  await closeClean();
});

test('network tab: slider, proxy fields and port parsing', async () => {
  await open('network');
  const slider = await s.page.$eval('#settings-content .slider', (w) => ({
    index: w.querySelector('input').value, label: w.querySelector('.slider__value').textContent,
  }));
  assert.deepEqual(slider, { index: '0', label: 'Illimité' }, 'a stored 3 is not a step');
  assert.equal((await foot()).save, false, 'the draft keeps 3 until the slider moves');
  assert.equal(await s.page.$$eval('#settings-content input.settings__input', (l) => l.length), 0, 'no proxy fields in auto mode');

  await s.page.focus('#settings-content .slider input');
  await s.page.keyboard.press('ArrowRight');
  await s.page.keyboard.press('ArrowRight');
  assert.equal(await text(s, '#settings-content .slider__value'), '2 MB/s');

  await s.page.select('#settings-content select.settings__select', 'manual');
  await s.waitFor(() => document.querySelectorAll('#settings-content input.settings__input').length === 3);
  const port = await (await rowControl('Port')).$('input');
  assert.equal(await port.evaluate((i) => [i.value, i.placeholder].join('|')), '|8080');
  await port.type('abc');
  await s.clearCalls();
  await s.setReply('settings_save', { error: 'stop' });
  await press('#settings-save');
  await s.waitFor(() => window.__fakeHost.callsOf('settings_save').length === 1);
  const net = (await s.calls('settings_save'))[0].args.next.network;
  assert.deepEqual(net, { bandwidthMbps: 2, proxyMode: 'manual', proxyHost: '', proxyPort: 0, proxyUser: '' });
  await s.screenshot('settings-network');
  await closeClean();
});

test('connection test rows and a failed test', async () => {
  await s.setReply('network_test_connection', { delay: 200, value: [
    { name: 'Site web', url: 'https://nerith.test/api/launcher/min-version', reachable: true, latency_ms: 42, status: 200, error: null },
    { name: 'État du serveur', url: 'https://nerith.test/api/server-status', reachable: true, latency_ms: 250, status: 500, error: null },
    { name: 'CDN des mises à jour', url: 'https://nerith.test/launcher-updates/latest.json', reachable: false, latency_ms: null, status: null,
      error: 'error sending request for url (https://nerith.test/launcher-updates/latest.json)' },
    { name: 'CDN du jeu', url: 'https://cdn.nerith.test/live/manifest.json', reachable: false, latency_ms: null, status: null, error: null },
  ] });
  await open('network');
  await clickIn('Tester la connexion', 'button');
  assert.equal(await text(s, '.net-diag'), 'Test en cours…');
  await s.waitFor(() => document.querySelectorAll('.net-diag__row').length === 4);
  const rows = await s.page.$$eval('.net-diag__row', (l) => l.map((r) => [
    r.classList.contains('is-ok') ? 'ok' : 'fail', r.querySelector('.net-diag__name').textContent, r.querySelector('.net-diag__meta').textContent]));
  assert.deepEqual(rows, [
    ['ok', 'Site web', '42 ms · HTTP 200'],
    ['ok', 'État du serveur', '250 ms · HTTP 500'],
    ['fail', 'CDN des mises à jour', 'error sending request for url (https://nerith.test/launcher-updates/latest.json)'],
    ['fail', 'CDN du jeu', 'Indisponible'],
  ]);
  await s.screenshot('settings-network-test');

  await s.page.evaluate(() => window.i18n.setLanguage('en'));
  await clickIn(await s.page.evaluate(() => window.i18n.t('settings.network.test.label')), 'button');
  await s.waitFor(() => document.querySelectorAll('.net-diag__row').length === 4);
  const names = await s.page.$$eval('.net-diag__name', (l) => l.map((n) => n.textContent));
  assert.equal(names[0], await s.page.evaluate(() => window.i18n.t('settings.network.target.site')));
  assert.equal(names[3], 'CDN du jeu', 'the game CDN keeps its French name');
  await s.page.evaluate(() => window.i18n.setLanguage('fr'));

  await s.setReply('network_test_connection', { error: 'builder error' });
  await clickIn('Tester la connexion', 'button');
  await s.waitFor(() => document.querySelector('.net-diag__line.is-fail'));
  assert.equal(await text(s, '.net-diag'), 'Erreur : builder error');
  await closeClean();
});

test('about tab: identity, build rows, fingerprint copy and links', async () => {
  await s.page.evaluate(() => {
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (v) => { window.__clip = v; } } });
  });
  await open('about');
  await s.waitFor(() => document.querySelector('.about__version') && document.querySelector('.about__version').textContent === 'v1.2.0');
  const labels = await s.page.$$eval('#settings-content .settings__label-text', (l) => l.map((e) => e.textContent));
  assert.ok(!labels.includes('Architecture'), 'the architecture row is removed');
  const framework = await s.page.evaluate(() => window.i18n.t('settings.about.framework'));
  const values = await s.page.$$eval('#settings-content .settings__row', (rows) => rows.map((r) => [
    r.querySelector('.settings__label-text').textContent, r.querySelector('.settings__control').textContent]));
  assert.deepEqual(values.slice(0, 2), [[framework, '6.4.2'], ['Système', 'Windows · x86_64']]);
  assert.equal(await text(s, '.about__fingerprint'), '3fa4c0d19b2e7781');
  await s.screenshot('settings-about');

  await clickIn('Empreinte de la clé publique', 'button');
  await s.waitFor(() => window.__clip === '3fa4c0d19b2e7781');
  assert.deepEqual(await foot(), { text: 'Empreinte copiée.', kind: 'ok', save: false });

  const links = await s.page.$$eval('.about__links button', (l) => l.map((b) => b.textContent));
  assert.deepEqual(links, ['Site web →', 'Discord →', 'Support →', 'Confidentialité →']);
  await s.clearCalls();
  await press('.about__links button:nth-of-type(2)');
  await s.waitFor(() => window.__fakeHost.callsOf('opener.openUrl').length === 1);
  assert.deepEqual((await s.calls('opener.openUrl'))[0].args, { url: 'https://nerith.test/discord' });

  await press('.settings__tab[data-tab="general"]');
  await s.clearCalls();
  // the tab asks the launcher while it draws, or never
  await press('.settings__tab[data-tab="about"]');
  assert.equal((await s.calls('about_info')).length, 0, 'the about data are cached');
  await closeClean();
});

test('settings changed elsewhere: a clean draft follows, a dirty one is left alone', async () => {
  const other = clone(SETTINGS);
  other.general.startWithSystem = true;
  await open('general');
  await s.emit('launcher://settings-changed', other);
  assert.equal(await (await rowControl('Démarrer avec le système')).$eval('.toggle', (b) => b.getAttribute('aria-checked')), 'true');
  assert.equal((await foot()).save, false);

  await clickIn('Minimiser pendant le jeu', '.toggle');
  const third = clone(other);
  third.general.hardwareAcceleration = false;
  await s.emit('launcher://settings-changed', third);
  assert.equal(await (await rowControl('Minimiser pendant le jeu')).$eval('.toggle', (b) => b.getAttribute('aria-checked')), 'true');
  assert.equal(await (await rowControl('Accélération matérielle')).$eval('.toggle', (b) => b.getAttribute('aria-checked')), 'true');
  assert.equal((await foot()).save, true);
  await closeClean();
});

test('the address fragment opens the dialog on a tab at load', async () => {
  await s.page.evaluate(() => {
    window.location.hash = '#settings:updates';
    window.location.reload();
  });
  await s.waitFor(() => document.getElementById('settings-modal') && !document.getElementById('settings-modal').hidden);
  assert.equal(await s.page.$eval('.settings__tab.is-active', (b) => b.dataset.tab), 'updates');
  await s.page.evaluate(() => { window.location.hash = ''; });
});
