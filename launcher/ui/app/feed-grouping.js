// Pure rules of the community feed: joining multi-part Discord messages, merging them with the news,
// the redraw signature, the news excerpt and the rounding of relative times; the bounds on what the page
// keeps of the website's replies, which the notice and stream rules share; the outside links and media the
// page accepts; and the text rules of chat messages. No DOM, no launcher access.

export const DEFAULT_MAX_GAP_SECONDS = 10;
export const EXCERPT_MAX = 180;

const GROUP_FIELDS = ['id', 'channelId', 'channelName', 'author', 'content', 'timestamp', 'url', 'attachments', 'embeds', 'mentions'];

// Milliseconds of an ISO time, NaN when it is not a text that parses.
export function parseTime(value) {
  if (typeof value !== 'string' || value === '') return NaN;
  const ms = Date.parse(value);
  return Number.isFinite(ms) ? ms : NaN;
}

function listOf(value) {
  return Array.isArray(value) ? value : [];
}

// A message's author, or an empty one.
export function authorOf(msg) {
  return msg && typeof msg.author === 'object' && msg.author !== null ? msg.author : {};
}

function joinsPrevious(prev, msg, maxGapMs) {
  const a = parseTime(prev && prev.timestamp);
  const b = parseTime(msg && msg.timestamp);
  if (Number.isNaN(a) || Number.isNaN(b)) return false;
  if (b - a > maxGapMs) return false;
  const pa = authorOf(prev);
  const ma = authorOf(msg);
  if (pa.name !== ma.name || pa.avatarUrl !== ma.avatarUrl) return false;
  return prev.channelId === msg.channelId;
}

function mergeGroup(parts) {
  if (parts.length === 1) return parts[0];
  const first = parts[0];
  const entry = {};
  for (const key of GROUP_FIELDS) entry[key] = first[key];
  entry.content = parts.map((p) => (typeof p.content === 'string' ? p.content : '')).join('\n');
  entry.attachments = parts.flatMap((p) => listOf(p.attachments));
  entry.embeds = parts.flatMap((p) => listOf(p.embeds));
  const seen = new Set();
  entry.mentions = [];
  for (const m of parts.flatMap((p) => listOf(p.mentions))) {
    const token = m && typeof m === 'object' ? m.token : undefined;
    if (seen.has(token)) continue;
    seen.add(token);
    entry.mentions.push(m);
  }
  return entry;
}

// Newest-first messages in, newest-first grouped entries out; the input is left as it is.
export function groupDiscordMessages(messages, maxGapSeconds = DEFAULT_MAX_GAP_SECONDS) {
  const list = listOf(messages);
  if (list.length <= 1) return list.slice();
  const maxGapMs = maxGapSeconds * 1000;
  const groups = [];
  let current = null;
  const oldestFirst = list.slice().reverse();
  for (let i = 0; i < oldestFirst.length; i += 1) {
    const msg = oldestFirst[i];
    if (current && joinsPrevious(oldestFirst[i - 1], msg, maxGapMs)) {
      current.push(msg);
    } else {
      current = [msg];
      groups.push(current);
    }
  }
  return groups.map(mergeGroup).reverse();
}

// One timeline of Discord entries and news items, newest first. Stable: at equal times Discord comes
// first, each half in its received order; entries without a valid time sink to the end.
export function mergeFeedEntries(discord, news) {
  const entries = [];
  for (const item of listOf(discord)) entries.push({ kind: 'discord', item, key: parseTime(item && item.timestamp) || 0 });
  for (const item of listOf(news)) entries.push({ kind: 'news', item, key: parseTime(item && item.createdAt) || 0 });
  return entries
    .map((e, index) => ({ e, index }))
    .sort((x, y) => (y.e.key - x.e.key) || (x.index - y.index))
    .map((x) => x.e);
}

export function feedSignature(entries) {
  return entries.map(({ kind, item, key }) => {
    const content = item ? asText(item.content) : '';
    const parts = [kind, item && item.id, key, content.length];
    if (kind === 'discord') parts.push(listOf(item.attachments).length, listOf(item.embeds).length);
    else parts.push(0, 0);
    return parts.join(':');
  }).join('|');
}

// The news text stripped of its tags for the card's excerpt; entities are left as written.
export function newsExcerpt(content) {
  if (typeof content !== 'string') return '';
  return content.replace(/<[^>]*>/g, ' ').replace(/\s+/g, ' ').trim().slice(0, EXCERPT_MAX);
}

