import test from 'node:test';
import assert from 'node:assert/strict';
import {
  DEFAULT_MAX_GAP_SECONDS, groupDiscordMessages, mergeFeedEntries, feedSignature, newsExcerpt, relativeParts,
} from './feed-grouping.js';

const T0 = Date.parse('2026-05-01T12:00:00.000Z');
const at = (ms) => new Date(T0 + ms).toISOString();
const author = { name: 'Staff', avatarUrl: 'https://cdn.example/a.png' };

// Messages are given oldest first here for readability and handed over newest first, as the website sends them.
function msg(id, offsetMs, extra = {}) {
  return { id, channelId: 'c1', channelName: 'annonces', author, content: `part ${id}`, timestamp: at(offsetMs),
    url: `https://discord.example/${id}`, attachments: [], embeds: [], mentions: [], ...extra };
}
const newestFirst = (...oldestFirst) => oldestFirst.slice().reverse();
const ids = (entries) => entries.map((e) => e.id);

test('neighbours within the gap join, the boundary is inclusive', () => {
  const cases = [
    { name: 'exactly 10 s apart', gap: 10000, joined: true },
    { name: '10.001 s apart', gap: 10001, joined: false },
    { name: 'posted out of order', gap: -5000, joined: true },
  ];
  for (const c of cases) {
    const out = groupDiscordMessages(newestFirst(msg('a', 0), msg('b', c.gap)));
    assert.deepEqual(ids(out), c.joined ? ['a'] : ['b', 'a'], c.name);
  }
  assert.equal(DEFAULT_MAX_GAP_SECONDS, 10);
});

test('three parts chain into one entry in posting order with the oldest part\'s identity', () => {
  const parts = [
    msg('p1', 0, { channelName: 'first', attachments: [{ url: 'https://x/1.png' }], mentions: [{ token: '<@1>', label: '@Ann' }] }),
    msg('p2', 8000, { channelName: 'second', content: undefined, embeds: [{ title: 'E' }], mentions: [{ token: '<@1>', label: '@Other' }] }),
    msg('p3', 16000, { attachments: [{ url: 'https://x/3.png' }], embeds: undefined, mentions: [{ token: '<@2>', label: '@Bo' }] }),
  ];
  const input = newestFirst(...parts);
  const frozen = JSON.stringify(input);
  const [entry, ...rest] = groupDiscordMessages(input);
  assert.equal(rest.length, 0);
  assert.deepEqual(Object.keys(entry).sort(),
    ['attachments', 'author', 'channelId', 'channelName', 'content', 'embeds', 'id', 'mentions', 'timestamp', 'url']);
  assert.equal(entry.id, 'p1');
  assert.equal(entry.channelName, 'first');
  assert.equal(entry.url, 'https://discord.example/p1');
  assert.equal(entry.timestamp, at(0));
  assert.equal(entry.content, 'part p1\n\npart p3');
  assert.deepEqual(entry.attachments.map((a) => a.url), ['https://x/1.png', 'https://x/3.png']);
  assert.deepEqual(entry.embeds, [{ title: 'E' }]);
  assert.deepEqual(entry.mentions, [{ token: '<@1>', label: '@Ann' }, { token: '<@2>', label: '@Bo' }]);
  assert.equal(JSON.stringify(input), frozen, 'input untouched');
});

test('a change of author, avatar or channel breaks the group', () => {
  const cases = [
    { name: 'author name', b: { author: { ...author, name: 'Other' } } },
    { name: 'avatar under the same name', b: { author: { ...author, avatarUrl: 'https://cdn.example/b.png' } } },
    { name: 'missing against null avatar', a: { author: { name: 'X' } }, b: { author: { name: 'X', avatarUrl: null } } },
    { name: 'channel', b: { channelId: 'c2' } },
    { name: 'unparseable time', b: { timestamp: 'soon' } },
  ];
  for (const c of cases) {
    const out = groupDiscordMessages(newestFirst(msg('a', 0, c.a), msg('b', 1000, c.b)));
    assert.deepEqual(ids(out), ['b', 'a'], c.name);
  }
  const noAvatars = groupDiscordMessages(newestFirst(msg('a', 0, { author: { name: 'X' } }), msg('b', 1000, { author: { name: 'X' } })));
  assert.deepEqual(ids(noAvatars), ['a'], 'two missing avatars match');
});

test('groups come back newest first, placed by their oldest part', () => {
  const out = groupDiscordMessages(newestFirst(msg('old1', 0), msg('old2', 5000), msg('new', 3600000)));
  assert.deepEqual(ids(out), ['new', 'old1']);
  assert.equal(out[1].content, 'part old1\npart old2');
});

