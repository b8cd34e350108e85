// The website pollers in Qt WebEngine: which screen runs which reads, catch-up after a pause, the document's
// visibility, the vote reminder, and the connection watchdog against a website on loopback that fails and recovers.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { startPage, waitFor } from '../../node/lib/page-host.mjs';
import { startWebsite, routeApiGet, setDocumentHidden, advanceClock, readsHandled, readsDone, USER, SIGNED_OUT } from './website.mjs';

const MAIN_ONLY = ['/api/server-status', '/api/launcher/status', '/api/launcher/notices', '/api/launcher/vote-status'];
const BOTH = ['/api/news?limit=3', '/api/launcher/discord', '/api/launcher/streams'];
const ROUTES = {
  '/api/server-status': { online: true, players: 12 },
  '/api/launcher/status': { banner: null },
  '/api/launcher/notices': { notices: [] },
  '/api/news?limit=3': { news: [] },
  '/api/launcher/discord': { messages: [] },
  '/api/launcher/streams': { streams: [] },
  '/api/launcher/vote-status': { canVote: false },
};
const settings = (voteReminder) => ({ settings_get: { value: { general: { language: 'fr', voteReminder } } } });
const sorted = (list) => [...new Set(list)].sort();
const isVisible = (id) => document.getElementById(id).classList.contains('is-visible');

async function open(site, { voteReminder = true, timeScale = 1 } = {}) {
  const session = await startPage({ setup: { replies: { ...SIGNED_OUT, ...settings(voteReminder) } } });
  await routeApiGet(session, site, { timeScale });
  site.clear();
  await session.reload();
  await session.waitFor(isVisible, 'screen-login');
  return session;
}

async function showMain(session) {
  await session.emit('auth:ready', { user: USER });
  await session.waitFor(isVisible, 'screen-main');
}

// Page events "launcher:connection-lost" and "-restored", counted from the next page load on.
async function countConnectionEvents(session) {
  await session.page.evaluateOnNewDocument(() => {
    window.__connection = { lost: 0, restored: 0 };
    document.addEventListener('launcher:connection-lost', () => { window.__connection.lost += 1; });
    document.addEventListener('launcher:connection-restored', () => { window.__connection.restored += 1; });
  });
}
const connection = (session) => session.page.evaluate(() => ({ ...window.__connection }));

// Runs in the page after whatever the page queued so far (a screen change, a visibility change).
const pageTurn = (session) => session.page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
// The soonest a poller that waits for its period would run (the page's own table).
let SHORTEST = 30000;
const shortestPeriod = (session) => session.page.evaluate(async () => Math.min(...Object.values((await import('./app/polling.js')).INTERVALS)));

describe('pollers on real timers', () => {
  let site;
  let session;
  before(async () => {
    site = await startWebsite(ROUTES);
    session = await open(site);
    SHORTEST = await shortestPeriod(session);
  });
  after(async () => {
    if (session) await session.close();
    if (site) await site.close();
  });

  test('the sign-in screen reads only the feed, the messages and the streams, once each', async () => {
    await waitFor(() => BOTH.every((p) => site.paths().includes(p)), { what: 'the first batch' });
    await readsHandled(session);
    assert.deepEqual(site.paths().slice().sort(), BOTH.slice().sort());
    const apiCalls = (await session.calls('api_get')).map((c) => c.args.path);
    assert.deepEqual(sorted(apiCalls), sorted(BOTH), 'every read went through api_get');
  });

  test('reaching the main screen runs the pollers that never ran at once, the others wait', async () => {
    site.clear();
    await session.clearCalls();
    const startedAt = Date.now();
    await showMain(session);
    // at once: well before any poller's period comes round
    await waitFor(() => MAIN_ONLY.every((p) => site.paths().includes(p)), { timeout: SHORTEST - 5000, what: 'the main-screen reads' });
    assert.ok(Date.now() - startedAt < SHORTEST);
    await readsHandled(session);
    assert.deepEqual(sorted(site.paths()), sorted(MAIN_ONLY));
    const vote = site.requests.find((r) => r.path === '/api/launcher/vote-status');
    assert.equal(vote.auth, true, 'the vote status goes with the launcher token');
  });

  test('a hidden window reads nothing; shown again, only the overdue pollers run', async () => {
    await setDocumentHidden(session, true);
    site.clear();
    await session.clearCalls();
    await advanceClock(session, 61000);
    await pageTurn(session);
    assert.deepEqual(await session.calls('api_get'), [], 'nothing while hidden');
    await setDocumentHidden(session, false);
    const due = [...MAIN_ONLY, '/api/launcher/discord', '/api/launcher/streams'];
    await waitFor(() => due.every((p) => site.paths().includes(p)), { timeout: SHORTEST - 5000, what: 'the catch-up' });
    await readsHandled(session);
    assert.deepEqual(sorted(site.paths()), sorted(due), 'the news (every 300 s) is not due yet');
  });

  test('with no screen shown the pollers pause, and catch up when one shows again', async () => {
    await session.page.evaluate(() => document.getElementById('screen-main').classList.remove('is-visible'));
    site.clear();
    await session.clearCalls();
    await advanceClock(session, 301000);
    await pageTurn(session);
    assert.deepEqual(await session.calls('api_get'), []);
    await session.page.evaluate(() => document.getElementById('screen-main').classList.add('is-visible'));
    const all = [...MAIN_ONLY, ...BOTH];
    await waitFor(() => all.every((p) => site.paths().includes(p)), { timeout: SHORTEST - 5000, what: 'the catch-up' });
  });
});

