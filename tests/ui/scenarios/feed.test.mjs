// The community feed and the message dialog in Qt WebEngine, fed by the pollers from a website on loopback.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPage, waitFor, clickWhenStill } from '../../node/lib/page-host.mjs';
import { startWebsite, routeApiGet, serveMedia, SIGNED_IN } from './website.mjs';
import { feedReplies, websiteRoutes, feedMedia } from './feed-fixtures.mjs';

const REPLIES = {
  ...SIGNED_IN,
  web_base_url: { value: 'http://localhost:3000//' },
  settings_get: { value: { general: { language: 'fr', voteReminder: false } } },
};

const NOW = Date.now();
let site;
let session;
before(async () => {
  site = await startWebsite(websiteRoutes(NOW));
  session = await startPage({ setup: { replies: REPLIES }, env: { TZ: 'Europe/Paris' } });
  await routeApiGet(session, site);
  await serveMedia(session, feedMedia());
  await session.reload();
  await session.waitFor(() => document.querySelectorAll('#feed-list .feed__item').length >= 5);
  await session.waitFor(() => document.querySelectorAll('#feed-list .news-card--no-image').length === 1);
  await session.booted('main');
});
after(async () => {
  if (session) await session.close();
  if (site) await site.close();
});

const rows = () => session.page.evaluate(() => [...document.querySelectorAll('#feed-list > li')].map((li) => {
  if (li.classList.contains('feed__item--news')) return `news:${li.querySelector('.news-card__title').textContent}`;
  if (li.classList.contains('feed__item--discord')) return `discord:${li.querySelector('.discord-msg__author').textContent}`;
  return `${li.className}:${li.textContent}`;
}));

test('the main screen with a full feed', async () => {
  await session.page.evaluate(() => { document.querySelector('.feed-section__scroll, #feed-list').scrollTop = 0; });
  await session.screenshot('main-feed');
});

test('the feed shows grouped messages and news in one timeline, newest first', async () => {
  assert.deepEqual(await rows(), ['discord:Ayla', 'discord:Équipe Nerith', 'news:Saison 3 : le Réveil des dragons',
    'discord:Brann', 'news:Tournoi PvP du week-end']);
  const staff = await session.page.evaluate(() => {
    const row = document.querySelectorAll('#feed-list .feed__item--discord')[1];
    return {
      heading: row.querySelector('.discord-list__h--1').textContent,
      bullets: [...row.querySelectorAll('.discord-list__bullets li')].map((li) => li.textContent),
      quote: row.querySelector('blockquote').textContent,
      embed: row.querySelector('.discord-embed__title').textContent,
      channel: row.querySelector('.discord-msg__channel').textContent,
      time: row.querySelector('time').textContent,
      tooltip: row.querySelector('time').title,
    };
  });
  assert.deepEqual(staff, { heading: 'Mise à jour 1.4.2', bullets: ['Correctifs du donjon', 'Nouvelle monture'],
    quote: 'Merci pour vos retours !', embed: 'Notes de version 1.4.2', channel: 'annonces', time: 'il y a 1 heure',
    tooltip: staff.tooltip });
  assert.match(staff.tooltip, /\d{4} à \d\d:\d\d$/);
});

test('news cards open the encoded news page and show a plain excerpt', async () => {
  const card = await session.page.evaluate(() => {
    const a = document.querySelector('#feed-list .news-card');
    return {
      open: a.getAttribute('data-open'),
      href: a.getAttribute('href'),
      excerpt: a.querySelector('.news-card__excerpt').textContent,
      author: a.querySelector('.news-card__author').textContent,
      sepHidden: a.querySelector('.news-card__sep').getAttribute('aria-hidden'),
      tag: a.querySelector('.news-card__tag').textContent,
      time: a.querySelector('.news-card__time').textContent,
      noImage: a.classList.contains('news-card--no-image'),
      img: a.querySelector('.news-card__img') && a.querySelector('.news-card__img').getAttribute('src'),
      // The second card's image fails to load: it goes and the card takes its imageless look.
      failed: [...document.querySelectorAll('#feed-list .news-card')].map((c) => [c.classList.contains('news-card--no-image'), !!c.querySelector('img')]),
    };
  });
  assert.deepEqual(card, {
    open: 'http://localhost:3000/news/saison%203%2Fr%C3%A9veil',
    href: '#',
    // Each tag becomes a space, so a tag before a comma leaves one.
    excerpt: 'La saison 3 arrive avec de nouveaux donjons , des œufs de dragon et un classement remis à zéro.',
    author: 'Ayla', sepHidden: 'true', tag: 'Actualité', time: 'il y a 2 heures', noImage: false,
    img: 'http://localhost:3000/uploads/saison3.png', failed: [[false, true], [true, false]],
  });
  const calls = await session.calls('opener.openUrl');
  await clickWhenStill(session.page, '#feed-list .news-card .news-card__title');
  await waitFor(async () => (await session.calls('opener.openUrl')).length > calls.length, { what: 'the opener' });
  const last = (await session.calls('opener.openUrl')).pop();
  assert.equal(last.args.url, 'http://localhost:3000/news/saison%203%2Fr%C3%A9veil');
});

