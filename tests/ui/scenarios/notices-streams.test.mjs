// The notice centre, the live streams, the server chip and the status banner in Qt WebEngine, in the
// Europe/Paris time zone, with their repaint on a change of language.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { startPage, hoverWhenStill, stillPoint, artifactsDir } from '../../node/lib/page-host.mjs';
import { NOTICES_CLOSE_MS } from '../../../launcher/ui/app/notices.js';
import { startWebsite, routeApiGet, serveMedia, drawPng, SIGNED_IN } from './website.mjs';
import { websiteRoutes, feedMedia, NOTICES } from './feed-fixtures.mjs';

// Stream avatars: one that answers, and (any other outside URL) ones that do not.
const AVATAR = 'https://media.nerith.test/streams/zed.png';
const MEDIA = { ...feedMedia(), [AVATAR]: { contentType: 'image/png', body: drawPng(36, 36, (x, y) => [60 + 150 * x, 200 - 90 * y, 120]) } };

let site;
let session;
before(async () => {
  site = await startWebsite(websiteRoutes());
  session = await startPage({
    setup: { replies: { ...SIGNED_IN, settings_get: { value: { general: { language: 'fr', voteReminder: false } } } } },
    env: { TZ: 'Europe/Paris' },
  });
  await routeApiGet(session, site);
  await serveMedia(session, MEDIA);
  await session.reload();
  await session.waitFor(() => !document.getElementById('notices').hidden && !document.getElementById('live-streams').hidden);
  // A pointer that reaches the bell while the boot splash still covers it is on the splash, and the page
  // sees no entry when the splash goes: hover only once the page is booted.
  await session.booted('main');
});
after(async () => {
  if (session) await session.close();
  if (site) await site.close();
});

// Runs a step against the page's polling module (the page's policy allows no string evaluation).
const polling = (step, ...args) => session.page.evaluate(async (name, a) => {
  const m = await import('./app/polling.js');
  const steps = {
    open: () => m.setNoticesOpen(true),
    close: () => m.setNoticesOpen(false),
    notices: (reply) => m.renderNotices(reply),
    openThenNotices: (reply) => { m.setNoticesOpen(true); m.renderNotices(reply); },
    streams: (reply) => m.renderStreams(reply),
    chip: (reply) => {
      m.renderServerStatus(reply);
      const c = document.getElementById('server-chip');
      return [c.dataset.state, c.querySelector('.server-chip__state, [data-i18n="server.loading"]').textContent,
        document.getElementById('server-players').textContent];
    },
    banner: (reply) => {
      m.renderStatusBanner(reply);
      const b = document.getElementById('status-banner');
      return [b.hidden, b.getAttribute('data-kind'), b.textContent];
    },
    failedStatusAnd: (notices, streamsReply) => {
      m.renderServerStatus(null);
      m.renderStatusBanner({ banner: { kind: 'info', message: 'Bonjour' } });
      m.renderNotices(notices);
      m.renderStreams(streamsReply);
    },
  };
  return steps[name](...a);
}, step, args);

const noticeCards = () => session.page.evaluate(() => ({
  badge: document.getElementById('notices-badge').textContent,
  hidden: document.getElementById('notices').hidden,
  cards: [...document.querySelectorAll('#notices-list .notices__item')].map((li) =>
    [...li.children].map((c) => `${c.className.replace('notices__', '')}=${c.textContent}`)),
}));

test('notices are grouped under one badge, dated in the reader\'s time zone and drawn as text', async () => {
  assert.deepEqual(await noticeCards(), {
    badge: '2',
    hidden: false,
    cards: [
      ['tag=Avertissement', 'item-title=Forêt d’Ombreval fermée', 'item-when=21/08/2026 à 10h00',
        'item-body=Travaux sur les zones de la forêt.', 'item-count=3 éléments concernés',
        'item-eta=Retour prévu le 21/08/2026 à 21h30'],
      ['tag=Avertissement', 'item-title=Boutique', 'item-body=Paiements <b>suspendus</b> quelques minutes.'],
    ],
  });
  const icon = await session.page.evaluate(() => document.querySelector('.notices__tag-icon').getAttribute('aria-hidden'));
  assert.equal(icon, 'true');
});

