// Pure rules of the live-stream block: normalising the website's list, its signature and a card's initial.
// No DOM access.

import { MAX_NAME_CHARS, MAX_TITLE_CHARS, MAX_URL_CHARS, cutText } from './feed-grouping.js';

export const MAX_STREAMS = 10;
export const STREAM_CHANNEL_BASE = 'https://kick.com/';

const SLUG_RE = /^[a-z0-9_-]{1,25}$/;

function httpsOrNull(value) {
  return typeof value === 'string' && value.length <= MAX_URL_CHARS && /^https:\/\//i.test(value) ? value : null;
}

export function normalizeStreams(reply) {
  const list = reply !== null && typeof reply === 'object' && Array.isArray(reply.streams) ? reply.streams : [];
  const out = [];
  for (const e of list) {
    if (out.length >= MAX_STREAMS) break;
    if (e === null || typeof e !== 'object') continue;
    const slug = typeof e.slug === 'string' ? e.slug.trim().toLowerCase() : '';
    if (!SLUG_RE.test(slug)) continue;
    const username = typeof e.username === 'string' && e.username.trim() !== '' ? cutText(e.username.trim(), MAX_NAME_CHARS) : slug;
    // A number or a numeric text; a value of another type (true, [7]) counts as missing.
    const viewers = typeof e.viewerCount === 'number' || typeof e.viewerCount === 'string' ? Number(e.viewerCount) : NaN;
    out.push({
      slug,
      username,
      title: typeof e.title === 'string' ? cutText(e.title.trim(), MAX_TITLE_CHARS) : '',
      viewerCount: Number.isFinite(viewers) && viewers > 0 ? Math.floor(viewers) : 0,
      thumbnailUrl: httpsOrNull(e.thumbnailUrl),
      avatarUrl: httpsOrNull(e.avatarUrl),
      // Built from the slug alone, so a card can only ever open that channel page.
      url: STREAM_CHANNEL_BASE + slug,
    });
  }
  return out;
}

export function streamsSignature(streams) {
  return (Array.isArray(streams) ? streams : [])
    .map((s) => [s.slug, s.viewerCount, s.title, s.thumbnailUrl ? 1 : 0, s.avatarUrl ? 1 : 0].join(':'))
    .join('|');
}

// What a card without an avatar shows: the streamer's first character, upper case.
export function streamInitial(stream) {
  return (Array.from(stream.username)[0] || '').toUpperCase();
}
