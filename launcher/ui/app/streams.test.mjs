import test from 'node:test';
import assert from 'node:assert/strict';
import { MAX_STREAMS, normalizeStreams, streamsSignature } from './streams.js';

const stream = (over = {}) => ({ slug: 'nerith_tv', username: 'Nerith TV', title: 'Raid du soir', viewerCount: 321,
  thumbnailUrl: 'https://images.example/t.jpg', avatarUrl: 'https://images.example/a.png', ...over });

test('a stream keeps its fields and its link is built from the slug alone', () => {
  const [s] = normalizeStreams({ streams: [stream({ url: 'javascript:alert(1)', category: 'x' })] });
  assert.deepEqual(s, { slug: 'nerith_tv', username: 'Nerith TV', title: 'Raid du soir', viewerCount: 321,
    thumbnailUrl: 'https://images.example/t.jpg', avatarUrl: 'https://images.example/a.png', url: 'https://kick.com/nerith_tv' });
});

test('malformed replies and entries give nothing', () => {
  for (const reply of [null, undefined, {}, { streams: 'text' }, { streams: [null, 3, {}, 'x', []] }]) {
    assert.deepEqual(normalizeStreams(reply), [], JSON.stringify(reply));
  }
});

test('slugs are trimmed and lower-cased, and kept only when they are plain', () => {
  const cases = [
    [' NerithTV ', 'nerithtv'], ['a-b_c9', 'a-b_c9'], ['x'.repeat(25), 'x'.repeat(25)],
    ['x'.repeat(26), null], ['two words', null], ['', null], ['../admin', null], ['émile', null], [42, null],
  ];
  for (const [slug, want] of cases) {
    const out = normalizeStreams({ streams: [stream({ slug })] });
    assert.deepEqual(out.map((s) => s.slug), want === null ? [] : [want], String(slug));
  }
});

test('fields fall back one by one', () => {
  const cases = [
    { over: { username: '' }, key: 'username', want: 'nerith_tv' },
    { over: { username: '   ' }, key: 'username', want: 'nerith_tv' },
    { over: { username: ' Ana ' }, key: 'username', want: 'Ana' },
    { over: { title: null }, key: 'title', want: '' },
    { over: { title: '  Hi  ' }, key: 'title', want: 'Hi' },
    { over: { viewerCount: 'many' }, key: 'viewerCount', want: 0 },
    { over: { viewerCount: '42' }, key: 'viewerCount', want: 42 },
    { over: { viewerCount: 12.9 }, key: 'viewerCount', want: 12 },
    { over: { viewerCount: -4 }, key: 'viewerCount', want: 0 },
    { over: { viewerCount: Infinity }, key: 'viewerCount', want: 0 },
    { over: { viewerCount: true }, key: 'viewerCount', want: 0 },
    { over: { viewerCount: [7] }, key: 'viewerCount', want: 0 },
    { over: { viewerCount: { n: 7 } }, key: 'viewerCount', want: 0 },
    { over: { username: { name: 'Ana' } }, key: 'username', want: 'nerith_tv' },
    { over: { username: 7 }, key: 'username', want: 'nerith_tv' },
    { over: { title: ['Hi'] }, key: 'title', want: '' },
    { over: { avatarUrl: { href: 'https://images.example/a.png' } }, key: 'avatarUrl', want: null },
    { over: { thumbnailUrl: 'http://images.example/t.jpg' }, key: 'thumbnailUrl', want: null },
    { over: { thumbnailUrl: 'HTTPS://images.example/t.jpg' }, key: 'thumbnailUrl', want: 'HTTPS://images.example/t.jpg' },
    { over: { avatarUrl: 'data:image/png;base64,AAAA' }, key: 'avatarUrl', want: null },
    { over: { avatarUrl: 'javascript:alert(1)' }, key: 'avatarUrl', want: null },
  ];
  for (const c of cases) {
    const [s] = normalizeStreams({ streams: [stream(c.over)] });
    assert.equal(s[c.key], c.want, JSON.stringify(c.over));
  }
});

test('at most ten streams are kept, counted among the valid ones', () => {
  const many = Array.from({ length: 15 }, (_, i) => stream({ slug: `s${i}` }));
  assert.equal(MAX_STREAMS, 10);
  assert.deepEqual(normalizeStreams({ streams: many }).map((s) => s.slug), many.slice(0, 10).map((s) => s.slug));
  const withJunk = [null, stream({ slug: 'bad slug' }), ...many];
  assert.equal(normalizeStreams({ streams: withJunk }).length, 10);
});

test('the signature changes with viewers, title and images', () => {
  const list = normalizeStreams({ streams: [stream(), stream({ slug: 'other', avatarUrl: null })] });
  assert.equal(streamsSignature(list), 'nerith_tv:321:Raid du soir:1:1|other:321:Raid du soir:1:0');
  assert.equal(streamsSignature(list), streamsSignature(structuredClone(list)));
  for (const over of [{ viewerCount: 322 }, { title: 'Autre' }, { thumbnailUrl: null }]) {
    const other = normalizeStreams({ streams: [stream(over), stream({ slug: 'other', avatarUrl: null })] });
    assert.notEqual(streamsSignature(other), streamsSignature(list), JSON.stringify(over));
  }
  assert.equal(streamsSignature([]), '');
});
