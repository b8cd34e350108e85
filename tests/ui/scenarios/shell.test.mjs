// The page's frame: user menu and website links, external links, zoom, render pause, languages,
// channel switch, version stamp and platform class.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPage, clickWhenStill } from '../../node/lib/page-host.mjs';

const BETA_USER = { id: 11, login: 'bea', nickname: 'Bea', role: 2, betaAccess: true };
const PLAIN_USER = { id: 12, login: 'paul', nickname: 'Paul', role: 2, betaAccess: false };
const signedIn = (user) => ({ auth_status: { value: { signed_in: true, user } } });

let session;
before(async () => {
  session = await startPage({
    setup: {
      replies: {
        ...signedIn(PLAIN_USER),
        web_base_url: { value: 'https://velmar.test///' },
        about_info: { value: { name: 'Nerith Launcher', launcher_version: '1.2.0' } },
      },
    },
  });
  // Clicks land on the page only once the boot splash has gone (it stays at least 350 ms).
  await session.booted('main');
});
after(async () => {
  if (session) await session.close();
});

const menuState = () => session.page.evaluate(() => ({
  hidden: document.getElementById('user-menu').hidden,
  open: document.getElementById('user-menu-toggle').classList.contains('open'),
  expanded: document.getElementById('user-menu-toggle').getAttribute('aria-expanded'),
}));
const CLOSED = { hidden: true, open: false, expanded: 'false' };
const OPEN = { hidden: false, open: true, expanded: 'true' };

test('the version stamp shows the launcher version', async () => {
  assert.equal(await session.page.$eval('#chrome-version', (el) => el.textContent), 'v1.2.0');
});

test('the user menu opens, closes and opens its website pages in the browser', async () => {
  const { page } = session;
  await session.clearCalls();
  assert.deepEqual(await menuState(), CLOSED);
  await clickWhenStill(page, '#user-menu-toggle');
  assert.deepEqual(await menuState(), OPEN);
  await clickWhenStill(page, '.user-menu__sep'); // not an entry: stays open
  assert.deepEqual(await menuState(), OPEN);
  await page.keyboard.press('Escape');
  assert.deepEqual(await menuState(), CLOSED);
  await clickWhenStill(page, '#user-menu-toggle');
  await clickWhenStill(page, '.feed-section__head'); // outside the box
  assert.deepEqual(await menuState(), CLOSED);
  await clickWhenStill(page, '#user-menu-toggle');
  await clickWhenStill(page, '#user-menu-toggle');
  assert.deepEqual(await menuState(), CLOSED, 'the toggle flips it');

  const paths = ['/profile', '/shop', '/votes', '/codex', '/referral'];
  for (const p of paths) {
    await clickWhenStill(page, '#user-menu-toggle');
    await clickWhenStill(page, `#user-menu [data-open-path="${p}"]`);
    assert.deepEqual(await menuState(), CLOSED, `${p} closes the menu`);
  }
  const opened = (await session.calls('opener.openUrl')).map((c) => c.args.url);
  assert.deepEqual(opened, paths.map((p) => `https://velmar.test${p}`));
  assert.equal(page.url(), 'velmar://app/index.html', 'the page itself never navigates');
});

test('links from any module open through the opener; a failure is only logged', async () => {
  const { page } = session;
  await session.clearCalls();
  await session.setReply('opener.openUrl', [{ value: null }, { error: 'Not allowed to open url file:///etc/passwd' }]);
  await page.evaluate(() => {
    const a = document.createElement('a');
    a.href = '#';
    a.id = 'late-link';
    a.setAttribute('data-open', 'https://kick.com/somebody?x=1');
    const inner = document.createElement('span');
    inner.id = 'late-link-inner';
    inner.textContent = 'stream';
    a.append(inner);
    document.getElementById('feed-list').append(a);
    const bad = document.createElement('button');
    bad.id = 'bad-link';
    bad.setAttribute('data-open', 'file:///etc/passwd');
    document.getElementById('feed-list').append(bad);
  });
  await page.click('#late-link-inner');
  await page.click('#bad-link');
  await session.waitFor(() => window.__fakeHost.callsOf('log_from_webview').some((c) => c.args.payload.message === 'open_url failed'));
  assert.deepEqual((await session.calls('opener.openUrl')).map((c) => c.args.url),
    ['https://kick.com/somebody?x=1', 'file:///etc/passwd']);
  const log = (await session.logs()).find((l) => l.message === 'open_url failed');
  assert.deepEqual(log && log.fields, { url: 'file:///etc/passwd', error: 'Not allowed to open url file:///etc/passwd' });
  await session.setReply('opener.openUrl', { value: null });
});

