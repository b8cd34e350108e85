// Pure rules of the community feed: joining multi-part Discord messages, merging them with the news,
// the redraw signature, the news excerpt and the rounding of relative times. No DOM, no launcher access.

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