test('the bubble opens on hover beside the bell and closes a moment after the pointer leaves', async () => {
  const { page } = session;
  const open = () => page.evaluate(() => !document.getElementById('notices-panel').hidden);
  await hoverWhenStill(page, '#notices-btn');
  await session.waitFor(() => !document.getElementById('notices-panel').hidden);
  const placed = await page.evaluate(() => {
    const panel = document.getElementById('notices-panel');
    const bell = document.getElementById('notices-btn').getBoundingClientRect();
    const box = panel.getBoundingClientRect();
    return { side: panel.dataset.side, gap: Math.round(box.left - bell.right), expanded: document.getElementById('notices-btn').getAttribute('aria-expanded'),
      arrow: panel.style.getPropertyValue('--notices-arrow-top'), top: Math.round(box.top) };
  });
  assert.equal(placed.side, 'right');
  assert.equal(placed.gap, 10);
  assert.equal(placed.expanded, 'true');
  assert.ok(placed.top >= 44, `top ${placed.top}`);
  assert.match(placed.arrow, /^\d+px$/);
  await session.screenshot('notice-centre');

  // Times are taken inside the page: a loaded machine may answer a check later than the grace time.
  const now = () => page.evaluate(() => performance.now());
  let left = await now();
  await page.mouse.move(300, 650);
  const early = await page.evaluate(() => ({ open: !document.getElementById('notices-panel').hidden, at: performance.now() }));
  if (early.at - left < NOTICES_CLOSE_MS - 20) assert.equal(early.open, true, 'still open during the grace time');
  await page.hover('#notices-btn');
  // a page timer set after the close's own, with its delay, runs after it would have closed
  await page.evaluate((ms) => new Promise((r) => setTimeout(r, ms + 20)), NOTICES_CLOSE_MS);
  assert.equal(await open(), true, 'coming back cancels the close');
  await page.evaluate(() => {
    const panel = document.getElementById('notices-panel');
    window.__noticesHiddenAt = null;
    new MutationObserver(() => {
      if (panel.hidden && window.__noticesHiddenAt === null) window.__noticesHiddenAt = performance.now();
    }).observe(panel, { attributes: true, attributeFilter: ['hidden'] });
  });
  left = await now();
  await page.mouse.move(300, 650);
  await session.waitFor(() => document.getElementById('notices-panel').hidden);
  const hiddenAt = await page.evaluate(() => window.__noticesHiddenAt);
  assert.ok(hiddenAt - left >= NOTICES_CLOSE_MS - 5, `closed ${Math.round(hiddenAt - left)} ms after the pointer left`);
  assert.equal(await page.evaluate(() => document.getElementById('notices-btn').getAttribute('aria-expanded')), 'false');

  await polling('open');
  await page.keyboard.press('Escape');
  assert.equal(await open(), false, 'Escape closes it');
  await polling('open');
  await page.mouse.click(300, 650);
  assert.equal(await open(), false, 'a click outside closes it');
});

test('the open bubble covers the feed under it: nothing of the feed shows through', async () => {
  const { page } = session;
  await polling('open');
  await session.settle();
  const dir = path.join(artifactsDir(), 'screens');
  // Where the bubble stands and what it shows.
  const panelBox = () => page.evaluate(() => {
    const panel = document.getElementById('notices-panel');
    const inner = [...panel.querySelectorAll('*')].map((e) => `${e.scrollLeft},${e.scrollTop}`).join(';');
    return JSON.stringify([panel.getBoundingClientRect(), panel.textContent, inner]);
  });
  const shot = async (name, clip) => {
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const file = path.join(dir, `${name}.png`);
    // Within the window as it is: capturing beyond it resizes the viewport for the shot, which moves the
    // bubble (its placement follows a resize) in the middle of the pair.
    await page.screenshot({ path: file, clip, captureBeyondViewport: false });
    return file;
  };
  // The two pictures are compared only when the bubble stood in one place with the same content for both: on
  // a loaded machine the page may still place or fill it while they are taken.
  let differ = null;
  for (let attempt = 0; attempt < 5 && !differ; attempt++) {
    await stillPoint(page, '#notices-panel');
    const placed = await panelBox();
    // The part of the bubble over the feed, drawn with the feed and without its content: the same pixels.
    const clip = await page.evaluate(() => {
      const a = document.getElementById('notices-panel').getBoundingClientRect();
      const b = document.querySelector('.feed-section').getBoundingClientRect();
      // inside its rounded corners (radius 10)
      const left = Math.ceil(Math.max(a.left, b.left)) + 12;
      const right = Math.floor(Math.min(a.right, b.right)) - 12;
      return { x: left, y: Math.ceil(a.top) + 12, width: right - left, height: Math.floor(a.height) - 24 };
    });
    assert.ok(clip.width > 100 && clip.height > 100, `the bubble lies over the feed: ${JSON.stringify(clip)}`);
    const over = await shot('notice-bubble-over-feed', clip);
    await page.evaluate(() => { document.querySelector('.feed-section__scroll').style.visibility = 'hidden'; });
    const bare = await shot('notice-bubble-over-nothing', clip);
    await page.evaluate(() => { document.querySelector('.feed-section__scroll').style.visibility = ''; });
    if ((await panelBox()) !== placed) continue;
    // Pixels that differ by more than a level of 255 (the feed's text is some 230 over a near-black bubble).
    differ = spawnSync('compare', ['-metric', 'AE', '-fuzz', '0.6%', over, bare, 'null:'], { encoding: 'utf8' });
  }
  assert.ok(differ, 'the bubble held still for two pictures');
  assert.equal(differ.stderr.trim().split(' ')[0], '0', `pixels of the feed seen through the bubble: ${differ.stderr}`);
  await polling('close');
});