describe('vote reminder and watchdog on fast timers', () => {
  let site;
  let session;
  before(async () => {
    site = await startWebsite(ROUTES);
    session = await startPage({ setup: { replies: { ...SIGNED_OUT, ...settings(false) } } });
    await countConnectionEvents(session);
    // Timers and clock 100 times faster: the server chip ticks every 0.3 s, the others every 0.6 s.
    await routeApiGet(session, site, { timeScale: 100 });
    await session.reload();
    await session.waitFor(isVisible, 'screen-login');
  });
  after(async () => {
    if (session) await session.close();
    if (site) await site.close();
  });

  const count = (path) => site.paths().filter((p) => p === path).length;
  // Answered reads of each path that the page has handled, by outcome.
  const tally = async (ok) => {
    const out = {};
    for (const r of await readsDone(session)) if (r.ok === ok) out[r.path] = (out[r.path] || 0) + 1;
    return out;
  };
  // Waits until each path has had n more answers of that outcome than in `from`.
  const answeredMore = (from, ok, paths, n) => session.waitFor((f, o, list, k) => {
    const now = {};
    for (const r of (window.__apiReads ? window.__apiReads.done : [])) if (r.ok === o) now[r.path] = (now[r.path] || 0) + 1;
    return list.every((p) => (now[p] || 0) >= (f[p] || 0) + k);
  }, from, ok, paths, n);
  const settingsReads = async () => (await session.calls('settings_get')).length;

  test('three pollers failing twice raise one connection-lost; the next success one connection-restored', async () => {
    await site.goDown();
    await session.waitFor(() => window.__connection.lost === 1);
    const logs = await session.logs();
    const down = logs.filter((l) => l.message === 'runtime watchdog: API down');
    assert.equal(down.length, 1);
    assert.equal(down[0].level, 'warn');
    assert.equal(down[0].fields.downCount, 3, 'the three sign-in screen pollers');
    assert.ok(logs.some((l) => l.message === 'polling api_get failed' && l.fields.path && /network error/.test(l.fields.error)));
    await answeredMore(await tally(false), false, BOTH, 2);
    await readsHandled(session);
    assert.deepEqual(await connection(session), { lost: 1, restored: 0 }, 'further failures send nothing');
    await site.comeBack();
    await session.waitFor(() => window.__connection.restored === 1);
    // every poller reads twice more with the website back: no second restore
    await answeredMore(await tally(true), true, BOTH, 2);
    await readsHandled(session);
    assert.deepEqual(await connection(session), { lost: 1, restored: 1 });
    assert.equal((await session.logs()).filter((l) => l.message === 'runtime watchdog: API recovered').length, 1);
  });

  test('error statuses and null replies count as failures; two failing pollers never raise an outage', async () => {
    site.set('/api/launcher/discord', { status: 503, body: { error: 'busy' } });
    site.set('/api/launcher/streams', { raw: 'null' });
    const before = await connection(session);
    await waitFor(() => count('/api/launcher/discord') >= 4, { what: 'discord failing' });
    site.clear();
    await waitFor(() => count('/api/launcher/streams') >= 3, { what: 'streams failing' });
    assert.deepEqual(await connection(session), before);
    site.set('/api/news?limit=3', { status: 500, body: {} });
    // The news runs every 3 s here: two failures of the third poller take it over the threshold.
    await session.waitFor(() => window.__connection.lost === 2, { timeout: 15000 });
    for (const [p, body] of Object.entries(ROUTES)) site.set(p, body);
    await session.waitFor(() => window.__connection.restored === 2);
  });

  test('a switched-off vote reminder never asks the website and cannot end an outage', async () => {
    await showMain(session);
    const reads = await settingsReads();
    // the vote reminder runs twice more (it reads the settings first, then would ask the website)
    await waitFor(async () => (await settingsReads()) >= reads + 2, { what: 'two vote reminder runs' });
    await readsHandled(session);
    assert.equal(count('/api/launcher/vote-status'), 0);
    await site.goDown();
    await session.waitFor(() => window.__connection.lost === 3);
    // Only the vote reminder would answer now; it must not lift the error screen.
    const during = await settingsReads();
    await waitFor(async () => (await settingsReads()) >= during + 2, { what: 'two vote reminder runs while down' });
    await pageTurn(session);
    assert.equal((await connection(session)).restored, 2);
    assert.ok((await session.calls('settings_get')).length >= 3, 'the vote reminder kept polling');
    await site.comeBack();
    await session.waitFor(() => window.__connection.restored === 3);
  });

  test('a vote becoming available is announced once each time', async () => {
    const notified = async () => (await session.calls('notification.sendNotification')).length;
    const votes = () => count('/api/launcher/vote-status');
    const afterVotes = async (n) => { const at = votes(); await waitFor(() => votes() >= at + n, { what: `${n} vote reads` }); };
    await session.setReply('notification.isPermissionGranted', { value: true });
    await session.setReply('settings_get', { value: { general: { language: 'fr', voteReminder: true } } });
    site.set('/api/launcher/vote-status', { canVote: true });
    await waitFor(notified, { what: 'the first notification' });
    await afterVotes(2);
    assert.equal(await notified(), 1, 'true twice: one notification');
    const [note] = await session.calls('notification.sendNotification');
    assert.deepEqual(note.args, { title: 'Un vote est disponible', body: 'Tu peux voter à nouveau pour Nerith dès maintenant.' });
    site.set('/api/launcher/vote-status', { status: 502, body: {} });
    await afterVotes(2);
    site.set('/api/launcher/vote-status', { canVote: true });
    await afterVotes(2);
    assert.equal(await notified(), 1, 'a failed read in between changes nothing');
    site.set('/api/launcher/vote-status', { canVote: false });
    await afterVotes(2);
    site.set('/api/launcher/vote-status', { canVote: true });
    await waitFor(async () => (await notified()) === 2, { what: 'the second notification' });
  });
});
