// Rules held exactly: a switched-off vote reminder counts as a healthy poller for the watchdog, the launch
// splash's bar fill class, the log viewer's "Tous" chip with a source that has no chip, and the feed that
// starts at its top after a sign-in.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { startPage, sleep, waitFor } from '../../node/lib/page-host.mjs';
import { startWebsite, routeApiGet, USER, SIGNED_OUT } from './website.mjs';
import { signedIn } from './signed-in.mjs';

const ROUTES = {
  '/api/server-status': { online: true, players: 12 },
  '/api/launcher/status': { banner: null },
  '/api/launcher/notices': { notices: [] },
  '/api/news?limit=3': { news: [] },
  '/api/launcher/discord': { messages: [] },
  '/api/launcher/streams': { streams: [] },
  '/api/launcher/vote-status': { canVote: false },
};
const voteSetting = (voteReminder) => ({ value: { general: { language: 'fr', voteReminder } } });
const isVisible = (id) => document.getElementById(id).classList.contains('is-visible');

describe('the watchdog and a switched-off vote reminder', () => {
  let site;
  let session;
  before(async () => {
    site = await startWebsite(ROUTES);
    session = await startPage({ setup: { replies: { ...SIGNED_OUT, settings_get: voteSetting(true) } } });
    await session.page.evaluateOnNewDocument(() => {
      window.__lost = 0;
      window.__restored = 0;
      document.addEventListener('launcher:connection-lost', () => { window.__lost += 1; });
      document.addEventListener('launcher:connection-restored', () => { window.__restored += 1; });
    });
    // Timers 100 times faster: the server chip ticks every 0.3 s, the vote reminder every 0.6 s.
    await routeApiGet(session, site, { timeScale: 100 });
    await session.reload();
    await session.waitFor(isVisible, 'screen-login');
    await session.emit('auth:ready', { user: USER });
    await session.waitFor(isVisible, 'screen-main');
  });
  after(async () => {
    if (session) await session.close();
    if (site) await site.close();
  });
  const count = (path) => site.paths().filter((p) => p === path).length;
  const settingsReads = async () => (await session.calls('settings_get')).length;

  test('switching the reminder off ends its failure streak: two failing pollers then raise no outage', async () => {
    // The reminder fails on its own for a while: a streak of at least two.
    site.set('/api/launcher/vote-status', { status: 503, body: { error: 'busy' } });
    site.clear();
    await waitFor(() => count('/api/launcher/vote-status') >= 3, { what: 'the vote reminder failing', timeout: 15000 });
    // Switched off: its next ticks read only the settings.
    await session.setReply('settings_get', voteSetting(false));
    const reads = await settingsReads();
    await waitFor(async () => (await settingsReads()) >= reads + 2, { what: 'the reminder switched off', timeout: 15000 });
    // Two other pollers now fail for good.
    site.set('/api/server-status', { status: 500, body: {} });
    site.set('/api/launcher/status', { status: 500, body: {} });
    site.clear();
    await waitFor(() => count('/api/launcher/status') >= 4 && count('/api/server-status') >= 6, { what: 'two pollers failing', timeout: 20000 });
    assert.equal(await session.page.evaluate(() => window.__lost), 0, 'no connection-lost');
    assert.equal((await session.logs()).filter((l) => l.message === 'runtime watchdog: API down').length, 0);
    for (const [p, body] of Object.entries(ROUTES)) site.set(p, body);
  });

  test('a switched-off reminder does not end an outage: only a reply from the website does', async () => {
    // The whole website fails while the reminder stays off: the outage begins, and no poller reaches it.
    for (const p of Object.keys(ROUTES)) site.set(p, { status: 500, body: {} });
    await session.waitFor(() => window.__lost === 1);
    // The reminder's ticks go on (each reads the settings) and never end it.
    const reads = await settingsReads();
    await waitFor(async () => (await settingsReads()) >= reads + 3, { what: 'the reminder ticking while off', timeout: 15000 });
    assert.deepEqual(await session.page.evaluate(() => [window.__lost, window.__restored]), [1, 0]);
    assert.equal(await session.page.evaluate(() => document.body.classList.contains('is-boot-error')), true, 'the error splash stays');
    // The website answers again: the next good reply ends it.
    for (const [p, body] of Object.entries(ROUTES)) site.set(p, body);
    await session.waitFor(() => window.__restored === 1);
    assert.equal((await session.logs()).filter((l) => l.message === 'runtime watchdog: API recovered').length, 1);
  });
});

