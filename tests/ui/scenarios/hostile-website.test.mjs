// The page under a hostile or merely huge website: every list it draws is bounded, outside texts are cut and
// stay inside their boxes, a repeated reply does no DOM work, the chat renderer is linear, and the player count
// is written in plain digits. Times are never absolute: a large reply is compared with a small one, same run.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { signedIn } from './signed-in.mjs';

let session;
before(async () => {
  session = await signedIn();
});
after(async () => {
  if (session) await session.close();
});

// Builders of website replies, run in the page. `n` entries, every one distinct from the previous reply's
// (so the signature changes and the list is really redrawn).
const BUILDERS = `
  window.__hostile = {
    seq: 0,
    day: (i) => new Date(Date.UTC(2026, 0, 1) - i * 86400000).toISOString(),
    discord(n, over = {}) {
      const s = ++this.seq;
      return { messages: Array.from({ length: n }, (_, i) => ({
        id: 'm' + s + '-' + i, channelId: 'c' + (i % 3), channelName: 'général',
        author: { name: 'Auteur ' + (i % 7), avatarUrl: null }, timestamp: this.day(i),
        content: '**Annonce** ' + i + ' ||spoiler|| <@1> https://nerith.example/' + i + '\\nligne deux\\n- point',
        url: 'https://discord.com/channels/1/2/' + i, ...over,
      })) };
    },
    news(n) {
      const s = ++this.seq;
      return { news: Array.from({ length: n }, (_, i) => ({ id: s + '-' + i, title: 'Nouvelle ' + i, createdAt: this.day(i),
        content: '<p>Texte de la nouvelle ' + i + '</p>', author: { nickname: 'Ayla' } })) };
    },
    notices(n) {
      const s = ++this.seq;
      return { notices: Array.from({ length: n }, (_, i) => ({ id: s * 100000 + i, system: 'sys' + s, target: 't' + i,
        title: 'Zone ' + i + ' fermée', description: 'Travaux', disabledAt: this.day(i), expiresAt: null })) };
    },
    streams(n) {
      const s = ++this.seq;
      return { streams: Array.from({ length: n }, (_, i) => ({ slug: 's' + s + '_' + i, username: 'Streamer ' + i,
        title: 'Live ' + i, viewerCount: i })) };
    },
  };`;

// Milliseconds from handing `kind` a reply of `n` entries to the second frame after it (the overflow test of
// the feed rows runs in the first), the least of `runs` tries. The reply is built and the heap collected
// before the clock starts: what is timed is the page's work, not the collection of a reply's garbage.
async function drawTime(kind, n, runs = 3) {
  const cdp = await session.page.target().createCDPSession();
  let best = Infinity;
  try {
    for (let i = 0; i < runs; i += 1) {
      await session.page.evaluate((builders, k, count) => {
        if (!window.__hostile) (0, eval)(builders);
        window.__reply = null;
        window.__reply = window.__hostile[k](count);
      }, BUILDERS, kind, n);
      await cdp.send('HeapProfiler.collectGarbage');
      const took = await session.page.evaluate(async (k) => {
        const m = await import('./app/polling.js');
        const render = { discord: m.renderDiscord, news: m.renderNews, notices: m.renderNotices, streams: m.renderStreams }[k];
        const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        // Kept until the next build, so that it is not collected while the clock runs either.
        const reply = window.__reply;
        await frames();
        const t0 = performance.now();
        render(reply);
        await frames();
        return performance.now() - t0;
      }, kind);
      best = Math.min(best, took);
    }
  } finally {
    await cdp.detach();
  }
  return best;
}