// A card whose image failed keeps the card's size and shows the gold and red glow backdrop in its place.
test('a news card without its image keeps its height and shows the backdrop', async () => {
  const cards = await session.page.evaluate(() => [...document.querySelectorAll('#feed-list .news-card')].map((c) => ({
    // The layout height: a hover transition left by the click above moves the card by a fraction of a pixel,
    // and its drawn box then measures a hair under its size.
    height: c.offsetHeight,
    noImage: c.classList.contains('news-card--no-image'),
    img: !!c.querySelector('.news-card__img'),
    glows: (getComputedStyle(c).backgroundImage.match(/radial-gradient/g) || []).length,
  })));
  assert.deepEqual(cards.map((c) => [c.noImage, c.img]), [[false, true], [true, false]]);
  for (const c of cards) assert.ok(c.height >= 180 && c.height <= 240, JSON.stringify(c));
  assert.equal(cards[1].height, cards[0].height, 'the same height with or without the image');
  assert.equal(cards[1].glows, 2);
});

test('an identical reply keeps every element, only the times move; a new one redraws', async () => {
  const { page } = session;
  const same = feedReplies(NOW).discord;
  // The same reply drawn at a chosen page time (the fixture's times are relative to NOW).
  const drawAt = (reply, at) => page.evaluate(async (r, t) => {
    const m = await import('./app/polling.js');
    const realNow = Date.now;
    Date.now = () => t;
    try { m.renderDiscord(r); } finally { Date.now = realNow; }
  }, reply, at);
  await drawAt(same, NOW + 30 * 1000);
  await page.evaluate(() => { document.querySelector('#feed-list .discord-msg').__mark = 'kept'; });
  await clickWhenStill(page, '#feed-list .discord-spoiler');
  const state = () => page.evaluate(() => ({
    kept: document.querySelector('#feed-list .discord-msg').__mark === 'kept',
    revealed: !!document.querySelector('#feed-list .discord-spoiler.is-revealed'),
    modalOpen: !document.getElementById('message-modal').hidden,
    time: document.querySelector('#feed-list time').textContent,
  }));
  assert.deepEqual(await state(), { kept: true, revealed: true, modalOpen: false, time: 'il y a 2 minutes' },
    'revealing a spoiler does not open the dialog');
  await drawAt(same, NOW + 10 * 60 * 1000 + 30 * 1000);
  const s = await state();
  assert.equal(s.kept && s.revealed, true);
  assert.equal(s.time, 'il y a 12 minutes');
  const changed = structuredClone(same);
  changed.messages[0].content += ' (modifié)';
  await page.evaluate(async (reply) => (await import('./app/polling.js')).renderDiscord(reply), changed);
  const after = await state();
  assert.equal(after.kept, false);
  assert.equal(after.revealed, false);
});

