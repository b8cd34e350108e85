// The log viewer (settings, Logs tab) in Qt WebEngine: load and tail without duplicates, one poll
// in flight, filters, accent-insensitive search, the debug chip, follow, copy, clear, wipe, folder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { TAIL_MS, SHARE_TOAST_MS } from '../../../launcher/ui/app/settings.js';
import { signedIn, answerConfirm, confirms, text } from './signed-in.mjs';

const stamp = (i) => `2026-05-18T17:${String(Math.floor(i / 60) % 60).padStart(2, '0')}:${String(i % 60).padStart(2, '0')}.${String(i).padStart(6, '0')}Z`;
const rec = (i, level, src, msg, fields = {}) => ({ t: stamp(i), level, src, msg, fields });

const BASE = [
  rec(1, 'info', 'launcher', 'launcher started', { version: '1.2.0' }),
  rec(2, 'debug', 'game', 'probe install root'),
  rec(3, 'warn', 'download', 'Échec du téléchargement — retrying', { object: 'b3:aa', attempt: 2 }),
  rec(4, 'error', 'commands', 'unknown source line'),
  rec(5, 'info', 'webview', '<b>not markup</b>', { fields: '{"error":"boom"}' }),
  rec(6, 'trace', 'game', 'never shown'),
];
let s;

before(async () => {
  s = await signedIn();
  await s.page.evaluate(() => {
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (v) => { window.__clip = v; } } });
  });
});
after(async () => {
  if (s) await s.close();
});

// Clicks the element itself: under load the dialog may still be moving when a mouse click lands.
function press(selector) {
  return s.page.$eval(selector, (e) => e.click());
}

async function openLogs() {
  if (await s.page.$eval('#settings-modal', (m) => m.hidden)) {
    await press('#settings-btn');
    await s.waitFor(() => !document.getElementById('settings-modal').hidden);
  }
  await press('.settings__tab[data-tab="logs"]');
  await s.waitFor(() => document.getElementById('logs-list'));
}

// Waits, in the page's own time, one tail period and a little more: a page timer set now runs after the
// tail timer's next tick, had it been running.
const afterTailPeriod = () => s.page.evaluate((ms) => new Promise((r) => setTimeout(r, ms)), TAIL_MS + 100);

function view() {
  return s.page.evaluate(() => ({
    rows: Array.from(document.querySelectorAll('#logs-list .logrow')).map((r) => r.querySelector('.logrow__msg').textContent),
    count: document.getElementById('logs-count').textContent,
    empty: document.querySelector('#logs-list .logs__empty') ? document.querySelector('#logs-list .logs__empty').textContent : null,
  }));
}

const chip = (label) => s.page.evaluateHandle((l) => Array.from(document.querySelectorAll('.logs .chip')).find((c) => c.textContent === l), label);
const clickChip = async (label) => (await chip(label)).evaluate((c) => c.click());
const chipOn = async (label) => (await chip(label)).evaluate((c) => c.classList.contains('is-on'));
const setSearch = (v) => s.page.$eval('.logs__search', (i, value) => { i.value = value; i.dispatchEvent(new Event('input')); }, v);
const button = (label) => s.page.evaluateHandle((l) => Array.from(document.querySelectorAll('.logs button')).find((b) => b.textContent === l), label);

test('one poll in flight at a time; a poll that overlaps the load adds no line twice', async () => {
  await s.setReply('log_recent', { pending: true });
  await s.clearCalls();
  await openLogs();
  await s.waitFor(() => window.__fakeHost.heldCount('log_recent') === 2);
  await afterTailPeriod(); // a further tick of the tail timer
  assert.equal(await s.page.evaluate(() => window.__fakeHost.heldCount('log_recent')), 2, 'the load and one tail poll');
  const calls = await s.calls('log_recent');
  assert.deepEqual(calls.map((c) => c.args), [{ args: { limit: 2000 } }, { args: { limit: 500, after: null } }]);

  await s.setReply('log_recent', { value: BASE });
  await s.release('log_recent', { value: BASE.slice(0, 5) });
  await s.release('log_recent', { value: BASE });
  // a later poll, asking after the last line, is answered with the same lines again
  await s.waitFor((last) => window.__fakeHost.callsOf('log_recent').some((c) => c.args.args.after === last), stamp(6));
  const v = await view();
  assert.deepEqual(v.rows, ['launcher started', 'Échec du téléchargement — retrying', 'unknown source line', '<b>not markup</b>']);
  assert.equal(v.count, '4 ligne(s) · 6 chargée(s)');
  const lastArgs = (await s.calls('log_recent')).at(-1).args.args;
  assert.deepEqual(lastArgs, { limit: 500, after: stamp(6) });
  assert.equal(await s.page.$$eval('#logs-list b', (l) => l.length), 0, 'log text is never markup');
  await s.screenshot('settings-logs');
});

