// Pure parts of the settings dialog: the draft, the port and bandwidth controls, the location hint,
// the connection-test rows, the about data and the address fragment.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  cloneDoc, isDirty, getPath, setPath, parsePort, bandwidthIndex, bandwidthLabel, locationBase, locationHint,
  diagRow, aboutView, parseSettingsHash, moveHighlight,
} from '../../../launcher/ui/app/settings.js';

const saved = () => ({
  schemaVersion: 1,
  general: { language: 'fr', theme: 'dark', startWithSystem: false, minimizeToTray: true, minimizeOnGameStart: false,
    hardwareAcceleration: true, voteReminder: true },
  game: { autoConnect: 'characterSelection', installLocation: null, launchArgs: ['-x'], multiInstance: false },
  updates: { autoUpdateGame: true, channel: 'live' },
  network: { bandwidthMbps: 3, proxyMode: 'manual', proxyHost: 'proxy.local', proxyPort: 8080, proxyUser: '' },
  logs: { showDebug: false, followTail: true },
});

test('draft: a copy that keeps hidden fields and key order, dirty only by comparison', () => {
  const current = saved();
  const draft = cloneDoc(current);
  assert.notEqual(draft.general, current.general);
  assert.equal(JSON.stringify(draft), JSON.stringify(current));
  assert.equal(isDirty(draft, current), false);

  setPath(draft, 'general.startWithSystem', true);
  assert.equal(isDirty(draft, current), true);
  setPath(draft, 'general.startWithSystem', false);
  assert.equal(isDirty(draft, current), false, 'flipping back leaves the draft clean');

  setPath(draft, 'network.proxyPort', parsePort('8080'));
  assert.equal(isDirty(draft, current), false, 'typing the stored port leaves it clean');

  setPath(draft, 'game.installLocation', 'D:/Games');
  assert.equal(getPath(draft, 'game.installLocation'), 'D:/Games');
  setPath(draft, 'game.installLocation', null);
  assert.equal(isDirty(draft, current), false);
  assert.deepEqual(draft.game.launchArgs, ['-x']);
  assert.equal(draft.logs.followTail, true);

  const moved = { schemaVersion: 1, game: current.game, general: current.general, updates: current.updates,
    network: current.network, logs: current.logs };
  assert.equal(isDirty(cloneDoc(current), moved), true, 'key order counts');

  assert.equal(getPath(draft, 'nope.deeper'), undefined);
});

test('port field parsing', () => {
  const cases = [['8080', 8080], ['', 0], ['   ', 0], ['abc', 0], ['80a', 0], ['70000', 70000], ['80.5', 80.5], [' 443 ', 443]];
  for (const [text, want] of cases) assert.equal(parsePort(text), want, JSON.stringify(text));
});

test('bandwidth slider: steps, unknown values on the first step, labels', () => {
  const cases = [[0, 0], [1, 1], [5, 3], [100, 7], [3, 0], [undefined, 0]];
  for (const [value, index] of cases) assert.equal(bandwidthIndex(value), index, `index of ${value}`);
  assert.equal(bandwidthLabel(0), 'Illimité');
  assert.equal(bandwidthLabel(20), '20 MB/s');
});

test('game location hint', () => {
  const cases = [
    ['D:/Games', { root: 'C:/default', installed: true }, true, 'D:/Games · jeu installé ici'],
    [null, { root: 'C:/default', installed: false }, false, 'C:/default'],
    [null, { root: '', installed: false }, false, '(par défaut)'],
    ['', null, false, '(par défaut)'],
    [null, undefined, true, '(par défaut) · jeu installé ici'],
  ];
  for (const [loc, reply, installed, want] of cases) {
    assert.equal(locationHint(locationBase(loc, reply), installed), want, JSON.stringify([loc, reply]));
  }
});

test('connection test rows', () => {
  const cases = [
    [{ name: 'Site web', reachable: true, latency_ms: 42, status: 200, error: null }, true, 'Site web', '42 ms · HTTP 200'],
    [{ name: 'État du serveur', reachable: true, latency_ms: 250, status: 500, error: null }, true, 'État du serveur', '250 ms · HTTP 500'],
    [{ name: 'CDN des mises à jour', reachable: false, latency_ms: null, status: null, error: 'error sending request for url (x)' },
      false, 'CDN des mises à jour', 'error sending request for url (x)'],
    [{ name: 'CDN du jeu', reachable: false, latency_ms: null, status: null, error: null }, false, 'CDN du jeu', 'Indisponible'],
    [{ name: '<i>x</i>', reachable: false, error: '' }, false, '<i>x</i>', 'Indisponible'],
  ];
  for (const [check, ok, name, meta] of cases) assert.deepEqual(diagRow(check), { ok, name, meta }, JSON.stringify(check));
  const english = (key) => ({ 'settings.network.target.site': 'Website' }[key] ?? key);
  assert.equal(diagRow({ name: 'Site web', reachable: true }, english).name, 'Website');
  assert.equal(diagRow({ name: 'CDN du jeu', reachable: true }, english).name, 'CDN du jeu', 'the game CDN keeps its name');
});

test('about data', () => {
  const info = {
    name: 'Nerith', launcher_version: '1.2.0', framework_version: '6.4.2', os: 'windows', arch: 'x86_64',
    pubkey_fingerprint: '0123456789abcdef', links: { website: 'https://w/' },
  };
  assert.deepEqual(aboutView(info), {
    name: 'Nerith', version: 'v1.2.0', framework: '6.4.2', system: 'Windows · x86_64',
    fingerprint: '0123456789abcdef', links: { website: 'https://w/' },
  });
  const systems = [['macos', 'arm64', 'macOS · arm64'], ['linux', '', 'Linux · ?'], ['haiku', 'x', 'haiku · x'], ['', '', '? · ?']];
  for (const [os, arch, want] of systems) assert.equal(aboutView({ os, arch }).system, want, os);
  const empty = aboutView({ name: '', framework_version: '', pubkey_fingerprint: '' });
  assert.equal(empty.name, 'Nerith Launcher');
  assert.equal(empty.framework, '—');
  assert.equal(empty.fingerprint, '—');
});

test('address fragment opens the dialog', () => {
  const cases = [
    ['#settings', { tab: null }], ['#settings:logs', { tab: 'logs' }], ['#settings:about', { tab: 'about' }],
    ['#settings:nope', { tab: null }], ['#setting', null], ['', null], ['#other', null], [undefined, null],
  ];
  for (const [hash, want] of cases) assert.deepEqual(parseSettingsHash(hash), want, String(hash));
});

test('language list keyboard highlight wraps around', () => {
  const cases = [[-1, 1, 0], [-1, -1, 2], [0, 1, 1], [2, 1, 0], [0, -1, 2], [1, -1, 0]];
  for (const [from, step, want] of cases) assert.equal(moveHighlight(from, 3, step), want, `${from} ${step}`);
});
