// Pure rules of the notice centre: badge text, normalising and grouping the website's notices, their
// signature, their local time stamps and count line, and the placement of the bubble beside the bell.
// No DOM access.

import { MAX_TITLE_CHARS, MAX_BODY_CHARS, MAX_NAME_CHARS, MAX_ID_CHARS, cutText } from './feed-grouping.js';

// The newest kept (the website sends them newest first); far above what it really sends.
export const MAX_NOTICES = 100;

export const BADGE_MAX = 99;
export const NOTICES_CLOSE_MS = 220;
export const NOTICES_GAP = 10;
export const NOTICES_MARGIN = 12;
export const NOTICES_TITLEBAR = 32;
export const NOTICES_ARROW_INSET = 16;

export function badgeLabel(count) {
  if (typeof count !== 'number' || !Number.isFinite(count)) return '';
  const whole = Math.trunc(count);
  if (whole <= 0) return '';
  return whole > BADGE_MAX ? `${BADGE_MAX}+` : String(whole);
}

// Texts are cut to their bounds; a time stamp too long to be one is no time stamp.
const text = (v, max) => (typeof v === 'string' ? cutText(v, max) : '');
const trimmed = (v, max) => (typeof v === 'string' ? cutText(v.trim(), max) : '');
const stampOrNull = (v) => (typeof v === 'string' && v.length <= MAX_ID_CHARS ? v : null);

function toNotice(raw) {
  const e = raw !== null && typeof raw === 'object' ? raw : {};
  return {
    id: typeof e.id === 'number' && Number.isFinite(e.id) ? e.id : null,
    system: text(e.system, MAX_NAME_CHARS),
    target: text(e.target, MAX_NAME_CHARS),
    title: trimmed(e.title, MAX_TITLE_CHARS),
    description: trimmed(e.description, MAX_BODY_CHARS),
    disabledAt: stampOrNull(e.disabledAt),
    expiresAt: stampOrNull(e.expiresAt),
  };
}

// The newest MAX_NOTICES notices (the website sends them newest first).
export function normalizeNotices(reply) {
  const list = reply !== null && typeof reply === 'object' && Array.isArray(reply.notices) ? reply.notices : [];
  const out = [];
  for (const raw of list) {
    if (out.length >= MAX_NOTICES) break;
    const n = toNotice(raw);
    // A notice without words would show an empty card and still count in the badge.
    if (n.title !== '' || n.description !== '') out.push(n);
  }
  return out;
}

export function groupNotices(notices) {
  const groups = [];
  const byIdentity = new Map();
  for (const n of Array.isArray(notices) ? notices : []) {
    // An array key keeps texts apart whatever characters they hold.
    const identity = JSON.stringify([n.system, n.title, n.description, n.expiresAt == null ? '' : n.expiresAt]);
    const group = byIdentity.get(identity);
    if (!group) {
      const copy = { ...n, count: 1 };
      byIdentity.set(identity, copy);
      groups.push(copy);
      continue;
    }
    group.count += 1;
    // A batch is written row by row: the group is dated by its earliest row.
    if (typeof n.disabledAt === 'string' && (typeof group.disabledAt !== 'string' || group.disabledAt > n.disabledAt)) {
      group.disabledAt = n.disabledAt;
    }
  }
  return groups;
}

export function noticesSignature(notices) {
  return (Array.isArray(notices) ? notices : [])
    .map((n) => [n.id == null ? '?' : n.id, n.title, n.description, n.expiresAt == null ? '' : n.expiresAt].join(':'))
    .join('|');
}

const two = (n) => String(n).padStart(2, '0');

export function formatNoticeStamp(value) {
  if (typeof value !== 'string' || value === '') return null;
  const ms = Date.parse(value);
  if (!Number.isFinite(ms)) return null;
  const d = new Date(ms);
  return {
    day: two(d.getDate()),
    month: two(d.getMonth() + 1),
    year: String(d.getFullYear()),
    hour: two(d.getHours()),
    minute: two(d.getMinutes()),
  };
}

export function applyStamp(pattern, parts) {
  if (typeof pattern !== 'string' || !parts) return '';
  let out = pattern;
  for (const name of ['day', 'month', 'year', 'hour', 'minute']) {
    out = out.replace(`{${name}}`, () => parts[name]);
  }
  return out;
}

// Where the bubble goes, all in one coordinate space: bell {left, right, top, bottom}, bubble {width,
// height}, view {width, height}. Right of the bell when it fits, else left, else pinned inside the margin.
export function placeNoticesBubble(bell, bubble, view) {
  const m = (bell.top + bell.bottom) / 2;
  let left = bell.right + NOTICES_GAP;
  let side = 'right';
  if (left + bubble.width > view.width - NOTICES_MARGIN) {
    const onLeft = bell.left - NOTICES_GAP - bubble.width;
    if (onLeft >= NOTICES_MARGIN) {
      left = onLeft;
      side = 'left';
    } else {
      left = Math.max(NOTICES_MARGIN, view.width - NOTICES_MARGIN - bubble.width);
    }
  }
  const minTop = NOTICES_TITLEBAR + NOTICES_MARGIN;
  const maxTop = view.height - NOTICES_MARGIN - bubble.height;
  const top = Math.max(minTop, Math.min(m - bubble.height / 2, Math.max(minTop, maxTop)));
  const arrow = Math.min(
    Math.max(m - top, NOTICES_ARROW_INSET),
    Math.max(NOTICES_ARROW_INSET, bubble.height - NOTICES_ARROW_INSET),
  );
  return { side, left: Math.round(left), top: Math.round(top), arrow: Math.round(arrow) };
}
