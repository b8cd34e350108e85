// Website replies whose fields have the wrong type, in Qt WebEngine. A field of another type than the one
// expected is drawn exactly as if it were missing, an entry of a list that is not a record (or an attachment
// without a text URL) is left out, and nothing odd ever shows: no "[object Object]", "undefined" or "NaN",
// no thrown error, no empty row. The page first boots against a stand-in website whose every reply is hostile.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPage } from '../../node/lib/page-host.mjs';
import { startWebsite, routeApiGet, readsHandled, readsDone } from './website.mjs';

// JSON values of the wrong type, by the type a field should have (null included: for these fields it means
// the same as absent). A numeric text counts as a viewer count, so it is no wrong value there.
const WRONG = {
  text: [{ k: 1 }, [1, 2], 7, true, null],
  number: [{ k: 1 }, [1, 2], '12', true, null],
  count: [{ k: 1 }, [1, 2], true, null],
  id: [{ k: 1 }, [1, 2], true, null],
  list: [{ k: 1 }, 'x', 7, true, null],
  record: [[1, 2], 'x', 7, true, null],
};
// Entries that are no record, mixed into a list around its one good entry.
const JUNK = [null, 3, 'x', [1], true];
const ODD = /\[object |object%20|undefined|NaN/;

const T = '2026-08-21T17:00:00Z';
const MISSING = Symbol('missing');

// One good reply per reader, without outside images (their loading would make two drawings differ in time).
const BASE = {
  discord: { messages: [{
    id: 'm1', channelId: 'c1', channelName: 'annonces', author: { name: 'Ayla' }, timestamp: T,
    content: 'Salut <@1>, **raid** ce soir', url: 'https://discord.com/channels/1/2/3',
    mentions: [{ token: '<@1>', label: '@Brann' }],
    attachments: [{ url: 'https://nerith.example/f/guide.pdf', filename: 'guide.pdf', contentType: 'application/pdf' }],
    embeds: [{ title: 'Notes', url: 'https://nerith.example/notes', description: 'Équilibrage', color: 0xfbd200,
      author: { name: 'Bot' }, footer: { text: 'Nerith' }, timestamp: T, fields: [{ name: 'Taille', value: '312 Mo', inline: true }] }],
  }] },
  news: { news: [{ id: 12, title: 'Tournoi', content: '<p>Inscriptions ouvertes</p>', createdAt: T, author: { nickname: 'Ayla' } }] },
  notices: { notices: [{ id: 1, system: 'map', target: 'subarea:1', title: 'Forêt fermée', description: 'Travaux', disabledAt: T, expiresAt: T }] },
  streams: { streams: [{ slug: 'ayla', username: 'Ayla', title: 'Raid du soir', viewerCount: 1234 }] },
  server: { online: true, players: 12 },
  banner: { banner: { kind: 'maintenance', message: 'Redémarrage à 21h' } },
};

// The fields each reader reads, by path in its reply, with their type when it is not text. `online` is left
// out: any true value means online.
const under = (prefix, fields) => Object.fromEntries(Object.entries(fields).map(([k, v]) => [`${prefix}.${k}`, v]));
const FIELDS = {
  discord: { messages: 'list', ...under('messages.0', {
    content: 'text', author: 'record', 'author.name': 'text', 'author.avatarUrl': 'text', channelName: 'text', timestamp: 'text',
    mentions: 'list', 'mentions.0.label': 'text', 'mentions.0.token': 'text', attachments: 'list', 'attachments.0.url': 'text',
    'attachments.0.filename': 'text', 'attachments.0.contentType': 'text', embeds: 'list', 'embeds.0.title': 'text',
    'embeds.0.url': 'text', 'embeds.0.description': 'text', 'embeds.0.color': 'number', 'embeds.0.author': 'record',
    'embeds.0.author.name': 'text', 'embeds.0.author.iconUrl': 'text', 'embeds.0.footer': 'record', 'embeds.0.footer.text': 'text',
    'embeds.0.timestamp': 'text', 'embeds.0.thumbnailUrl': 'text', 'embeds.0.imageUrl': 'text', 'embeds.0.fields': 'list',
    'embeds.0.fields.0.name': 'text', 'embeds.0.fields.0.value': 'text',
  }) },
  news: { news: 'list', ...under('news.0', {
    id: 'id', title: 'text', content: 'text', createdAt: 'text', imageUrl: 'text', author: 'record', 'author.nickname': 'text',
  }) },
  notices: { notices: 'list', ...under('notices.0', {
    id: 'number', system: 'text', title: 'text', description: 'text', disabledAt: 'text', expiresAt: 'text',
  }) },
  streams: { streams: 'list', ...under('streams.0', {
    slug: 'text', username: 'text', title: 'text', viewerCount: 'count', thumbnailUrl: 'text', avatarUrl: 'text',
  }) },
  server: { players: 'number' },
  banner: { banner: 'record', 'banner.kind': 'text', 'banner.message': 'text' },
};

// The lists whose entries are drawn one by one.
const LISTS = {
  discord: ['messages', 'messages.0.attachments', 'messages.0.embeds', 'messages.0.embeds.0.fields', 'messages.0.mentions'],
  news: ['news'],
  notices: ['notices'],
  streams: ['streams'],
};
// Records that are no entry of their list either: attachments without a text URL, and a mention without a
// text label, which gives no label (the good one before it stays).
const NO_ENTRY = {
  'messages.0.attachments': [{ url: 5, filename: 'a.pdf' }, { filename: 'b.pdf' }, { url: { href: 'https://x.example' } }],
  'messages.0.mentions': [{ token: '<@1>', label: { k: 1 } }, { token: '<@1>' }],
};

function withValue(reply, path, value) {
  const copy = structuredClone(reply);
  const keys = path.split('.');
  const last = keys.pop();
  let node = copy;
  for (const k of keys) node = node[k];
  if (value === MISSING) delete node[last];
  else node[last] = value;
  return copy;
}

const at = (reply, path) => path.split('.').reduce((n, k) => n[k], reply);

let site;
let session;
const pageErrors = [];

const HOSTILE_USER = { id: 7, login: 'ayla', nickname: { k: 1 }, role: '9', betaAccess: 'false' };

// The stand-in website: every reply of the right overall shape, every field inside of a wrong type.
function hostileRoutes() {
  const message = (i, over) => ({ id: `h${i}`, channelId: 'c', channelName: 'général', author: { name: `Auteur ${i}` },
    timestamp: new Date(Date.UTC(2026, 0, 20 - i)).toISOString(), url: 'https://discord.com/channels/1/2/3', ...over });
  return {
    '/api/server-status': { online: true, players: '1234' },
    '/api/launcher/status': { banner: { kind: 'info', message: { text: 'Bonjour' } } },
    '/api/launcher/notices': { notices: [null, 3, { id: '1', system: 5, title: { k: 1 }, description: [1], disabledAt: 5 },
      { id: 2, title: 'Boutique fermée', description: { k: 1 }, disabledAt: 1700000000, expiresAt: {} }] },
    '/api/news?limit=3': { news: [null, 'x', { id: { k: 1 }, title: 'Tournoi du week-end', content: ['<p>a</p>'], createdAt: 5, imageUrl: {},
      author: { nickname: 42 } }] },
    '/api/launcher/discord': { messages: [null, 7, [1],
      message(1, { content: { k: 1 }, attachments: [null, 3, { url: 5 }] }),
      message(2, { author: { name: { k: 1 }, avatarUrl: 5 }, channelName: 7, content: 'Salut <@1>',
        mentions: [{ token: '<@1>', label: { k: 1 } }], embeds: [null, 3, 'x', { title: 5, description: {}, fields: [null, 1, { name: 'B', value: 2 }] }] }),
      message(3, { content: 'Texte', embeds: [{ title: 'Notes', footer: { text: 5 }, author: { name: [] }, fields: [{ name: 'A', value: {} }] }] }),
    ] },
    '/api/launcher/streams': { streams: [null, { slug: 'ayla', username: { k: 1 }, title: [1], viewerCount: [7], avatarUrl: {} },
      { slug: 'brann', username: 5, title: 5, viewerCount: true }] },
    '/api/launcher/vote-status': { canVote: 'true' },
  };
}

before(async () => {
  site = await startWebsite(hostileRoutes());
  session = await startPage({
    setup: { replies: {
      auth_status: { value: { signed_in: true, user: HOSTILE_USER } },
      settings_get: { value: { general: { language: 'fr', voteReminder: true } } },
    } },
    env: { TZ: 'Europe/Paris' },
  });
  session.page.on('pageerror', (err) => pageErrors.push(`pageerror: ${err.message}`));
  session.page.on('console', (msg) => { if (msg.type() === 'error') pageErrors.push(`console: ${msg.text()}`); });
  await routeApiGet(session, site);
  await session.reload();
  await session.booted('main');
  // Every reader has had its reply.
  const paths = Object.keys(hostileRoutes());
  await session.waitFor((want) => window.__apiReads && want.every((p) => window.__apiReads.done.some((r) => r.path === p)), paths);
  await readsHandled(session);
});
after(async () => {
  if (session) await session.close();
  if (site) await site.close();
});

test('a website whose every field has a wrong type shows nothing odd and throws nothing', async () => {
  const reads = await readsDone(session);
  assert.ok(reads.every((r) => r.ok), JSON.stringify(reads));
  const seen = await session.page.evaluate((odd) => {
    const re = new RegExp(odd);
    const texts = [document.body.innerText];
    for (const node of document.querySelectorAll('body *')) for (const a of node.attributes) texts.push(a.value);
    const text = (sel) => [...document.querySelectorAll(sel)].map((e) => e.textContent);
    return {
      odd: texts.filter((v) => re.test(v)).map((v) => v.slice(0, 120)),
      user: [text('#profile-nickname')[0], text('#user-menu-avatar')[0], text('#user-menu-login')[0]],
      admin: !document.getElementById('user-menu-admin').hidden,
      betaSwitch: !document.getElementById('channel-tabs').hidden,
      chip: [document.getElementById('server-chip').dataset.state, text('#server-players')[0]],
      banner: document.getElementById('status-banner').hidden,
      notices: text('#notices-list .notices__item-title'),
      noticeParts: [...document.querySelectorAll('#notices-list .notices__item')].map((li) => li.children.length),
      authors: text('#feed-list .discord-msg__author'),
      channels: text('#feed-list .discord-msg__channel'),
      bodies: text('#feed-list .feed__discord'),
      files: document.querySelectorAll('#feed-list .discord-msg__file').length,
      embeds: [...document.querySelectorAll('#feed-list .discord-embed')].map((e) => e.textContent),
      news: [...document.querySelectorAll('#feed-list .news-card')].map((c) => [c.querySelector('.news-card__title').textContent,
        c.querySelector('.news-card__excerpt') === null, c.querySelector('.news-card__author') === null, c.getAttribute('data-open')]),
      streams: [...document.querySelectorAll('#live-streams-list .stream-card')].map((c) => [c.querySelector('.stream-card__avatar').textContent,
        c.querySelector('.stream-card__name').textContent, c.querySelector('.stream-card__title').textContent,
        c.querySelector('.stream-card__viewers').textContent]),
    };
  }, ODD.source);
  assert.deepEqual(seen.odd, [], 'no odd text anywhere on the page');
  assert.deepEqual(pageErrors, [], 'no error thrown or reported');
  assert.deepEqual(seen.user, ['ayla', 'A', 'ayla'], 'a nickname that is no text falls through to the login');
  assert.equal(seen.admin, false, 'a role given as text is no staff role');
  assert.equal(seen.betaSwitch, false, 'a beta access given as text is no grant');
  assert.deepEqual(seen.chip, ['online', ''], 'a player count given as text shows no count');
  assert.equal(seen.banner, true, 'a banner message that is no text hides the banner');
  assert.deepEqual(seen.notices, ['Boutique fermée'], 'only the notice with words is listed');
  assert.deepEqual(seen.noticeParts, [2], 'tag and title: no date, body or return time from values that are no text');
  assert.deepEqual(seen.authors, ['Auteur 1', '?', 'Auteur 3']);
  assert.deepEqual(seen.channels, ['général', 'général'], 'a channel name that is a number is no channel');
  assert.deepEqual(seen.bodies.slice(0, 2), ['', 'Salut @utilisateurB']);
  assert.equal(seen.files, 0, 'attachments that are no record with a text URL are left out');
  assert.deepEqual(seen.embeds, ['B', 'NotesA'], 'embeds and fields that are no record are left out, texts that are no text are empty');
  assert.deepEqual(seen.news, [['Tournoi du week-end', true, true, 'http://localhost:3000/news/']]);
  assert.deepEqual(seen.streams, [['A', 'ayla', '', '0 spectateurs'], ['B', 'brann', '', '0 spectateurs']]);
  // A vote state given as text is no vote: the notification service is not even asked.
  assert.deepEqual(await session.calls('notification.isPermissionGranted'), []);
  await session.screenshot('wrong-types-main');
});

// Draws `replies` (one reader's) one after the other and reads back what each drew, in the page.
function drawAll(reader, replies) {
  return session.page.evaluate(async (r, list, odd) => {
    const m = await import('./app/polling.js');
    const frames = () => new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(res)));
    const views = {
      discord: '#feed-list', news: '#feed-list', notices: '#notices', streams: '#live-streams', server: '#server-chip', banner: '#status-banner',
    };
    const draw = {
      // The feed and both blocks are emptied first, so that each reply is really drawn (not skipped as unchanged).
      discord: (reply) => { m.renderNews({ news: [] }); m.renderDiscord(reply); m.renderFeed(true); },
      news: (reply) => { m.renderDiscord({ messages: [] }); m.renderNews(reply); m.renderFeed(true); },
      notices: (reply) => { m.renderNotices({ notices: [] }); m.renderNotices(reply); },
      streams: (reply) => { m.renderStreams({ streams: [] }); m.renderStreams(reply); },
      server: (reply) => m.renderServerStatus(reply),
      banner: (reply) => m.renderStatusBanner(reply),
    };
    const re = new RegExp(odd);
    const out = [];
    for (const reply of list) {
      draw[r](reply);
      await frames();
      const view = document.querySelector(views[r]);
      const attrs = [...view.querySelectorAll('*'), view].flatMap((n) => [...n.attributes].map((a) => a.value));
      out.push({ html: view.outerHTML, odd: [view.textContent, ...attrs].filter((v) => re.test(v)) });
    }
    return out;
  }, reader, replies, ODD.source);
}

