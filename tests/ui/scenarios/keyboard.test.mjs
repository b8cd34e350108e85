// The page with the keyboard only: the focus follows a sign-in and a sign-out, dialogs take the focus, keep
// Tab inside and give it back, menus closed with Escape give it to their toggle, every control shows a gold
// focus ring, the channel tabs answer the arrow keys, and small text keeps a 4.5:1 contrast.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPage } from '../../node/lib/page-host.mjs';
import { replies, USER, IDLE_UPDATE } from './signed-in.mjs';

let s;
before(async () => {
  s = await startPage({ setup: { replies: replies({ auth_status: { value: { signed_in: false, user: null } },
    auth_start_login: { value: { auth_url: 'https://nerith.test/launcher-auth?state=x' } } }) } });
  await s.booted('login');
});
after(async () => {
  if (s) await s.close();
});

// What holds the focus: its id, or its classes, and whether it is inside `within`.
const focused = (within) => s.page.evaluate((sel) => {
  const a = document.activeElement;
  return {
    id: a ? a.id : null,
    cls: a ? String(a.className && a.className.baseVal !== undefined ? a.className.baseVal : a.className) : null,
    tag: a ? a.tagName : null,
    inside: sel ? !!document.querySelector(sel) && document.querySelector(sel).contains(a) : null,
  };
}, within || null);

const key = (k, n = 1) => (async () => { for (let i = 0; i < n; i += 1) await s.page.keyboard.press(k); })();

// Presses Tab (or Shift-Tab) `n` times and returns where the focus went each time.
async function walk(n, within, shift = false) {
  const seen = [];
  for (let i = 0; i < n; i += 1) {
    if (shift) await s.page.keyboard.down('Shift');
    await s.page.keyboard.press('Tab');
    if (shift) await s.page.keyboard.up('Shift');
    seen.push(await focused(within));
  }
  return seen;
}

test('a keyboard sign-in lands on the main screen\'s first control', async () => {
  await s.page.focus('#login-btn');
  await key('Enter');
  await s.waitFor(() => document.getElementById('login-btn').classList.contains('is-waiting'));
  await s.emit('auth:ready', { user: USER });
  await s.waitFor(() => document.getElementById('screen-main').classList.contains('is-visible'));
  assert.equal((await focused()).id, 'settings-btn');
  await s.waitFor(() => document.getElementById('play-btn').dataset.state === 'ready');
});

test('the settings dialog takes the focus, keeps Tab inside and gives it back to the gear', async () => {
  await s.page.focus('#settings-btn');
  await key('Enter');
  await s.waitFor(() => !document.getElementById('settings-modal').hidden);
  await s.waitFor(() => document.getElementById('settings-modal').contains(document.activeElement));
  assert.match((await focused()).cls, /settings__tab/);
  for (const f of await walk(25, '#settings-modal')) assert.ok(f.inside, `Tab left the dialog for ${JSON.stringify(f)}`);
  for (const f of await walk(25, '#settings-modal', true)) assert.ok(f.inside, `Shift-Tab left the dialog for ${JSON.stringify(f)}`);
  await key('Escape');
  await s.waitFor(() => document.getElementById('settings-modal').hidden);
  assert.equal((await focused()).id, 'settings-btn');
});