test('tail appends newer lines and follows the end', async () => {
  const more = Array.from({ length: 80 }, (_, i) => rec(10 + i, 'info', 'network', `request ${i}`));
  await s.setReply('log_recent', [{ value: more }, { value: [] }]);
  await s.waitFor(() => document.getElementById('logs-count').textContent.endsWith('86 chargée(s)'));
  const atBottom = await s.page.$eval('#logs-list', (l) => l.scrollHeight - l.scrollTop - l.clientHeight < 4);
  assert.equal(atBottom, true, 'following keeps the list at its end');
  assert.equal((await view()).rows.at(-1), 'request 79');

  await s.page.$eval('#logs-list', (l) => { l.scrollTop = 0; });
  await s.waitFor(() => !document.querySelector('.logs__follow input').checked);
  await s.setReply('log_recent', [{ value: [rec(200, 'info', 'network', 'late line')] }, { value: [] }]);
  await s.waitFor(() => document.getElementById('logs-count').textContent.endsWith('87 chargée(s)'));
  assert.equal(await s.page.$eval('#logs-list', (l) => l.scrollTop), 0, 'no longer following');
  // the page's own scroll handler runs before this one
  await s.page.$eval('#logs-list', (l) => new Promise((r) => {
    l.addEventListener('scroll', () => setTimeout(r, 0), { once: true });
    l.scrollTop = l.scrollHeight;
  }));
  assert.equal(await s.page.$eval('.logs__follow input', (c) => c.checked), false, 'returning to the end does not restart it');
  await press('.logs__follow input');
});

test('level and source chips, "Tous", and the debug chip driving the launcher filter', async () => {
  await s.setReply('log_recent', { value: [] });
  await s.clearCalls();
  assert.equal(await chipOn('Tous'), false, 'an unknown source is held, so "Tous" is off');
  await clickChip('network');
  await clickChip('launcher');
  assert.ok(!(await view()).rows.includes('request 0'));
  assert.ok(!(await view()).rows.includes('launcher started'));
  assert.ok((await view()).rows.includes('unknown source line'), 'lines of unknown sources stay visible');
  await clickChip('Tous');
  assert.equal(await chipOn('network'), true, 'all nine selected again');
  assert.ok((await view()).rows.includes('request 0'));
  await clickChip('Tous');
  assert.equal(await chipOn('launcher'), true, 'with an unknown source held, a click leaves all nine selected');
  assert.equal(await chipOn('Tous'), false);

  await clickChip('debug');
  await s.waitFor(() => window.__fakeHost.callsOf('log_set_level').length === 1);
  assert.ok((await view()).rows.includes('probe install root'));
  assert.equal(await chipOn('debug'), true);
  await clickChip('debug');
  await s.waitFor(() => window.__fakeHost.callsOf('log_set_level').length === 2);
  assert.deepEqual((await s.calls('log_set_level')).map((c) => c.args), [{ level: 'debug' }, { level: 'info' }]);
  assert.ok(!(await view()).rows.includes('probe install root'));
  assert.ok(!(await view()).rows.includes('never shown'), 'trace lines are never shown');

  await s.setReply('log_set_level', { error: 'tracing not initialised' });
  await clickChip('debug');
  await s.waitFor(() => window.__fakeHost.callsOf('log_from_webview').some((c) => c.args.payload.message === 'log_set_level failed'));
  await clickChip('debug');
  await s.setReply('log_set_level', { value: 'info' });
});

test('search ignores accents and case and reaches the fields', async () => {
  await setSearch('');
  const held = await s.page.evaluate(() => document.getElementById('logs-count').textContent.split(' · ')[1]);
  try {
    await s.page.type('.logs__search', 'ECHEC');
    assert.deepEqual((await view()).rows, ['Échec du téléchargement — retrying']);
    assert.equal((await view()).count, `1 ligne(s) · ${held}`, 'the count keeps every held line');
    await setSearch('');
    await s.page.type('.logs__search', 'boom');
    assert.deepEqual((await view()).rows, ['<b>not markup</b>']);
    await setSearch('zzz');
    assert.equal((await view()).empty, 'Aucune entrée pour les filtres actuels.');
  } finally {
    await setSearch('');
  }
});