test('a field of the wrong type is drawn as the field left out', async () => {
  for (const [reader, fields] of Object.entries(FIELDS)) {
    const cases = [];
    for (const [path, type] of Object.entries(fields)) for (const value of WRONG[type]) cases.push({ path, value });
    const replies = cases.flatMap(({ path, value }) => [withValue(BASE[reader], path, MISSING), withValue(BASE[reader], path, value)]);
    const drawn = await drawAll(reader, replies);
    cases.forEach(({ path, value }, i) => {
      const [missing, wrong] = [drawn[2 * i], drawn[2 * i + 1]];
      const what = `${reader}: ${path} = ${JSON.stringify(value)}`;
      assert.deepEqual(wrong.odd, [], `${what}: odd text`);
      assert.equal(wrong.html, missing.html, `${what}: drawn otherwise than the field left out`);
    });
  }
});

test('entries of a list that are no record are left out', async () => {
  for (const [reader, lists] of Object.entries(LISTS)) {
    const replies = [];
    for (const path of lists) {
      const good = at(BASE[reader], path);
      const bad = [...JUNK, ...(NO_ENTRY[path] || [])];
      replies.push(withValue(BASE[reader], path, good), withValue(BASE[reader], path, [...bad, ...good, ...bad]));
    }
    const drawn = await drawAll(reader, replies);
    lists.forEach((path, i) => {
      const [clean, mixed] = [drawn[2 * i], drawn[2 * i + 1]];
      assert.deepEqual(mixed.odd, [], `${reader}: ${path}: odd text`);
      assert.equal(mixed.html, clean.html, `${reader}: ${path}: an entry that is no record was drawn`);
    });
  }
});

test('the message of the report: an object content and attachments that are no files', async () => {
  const seen = await session.page.evaluate(async () => {
    const m = await import('./app/polling.js');
    const box = document.createElement('div');
    box.appendChild(m.buildRichBody({ content: { k: 1 }, attachments: [null, 3, { url: 5 }] }));
    m.openMessageModal({ content: { k: 1 }, author: { name: { k: 1 } }, channelName: { k: 1 }, attachments: [null, 3, { url: 5 }] });
    const modal = document.getElementById('modal-content');
    const out = {
      body: box.innerHTML,
      modal: modal.innerHTML,
      empty: getComputedStyle(modal, '::before').content,
      author: document.getElementById('modal-author').textContent,
      channel: document.getElementById('modal-channel').hidden,
    };
    m.closeMessageModal();
    return out;
  });
  assert.deepEqual(seen, { body: '', modal: '', empty: '"(pièce jointe)"', author: '?', channel: true });
});
