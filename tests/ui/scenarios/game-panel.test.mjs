// The game panel in Qt WebEngine: every state kind painted from "game://status" events, the
// channel cache and switch, the language repaint, the play clicks and the two chips.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { clickWhenStill } from '../../node/lib/page-host.mjs';
import { CHECK_TOAST_DELAY_MS } from '../../../launcher/ui/app/game.js';
import { signedIn, status, READY, text } from './signed-in.mjs';

const GB12 = 1288490189; // "1.2 GB"
let s;

before(async () => {
  s = await signedIn({
    extra: { game_status: [{ value: READY }, { value: status({ kind: 'not-installed' }, { channel: 'beta' }) }] },
  });
});
after(async () => {
  if (s) await s.close();
});

function readPanel() {
  return s.page.evaluate(() => {
    const b = document.getElementById('play-btn');
    const strip = b.querySelector('.play-btn__progress');
    const banner = document.querySelector('.play-btn__cdn-banner');
    const shown = (e) => !!e && !e.hidden && getComputedStyle(e).display !== 'none';
    return {
      state: b.dataset.state,
      label: b.querySelector('.play-btn__label').textContent,
      sub: b.querySelector('.play-btn__sub').textContent,
      disabled: b.disabled,
      pct: shown(strip) ? b.style.getPropertyValue('--pct') : null,
      check: shown(document.getElementById('check-updates-btn')),
      verify: shown(document.getElementById('verify-files-btn')),
      banner: shown(banner),
      bannerText: banner ? banner.textContent : null,
      dots: b.querySelectorAll('.play-btn__sub--booting').length,
    };
  });
}

async function paintOf(payload) {
  await s.emit('game://status', payload);
  return readPanel();
}

test('boots the live channel and paints its reply', async () => {
  const calls = await s.calls('game_status');
  assert.deepEqual(calls.map((c) => c.args), [{ channel: 'live' }, { channel: 'beta' }]);
  const p = await readPanel();
  assert.equal(p.state, 'ready');
  assert.equal(p.label, 'JOUER');
  assert.equal(p.sub, 'À jour · v1.4.2');
  assert.equal(p.dots, 0, 'the booting dots are gone');
  await s.screenshot('main-ready');
});

test('every state kind is painted from its event', async () => {
  const cases = [
    ['not installed, size known', status({ kind: 'not-installed' }, { progress: { bytesDone: 0, bytesTotal: GB12, bytesPerSec: 0, chunksDone: 0, chunksTotal: 9 } }),
      { state: 'not-installed', label: 'INSTALLER', sub: 'Téléchargement · 1.2 GB', disabled: false, pct: null, check: false, verify: false, banner: false }],
    ['first download event', status({ kind: 'downloading', version: '1.5.0' }, { progress: { bytesDone: 0, bytesTotal: GB12, bytesPerSec: 0, chunksDone: 0, chunksTotal: 9 } }),
      { state: 'downloading', label: 'PAUSE', sub: '0 B / 1.2 GB · ', disabled: false, pct: '0%', check: false, verify: false, banner: false }],
    ['download under way', status({ kind: 'downloading', version: '1.5.0' }, { progress: { bytesDone: GB12 / 4, bytesTotal: GB12, bytesPerSec: 3145728.5, chunksDone: 2, chunksTotal: 9 } }),
      { state: 'downloading', label: 'PAUSE', sub: '307 MB / 1.2 GB · 3.0 MB/s', disabled: false, pct: '25%', check: false, verify: false, banner: false }],
    ['download of unknown size', status({ kind: 'downloading', version: '1.5.0' }, { progress: { bytesDone: 5, bytesTotal: 0, bytesPerSec: 1, chunksDone: 0, chunksTotal: 0 } }),
      { state: 'downloading', label: 'PAUSE', sub: 'Téléchargement…', disabled: false, pct: '0%', check: false, verify: false, banner: false }],
    ['update without size', status({ kind: 'update', from: '1.4.2', to: '1.5.0' }),
      { state: 'update', label: 'MISE À JOUR', sub: 'v1.4.2 → v1.5.0 (0 B)', disabled: false, pct: null, check: false, verify: false, banner: false }],
    ['verifying', status({ kind: 'verifying' }),
      { state: 'verifying', label: 'VÉRIFICATION', sub: "Contrôle d'intégrité…", disabled: true, pct: null, check: false, verify: false, banner: false }],
    ['ready while the update server is down', status({ kind: 'ready', version: '1.4.2' }, { manifestOffline: true }),
      { state: 'ready', label: 'JOUER', sub: 'À jour · v1.4.2', disabled: false, pct: null, check: true, verify: true, banner: true }],
    ['ready without version', status({ kind: 'ready' }),
      { state: 'ready', label: 'JOUER', sub: 'À jour · v?', disabled: false, pct: null, check: true, verify: true, banner: false }],
    ['running', status({ kind: 'running', version: '1.4.2', instanceId: 1 }),
      { state: 'running', label: 'EN COURS', sub: 'Le jeu est lancé', disabled: true, pct: null, check: false, verify: false, banner: false }],
    ['disk full', status({ kind: 'error', message: 'insufficient-disk-space:5368709120:1073741824' }),
      { state: 'error', label: 'RÉESSAYER', sub: 'Espace disque insuffisant : 5.0 GB requis, 1.0 GB disponibles.', disabled: false, pct: null, check: false, verify: true, banner: false }],
    ['manifest unreachable', status({ kind: 'error', message: 'manifest-unreachable' }, { manifestOffline: true }),
      { state: 'error', label: 'RÉESSAYER', sub: 'CDN du jeu injoignable.', disabled: false, pct: null, check: false, verify: true, banner: true }],
    ['outside error text stays text', status({ kind: 'error', message: '<img src=x onerror="window.__pwned=1">' }),
      { state: 'error', label: 'RÉESSAYER', sub: '<img src=x onerror="window.__pwned=1">', disabled: false, pct: null, check: false, verify: true, banner: false }],
    ['unknown', status({ kind: 'unknown' }),
      { state: 'unknown', label: '…', sub: "Détection de l'installation…", disabled: true, pct: null, check: false, verify: false, banner: false }],
  ];
  for (const [name, payload, want] of cases) {
    const got = await paintOf(payload);
    for (const key of Object.keys(want)) assert.deepEqual(got[key], want[key], `${name}: ${key}`);
    if (name === 'download under way' || name === 'disk full') {
      await s.screenshot(name === 'disk full' ? 'main-error' : 'main-downloading');
    }
    if (name === 'manifest unreachable') assert.equal(got.bannerText, 'Mises à jour du jeu indisponibles');
  }
  assert.equal(await s.page.evaluate(() => window.__pwned), undefined);
  assert.equal(await s.page.$$eval('#play-btn img', (l) => l.length), 0);
});