test('a control that redraws its tab keeps the focus', async () => {
  await s.page.focus('#settings-btn');
  await key('Enter');
  await s.waitFor(() => document.getElementById('settings-modal').contains(document.activeElement));
  // The language picker: the list opens on the current language; ArrowDown goes to the next one.
  await s.page.focus('.flag-select__btn');
  await key('Enter');
  assert.equal(await s.page.$eval('.flag-select__opt.is-hover', (o) => o.dataset.value), 'fr');
  await key('ArrowDown');
  assert.equal(await s.page.$eval('.flag-select__opt.is-hover', (o) => o.dataset.value), 'en');
  await key('Enter');
  await s.waitFor(() => window.i18n.getLanguage() === 'en');
  assert.match((await focused('#settings-content')).cls, /flag-select__btn/, 'the redrawn picker holds the focus');
  // The proxy mode: "manual" redraws the network tab with three more rows.
  await s.page.$eval('.settings__tab[data-tab="network"]', (b) => b.click());
  await s.page.focus('#settings-content select.settings__select');
  await s.page.select('#settings-content select.settings__select', 'manual');
  await s.waitFor(() => document.querySelectorAll('#settings-content input.settings__input').length >= 3);
  const f = await focused('#settings-content');
  assert.ok(f.inside && f.tag === 'SELECT', JSON.stringify(f));
  await key('Escape');
  await s.waitFor(() => document.getElementById('settings-modal').hidden);
  assert.equal((await focused()).id, 'settings-btn');
  await s.page.evaluate(() => window.i18n.setLanguage('fr'));
});

test('the user menu closed with Escape gives the focus back to its toggle', async () => {
  await s.page.focus('#user-menu-toggle');
  await key('Enter');
  await s.waitFor(() => !document.getElementById('user-menu').hidden);
  await key('Tab');
  assert.ok((await focused('#user-menu')).inside, 'Tab goes into the open menu');
  await key('Escape');
  assert.equal(await s.page.$eval('#user-menu', (m) => m.hidden), true);
  assert.equal((await focused()).id, 'user-menu-toggle');
});

test('the message dialog takes the focus, keeps Tab inside and gives it back to its row', async () => {
  await s.page.evaluate(async () => {
    const m = await import('./app/polling.js');
    m.renderDiscord({ messages: [{ id: 'k1', channelId: 'c', channelName: 'annonces', author: { name: 'Ayla' },
      timestamp: new Date().toISOString(), content: 'Texte ||caché|| et https://nerith.example/a', url: 'https://discord.com/channels/1/2/3' }] });
  });
  await s.page.focus('#feed-list .discord-msg');
  await key('Enter');
  await s.waitFor(() => !document.getElementById('message-modal').hidden
    && document.activeElement && document.activeElement.classList.contains('modal__close'));
  for (const f of await walk(12, '#message-modal')) assert.ok(f.inside, `Tab left the dialog for ${JSON.stringify(f)}`);
  for (const f of await walk(12, '#message-modal', true)) assert.ok(f.inside, `Shift-Tab left the dialog for ${JSON.stringify(f)}`);
  await key('Escape');
  await s.waitFor(() => document.getElementById('message-modal').hidden);
  assert.match((await focused()).cls, /discord-msg/);
});

test('the forced-update dialog takes the focus, keeps it, and gives it back when it goes', async () => {
  await s.page.focus('#play-btn');
  await s.emit('launcher://update-status', { ...IDLE_UPDATE, available_version: '1.3.0' });
  await s.waitFor(() => !document.getElementById('forced-update').hidden);
  assert.equal((await focused()).id, 'forced-update-btn');
  for (const f of await walk(6, '#forced-update')) assert.ok(f.inside, `Tab left the dialog for ${JSON.stringify(f)}`);
  for (const f of await walk(6, '#forced-update', true)) assert.ok(f.inside, `Shift-Tab left the dialog for ${JSON.stringify(f)}`);
  await s.emit('launcher://update-status', IDLE_UPDATE);
  await s.waitFor(() => document.getElementById('forced-update').hidden);
  assert.equal((await focused()).id, 'play-btn');
});

test('the error splash takes the focus and gives it back when the website answers again', async () => {
  await s.page.focus('#play-btn');
  await s.page.evaluate(() => document.dispatchEvent(new CustomEvent('launcher:connection-lost')));
  await s.waitFor(() => document.body.classList.contains('is-boot-error'));
  assert.equal((await focused()).id, 'boot-splash-retry');
  for (const f of await walk(4, '#boot-splash')) assert.ok(f.inside, JSON.stringify(f));
  await s.page.evaluate(() => document.dispatchEvent(new CustomEvent('launcher:connection-restored')));
  await s.waitFor(() => !document.body.classList.contains('is-boot-error'));
  assert.equal((await focused()).id, 'play-btn');
});