test('the zoom rule scales the page between 0.85 and 1.6', async () => {
  const { page } = session;
  assert.equal(await page.evaluate(() => document.documentElement.style.zoom), '1', '1100 x 700');
  const cases = [
    [1100, 700, '1'], [900, 600, '0.85'], [1920, 1080, '1.542857142857143'], [2560, 1440, '1.6'],
    [3840, 2160, '1.6'], [1000, 1000, '0.9090909090909091'], [0, 0, '0.85'],
  ];
  const got = await page.evaluate((list) => {
    const saved = ['innerWidth', 'innerHeight'].map((k) => [k, Object.getOwnPropertyDescriptor(window, k)]);
    const out = list.map(([w, h]) => {
      Object.defineProperty(window, 'innerWidth', { configurable: true, value: w });
      Object.defineProperty(window, 'innerHeight', { configurable: true, value: h });
      window.__velmarApplyAppScale();
      return document.documentElement.style.zoom;
    });
    for (const [k, d] of saved) {
      if (d) Object.defineProperty(window, k, d);
      else delete window[k];
    }
    window.__velmarApplyAppScale();
    return { out, restored: document.documentElement.style.zoom };
  }, cases);
  // the style keeps six significant digits of the number written
  got.out.forEach((zoom, i) => assert.ok(Math.abs(Number(zoom) - Number(cases[i][2])) < 1e-5,
    `${cases[i][0]} x ${cases[i][1]}: ${zoom}`));
  assert.equal(got.restored, '1');
});

test('a burst of resizes applies the zoom once per frame', async () => {
  const count = await session.page.evaluate(async () => {
    const original = window.__velmarApplyAppScale;
    let calls = 0;
    window.__velmarApplyAppScale = () => { calls += 1; original(); };
    for (let i = 0; i < 10; i += 1) window.dispatchEvent(new Event('resize'));
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    window.__velmarApplyAppScale = original;
    return calls;
  });
  assert.equal(count, 1);
});

test("rendering pauses while the window has no focus", async () => {
  const { page } = session;
  const paused = () => page.evaluate(() => ({
    root: document.documentElement.classList.contains('is-render-paused'),
    ring: getComputedStyle(document.querySelector('.boot-splash__ring')).animationPlayState,
    pulse: getComputedStyle(document.querySelector('.feed-section__pulse')).animationPlayState,
  }));
  assert.deepEqual(await paused(), { root: false, ring: 'running', pulse: 'running' });
  assert.equal(await session.focus(false), 1, 'the page follows the window focus');
  assert.deepEqual(await paused(), { root: true, ring: 'paused', pulse: 'paused' });
  // the page's own blur (a click on the drag strip) does not count while the window tells focus
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  assert.equal((await paused()).root, true);
  await session.focus(true);
  assert.deepEqual(await paused(), { root: false, ring: 'running', pulse: 'running' });
  await page.evaluate(() => window.dispatchEvent(new Event('blur')));
  assert.equal((await paused()).root, false);
});

test('the language follows the stored choice first, then the launcher, and switches live', async () => {
  const { page } = session;
  const marks = await session.addInitScript(() => {
    document.addEventListener('DOMContentLoaded', () => {
      window.__firstLang = null;
      setTimeout(() => { window.__firstLang = document.documentElement.lang; }, 0);
    });
  });
  await session.reload({
    storage: { 'velmar.lang': 'es' },
    language: 'fr-FR',
    // The launcher's answer is held until the first paint has been seen.
    replies: { ...signedIn(PLAIN_USER), settings_get: [{ pending: true }, { value: { general: { language: 'en' } } }] },
  });
  await session.removeInitScript(marks);
  await session.waitFor(() => typeof window.__firstLang === 'string' && window.__fakeHost.heldCount('settings_get') === 1);
  assert.equal(await page.evaluate(() => window.__firstLang), 'es', 'first paint in the stored language');
  await session.release('settings_get', { value: { general: { language: 'en' } } });
  await session.waitFor(() => document.documentElement.lang === 'en');
  const texts = () => page.evaluate(() => ({
    lang: document.documentElement.lang,
    stored: localStorage.getItem('velmar.lang'),
    play: document.querySelector('#play-btn .play-btn__label').textContent,
    closeTitle: document.querySelector('[data-win-cmd="close"]').title,
    closeLabel: document.querySelector('[data-win-cmd="close"]').getAttribute('aria-label'),
    gear: document.getElementById('settings-btn').getAttribute('aria-label'),
    feed: document.getElementById('feed-title').textContent,
    tab: document.querySelector('.settings__tab[data-tab="logs"] span:last-child').textContent,
    hint: document.getElementById('boot-splash-hint').textContent,
  }));
  assert.deepEqual(await texts(), {
    lang: 'en', stored: 'en', play: 'PLAY', closeTitle: 'Close', closeLabel: 'Close', gear: 'Settings',
    feed: 'News feed', tab: 'Logs', hint: 'Ready.',
  });
  await session.emit('launcher://settings-changed', { general: { language: 'es' } });
  assert.deepEqual(await texts(), {
    lang: 'es', stored: 'es', play: 'JUGAR', closeTitle: 'Cerrar', closeLabel: 'Cerrar', gear: 'Ajustes',
    feed: 'Novedades', tab: 'Registros', hint: 'Listo.',
  });
  // the page global switches too
  await page.evaluate(() => window.i18n.setLanguage('fr'));
  assert.equal((await texts()).play, 'JOUER');
  await session.reload({ storage: { 'velmar.lang': null }, replies: signedIn(PLAIN_USER) });
});