test('a new download restarts its strip; no strip once it ended', async () => {
  const dl = (done) => status({ kind: 'downloading', version: '2' }, { progress: { bytesDone: done, bytesTotal: 1000, bytesPerSec: 0, chunksDone: 0, chunksTotal: 1 } });
  assert.equal((await paintOf(dl(900))).pct, '90%');
  assert.equal((await paintOf(status({ kind: 'verifying' }))).pct, null);
  assert.equal((await paintOf(READY)).pct, null);
  assert.equal((await paintOf(dl(100))).pct, '10%');
  assert.equal(await s.page.$$eval('.play-btn__progress', (l) => l.length), 1, 'one strip for the life of the page');
  assert.equal(await s.page.$$eval('.play-btn__cdn-banner', (l) => l.length), 1, 'one banner for the life of the page');
  await paintOf(READY);
});

test('statuses of the inactive channel are cached and painted on switching', async () => {
  await paintOf(READY);
  await s.emit('game://status', status({ kind: 'update', from: '0.9', to: '1.0', deltaBytes: 2048 }, { channel: 'beta' }));
  assert.equal((await readPanel()).label, 'JOUER', 'a beta status does not paint the live button');
  await s.emit('game://status', status({ kind: 'running', version: '1' }, { channel: 'Beta' }));
  assert.equal((await readPanel()).label, 'EN COURS', '"Beta" counts as live');
  await paintOf(READY);

  await clickWhenStill(s.page, '.channel-tab[data-channel="beta"]');
  await s.waitFor(() => document.querySelector('#play-btn .play-btn__sub').textContent === 'v0.9 → v1.0 (2.0 KB)');
  assert.equal(await s.page.$eval('#play-btn', (b) => b.dataset.channel), 'beta');
  await s.clearCalls();
  await clickWhenStill(s.page, '#play-btn');
  await s.waitFor(() => window.__fakeHost.callsOf('game_install').length === 1);
  assert.deepEqual((await s.calls('game_install'))[0].args, { channel: 'beta' });

  await clickWhenStill(s.page, '.channel-tab[data-channel="live"]');
  await s.waitFor(() => document.querySelector('#play-btn .play-btn__label').textContent === 'JOUER');
  assert.equal((await s.calls('game_status')).length, 0, 'both channels were booted already');
});

test('a language change repaints the active status', async () => {
  await paintOf(READY);
  await s.page.evaluate(() => window.i18n.setLanguage('en'));
  assert.equal(await text(s, '#play-btn .play-btn__label'), 'PLAY');
  assert.equal(await text(s, '#play-btn .play-btn__sub'), 'Up to date · v1.4.2');
  await s.page.evaluate(() => window.i18n.setLanguage('fr'));
  assert.equal(await text(s, '#play-btn .play-btn__sub'), 'À jour · v1.4.2');
});