test('the channel tabs are one tab stop and answer Left and Right', async () => {
  const state = () => s.page.evaluate(() => ({
    channel: document.getElementById('play-btn').dataset.channel,
    selected: document.querySelector('.channel-tab[aria-selected="true"]').dataset.channel,
    focus: document.activeElement.dataset.channel || null,
    stops: Array.from(document.querySelectorAll('.channel-tab')).map((t) => t.tabIndex),
  }));
  await s.page.focus('.channel-tab[data-channel="live"]');
  assert.deepEqual(await state(), { channel: 'live', selected: 'live', focus: 'live', stops: [0, -1] });
  await key('ArrowRight');
  assert.deepEqual(await state(), { channel: 'beta', selected: 'beta', focus: 'beta', stops: [-1, 0] });
  await key('ArrowRight'); // round to the first
  assert.deepEqual(await state(), { channel: 'live', selected: 'live', focus: 'live', stops: [0, -1] });
  await key('ArrowLeft');
  assert.equal((await state()).channel, 'beta');
  await key('Home');
  assert.equal((await state()).channel, 'live');
});

// The outline of the focused element: a solid ring at least 2 px wide in the design's gold.
const ringOf = () => s.page.evaluate(() => {
  const a = document.activeElement;
  const st = getComputedStyle(a);
  const rgba = st.outlineColor.match(/[\d.]+/g).map(Number);
  const alpha = rgba.length > 3 ? rgba[3] : 1;
  return {
    who: a.id || String(a.className),
    ring: st.outlineStyle !== 'none' && parseFloat(st.outlineWidth) >= 2 && a.matches(':focus-visible'),
    gold: rgba[0] > 200 && rgba[1] > 150 && rgba[2] < 90 && alpha >= 0.6,
  };
});

test('every control reached with Tab shows a gold focus ring', async () => {
  await s.page.evaluate(async () => {
    const m = await import('./app/polling.js');
    m.renderNotices({ notices: [{ id: 1, title: 'Donjon fermé', description: 'Travaux' }] });
    m.renderStreams({ streams: [{ slug: 'ayla', username: 'Ayla', title: 'Raid', viewerCount: 5 }] });
    m.renderNews({ news: [{ id: 1, title: 'Saison 3', createdAt: new Date().toISOString(), content: 'Bientôt' }] });
  });
  await s.page.focus('#settings-btn');
  const seen = new Set();
  // Round the whole page once: until the focus leaves the document (past its last control).
  for (let i = 0; i < 80; i += 1) {
    if (await s.page.evaluate(() => document.activeElement === document.body)) break;
    const r = await ringOf();
    seen.add(r.who);
    assert.ok(r.ring && r.gold, `no clear gold focus ring on ${r.who}`);
    await key('Tab');
  }
  assert.ok(seen.size >= 8, [...seen].join(', '));
  // The menu items and the inline spoiler, which had none.
  await s.page.focus('#user-menu-toggle');
  await key('Enter');
  await key('Tab');
  const item = await ringOf();
  assert.ok(item.ring && item.gold, `no ring on the menu item ${item.who}`);
  await key('Escape');
  assert.ok(seen.has('settings-btn') && [...seen].some((w) => /discord-list__spoiler/.test(w)), [...seen].join(', '));
});