test('nothing stored, an unknown browser language and no launcher answer give French', async () => {
  await session.reload({
    storage: { 'velmar.lang': null },
    language: 'de-DE',
    replies: { ...signedIn(PLAIN_USER), settings_get: { error: 'not ready' } },
  });
  // the launcher's answer has come (a rejection is handled before the page's next task)
  await session.waitFor(() => window.__fakeHost.callsOf('settings_get').length > 0);
  assert.equal(await session.page.evaluate(() => new Promise((r) => setTimeout(() => r(document.documentElement.lang), 0))), 'fr');
});

test('the channel switch is shown only for beta access and falls back to live without it', async () => {
  const { page } = session;
  await session.reload({ replies: signedIn(BETA_USER) });
  await session.booted('main');
  await session.waitFor(() => !document.getElementById('channel-tabs').hidden);
  const channels = () => page.evaluate(() => ({
    hidden: document.getElementById('channel-tabs').hidden,
    tabs: document.getElementById('channel-tabs').dataset.channel,
    play: document.getElementById('play-btn').dataset.channel,
    active: Array.from(document.querySelectorAll('.channel-tab'))
      .map((b) => `${b.dataset.channel}:${b.classList.contains('is-active')}:${b.getAttribute('aria-selected')}`),
  }));
  await clickWhenStill(page, '.channel-tab[data-channel="beta"]');
  assert.deepEqual(await channels(), { hidden: false, tabs: 'beta', play: 'beta', active: ['live:false:false', 'beta:true:true'] });
  await session.waitFor(async () => (await import('./app/game.js')).getActiveChannel() === 'beta');

  // sign out, then an account without beta access signs in on the same page
  await clickWhenStill(page, '#user-menu-toggle');
  await clickWhenStill(page, '#logout-btn');
  await session.waitFor(() => document.getElementById('screen-login').classList.contains('is-visible'));
  await session.emit('auth:ready', { user: PLAIN_USER });
  await session.waitFor(() => document.getElementById('channel-tabs').hidden);
  assert.deepEqual(await channels(), { hidden: true, tabs: 'live', play: 'live', active: ['live:true:true', 'beta:false:false'] });

  // one click handler only, however often beta access is applied
  await session.emit('auth:ready', { user: BETA_USER });
  await session.emit('auth:ready', { user: BETA_USER });
  await session.waitFor(() => !document.getElementById('channel-tabs').hidden);
  // both sign-ins have applied beta access: the module work they queued runs before a later task
  await page.evaluate(async () => { await import('./app/game.js'); await new Promise((r) => setTimeout(r, 0)); });
  const cdp = await page.target().createCDPSession();
  const { result } = await cdp.send('Runtime.evaluate', { expression: "document.getElementById('channel-tabs')" });
  const { listeners } = await cdp.send('DOMDebugger.getEventListeners', { objectId: result.objectId });
  assert.equal(listeners.filter((l) => l.type === 'click').length, 1);
  await cdp.detach();
});

test('on macOS the title bar leaves the window buttons to the system', async () => {
  await session.reload({ platform: 'MacIntel', replies: signedIn(PLAIN_USER) });
  const mac = await session.page.evaluate(() => ({
    mac: document.body.classList.contains('platform-macos'),
    controls: getComputedStyle(document.querySelector('.titlebar__controls')).display,
  }));
  assert.deepEqual(mac, { mac: true, controls: 'none' });
  await session.reload({ platform: 'Win32', replies: signedIn(PLAIN_USER) });
  assert.equal(await session.page.evaluate(() => document.body.classList.contains('platform-windows')), true);
});