test('play clicks by state: install, retry, pause', async () => {
  const cases = [
    [status({ kind: 'not-installed' }), 'game_install'],
    [status({ kind: 'error', message: 'boom' }), 'game_install'],
    [status({ kind: 'update', from: '1', to: '2', deltaBytes: 5 }), 'game_install'],
    [status({ kind: 'downloading', version: '2' }, { progress: { bytesDone: 1, bytesTotal: 9, bytesPerSec: 0, chunksDone: 0, chunksTotal: 1 } }), null],
  ];
  for (const [payload, cmd] of cases) {
    await paintOf(payload);
    await s.clearCalls();
    // the click's own handler sends the command: once the click is in, it has been sent or never will
    await clickWhenStill(s.page, '#play-btn');
    const game = (await s.calls()).filter((c) => /^game_/.test(c.cmd));
    if (cmd) assert.deepEqual(game.map((c) => [c.cmd, c.args]), [[cmd, { channel: 'live' }]], payload.state.kind);
    else assert.deepEqual(game, [], 'PAUSE sends no game command');
  }
  const logs = await s.logs();
  assert.ok(logs.some((l) => l.level === 'info' && l.message === 'pause click — not yet wired' && l.fields.channel === 'live'));

  await s.setReply('game_install', { error: 'download failed: b3:00' });
  await paintOf(status({ kind: 'error', message: 'boom' }));
  await s.clearCalls();
  await clickWhenStill(s.page, '#play-btn');
  await s.waitFor(() => window.__fakeHost.callsOf('log_from_webview').some((c) => c.args.payload.message === 'game_install failed'));
  const warn = (await s.logs()).find((l) => l.message === 'game_install failed');
  assert.deepEqual(warn, { level: 'warn', message: 'game_install failed', fields: { error: 'download failed: b3:00', channel: 'live' } });
  await paintOf(READY);
});

test('check chip: one call for two clicks, toast 450 ms after the reply', async () => {
  await paintOf(READY);
  await s.setReply('game_status', { pending: true });
  await s.clearCalls();
  await clickWhenStill(s.page, '#check-updates-btn');
  await s.page.evaluate(() => document.getElementById('check-updates-btn').click());
  assert.equal(await s.page.$eval('#check-updates-btn', (b) => b.classList.contains('is-spinning') && b.disabled), true);
  // The reply and the toast are timed inside the page, whatever the machine's speed.
  const repliedAt = await s.page.evaluate((value) => {
    window.__toastAt = null;
    new MutationObserver((records) => {
      const added = records.some((r) => [...r.addedNodes].some((n) => n.classList && n.classList.contains('check-toast')));
      if (added && window.__toastAt === null) window.__toastAt = performance.now();
    }).observe(document.body, { childList: true });
    window.__fakeHost.release('game_status', { value });
    return performance.now();
  }, status({ kind: 'update', from: '1.4.2', to: '1.5.0', deltaBytes: 10 }));
  await s.waitFor(() => document.querySelector('.check-toast.is-in'));
  const toastAt = await s.page.evaluate(() => window.__toastAt);
  assert.ok(toastAt - repliedAt >= CHECK_TOAST_DELAY_MS - 5, `toast ${Math.round(toastAt - repliedAt)} ms after the reply`);
  const toast = await s.page.$eval('.check-toast', (e) => ({ text: e.textContent, cls: e.className }));
  assert.equal(toast.text, 'Mise à jour disponible : v1.4.2 → v1.5.0');
  assert.match(toast.cls, /check-toast--info/);
  assert.equal((await s.calls('game_status')).length, 1);
  assert.equal(await s.page.$eval('#check-updates-btn', (b) => b.classList.contains('is-spinning') || b.disabled), false);
  assert.equal((await readPanel()).label, 'JOUER', 'the reply serves the toast only');

  await s.setReply('game_status', { error: 'ipc down' });
  await clickWhenStill(s.page, '#check-updates-btn');
  await s.waitFor(() => document.querySelector('.check-toast--error'));
  assert.equal(await text(s, '.check-toast'), 'Erreur : ipc down');
  assert.equal(await s.page.$$eval('.check-toast', (l) => l.length), 1, 'a new toast replaces the old one');
  assert.ok((await s.logs()).some((l) => l.message === 'manual game_status failed' && l.fields.error === 'ipc down'));
  await s.setReply('game_status', { value: READY });
});

test('verify chip: spins while game_verify runs, outcome arrives as statuses', async () => {
  await paintOf(READY);
  await s.setReply('game_verify', { pending: true });
  await s.clearCalls();
  await clickWhenStill(s.page, '#verify-files-btn');
  await s.page.evaluate(() => document.getElementById('verify-files-btn').click());
  await s.waitFor(() => document.querySelector('.check-toast'));
  assert.equal(await text(s, '.check-toast'), 'Vérification des fichiers du jeu…');
  assert.equal(await s.page.$eval('#verify-files-btn', (b) => b.classList.contains('is-spinning') && b.disabled), true);
  assert.deepEqual((await s.calls('game_verify')).map((c) => c.args), [{ channel: 'live' }]);
  await paintOf(status({ kind: 'verifying' }));
  await s.release('game_verify', { value: { checked: 12, mismatches: 3 } });
  await s.waitFor(() => !document.getElementById('verify-files-btn').classList.contains('is-spinning'));
  const p = await paintOf(status({ kind: 'error', message: '3 file(s) tampered. Click Repair to redownload.' }));
  assert.equal(p.label, 'RÉESSAYER');
  assert.equal(p.verify, true);
  await paintOf(READY);
});