test('a message without a valid time splits its close neighbours', () => {
  const out = groupDiscordMessages(newestFirst(msg('a', 0), msg('bad', 1000, { timestamp: 'not a date' }), msg('c', 2000)));
  assert.deepEqual(ids(out), ['c', 'bad', 'a']);
});

test('a wider gap merges what the default keeps apart', () => {
  const input = newestFirst(msg('a', 0), msg('b', 25000));
  assert.deepEqual(ids(groupDiscordMessages(input)), ['b', 'a']);
  assert.deepEqual(ids(groupDiscordMessages(input, 30)), ['a']);
});

test('short lists come back as copies, a lone part as itself', () => {
  const one = [msg('a', 0)];
  const out = groupDiscordMessages(one);
  assert.notEqual(out, one);
  assert.equal(out[0], one[0]);
  assert.deepEqual(groupDiscordMessages([]), []);
  assert.deepEqual(groupDiscordMessages(undefined), []);
  const apart = newestFirst(msg('a', 0), msg('b', 60000));
  const split = groupDiscordMessages(apart);
  assert.equal(split[0], apart[0], 'an ungrouped message is the same object');
});

test('the feed merges newest first, Discord before news at equal times, undated entries last', () => {
  const discord = [
    { id: 'd-same', timestamp: at(5000) },
    { id: 'd-undated', timestamp: 'x' },
    { id: 'd-old', timestamp: at(0) },
  ];
  const news = [
    { id: 'n-undated' },
    { id: 'n-same', createdAt: at(5000) },
    { id: 'n-new', createdAt: at(9000) },
  ];
  const merged = mergeFeedEntries(discord, news);
  assert.deepEqual(merged.map((e) => `${e.kind}:${e.item.id}`),
    ['news:n-new', 'discord:d-same', 'news:n-same', 'discord:d-old', 'discord:d-undated', 'news:n-undated']);
  assert.deepEqual(mergeFeedEntries(null, undefined), []);
});

test('the signature follows what a row shows', () => {
  const base = [{ id: 'd', timestamp: at(0), content: 'hello', attachments: [1], embeds: [] }];
  const news = [{ id: 'n', createdAt: at(1000), content: 'abc' }];
  const sig = (d, n) => feedSignature(mergeFeedEntries(d, n));
  assert.equal(sig(base, news), `news:n:${T0 + 1000}:3:0:0|discord:d:${T0}:5:1:0`);
  assert.equal(sig(base, news), sig(structuredClone(base), structuredClone(news)));
  const changed = [
    [{ ...base[0], content: 'hello!' }],
    [{ ...base[0], embeds: [{}] }],
    [{ ...base[0], id: 'other' }],
  ];
  for (const d of changed) assert.notEqual(sig(d, news), sig(base, news));
  assert.equal(sig([], []), '');
  assert.equal(sig([{ id: 'd' }], []), 'discord:d:0:0:0:0');
  assert.equal(sig([{ id: 'd', content: { k: 1 } }], []), 'discord:d:0:0:0:0', 'a content that is not text counts as empty');
});

test('news excerpts lose their tags and runs of white space, and stop at 180 characters', () => {
  const cases = [
    ['<p>Hello <b>world</b></p>', 'Hello world'],
    ['a<br>b', 'a b'],
    ['  many\n\n\tspaces  ', 'many spaces'],
    ['Tom &amp; Jerry', 'Tom &amp; Jerry'],
    ['1 < 2 but no close', '1 < 2 but no close'],
    [null, ''],
    // a content of another type than text counts as missing
    [{ k: 1 }, ''],
    [['<p>a</p>'], ''],
    [42, ''],
  ];
  for (const [input, want] of cases) assert.equal(newsExcerpt(input), want, JSON.stringify(input));
  const long = `<div>${'word '.repeat(100)}</div>`;
  const out = newsExcerpt(long);
  assert.equal(out.length, 180);
  assert.ok(!out.includes('<') && !out.includes('  '));
});

test('relative times pick their unit and round halves up', () => {
  const cases = [
    [-59999, -60, 'second'], [-30000, -30, 'second'], [0, 0, 'second'], [1500, 2, 'second'], [-1500, -1, 'second'],
    [-60000, -1, 'minute'], [-90000, -1, 'minute'], [90000, 2, 'minute'],
    [-3600000, -1, 'hour'], [-5 * 3600000, -5, 'hour'],
    [-86400000, -1, 'day'], [-40 * 86400000, -40, 'day'], [-800 * 86400000, -800, 'day'],
  ];
  for (const [d, value, unit] of cases) assert.deepEqual(relativeParts(d), { value, unit }, String(d));
});