// Every visible text of the page under 24 px (18.7 px bold) against the colours behind it, composed from the
// computed styles (colour alphas, element opacities, the background colours of the ancestors over the page's
// base colour). Disabled controls and text over pictures are left out, as the contrast rule does.
const lowContrast = () => s.page.evaluate(async () => {
  // Entry animations (a dialog fading in) end first: the colours are judged at rest.
  await Promise.all(document.getAnimations().filter((a) => a.effect && a.effect.getComputedTiming().endTime !== Infinity)
    .map((a) => a.finished.catch(() => {})));
  const parse = (c) => { const v = (c.match(/[\d.]+/g) || []).map(Number); return { r: v[0], g: v[1], b: v[2], a: v.length > 3 ? v[3] : 1 }; };
  const over = (top, under) => ({ r: top.r * top.a + under.r * (1 - top.a), g: top.g * top.a + under.g * (1 - top.a), b: top.b * top.a + under.b * (1 - top.a), a: 1 });
  const lum = (c) => {
    const f = (v) => { const x = v / 255; return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * f(c.r) + 0.7152 * f(c.g) + 0.0722 * f(c.b);
  };
  const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
  const base = parse(getComputedStyle(document.body).backgroundColor);
  const out = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (!n.data.trim()) continue;
    const el = n.parentElement;
    if (!el || !el.getClientRects().length || el.closest('[hidden], .news-card, [disabled], .is-disabled, svg')) continue;
    const st = getComputedStyle(el);
    if (st.visibility === 'hidden' || parseFloat(st.opacity) === 0) continue;
    const size = parseFloat(st.fontSize);
    const large = size >= 24 || (size >= 18.66 && Number(st.fontWeight) >= 700);
    // The background: ancestors' colours from the page down; opacity fades the text towards it.
    const chain = [];
    let opacity = 1;
    for (let e = el; e && e !== document.documentElement; e = e.parentElement) {
      const es = getComputedStyle(e);
      opacity *= parseFloat(es.opacity);
      chain.unshift(parse(es.backgroundColor));
    }
    if (opacity === 0) continue;
    let bg = base;
    for (const c of chain) if (c.a > 0) bg = over(c, bg);
    const fg = parse(st.color);
    // Dark text stands on a gradient or a picture (the avatar, the gold buttons): not judged from colours.
    if (lum(fg) < 0.2) {
      let pictured = false;
      for (let e = el; e && e !== document.body; e = e.parentElement) if (getComputedStyle(e).backgroundImage !== 'none') pictured = true;
      if (pictured) continue;
    }
    const text = over({ ...fg, a: fg.a * opacity }, bg);
    const r = ratio(text, bg);
    if (r < (large ? 3 : 4.5)) out.push(`${r.toFixed(2)} ${el.tagName}.${el.className} "${n.data.trim().slice(0, 30)}"`);
  }
  return out;
});

test('small text has a contrast of at least 4.5:1', async () => {
  await s.page.evaluate(async () => {
    const m = await import('./app/polling.js');
    m.renderDiscord({ messages: [{ id: 'c1', channelId: 'c', channelName: 'général', author: { name: 'Brann' },
      timestamp: new Date(Date.now() - 3600000).toISOString(), content: '-# petit texte\n> citation\n`code` ~~barré~~',
      embeds: [{ title: 'Titre', description: 'Description', footer: { text: 'Pied' }, fields: [{ name: 'Nom', value: 'Valeur' }] }],
      attachments: [{ url: 'https://x.test/notes.pdf', filename: 'notes.pdf', contentType: 'application/pdf' }] }] });
    m.renderServerStatus({ online: true, players: 12 });
    m.renderStatusBanner({ banner: { kind: 'warning', message: 'Redémarrage à 21 h' } });
    m.setNoticesOpen(true);
  });
  await s.page.evaluate(() => { document.getElementById('chrome-version').textContent = 'v1.2.0'; });
  const main = await lowContrast();
  assert.deepEqual(main, [], 'the main screen');
  await s.page.evaluate(async () => (await import('./app/polling.js')).setNoticesOpen(false));
  for (const tab of ['general', 'game', 'updates', 'network', 'logs', 'about']) {
    await s.page.evaluate((t) => {
      if (document.getElementById('settings-modal').hidden) document.getElementById('settings-btn').click();
      const b = document.querySelector(`.settings__tab[data-tab="${t}"]`);
      if (b) b.click();
    }, tab);
    await s.waitFor(() => !document.getElementById('settings-modal').hidden && document.getElementById('settings-content').children.length > 0);
    assert.deepEqual(await lowContrast(), [], `the settings tab ${tab}`);
  }
  await key('Escape');
});