// Value and unit of a relative time for Intl.RelativeTimeFormat, from a difference in milliseconds.
export function relativeParts(diffMs) {
  const abs = Math.abs(diffMs);
  let value;
  let unit;
  if (abs < 60000) { value = diffMs / 1000; unit = 'second'; }
  else if (abs < 3600000) { value = diffMs / 60000; unit = 'minute'; }
  else if (abs < 86400000) { value = diffMs / 3600000; unit = 'hour'; }
  else { value = diffMs / 86400000; unit = 'day'; }
  // Math.round takes a half towards positive infinity; keep -0 out of the label.
  return { value: Math.round(value) || 0, unit };
}

// ---- bounds ----------------------------------------------------------------------------------------
// They sit far above what the real website sends, so they only ever bite on a broken or hostile reply,
// which would otherwise freeze the window or exhaust the renderer's memory.


// Lists, the newest kept (the website sends every list newest first).
export const MAX_DISCORD_MESSAGES = 200;
export const MAX_NEWS = 50;
export const MAX_ATTACHMENTS = 10;
export const MAX_EMBEDS = 10;
export const MAX_EMBED_FIELDS = 25;
export const MAX_MENTIONS = 100;
// All the texts of a message's embeds together (titles, descriptions, fields, footers, authors).
export const MAX_EMBED_CHARS = 6000;

// Texts, in UTF-16 code units.
export const MAX_MESSAGE_CHARS = 4000;
export const MAX_GROUPED_CHARS = 4 * MAX_MESSAGE_CHARS;
export const MAX_TITLE_CHARS = 500;
export const MAX_NAME_CHARS = 100;
export const MAX_BODY_CHARS = 2000;
export const MAX_ID_CHARS = 200;
export const MAX_URL_CHARS = 2048;
export const MAX_NEWS_CONTENT_CHARS = 20000;

export const ELLIPSIS = '…';

// A text cut to at most `max` code units, ending in an ellipsis when it was cut; never splits a
// surrogate pair. Anything but a string is given back as it is.
export function cutText(value, max) {
  if (typeof value !== 'string' || value.length <= max) return value;
  let end = Math.max(0, max - ELLIPSIS.length);
  const last = value.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end -= 1;
  return value.slice(0, end) + ELLIPSIS;
}

// The first `max` entries of a list; anything but a list gives an empty one.
export function firstOf(list, max) {
  return Array.isArray(list) ? list.slice(0, max) : [];
}

// An id or time stamp: kept when short, dropped when not (a cut one would not match anything anyway).
function shortText(value, max = MAX_ID_CHARS) {
  return typeof value === 'string' && value.length > max ? '' : value;
}

function boundUrl(value) {
  return typeof value === 'string' && value.length > MAX_URL_CHARS ? null : value;
}

export const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// Copies only the fields that are read, so a key present as undefined or null stays as it was
// (message grouping tells a missing avatar from a null one).
function pick(source, fields, bound) {
  const out = {};
  for (const key of fields) {
    if (Object.prototype.hasOwnProperty.call(source, key)) out[key] = bound(key, source[key]);
  }
  return out;
}

function boundAuthor(author, cut = cutText) {
  if (!isObject(author)) return author;
  return pick(author, ['name', 'avatarUrl', 'iconUrl'], (k, v) => (k === 'name' ? cut(v, MAX_NAME_CHARS) : boundUrl(v)));
}

// A cut that also draws on a budget shared by several texts: once it is spent, texts come out empty.
function budgetCut(total) {
  let left = total;
  return (value, max) => {
    if (typeof value !== 'string') return value;
    if (left <= 0) return '';
    const out = cutText(value, Math.min(max, left));
    left -= out.length;
    return out;
  };
}

function boundEmbed(embed, cut) {
  if (!isObject(embed)) return embed;
  const out = pick(embed, ['title', 'description', 'url', 'color', 'timestamp', 'thumbnailUrl', 'imageUrl'], (k, v) => {
    if (k === 'title') return cut(v, MAX_TITLE_CHARS);
    if (k === 'description') return cut(v, MAX_MESSAGE_CHARS);
    if (k === 'timestamp') return shortText(v);
    if (k === 'color') return v;
    return boundUrl(v);
  });
  if ('author' in embed) out.author = boundAuthor(embed.author, cut);
  if ('footer' in embed) {
    out.footer = isObject(embed.footer)
      ? pick(embed.footer, ['text', 'iconUrl'], (k, v) => (k === 'text' ? cut(v, MAX_TITLE_CHARS) : boundUrl(v)))
      : embed.footer;
  }
  if ('fields' in embed) {
    out.fields = Array.isArray(embed.fields)
      ? firstOf(embed.fields, MAX_EMBED_FIELDS).map((f) => (isObject(f)
        ? pick(f, ['name', 'value', 'inline'], (k, v) => (k === 'name' ? cut(v, MAX_TITLE_CHARS) : k === 'value' ? cut(v, MAX_BODY_CHARS) : v))
        : f))
      : embed.fields;
  }
  return out;
}