test('a huge reply costs about what a reply at the bound costs, and the bounded list draws in linear time', async () => {
  // Warm up the engine's code paths first.
  await drawTime('discord', 50, 1);
  const cases = [
    // kind, small (within the bound), at the bound, huge
    ['discord', 50, 200, 10000],
    ['news', 12, 50, 10000],
    ['notices', 25, 100, 10000],
  ];
  for (const [kind, small, bound, huge] of cases) {
    // Turns of the three sizes, the least time of each: a burst of load on the machine hits all three.
    let [tSmall, tBound, tHuge] = [Infinity, Infinity, Infinity];
    for (let round = 0; round < 5; round += 1) {
      tSmall = Math.min(tSmall, await drawTime(kind, small, 1));
      tBound = Math.min(tBound, await drawTime(kind, bound, 1));
      tHuge = Math.min(tHuge, await drawTime(kind, huge, 1));
    }
    // Linear: four times the entries may take about four times as long (a quadratic draw takes sixteen).
    assert.ok(tBound <= Math.max(8 * tSmall, 40), `${kind}: ${bound} entries took ${tBound.toFixed(1)} ms, ${small} took ${tSmall.toFixed(1)} ms`);
    // Bounded: a reply 50 to 200 times the bound draws what the bound draws (an unbounded draw would take
    // that many times as long); the engine still has the larger reply in its heap, which a busy machine
    // shows as up to about 2.5 times.
    assert.ok(tHuge <= Math.max(4 * tBound, 40), `${kind}: ${huge} entries took ${tHuge.toFixed(1)} ms, ${bound} took ${tBound.toFixed(1)} ms`);
  }
}, { timeout: 240000 });

test('every list keeps the newest entries up to its bound', async () => {
  const counts = await session.page.evaluate(async (builders) => {
    if (!window.__hostile) (0, eval)(builders);
    const m = await import('./app/polling.js');
    const h = window.__hostile;
    // Ungroupable messages: each author posts once a day.
    m.renderDiscord(h.discord(5000));
    m.renderNews(h.news(5000));
    m.renderNotices(h.notices(5000));
    m.renderStreams(h.streams(5000));
    const first = document.querySelector('#feed-list .feed__item--discord .discord-msg__time');
    return {
      discord: document.querySelectorAll('#feed-list .feed__item--discord').length,
      news: document.querySelectorAll('#feed-list .feed__item--news').length,
      notices: document.querySelectorAll('#notices-list .notices__item').length,
      streams: document.querySelectorAll('#live-streams-list .stream-card').length,
      newest: first && first.getAttribute('datetime'),
      badge: document.getElementById('notices-badge').textContent,
    };
  }, BUILDERS);
  assert.deepEqual({ ...counts, newest: undefined }, { discord: 200, news: 50, notices: 100, streams: 10, newest: undefined, badge: '99+' });
  assert.equal(counts.newest, new Date(Date.UTC(2026, 0, 1)).toISOString(), 'the newest message is kept');
});

test('outside texts are cut for display, attachments and embeds are bounded', async () => {
  const got = await session.page.evaluate(async () => {
    const m = await import('./app/polling.js');
    const big = 'x'.repeat(300000);
    m.renderDiscord({ messages: [{
      id: 'big', channelId: 'c', channelName: big, author: { name: big }, timestamp: new Date().toISOString(), content: big,
      attachments: Array.from({ length: 300 }, (_, i) => ({ url: `https://media.nerith.test/f${i}.bin`, filename: `${big}${i}.bin`, contentType: null })),
      embeds: Array.from({ length: 300 }, () => ({ title: big, description: big, fields: Array.from({ length: 300 }, () => ({ name: big, value: big })) })),
    }] });
    m.renderNews({ news: [{ id: 1, title: big, content: big, createdAt: new Date().toISOString() }] });
    const row = document.querySelector('#feed-list .feed__item--discord');
    const card = document.querySelector('#feed-list .news-card');
    return {
      content: row.querySelector('.feed__discord').textContent.length,
      author: row.querySelector('.discord-msg__author').textContent.length,
      channel: row.querySelector('.discord-msg__channel').textContent.length,
      files: row.querySelectorAll('.discord-msg__file').length,
      embeds: row.querySelectorAll('.discord-embed').length,
      emptyEmbeds: [...row.querySelectorAll('.discord-embed')].filter((e) => !e.firstChild).length,
      fields: row.querySelector('.discord-embed').querySelectorAll('.discord-embed__field').length,
      emptyFields: [...row.querySelectorAll('.discord-embed__field')].filter((f) => f.textContent === '').length,
      title: card.querySelector('.news-card__title').textContent.length,
      rowWidth: row.getBoundingClientRect().width,
      listWidth: document.getElementById('feed-list').getBoundingClientRect().width,
    };
  });
  assert.ok(got.author <= 100 && got.channel <= 101, JSON.stringify(got));
  assert.equal(got.files, 10);
  // At most the first 10 embeds and 25 fields, and of those only the ones the text budget left something to show.
  assert.ok(got.embeds >= 1 && got.embeds <= 10, JSON.stringify(got));
  assert.ok(got.fields >= 1 && got.fields <= 25, JSON.stringify(got));
  assert.deepEqual([got.emptyEmbeds, got.emptyFields], [0, 0], 'no embed or field drawn as an empty box');
  assert.ok(got.title <= 500, JSON.stringify(got));
  // The message text and its embeds (one budget for all of them) stay far below three hundred thousand characters.
  assert.ok(got.content <= 4000 + 6000 + 10 * 200, JSON.stringify(got));
  assert.ok(got.rowWidth <= got.listWidth + 1, 'the row stays inside the feed');
});