test('under the root zoom the bubble still sits beside the bell', async () => {
  for (const zoom of ['1.3', '0.85']) {
    const placed = await session.page.evaluate(async (z) => {
      document.documentElement.style.zoom = z;
      const m = await import('./app/polling.js');
      m.setNoticesOpen(true);
      const bell = document.getElementById('notices-btn').getBoundingClientRect();
      const box = document.getElementById('notices-panel').getBoundingClientRect();
      const view = { w: innerWidth / Number(z), h: innerHeight / Number(z) };
      m.setNoticesOpen(false);
      return { gap: Math.round(box.left - bell.right), inside: box.right <= view.w - 12 + 1 && box.bottom <= view.h };
    }, zoom);
    assert.deepEqual(placed, { gap: 10, inside: true }, `zoom ${zoom}`);
  }
  await session.page.evaluate(() => window.__velmarApplyAppScale && window.__velmarApplyAppScale());
});

test('a failed read keeps the notices; an empty list hides the block and closes the bubble', async () => {
  await polling('notices', null);
  assert.equal((await noticeCards()).badge, '2');
  await polling('openThenNotices', { notices: [] });
  const state = await session.page.evaluate(() => ({
    hidden: document.getElementById('notices').hidden,
    panel: document.getElementById('notices-panel').hidden,
    badge: document.getElementById('notices-badge').textContent,
    cards: document.querySelectorAll('#notices-list li').length,
  }));
  assert.deepEqual(state, { hidden: true, panel: true, badge: '', cards: 0 });
  await polling('notices', { notices: Array.from({ length: 120 }, (_, i) => ({ id: i, title: `Zone ${i}` })) });
  assert.equal((await noticeCards()).badge, '99+');
});

const streams = () => session.page.evaluate(() => ({
  hidden: document.getElementById('live-streams').hidden,
  count: document.getElementById('live-streams-count').textContent,
  cards: [...document.querySelectorAll('#live-streams-list .stream-card')].map((li) => {
    const a = li.querySelector('a');
    return { href: a.getAttribute('href'), open: a.getAttribute('data-open'), tip: a.title,
      avatar: li.querySelector('.stream-card__avatar').textContent, name: li.querySelector('.stream-card__name').textContent,
      live: li.querySelector('.stream-card__live').textContent, title: li.querySelector('.stream-card__title').textContent,
      viewers: li.querySelector('.stream-card__viewers').textContent };
  }),
}));

test('live streams open only their channel page and keep showing through a failed read', async () => {
  const nbsp = '\u202f';
  assert.deepEqual(await streams(), { hidden: false, count: '2', cards: [
    { href: 'https://kick.com/aylalive', open: 'https://kick.com/aylalive', tip: 'Raid du soir en direct', avatar: 'A', name: 'Ayla',
      live: 'LIVE', title: 'Raid du soir en direct', viewers: `1${nbsp}234 spectateurs` },
    { href: 'https://kick.com/brann_tv', open: 'https://kick.com/brann_tv', tip: 'Brann', avatar: 'B', name: 'Brann',
      live: 'LIVE', title: '', viewers: '56 spectateurs' },
  ] });
  await polling('streams', null);
  assert.equal((await streams()).count, '2');
  await polling('streams', { streams: [] });
  assert.deepEqual(await streams(), { hidden: true, count: '', cards: [] });
  await polling('streams', { streams: [{ slug: 'zed', username: 'zed', avatarUrl: AVATAR }] });
  const [card] = (await streams()).cards;
  assert.equal(card.avatar, '', 'an avatar image instead of the letter');
});

