// Pure rules of the community feed: joining multi-part Discord messages, merging them with the news,
// the redraw signature, the news excerpt and the rounding of relative times; and the bounds on what the
// page keeps of the website's replies, which the notice and stream rules share. No DOM, no launcher access.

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

function authorOf(msg) {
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
    const content = item && item.content != null ? String(item.content) : '';
    const parts = [kind, item && item.id, key, content.length];
    if (kind === 'discord') parts.push(listOf(item.attachments).length, listOf(item.embeds).length);
    else parts.push(0, 0);
    return parts.join(':');
  }).join('|');
}

// The news text stripped of its tags for the card's excerpt; entities are left as written.
export function newsExcerpt(content) {
  if (content == null) return '';
  return String(content).replace(/<[^>]*>/g, ' ').replace(/\s+/g, ' ').trim().slice(0, EXCERPT_MAX);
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

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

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