test('a repeated reply does no DOM work', async () => {
  const records = await session.page.evaluate(async (builders) => {
    if (!window.__hostile) (0, eval)(builders);
    const m = await import('./app/polling.js');
    const h = window.__hostile;
    const replies = {
      discord: h.discord(40), news: h.news(5), notices: h.notices(6), streams: h.streams(4),
      server: { online: true, players: 321 }, banner: { banner: { kind: 'info', message: 'Maintenance ce soir' } },
    };
    const copy = (v) => JSON.parse(JSON.stringify(v));
    const all = () => {
      m.renderDiscord(copy(replies.discord));
      m.renderNews(copy(replies.news));
      m.renderNotices(copy(replies.notices));
      m.renderStreams(copy(replies.streams));
      m.renderServerStatus(copy(replies.server));
      m.renderStatusBanner(copy(replies.banner));
    };
    const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    all();
    await frames();
    const seen = [];
    const observer = new MutationObserver((list) => {
      for (const r of list) seen.push(`${r.type} ${r.target.nodeName}.${r.target.className || ''} ${r.attributeName || ''}`);
    });
    observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    all();
    await frames();
    observer.disconnect();
    return seen;
  }, BUILDERS);
  assert.deepEqual(records, []);
});

// Milliseconds renderMarkdown takes on `unit` x `n` (followed by `tail` x `tailN`), for the counts k = 1 and
// k = 4, the least of several turns taken in alternation so that a burst of load hits both sizes.
function renderTimes(unit, n, tail = '', tailN = 0) {
  return session.page.evaluate(async (u, count, tl, tlCount) => {
    const m = await import('./app/polling.js');
    const texts = [1, 4].map((k) => u.repeat(count * k) + tl.repeat(tlCount * k));
    const best = [Infinity, Infinity];
    m.renderMarkdown(texts[0], []);
    // Each turn is short (milliseconds): on a busy machine most of them lose the processor at some point.
    for (let round = 0; round < 15; round += 1) {
      texts.forEach((text, i) => {
        const t0 = performance.now();
        m.renderMarkdown(text, []);
        best[i] = Math.min(best[i], performance.now() - t0);
      });
    }
    return best;
  }, unit, n, tail, tailN);
}

test('the chat renderer is linear on runs of openers', async () => {
  // About 4,000 characters (a message at its bound) and four times as many.
  const runs = [
    ['||a', 1400],
    ['[', 2000, '](', 1000],
    ['<@1> ', 800],
    ['[a](', 1000],
    ['**a', 1400],
    ['*_~', 1400],
    ['```js\n', 700],
    ['<a:x', 1000],
    ['https://a.b/', 350],
  ];
  for (const [unit, n, tail, tailN] of runs) {
    // Linear: four times the text takes about four times as long; a quadratic renderer takes sixteen. A
    // garbage collection in a loaded run can land on one size: a second measure settles it.
    let [t1, t4] = await renderTimes(unit, n, tail, tailN);
    if (t4 > Math.max(8 * t1, 30)) [t1, t4] = await renderTimes(unit, n, tail, tailN);
    assert.ok(t4 <= Math.max(8 * t1, 30), `${JSON.stringify(unit)}: x${n}: ${t1.toFixed(2)} ms, x${4 * n}: ${t4.toFixed(2)} ms`);
  }
});