describe('the main screen', () => {
  let s;
  before(async () => {
    s = await signedIn({ extra: {
      log_recent: { value: [
        { t: '2026-05-18T17:25:00.100000Z', level: 'info', src: 'commands', msg: 'dispatch', fields: {} },
        { t: '2026-05-18T17:25:00.200000Z', level: 'info', src: 'auth', msg: 'ready', fields: {} },
      ] },
    } });
  });
  after(async () => {
    if (s) await s.close();
  });

  test('the launch splash fills its bar through launch-splash__bar-fill', async () => {
    const got = await s.page.evaluate(() => ({
      fills: document.querySelectorAll('#launch-splash .launch-splash__bar > .launch-splash__bar-fill').length,
      old: document.querySelectorAll('.launch-splash__fill').length,
    }));
    assert.deepEqual(got, { fills: 1, old: 0 });
    await s.page.evaluate(() => {
      const splash = document.getElementById('launch-splash');
      splash.hidden = false;
      splash.setAttribute('data-running', '');
    });
    const fill = await s.page.$eval('.launch-splash__bar-fill', (e) => {
      const st = getComputedStyle(e);
      return { duration: st.transitionDuration, timing: st.transitionTimingFunction };
    });
    assert.deepEqual(fill, { duration: '5s', timing: 'linear' });
    await s.page.evaluate(() => {
      const splash = document.getElementById('launch-splash');
      splash.hidden = true;
      splash.removeAttribute('data-running');
    });
  });

  test('"Tous" counts the nine known sources: with an unknown source held, one chip off leaves it off', async () => {
    await s.page.$eval('#settings-btn', (b) => b.click());
    await s.waitFor(() => !document.getElementById('settings-modal').hidden);
    await s.page.$eval('.settings__tab[data-tab="logs"]', (b) => b.click());
    await s.waitFor(() => document.querySelectorAll('#logs-list .logrow').length === 2);
    const chips = () => s.page.evaluate(() => ({
      all: document.querySelector('.logs [data-all]').classList.contains('is-on'),
      on: Array.from(document.querySelectorAll('.logs [data-src]')).filter((c) => c.classList.contains('is-on')).length,
      rows: document.querySelectorAll('#logs-list .logrow').length,
    }));
    assert.deepEqual(await chips(), { all: false, on: 9, rows: 2 }, 'the unknown source keeps "Tous" off');
    await s.page.$eval('.logs [data-src="auth"]', (c) => c.click());
    assert.deepEqual(await chips(), { all: false, on: 8, rows: 1 }, 'eight known sources and the unknown one: still off');
    await s.page.$eval('.logs [data-all]', (c) => c.click());
    assert.deepEqual(await chips(), { all: false, on: 9, rows: 2 }, 'a click selects every known source');
    await s.page.keyboard.press('Escape');
    await s.waitFor(() => document.getElementById('settings-modal').hidden);
  });
});

test('after a sign-in the feed starts at its top', async () => {
  const s = await startPage({ setup: { replies: SIGNED_OUT } });
  try {
    await s.waitFor(isVisible, 'screen-login');
    await s.page.evaluate(async () => {
      const m = await import('./app/polling.js');
      m.renderDiscord({ messages: Array.from({ length: 30 }, (_, i) => ({ id: `s${i}`, channelId: `c${i}`, author: { name: `A${i}` },
        timestamp: new Date(Date.now() - i * 3600000).toISOString(), content: 'ligne\n'.repeat(6) })) });
      document.querySelector('.feed-section__scroll').scrollTop = 600;
    });
    assert.ok(await s.page.evaluate(() => document.querySelector('.feed-section__scroll').scrollTop) > 0);
    await s.emit('auth:ready', { user: USER });
    await s.waitFor(isVisible, 'screen-main');
    await s.waitFor(() => document.querySelector('.feed-section__scroll').scrollTop === 0);
  } finally {
    await s.close();
  }
});
