// Bounds on what the page keeps of the website's replies: cut texts, shortened lists, the reply left as it is.
import test from 'node:test';
import assert from 'node:assert/strict';
import {
  ELLIPSIS, MAX_ATTACHMENTS, MAX_EMBED_FIELDS, MAX_MESSAGE_CHARS, MAX_NAME_CHARS, MAX_TITLE_CHARS,
  MAX_URL_CHARS, MAX_GROUPED_CHARS, boundDiscordMessage, boundGroupedEntry, boundNewsItem, cutText, firstOf,
} from '../../../launcher/ui/app/feed-grouping.js';
import { MAX_NOTICES, normalizeNotices } from '../../../launcher/ui/app/notices.js';
import { normalizeStreams } from '../../../launcher/ui/app/streams.js';

test('texts are cut to their bound with an ellipsis, never inside a surrogate pair', () => {
  const cases = [
    ['short', 10, 'short'],
    ['x'.repeat(10), 10, 'x'.repeat(10)],
    ['x'.repeat(11), 10, `${'x'.repeat(9)}${ELLIPSIS}`],
    [`${'x'.repeat(8)}😀yy`, 10, `${'x'.repeat(8)}${ELLIPSIS}`],
    [`${'x'.repeat(7)}😀yy`, 10, `${'x'.repeat(7)}😀${ELLIPSIS}`],
  ];
  for (const [text, max, want] of cases) {
    const got = cutText(text, max);
    assert.equal(got, want, text);
    assert.ok(got.length <= max);
  }
  for (const v of [null, undefined, 3, { a: 1 }]) assert.equal(cutText(v, 2), v);
});

test('lists keep their first entries; anything else gives an empty list', () => {
  assert.deepEqual(firstOf([1, 2, 3], 2), [1, 2]);
  for (const v of [null, undefined, 'abc', { length: 3 }]) assert.deepEqual(firstOf(v, 2), []);
});

test('a community message is cut to its bounds and keeps missing and null fields apart', () => {
  const huge = 'a'.repeat(MAX_MESSAGE_CHARS * 50);
  const msg = {
    id: '1', channelId: 'c', channelName: 'n'.repeat(1000), timestamp: '2026-05-18T10:00:00Z', url: 'https://x.test/m',
    author: { name: 'N'.repeat(5000), avatarUrl: null }, content: huge, extra: 'dropped',
    attachments: Array.from({ length: 500 }, (_, i) => ({ url: `https://x.test/${i}.png`, filename: `${i}.png`, contentType: null })),
    embeds: [{ title: 't'.repeat(9000), description: huge, url: `https://x.test/${'p'.repeat(MAX_URL_CHARS)}`,
      fields: Array.from({ length: 300 }, () => ({ name: 'f', value: huge, inline: true })), footer: { text: huge } }],
    mentions: Array.from({ length: 5000 }, (_, i) => ({ token: `<@${i}>`, label: 'L'.repeat(900) })),
  };
  const b = boundDiscordMessage(msg);
  assert.equal(b.content.length, MAX_MESSAGE_CHARS);
  assert.ok(b.content.endsWith(ELLIPSIS));
  assert.equal(b.channelName.length, MAX_NAME_CHARS);
  assert.equal(b.author.name.length, MAX_NAME_CHARS);
  assert.equal(b.author.avatarUrl, null);
  assert.equal('avatarUrl' in boundDiscordMessage({ author: { name: 'a' } }).author, false);
  assert.equal('extra' in b, false);
  assert.equal(b.attachments.length, MAX_ATTACHMENTS);
  assert.equal(b.embeds[0].title.length, MAX_TITLE_CHARS);
  assert.equal(b.embeds[0].url, null, 'an overlong address is no address');
  assert.equal(b.embeds[0].fields.length, MAX_EMBED_FIELDS);
  const embedText = b.embeds.flatMap((e) => [e.title, e.description, e.footer && e.footer.text,
    ...e.fields.flatMap((f) => [f.name, f.value])]).join('');
  assert.ok(embedText.length <= 6000, 'one budget for all the texts of the embeds');
  assert.ok(b.embeds[0].footer.text.length <= MAX_TITLE_CHARS);
  assert.ok(b.mentions.length <= 100);
  assert.ok(b.mentions[0].label.length <= MAX_NAME_CHARS);
  assert.equal(msg.content, huge, 'the reply itself is left as it is');
});

test('a grouped entry and a news item are bounded too', () => {
  const entry = boundGroupedEntry({ id: 'g', content: 'x'.repeat(MAX_GROUPED_CHARS * 3), attachments: new Array(900).fill({}) });
  assert.equal(entry.content.length, MAX_GROUPED_CHARS);
  assert.ok(entry.attachments.length < 900);
  const news = boundNewsItem({ id: 'n'.repeat(5000), title: 'T'.repeat(5000), content: '<p>'.repeat(100000), author: { nickname: 'A'.repeat(999) } });
  assert.equal(news.id, '', 'an id too long to be one is dropped');
  assert.equal(news.title.length, MAX_TITLE_CHARS);
  assert.ok(news.content.length < 300000);
  assert.equal(news.author.nickname.length, MAX_NAME_CHARS);
});

test('notices and streams keep the newest entries and cut their texts', () => {
  const notices = normalizeNotices({ notices: Array.from({ length: 5000 }, (_, i) => ({ id: i, title: `t${i}`, description: ' d'.repeat(9000) })) });
  assert.equal(notices.length, MAX_NOTICES);
  assert.equal(notices[0].id, 0);
  assert.ok(notices[0].description.length <= 2000 && notices[0].description.startsWith('d'));
  const [s] = normalizeStreams({ streams: [{ slug: 'abc', username: 'U'.repeat(900), title: 'T'.repeat(9000),
    avatarUrl: `https://x.test/${'a'.repeat(MAX_URL_CHARS)}` }] });
  assert.equal(s.username.length, MAX_NAME_CHARS);
  assert.equal(s.title.length, MAX_TITLE_CHARS);
  assert.equal(s.avatarUrl, null);
});
