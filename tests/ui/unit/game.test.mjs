// Pure parts of the game panel: formatters, the disk-space parser, the paint table,
// the click actions and the check-chip toasts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  formatBytes, parseDiskSpace, paintPlan, clickAction, checkToast, channelOf, splashRemainingMs,
} from '../../../launcher/ui/app/game.js';

test('byte formatter', () => {
  const cases = [
    [0, '0 B'], [-5, '0 B'], [undefined, '0 B'], [null, '0 B'], [NaN, '0 B'], ['2048', '0 B'], [Infinity, '0 B'],
    [1, '1 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'], [1075, '1.0 KB'], [1126, '1.1 KB'],
    [102400, '100 KB'], [1048575, '1024 KB'], [1048576, '1.0 MB'], [1288490189, '1.2 GB'],
    [5368709120, '5.0 GB'], [1099511627776, '1.0 TB'], [1024 ** 5, '1024 TB'], [1024 ** 6, '1048576 TB'],
  ];
  for (const [input, want] of cases) assert.equal(formatBytes(input), want, `formatBytes(${input})`);
});

test('disk-space message parser', () => {
  const cases = [
    ['insufficient-disk-space:5368709120:1073741824', { needed: 5368709120, available: 1073741824 }],
    ['insufficient-disk-space:0:0', { needed: 0, available: 0 }],
    ['insufficient-disk-space:10:20:extra', { needed: 10, available: 20 }],
    ['insufficient-disk-space:x:y', null],
    ['insufficient-disk-space:10', null],
    ['insufficient-disk-space::', null],
    ['insufficient-disk-space:10:Infinity', null],
    ['Insufficient-disk-space:1:2', null],
    [' insufficient-disk-space:1:2', null],
    ['manifest-unreachable', null],
    [undefined, null],
    [42, null],
  ];
  for (const [input, want] of cases) assert.deepEqual(parseDiskSpace(input), want, `parseDiskSpace(${input})`);
});

const GB12 = 1288490189; // formats as "1.2 GB"

test('paint table: label, sub-text and enabled state for every kind', () => {
  const cases = [
    [{ state: { kind: 'not-installed' }, progress: null }, 'INSTALLER', 'Téléchargement du jeu', false],
    [{ state: { kind: 'not-installed' }, progress: { bytesDone: 0, bytesTotal: GB12 } }, 'INSTALLER', 'Téléchargement · 1.2 GB', false],
    [{ state: { kind: 'downloading', version: '1.4' }, progress: { bytesDone: 0, bytesTotal: GB12, bytesPerSec: 0 } },
      'PAUSE', '0 B / 1.2 GB · ', false],
    [{ state: { kind: 'downloading' }, progress: { bytesDone: 1536, bytesTotal: GB12, bytesPerSec: 1048576 } },
      'PAUSE', '1.5 KB / 1.2 GB · 1.0 MB/s', false],
    [{ state: { kind: 'downloading' }, progress: { bytesDone: 10, bytesTotal: 0, bytesPerSec: 5 } }, 'PAUSE', 'Téléchargement…', false],
    [{ state: { kind: 'downloading' }, progress: null }, 'PAUSE', 'Téléchargement…', false],
    [{ state: { kind: 'update', from: '1.0', to: '1.1', deltaBytes: 1536 } }, 'MISE À JOUR', 'v1.0 → v1.1 (1.5 KB)', false],
    [{ state: { kind: 'update', from: '1.0', to: '1.1' }, progress: { bytesTotal: 2048 } }, 'MISE À JOUR', 'v1.0 → v1.1 (2.0 KB)', false],
    [{ state: { kind: 'update', from: '1.0', to: '1.1' }, progress: null }, 'MISE À JOUR', 'v1.0 → v1.1 (0 B)', false],
    [{ state: { kind: 'verifying' } }, 'VÉRIFICATION', "Contrôle d'intégrité…", true],
    [{ state: { kind: 'ready', version: '1.4.2' } }, 'JOUER', 'À jour · v1.4.2', false],
    [{ state: { kind: 'ready' } }, 'JOUER', 'À jour · v?', false],
    [{ state: { kind: 'running', version: '1.4.2', instanceId: 1 } }, 'EN COURS', 'Le jeu est lancé', true],
    [{ state: { kind: 'error', message: 'insufficient-disk-space:5368709120:1073741824' } },
      'RÉESSAYER', 'Espace disque insuffisant : 5.0 GB requis, 1.0 GB disponibles.', false],
    [{ state: { kind: 'error', message: 'insufficient-disk-space:x:y' } }, 'RÉESSAYER', 'insufficient-disk-space:x:y', false],
    [{ state: { kind: 'error', message: 'manifest-unreachable' } }, 'RÉESSAYER', 'CDN du jeu injoignable.', false],
    [{ state: { kind: 'error', message: '3 file(s) tampered. Click Repair to redownload.' } },
      'RÉESSAYER', '3 file(s) tampered. Click Repair to redownload.', false],
    [{ state: { kind: 'error', message: '<b>x</b>' } }, 'RÉESSAYER', '<b>x</b>', false],
    [{ state: { kind: 'error', message: '' } }, 'RÉESSAYER', 'Une erreur est survenue.', false],
    [{ state: { kind: 'error' } }, 'RÉESSAYER', 'Une erreur est survenue.', false],
    [{ state: { kind: 'unknown' } }, '…', "Détection de l'installation…", true],
    [{ state: { kind: 'paused' } }, '…', "Détection de l'installation…", true],
    [{ state: {} }, '…', "Détection de l'installation…", true],
    [{}, '…', "Détection de l'installation…", true],
  ];
  for (const [status, label, sub, disabled] of cases) {
    const plan = paintPlan(status);
    const what = JSON.stringify(status);
    assert.equal(plan.label, label, `label of ${what}`);
    assert.equal(plan.sub, sub, `sub of ${what}`);
    assert.equal(plan.disabled, disabled, `disabled of ${what}`);
  }
});