function boundAttachment(a) {
  if (!isObject(a)) return a;
  return pick(a, ['url', 'filename', 'contentType'], (k, v) => (k === 'url' ? boundUrl(v) : cutText(v, MAX_NAME_CHARS)));
}

function boundMention(m) {
  if (!isObject(m)) return m;
  return pick(m, ['token', 'label'], (k, v) => (k === 'token' ? shortText(v) : cutText(v, MAX_NAME_CHARS)));
}

const listField = (value, max, bound) => (Array.isArray(value) ? firstOf(value, max).map(bound) : value);

// One community message as the page keeps it: its fields cut to their bounds, its lists shortened.
export function boundDiscordMessage(msg) {
  if (!isObject(msg)) return msg;
  const out = pick(msg, ['id', 'channelId', 'channelName', 'content', 'timestamp', 'url'], (k, v) => {
    if (k === 'content') return cutText(v, MAX_MESSAGE_CHARS);
    if (k === 'channelName') return cutText(v, MAX_NAME_CHARS);
    if (k === 'url') return boundUrl(v);
    return shortText(v);
  });
  if ('author' in msg) out.author = boundAuthor(msg.author);
  if ('attachments' in msg) out.attachments = listField(msg.attachments, MAX_ATTACHMENTS, boundAttachment);
  if ('embeds' in msg) {
    const cut = budgetCut(MAX_EMBED_CHARS);
    out.embeds = listField(msg.embeds, MAX_EMBEDS, (e) => boundEmbed(e, cut));
  }
  if ('mentions' in msg) out.mentions = listField(msg.mentions, MAX_MENTIONS, boundMention);
  return out;
}

// A grouped entry joins several messages: its text and lists get the bounds of a few messages.
export function boundGroupedEntry(entry) {
  if (!isObject(entry)) return entry;
  const out = { ...entry };
  if (typeof entry.content === 'string') out.content = cutText(entry.content, MAX_GROUPED_CHARS);
  for (const [key, max] of [['attachments', MAX_ATTACHMENTS * 4], ['embeds', MAX_EMBEDS * 4], ['mentions', MAX_MENTIONS]]) {
    if (Array.isArray(entry[key]) && entry[key].length > max) out[key] = entry[key].slice(0, max);
  }
  return out;
}