test('a stream avatar that cannot be loaded shows the tinted circle and the initial, as an absent one does', async () => {
  await polling('streams', { streams: [
    { slug: 'zed', username: 'zed', title: 'Avatar chargé', viewerCount: 3, avatarUrl: AVATAR },
    { slug: 'orla', username: 'orla', title: 'Avatar introuvable', viewerCount: 2, avatarUrl: 'https://media.nerith.test/streams/gone.png' },
    { slug: 'ivy', username: 'ivy', title: 'Sans avatar', viewerCount: 1, avatarUrl: null },
  ] });
  // The served image has loaded and the other has failed.
  await session.waitFor(() => {
    const [served, gone] = document.querySelectorAll('#live-streams-list .stream-card__avatar');
    const img = served && served.querySelector('img');
    return img && img.complete && img.naturalWidth > 0 && gone && !gone.querySelector('img');
  });
  const avatars = await session.page.evaluate(() => [...document.querySelectorAll('#live-streams-list .stream-card__avatar')].map((a) => {
    const cs = getComputedStyle(a);
    return { text: a.textContent, images: a.querySelectorAll('img').length,
      look: [cs.width, cs.height, cs.borderRadius, cs.backgroundColor, cs.color, cs.fontWeight].join(' ') };
  }));
  const [served, gone, absent] = avatars;
  assert.deepEqual([served.text, served.images], ['', 1], 'a served avatar stays an image');
  assert.deepEqual([gone.text, gone.images], ['O', 0], 'a failed avatar gives way to the initial');
  assert.deepEqual([absent.text, absent.images], ['I', 0]);
  assert.equal(gone.look, absent.look, 'the failed avatar is drawn as an absent one');
  await session.settle();
  const section = await session.page.$('#live-streams');
  await section.screenshot({ path: path.join(artifactsDir(), 'screens', 'stream-avatar-failed.png') });
});

test('the server chip and the status banner', async () => {
  const chip = (reply) => polling('chip', reply);
  const cases = [
    [{ online: true, players: 1 }, ['online', 'En ligne', '1 joueur en ligne']],
    [{ online: true, players: 0 }, ['online', 'En ligne', '0 joueurs en ligne']],
    [{ online: 1, players: 12345 }, ['online', 'En ligne', '12345 joueurs en ligne']],
    [{ online: true, players: '12' }, ['online', 'En ligne', '']],
    [{ online: false, players: 40 }, ['offline', 'Hors ligne', '']],
    [null, ['offline', 'Hors ligne', '']],
  ];
  for (const [reply, want] of cases) assert.deepEqual(await chip(reply), want, JSON.stringify(reply));

  const banner = (reply) => polling('banner', reply);
  const banners = [
    [{ banner: { kind: 'maintenance', message: 'Retour à 21h' } }, [false, 'maintenance', 'Maintenance — Retour à 21h']],
    [{ banner: { kind: 'warning', message: '<b>lag</b>' } }, [false, 'warning', 'Avertissement — <b>lag</b>']],
    [{ banner: { kind: 'party', message: 'Fête' } }, [false, 'party', 'Fête']],
    [{ banner: { kind: 'info', message: '' } }, [true, null, '']],
    [{}, [true, null, '']],
    [null, [true, null, '']],
  ];
  for (const [reply, want] of banners) assert.deepEqual(await banner(reply), want, JSON.stringify(reply));
});

test('a change of language repaints what the modules drew, a failed status read included', async () => {
  await polling('failedStatusAnd', NOTICES, { streams: [{ slug: 'ayla', username: 'Ayla', viewerCount: 1234 }] });
  await session.page.evaluate(async () => (await import('./app/i18n.js')).setLanguage('en'));
  const texts = await session.page.evaluate(() => ({
    chip: document.querySelector('#server-chip .server-chip__state, #server-chip [data-i18n="server.loading"]').textContent,
    banner: document.getElementById('status-banner').textContent,
    when: document.querySelector('#notices-list .notices__item-when').textContent,
    eta: document.querySelector('#notices-list .notices__item-eta').textContent,
    viewers: document.querySelector('#live-streams-list .stream-card__viewers').textContent,
    newsTag: (document.querySelector('#feed-list .news-card__tag') || {}).textContent,
  }));
  assert.deepEqual(texts, { chip: 'Offline', banner: 'Info — Bonjour', when: '08/21/2026 at 10:00',
    eta: 'Back on 08/21/2026 at 21:30', viewers: '1,234 viewers', newsTag: texts.newsTag });
  assert.notEqual(texts.newsTag, 'Actualité', 'the feed was redrawn in English');
  await session.page.evaluate(async () => (await import('./app/i18n.js')).setLanguage('fr'));
});