test('paint table: data-state, progress strip, chips and banner', () => {
  const cases = [
    // status, kind, pct, check chip, verify chip, banner
    [{ state: { kind: 'downloading' }, progress: { bytesDone: 0, bytesTotal: 100 } }, 'downloading', 0, false, false, false],
    [{ state: { kind: 'downloading' }, progress: { bytesDone: 25, bytesTotal: 100 } }, 'downloading', 25, false, false, false],
    [{ state: { kind: 'downloading' }, progress: { bytesDone: 150, bytesTotal: 100 } }, 'downloading', 100, false, false, false],
    [{ state: { kind: 'downloading' }, progress: { bytesDone: 5, bytesTotal: 0 } }, 'downloading', 0, false, false, false],
    [{ state: { kind: 'verifying' }, progress: { bytesDone: 5, bytesTotal: 10 } }, 'verifying', null, false, false, false],
    [{ state: { kind: 'ready', version: '1' }, manifestOffline: false }, 'ready', null, true, true, false],
    [{ state: { kind: 'ready', version: '1' }, manifestOffline: true }, 'ready', null, true, true, true],
    [{ state: { kind: 'error', message: 'manifest-unreachable' } }, 'error', null, false, true, true],
    [{ state: { kind: 'error', message: 'boom' } }, 'error', null, false, true, false],
    [{ state: { kind: 'not-installed' }, manifestOffline: 'yes' }, 'not-installed', null, false, false, false],
    [{ state: { kind: 'paused' } }, 'paused', null, false, false, false],
    [{ progress: null }, 'unknown', null, false, false, false],
  ];
  for (const [status, kind, pct, check, verify, banner] of cases) {
    const plan = paintPlan(status);
    const what = JSON.stringify(status);
    assert.equal(plan.kind, kind, `kind of ${what}`);
    assert.equal(plan.pct, pct, `pct of ${what}`);
    assert.equal(plan.showCheck, check, `check chip of ${what}`);
    assert.equal(plan.showVerify, verify, `verify chip of ${what}`);
    assert.equal(plan.showBanner, banner, `banner of ${what}`);
  }
});

test('channel of a status: exactly "beta" is beta', () => {
  const cases = [[{ channel: 'beta' }, 'beta'], [{ channel: 'Beta' }, 'live'], [{ channel: 'live' }, 'live'], [{}, 'live'], [null, 'live']];
  for (const [status, want] of cases) assert.equal(channelOf(status), want, JSON.stringify(status));
});

test('click actions by kind', () => {
  const cases = [
    ['not-installed', 'install'], ['update', 'install'], ['error', 'install'], ['ready', 'launch'],
    ['downloading', 'pause'], ['verifying', 'none'], ['running', 'none'], ['unknown', 'none'], ['weird', 'none'],
  ];
  for (const [kind, want] of cases) assert.equal(clickAction(kind), want, kind);
});

test('check chip toasts', () => {
  const cases = [
    [{ state: { kind: 'ready', version: '2.0' } }, 'ok', 'Le jeu est à jour · v2.0'],
    [{ state: { kind: 'ready' } }, 'ok', 'Le jeu est à jour · v?'],
    [{ state: { kind: 'update', from: '1', to: '2' } }, 'info', 'Mise à jour disponible : v1 → v2'],
    [{ state: { kind: 'not-installed' } }, 'info', "Le jeu n'est pas installé."],
    [{ state: { kind: 'error', message: 'manifest-unreachable' } }, 'error', 'Échec de la vérification : manifest-unreachable'],
    [{ state: { kind: 'error' } }, 'error', 'Échec de la vérification : ?'],
    [{ state: { kind: 'downloading' } }, 'info', 'Opération en cours…'],
    [{ state: { kind: 'verifying' } }, 'info', 'Opération en cours…'],
    [{ state: { kind: 'running' } }, 'info', 'Opération en cours…'],
    [{ state: { kind: 'unknown' } }, 'ok', 'Vérification terminée.'],
    [undefined, 'ok', 'Vérification terminée.'],
  ];
  for (const [reply, kind, text] of cases) assert.deepEqual(checkToast(reply), { kind, text }, JSON.stringify(reply));
});

test('splash waits out the rest of its five seconds, never negative', () => {
  assert.equal(splashRemainingMs(1000, 1200), 4800);
  assert.equal(splashRemainingMs(1000, 6000), 0);
  assert.equal(splashRemainingMs(1000, 8000), 0);
});