test('rows with fields expand together by key; rows without fields do not', async () => {
  const row = (msg) => s.page.evaluateHandle((m) => Array.from(document.querySelectorAll('.logrow')).find((r) => r.querySelector('.logrow__msg').textContent === m), msg);
  await (await row('Échec du téléchargement — retrying')).evaluate((r) => r.click());
  const fields = await s.page.$eval('.logrow.is-expanded .logrow__fields', (p) => p.textContent);
  assert.equal(fields, JSON.stringify({ object: 'b3:aa', attempt: 2 }, null, 2));
  assert.equal(await (await row('Échec du téléchargement — retrying')).evaluate((r) => r.querySelector('.logrow__time').textContent), '17:00:03.000');
  await (await row('request 0')).evaluate((r) => r.click());
  assert.equal(await s.page.$$eval('.logrow.is-expanded', (l) => l.length), 1);
  await (await row('Échec du téléchargement — retrying')).evaluate((r) => r.click());
  assert.equal(await s.page.$$eval('.logrow.is-expanded', (l) => l.length), 0);
});

test('copy takes every visible line; the share-safety toast shows once', async () => {
  await setSearch('launcher started');
  await (await button('Copier')).evaluate((b) => b.click());
  await s.waitFor(() => window.__clip !== undefined);
  assert.equal(await s.page.evaluate(() => window.__clip), `${stamp(1)} INFO  [launcher] launcher started {"version":"1.2.0"}`);
  assert.equal(await text(s, '#settings-foot-status'), 'Lignes copiées dans le presse-papier.');
  await s.waitFor(() => document.querySelector('.logs-toast.is-in'));
  await setSearch('');

  await s.clearCalls();
  await (await button('Dossier')).evaluate((b) => b.click());
  await s.waitFor(() => window.__fakeHost.callsOf('log_open_folder').length === 1);
  assert.equal(await s.page.$$eval('.logs-toast', (l) => l.length), 1, 'at most one share-safety toast per page');
  await s.page.evaluate(() => { window.__clip = undefined; });
  await (await button('Copier')).evaluate((b) => b.click());
  await s.waitFor(() => window.__clip !== undefined);
  const visible = await s.page.evaluate(() => Number(document.getElementById('logs-count').textContent.split(' ')[0]));
  assert.equal((await s.page.evaluate(() => window.__clip)).split('\n').length, visible, 'every visible line');
});

test('more than 1000 visible lines: 1000 drawn, all counted and copied', async () => {
  const many = Array.from({ length: 1200 }, (_, i) => rec(1000 + i, 'info', 'dovi', `line ${i}`));
  await s.setReply('log_recent', { value: many });
  await press('.settings__tab[data-tab="logs"]');
  await s.waitFor(() => document.getElementById('logs-count').textContent === '1200 ligne(s) · 1200 chargée(s)');
  assert.equal(await s.page.$$eval('#logs-list .logrow', (l) => l.length), 1000);
  assert.equal((await view()).rows[0], 'line 200');
  await s.page.evaluate(() => { window.__clip = undefined; });
  await (await button('Copier')).evaluate((b) => b.click());
  await s.waitFor(() => window.__clip !== undefined);
  assert.equal((await s.page.evaluate(() => window.__clip)).split('\n').length, 1200);
});

test('clear screen empties the list and the next poll brings the newest lines back', async () => {
  await s.setReply('log_recent', { value: [] });
  await s.clearCalls();
  await (await button("Vider l'écran")).evaluate((b) => b.click());
  assert.equal((await view()).count, '0 ligne(s) · 0 chargée(s)');
  await s.setReply('log_recent', { value: BASE });
  await s.waitFor(() => document.getElementById('logs-count').textContent === '4 ligne(s) · 6 chargée(s)');
  assert.ok((await s.calls('log_recent')).some((c) => c.args.args.limit === 500 && c.args.args.after === null),
    'the poll after a clear has no lower bound');
});

test('wipe asks first, then drops the lines and reports the count', async () => {
  await s.setReply('log_wipe', { value: 3 });
  await answerConfirm(s, false);
  await s.clearCalls();
  await (await button('Supprimer les fichiers')).evaluate((b) => b.click());
  assert.equal((await s.calls('log_wipe')).length, 0);
  assert.equal((await confirms(s)).at(-1), 'Supprimer tous les fichiers de journaux ? Les évènements en cours seront conservés.');
  await s.setReply('log_recent', { value: [] });
  await answerConfirm(s, true);
  await (await button('Supprimer les fichiers')).evaluate((b) => b.click());
  await s.waitFor(() => document.getElementById('settings-foot-status').textContent === '3 fichier(s) supprimé(s).');
  assert.equal((await view()).empty, 'Aucune entrée pour les filtres actuels.');
});