test('a link in a row opens the link; the rest of the row opens the dialog; Escape gives the focus back', async () => {
  const { page } = session;
  const opened = async () => (await session.calls('opener.openUrl')).map((c) => c.args.url);
  const before = (await opened()).length;
  await clickWhenStill(page, '#feed-list .discord-msg a[data-open="https://nerith.example/raid"]');
  await waitFor(async () => (await opened()).length > before, { what: 'the link to open' });
  assert.equal((await opened()).pop(), 'https://nerith.example/raid');
  assert.equal(await page.evaluate(() => document.getElementById('message-modal').hidden), true);

  await clickWhenStill(page, '#feed-list .discord-msg .discord-msg__author');
  await session.waitFor(() => !document.getElementById('message-modal').hidden);
  await session.waitFor(() => document.activeElement && document.activeElement.classList.contains('modal__close'));
  const dialog = await page.evaluate(() => ({
    author: document.getElementById('modal-author').textContent,
    channel: document.getElementById('modal-channel').textContent,
    channelHidden: document.getElementById('modal-channel').hidden,
    time: document.getElementById('modal-time').textContent,
    mention: document.querySelector('#modal-content .discord-list__mention').textContent,
    link: document.getElementById('modal-discord-link').getAttribute('data-open'),
    bodyClass: document.body.classList.contains('is-modal-open'),
    ariaHidden: document.getElementById('message-modal').getAttribute('aria-hidden'),
  }));
  assert.deepEqual(dialog, { author: 'Ayla', channel: 'général', channelHidden: false, time: dialog.time, mention: '@Brann',
    link: 'https://discord.com/channels/1/2/100', bodyClass: true, ariaHidden: 'false' });
  assert.match(dialog.time, /^\d{1,2} \S+ \d{4} à \d\d:\d\d$/);
  await session.screenshot('message-modal');

  await page.keyboard.press('Escape');
  await session.waitFor(() => document.getElementById('message-modal').hidden);
  assert.equal(await page.evaluate(() => document.activeElement === document.querySelector('#feed-list .discord-msg')
    || document.activeElement.closest('.discord-msg') !== null), true, 'focus back on the row');
  assert.equal(await page.evaluate(() => document.body.classList.contains('is-modal-open')), false);

  for (const key of ['Enter', ' ']) {
    await page.focus('#feed-list .discord-msg');
    await page.keyboard.press(key === ' ' ? 'Space' : key);
    await session.waitFor(() => !document.getElementById('message-modal').hidden);
    // Beside the panel and below the title bar, which stays above the dialogs.
    await session.settle();
    await page.click('#message-modal .modal__backdrop', { offset: { x: 100, y: 400 } });
    await session.waitFor(() => document.getElementById('message-modal').hidden);
  }
});

test('the dialog link opens the message and closes the dialog; without a url it is disabled', async () => {
  const { page } = session;
  const opened = async () => (await session.calls('opener.openUrl')).map((c) => c.args.url);
  await clickWhenStill(page, '#feed-list .feed__item--discord:nth-child(2) .discord-msg__author');
  await session.waitFor(() => !document.getElementById('message-modal').hidden);
  const before = (await opened()).length;
  await clickWhenStill(page, '#modal-discord-link');
  await session.waitFor(() => document.getElementById('message-modal').hidden);
  assert.deepEqual((await opened()).slice(before), ['https://discord.com/channels/1/1/200'], 'the oldest part links the group');

  for (const url of [undefined, 'javascript:alert(1)']) {
    await page.evaluate(async (u) => (await import('./app/polling.js')).openMessageModal({ author: { name: 'X' }, content: '', url: u }), url);
    await session.waitFor(() => !document.getElementById('message-modal').hidden);
    const link = await page.evaluate(() => {
      const a = document.getElementById('modal-discord-link');
      return { open: a.getAttribute('data-open'), disabled: a.getAttribute('aria-disabled'), cls: a.className,
        channelHidden: document.getElementById('modal-channel').hidden, time: document.getElementById('modal-time').textContent,
        empty: document.getElementById('modal-content').childNodes.length };
    });
    assert.deepEqual(link, { open: null, disabled: 'true', cls: 'modal__cta is-disabled', channelHidden: true, time: '', empty: 0 });
    const count = (await opened()).length;
    // a link opens from the click's own handler: once the click is in, nothing more can come
    await session.settle();
    await page.click('#modal-discord-link');
    assert.equal((await opened()).length, count, 'a disabled link opens nothing');
    assert.equal(await page.evaluate(() => document.getElementById('message-modal').hidden), false);
    await clickWhenStill(page, '#message-modal .modal__close');
    await session.waitFor(() => document.getElementById('message-modal').hidden);
  }
});

test('a failed first news read shows the messages alone; nothing at all shows the empty text', async () => {
  site.set('/api/news?limit=3', { status: 500, body: {} });
  await session.reload();
  await session.waitFor(() => document.querySelectorAll('#feed-list .feed__item--discord').length === 3);
  assert.equal(await session.page.evaluate(() => document.querySelectorAll('#feed-list .feed__item--news').length), 0);
  site.set('/api/launcher/discord', { messages: [] });
  site.set('/api/news?limit=3', { news: [] });
  await session.page.evaluate(async () => {
    const m = await import('./app/polling.js');
    m.renderDiscord({ messages: [] });
  });
  assert.deepEqual(await rows(), ['panel__empty:Rien à afficher pour le moment.']);
  await session.page.evaluate(async () => (await import('./app/polling.js')).renderDiscord(null));
  assert.deepEqual(await rows(), ['panel__empty:Rien à afficher pour le moment.'], 'a later failed read keeps the half');
});