// One news item as the page keeps it.
export function boundNewsItem(item) {
  if (!isObject(item)) return item;
  const out = pick(item, ['id', 'title', 'content', 'createdAt', 'imageUrl'], (k, v) => {
    if (k === 'title') return cutText(v, MAX_TITLE_CHARS);
    if (k === 'content') return cutText(v, MAX_NEWS_CONTENT_CHARS);
    if (k === 'imageUrl') return boundUrl(v);
    return shortText(v);
  });
  if ('author' in item) {
    out.author = isObject(item.author)
      ? pick(item.author, ['nickname'], (k, v) => cutText(v, MAX_NAME_CHARS))
      : item.author;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------------
// Outside links and media

// An outside link target: accepted only as an absolute http or https URL.
export function safeHref(target) {
  if (typeof target !== 'string' || target === '' || target.length > MAX_URL_CHARS) return null;
  try {
    const url = new URL(target);
    return url.protocol === 'http:' || url.protocol === 'https:' ? target : null;
  } catch {
    return null;
  }
}

// Outside images and videos load only from absolute https URLs.
export function safeMediaUrl(target) {
  if (typeof target !== 'string' || target === '' || target.length > MAX_URL_CHARS) return null;
  try {
    return new URL(target).protocol === 'https:' ? target : null;
  } catch {
    return null;
  }
}

// A news image: a path of the website, an https URL, or a URL of the website's own origin.
export function newsImageUrl(imageUrl, webBase) {
  if (typeof imageUrl !== 'string' || imageUrl === '') return null;
  if (imageUrl.startsWith('/')) return webBase + imageUrl;
  if (safeMediaUrl(imageUrl)) return imageUrl;
  // The website's own absolute URLs are fine even where it runs without TLS.
  try {
    return new URL(imageUrl).origin === new URL(webBase).origin ? imageUrl : null;
  } catch {
    return null;
  }
}

// ---------------------------------------------------------------------------------------------------------
// Chat messages: their fields, attachments and text rules

// A text field of a reply: a value of any other type counts as missing (an object would show as
// "[object Object]", a number is no text the website meant to show).
export const asText = (v) => (typeof v === 'string' ? v : '');

// A text field where a missing one has a stand-in (an author without a name shows "?").
export const textOr = (v, fallback) => (typeof v === 'string' ? v : fallback);

// An id of a reply as it goes into a link: a text or a finite number, else nothing.
export const idText = (v) => (typeof v === 'string' ? v : typeof v === 'number' && Number.isFinite(v) ? String(v) : '');

// The entries of a reply's list that can be drawn: an entry of another shape is left out, not drawn as an
// empty row.
export const drawable = (list, usable) => (Array.isArray(list) ? list.filter(usable) : []);

// An attachment is drawn only when it is a record with a text URL.
export const isAttachment = (a) => isObject(a) && typeof a.url === 'string';

export const DEFAULT_AVATAR = `data:image/svg+xml,${encodeURIComponent(
  '<svg xmlns="http://www.w3.org/2000/svg" width="18" height="18" viewBox="0 0 18 18">'
  + '<circle cx="9" cy="9" r="9" fill="#2a2a36"/></svg>',
)}`;

// An author's avatar, or the plain circle.
export function avatarSrc(author) {
  return (author && safeMediaUrl(author.avatarUrl)) || DEFAULT_AVATAR;
}

const IMAGE_EXT_RE = /\.(png|jpg|jpeg|gif|webp|avif|bmp|svg)$/i;
const VIDEO_EXT_RE = /\.(mp4|webm|mov|m4v|ogv)$/i;

export function attachKind(a) {
  const type = a && typeof a.contentType === 'string' ? a.contentType : '';
  const name = a && typeof a.filename === 'string' ? a.filename : '';
  if (type.startsWith('image/') || IMAGE_EXT_RE.test(name)) return 'image';
  if (type.startsWith('video/') || VIDEO_EXT_RE.test(name)) return 'video';
  return 'file';
}

// The inline marks of message text, in their order of precedence.
export const INLINE_RULES = [
  { seq: '```', kind: 'codeblock' },
  { seq: '`', kind: 'code' },
  { seq: '||', kind: 'spoiler' },
  { seq: '**', kind: 'bold' },
  { seq: '__', kind: 'bold' },
  { seq: '~~', kind: 'strike' },
  { seq: '*', kind: 'italic' },
  { seq: '_', kind: 'italic' },
];
const RECURSIVE = new Set(['spoiler', 'bold', 'strike', 'italic']);

const MENTION_RE = /<(?:(@!?|@&|#)(\d+)|(a?):(\w+):(\d+))>/g;
const SPECIAL_MENTION_RE = /@(?:everyone|here)\b/g;
const URL_RE = /\bhttps?:\/\/[^\s<>"]+/g;
const HEADING_RE = /^(#{1,3})\s+(.+)$/;
const SUBTEXT_RE = /^-#\s+(.+)$/;
const LIST_RE = /^[-*]\s+(.+)$/;
const FENCE_OPEN_RE = /^```[\w+.#-]*\s*$/;
const FENCE_CLOSE_RE = /^```\s*$/;

function ruleSearcher(line, rule) {
  const seq = rule.seq;
  let open = -2; // -2: not searched yet; -1: no occurrence left
  let found = null;
  return (cursor) => {
    if (open === -1) return null;
    if (open < cursor) {
      open = line.indexOf(seq, cursor);
      if (open === -1) return null;
      found = null;
      let close = line.indexOf(seq, open + seq.length);
      if (close !== -1 && seq.length === 2 && RECURSIVE.has(rule.kind) && line.slice(open + 2, close).includes(seq[0])) {
        // "**bold *and italic***": the longer closing run closes at its end, so the italic inside closes too.
        while (line[close + 2] === seq[0]) close += 1;
      }
      if (close !== -1 && close > open + seq.length) {
        found = { start: open, end: close + seq.length, type: 'rule', rule, inner: line.slice(open + seq.length, close) };
      }
    }
    return found;
  };
}

function regexSearcher(line, re, type) {
  let match;
  let done = false;
  return (cursor) => {
    if (done) return null;
    if (!match || match.index < cursor) {
      re.lastIndex = cursor;
      match = re.exec(line);
      if (!match) { done = true; return null; }
    }
    return { start: match.index, end: match.index + match[0].length, type, match };
  };
}

// Markdown links, "[label](target)": a label of characters other than "]", a target of characters other
// than ")" and white space. Found by a scan rather than a regular expression, whose backtracking is
// quadratic on runs of "[" and "](": each "]" is looked at once, and the end of a target is remembered.
const TARGET_STOP_RE = /[)\s]/g;

function linkSearcher(line) {
  const stop = new RegExp(TARGET_STOP_RE.source, 'g');
  let stopFrom = -1;
  let stopAt = -1; // the first ")" or white space at or after stopFrom (line.length: none)
  const stopAfter = (p) => {
    if (p < stopFrom || p > stopAt) {
      stop.lastIndex = p;
      const m = stop.exec(line);
      stopFrom = p;
      stopAt = m ? m.index : line.length;
    }
    return stopAt;
  };
  let found = null;
  let done = false;
  return (cursor) => {
    if (done) return null;
    if (found && found.start >= cursor) return found;
    found = null;
    let open = line.indexOf('[', cursor);
    while (open !== -1) {
      const close = line.indexOf(']', open + 1);
      if (close === -1) break;
      if (close > open + 1 && line[close + 1] === '(') {
        const end = stopAfter(close + 2);
        if (end > close + 2 && line[end] === ')') {
          const match = [line.slice(open, end + 1), line.slice(open + 1, close), line.slice(close + 2, end)];
          found = { start: open, end: end + 1, type: 'link', match };
          return found;
        }
      }
      // Every "[" before this "]" meets the same "]" and fails the same way.
      open = line.indexOf('[', close + 1);
    }
    // Nothing from here on: nothing from any later cursor either.
    done = true;
    return null;
  };
}

// The inline marks of one line, one at a time: given a cursor, the earliest mark that starts at or after it.
// Only the searches that can find something in this text take part, in their order of precedence: a run of
// nested rules renders many short inner texts, and each would otherwise build all thirteen.
export function inlineMarks(line) {
  const searchers = [];
  for (const rule of INLINE_RULES) if (line.includes(rule.seq)) searchers.push(ruleSearcher(line, rule));
  if (line.includes('](')) searchers.push(linkSearcher(line));
  if (line.includes('<')) searchers.push(regexSearcher(line, new RegExp(MENTION_RE.source, 'g'), 'mention'));
  if (line.includes('@')) searchers.push(regexSearcher(line, new RegExp(SPECIAL_MENTION_RE.source, 'g'), 'special'));
  if (line.includes('http')) searchers.push(regexSearcher(line, new RegExp(URL_RE.source, 'g'), 'url'));
  return (cursor) => {
    let best = null;
    for (const search of searchers) {
      const c = search(cursor);
      // Strictly earlier only: at an equal start the candidate found first in the order above wins.
      if (c && (!best || c.start < best.start)) best = c;
    }
    return best;
  };
}

const EMOJI_HOST = 'https://cdn.discordapp.com';

// The image of a custom emoji mark.
export function emojiSrc(match) {
  return `${EMOJI_HOST}/emojis/${match[5]}.${match[3] === 'a' ? 'gif' : 'png'}`;
}

// The mention map of a message: each raw token to the text shown for it.
export function mentionLookup(mentions) {
  const map = new Map();
  if (Array.isArray(mentions)) {
    for (const m of mentions) {
      // A mention whose label is not a text gives no label: the token shows its generic one.
      if (m && typeof m === 'object' && typeof m.token === 'string' && typeof m.label === 'string') map.set(m.token, m.label);
    }
  }
  return map;
}

// What a line is (heading, subtext, quote, list item or text) and the text it holds.
export function lineKind(line) {
  let m = HEADING_RE.exec(line);
  if (m) return { kind: 'heading', level: m[1].length, rest: m[2] };
  m = SUBTEXT_RE.exec(line);
  if (m) return { kind: 'subtext', rest: m[1] };
  if (line === '>' || line.startsWith('> ')) return { kind: 'quote', rest: line === '>' ? '' : line.slice(2) };
  m = LIST_RE.exec(line);
  if (m) return { kind: 'list', rest: m[1] };
  return { kind: 'text', rest: line };
}

// A line that opens a code fence (its language name aside, nothing else on it).
export const opensFence = (line) => FENCE_OPEN_RE.test(line);

// The next closing fence after each line, from one backward pass (a search per opening fence would be
// quadratic on a run of them).
export function closingFences(lines) {
  const nextFence = new Array(lines.length);
  for (let j = lines.length - 1, next = -1; j >= 0; j -= 1) {
    nextFence[j] = next;
    if (FENCE_CLOSE_RE.test(lines[j])) next = j;
  }
  return nextFence;
}