test('a huge status banner stays in its box and does not move the play area', async () => {
  const layout = (message) => session.page.evaluate(async (msg) => {
    const m = await import('./app/polling.js');
    m.renderStatusBanner({ banner: { kind: 'maintenance', message: msg } });
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const box = (sel) => {
      const r = document.querySelector(sel).getBoundingClientRect();
      return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    };
    return {
      play: box('#play-btn'), chip: box('#server-chip'), banner: box('#status-banner'), column: box('.app-deck__screens'),
      chips: box('.command-deck__chips'), text: document.getElementById('status-banner').textContent.length,
      window: { width: innerWidth / parseFloat(document.documentElement.style.zoom || 1), height: innerHeight / parseFloat(document.documentElement.style.zoom || 1) },
    };
  }, message);
  const long = await layout('x'.repeat(300000));
  const clamped = await layout('mot '.repeat(2000));
  assert.ok(long.text <= 520, `the banner holds ${long.text} characters`);
  assert.ok(long.banner.left >= long.column.left - 1 && long.banner.right <= long.column.right + 1, 'the banner stays in the left column');
  assert.ok(long.chip.bottom <= long.play.top, 'the server chip stays above the play area');
  assert.ok(long.play.top >= 0 && long.chips.bottom <= long.window.height, 'the play area and its chips stay in the window');
  assert.deepEqual(long.play, clamped.play, 'the length of the text does not move the play button');
  await session.page.evaluate(async () => (await import('./app/polling.js')).renderStatusBanner(null));
});

test('a banner cut at its last line shows nothing of the next one', async () => {
  const seen = await session.page.evaluate(async () => {
    const m = await import('./app/polling.js');
    m.renderStatusBanner({ banner: { kind: 'maintenance', message: 'Maintenance prolongée du serveur. '.repeat(40) } });
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const banner = document.getElementById('status-banner');
    const text = document.createTreeWalker(banner, NodeFilter.SHOW_TEXT).nextNode();
    // Where the text can be seen: inside the padding box of every box from the text up to the banner that
    // clips what overflows it.
    const clip = { top: -Infinity, bottom: Infinity };
    for (let n = text.parentElement; n; n = n === banner ? null : n.parentElement) {
      const cs = getComputedStyle(n);
      if (cs.overflowY === 'visible') continue;
      const r = n.getBoundingClientRect();
      clip.top = Math.max(clip.top, r.top + parseFloat(cs.borderTopWidth));
      clip.bottom = Math.min(clip.bottom, r.bottom - parseFloat(cs.borderBottomWidth));
    }
    const range = document.createRange();
    range.selectNodeContents(text);
    const lines = [];
    for (const r of range.getClientRects()) {
      if (!lines.some((l) => Math.abs(l.top - r.top) < 1)) lines.push({ top: r.top, bottom: r.bottom });
    }
    return { lines, clip, length: banner.textContent.length };
  });
  await session.screenshot('status-banner-clamped');
  assert.ok(seen.length <= 520 && seen.lines.length > 3, `a cut text longer than the box: ${JSON.stringify(seen)}`);
  const shown = seen.lines.filter((l) => l.bottom <= seen.clip.bottom + 0.5 && l.top >= seen.clip.top - 0.5);
  const partly = seen.lines.filter((l) => l.top < seen.clip.bottom - 0.5 && l.bottom > seen.clip.bottom + 0.5);
  assert.equal(shown.length, 3, `three whole lines: ${JSON.stringify(seen)}`);
  assert.deepEqual(partly, [], `no line shows in part: ${JSON.stringify(seen)}`);
  await session.page.evaluate(async () => (await import('./app/polling.js')).renderStatusBanner(null));
});

test('the player count is written in plain digits, or not at all', async () => {
  const counts = await session.page.evaluate(async () => {
    const m = await import('./app/polling.js');
    const out = {};
    for (const [name, players] of [['one', 1], ['zero', 0], ['five', 12345], ['huge', 1e308], ['negative', -3], ['fraction', 2.5],
      ['text', '12'], ['infinite', Infinity]]) {
      m.renderServerStatus({ online: true, players });
      out[name] = document.getElementById('server-players').textContent;
    }
    const chip = document.getElementById('server-chip').getBoundingClientRect();
    m.renderServerStatus({ online: true, players: 1e308 });
    const wide = document.getElementById('server-chip').getBoundingClientRect();
    out.chipGrowth = wide.width - chip.width;
    return out;
  });
  assert.equal(counts.one, '1 joueur en ligne');
  assert.equal(counts.zero, '0 joueurs en ligne');
  assert.equal(counts.five, '12345 joueurs en ligne');
  assert.equal(counts.huge, `${BigInt(1e308)} joueurs en ligne`, 'plain digits, no exponent');
  for (const absent of ['negative', 'fraction', 'text', 'infinite']) assert.equal(counts[absent], '', absent);
  assert.ok(counts.chipGrowth < 200, `the chip grew by ${counts.chipGrowth} px`);
});