test('the tail runs only while the Logs tab is shown', async () => {
  await press('.settings__tab[data-tab="general"]');
  await s.clearCalls();
  await afterTailPeriod();
  assert.equal((await s.calls('log_recent')).length, 0, 'no poll on another tab');
  await press('.settings__tab[data-tab="logs"]');
  await s.waitFor(() => window.__fakeHost.callsOf('log_recent').length >= 2);
  assert.deepEqual((await s.calls('log_recent')).slice(0, 2).map((c) => c.args.args.limit), [2000, 500], 'load, then a poll');
  await s.page.keyboard.press('Escape');
  await s.clearCalls();
  await afterTailPeriod();
  assert.equal((await s.calls('log_recent')).length, 0, 'no poll once closed');
});

test('a failed load shows its error in the footer', async () => {
  await s.setReply('log_recent', { error: 'log folder unreadable' });
  await openLogs();
  await s.waitFor(() => document.getElementById('settings-foot-status').classList.contains('is-error'));
  assert.equal(await text(s, '#settings-foot-status'), 'Erreur logs : log folder unreadable');
  await s.page.keyboard.press('Escape');
});

// Last: each zoom needs a page of its own, since the share-safety toast shows once per page.
test('the share-safety toast and the footer status are readable at once, at every zoom', async () => {
  for (const zoom of [null, '1.3', '0.85']) {
    await s.reload();
    await s.booted('main');
    await s.setReply('log_recent', { value: BASE });
    await s.page.evaluate((hideAfter, z) => {
      Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (v) => { window.__clip = v; } } });
      if (z) document.documentElement.style.zoom = z;
      // The toast stays in until the test has looked at it: its hiding timer is kept rather than run.
      const realSetTimeout = window.setTimeout;
      window.setTimeout = (fn, ms, ...rest) => {
        if (ms !== hideAfter) return realSetTimeout(fn, ms, ...rest);
        window.__hideToast = fn;
        return 0;
      };
    }, SHARE_TOAST_MS, zoom);
    await openLogs();
    await s.waitFor(() => document.getElementById('logs-count').textContent === '4 ligne(s) · 6 chargée(s)');
    await (await button('Copier')).evaluate((b) => b.click());
    await s.waitFor(() => document.querySelector('.logs-toast.is-in'));
    await s.settle();
    const seen = await s.page.evaluate(() => {
      const zoomOf = parseFloat(document.documentElement.style.zoom) || 1;
      const box = (e) => { const r = e.getBoundingClientRect(); return { left: r.left, top: r.top, right: r.right, bottom: r.bottom }; };
      const toast = document.querySelector('.logs-toast');
      const status = document.getElementById('settings-foot-status');
      const count = document.getElementById('logs-count');
      return {
        toast: box(toast), status: box(status), count: box(count), panel: box(document.querySelector('#settings-modal .modal__panel')),
        view: { right: innerWidth / zoomOf, bottom: innerHeight / zoomOf },
        texts: [status.textContent, count.textContent, toast.textContent],
        opacity: getComputedStyle(toast).opacity,
        statusCut: status.scrollWidth > status.clientWidth,
      };
    });
    const where = `zoom ${zoom || 'of the window'}: ${JSON.stringify(seen)}`;
    const apart = (a, b) => a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top;
    assert.deepEqual(seen.texts, ['Lignes copiées dans le presse-papier.', '4 ligne(s) · 6 chargée(s)',
      "Les journaux peuvent contenir des infos techniques. Ne partage qu'avec le support Nerith."], where);
    assert.equal(seen.opacity, '1', where);
    assert.ok(apart(seen.toast, seen.status), `the toast lies on the footer status; ${where}`);
    assert.ok(apart(seen.toast, seen.count), `the toast lies on the line counter; ${where}`);
    assert.equal(seen.statusCut, false, `the status is cut; ${where}`);
    assert.ok(seen.toast.top >= seen.panel.top && seen.toast.bottom <= seen.panel.bottom, `the toast stays over the dialog; ${where}`);
    assert.ok(seen.toast.left >= 0 && seen.toast.right <= seen.view.right && seen.toast.bottom <= seen.view.bottom, where);
    if (!zoom) await s.screenshot('logs-toast-and-status');
    await s.page.evaluate(() => window.__hideToast());
    await s.waitFor(() => !document.querySelector('.logs-toast'));
  }
});
