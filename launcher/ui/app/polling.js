// Website-driven parts of the screens: the pollers and their connection watchdog, the server chip, the status
// banner, the vote reminder, the community feed with its message dialog and chat rendering, the notice centre
// and the live streams. Every text from outside is set as text on elements built here, never parsed as HTML.
import {
  t, onChange, intlLocale, keepTabInside, giveFocusBack, pageApi, invoke, errorText, forwardLog, DEV_WEBSITE_BASE,
  askWebsiteBase, byId, el,
} from './i18n.js';
import {
  groupDiscordMessages, mergeFeedEntries, feedSignature, newsExcerpt, relativeParts, parseTime,
  MAX_DISCORD_MESSAGES, MAX_NEWS, MAX_TITLE_CHARS, cutText, firstOf, isObject, boundDiscordMessage,
  boundGroupedEntry, boundNewsItem, safeHref, safeMediaUrl, newsImageUrl, asText, textOr, idText, drawable, isAttachment,
  authorOf, DEFAULT_AVATAR,
  avatarSrc, attachKind, inlineMarks, emojiSrc, mentionLookup, lineKind, opensFence, closingFences,
} from './feed-grouping.js';
import {
  badgeLabel, normalizeNotices, groupNotices, noticesSignature, formatNoticeStamp, applyStamp,
  placeNoticesBubble,
  NOTICES_CLOSE_MS,
} from './notices.js';
import { normalizeStreams, streamsSignature, streamInitial } from './streams.js';

// ---------------------------------------------------------------------------------------------------------
// Reading the website

let webBase = DEV_WEBSITE_BASE;
askWebsiteBase((base) => { webBase = base; });

async function readWebsite(path, requireAuth) {
  try {
    const reply = await invoke('api_get', requireAuth ? { path, requireAuth: true } : { path });
    return reply === undefined ? null : reply;
  } catch (err) {
    forwardLog('warn', requireAuth ? 'polling api_get (auth) failed' : 'polling api_get failed', { path, error: errorText(err) });
    return null;
  }
}

const safeGet = (path) => readWebsite(path, false);
const safeGetAuth = (path) => readWebsite(path, true);

// The reply of a switched-off vote reminder: drawn like "no vote". The poller counts as healthy (its
// failure streak ends), but as it did not reach the website it cannot end an outage either.
const VOTE_OFF = Object.freeze({ canVote: false });

async function fetchVoteReminder() {
  let settings;
  try {
    settings = await invoke('settings_get');
  } catch (err) {
    forwardLog('warn', 'vote reminder: settings_get failed', { error: errorText(err) });
    return null;
  }
  const general = settings && typeof settings === 'object' ? settings.general : null;
  if (!general || general.voteReminder !== true) return VOTE_OFF;
  return safeGetAuth('/api/launcher/vote-status');
}

// ---------------------------------------------------------------------------------------------------------
// Pollers

export const INTERVALS = {
  serverStatus: 30000,
  statusBanner: 60000,
  notices: 60000,
  news: 300000,
  discord: 60000,
  streams: 60000,
  voteReminder: 60000,
};
const SCREEN_MAIN_ONLY = ['main'];
const SCREEN_BOTH = ['login', 'main'];
const SCREEN_IDS = { login: 'screen-login', main: 'screen-main' };
export const HEALTH_FAIL_STREAK = 2;
export const HEALTH_DOWN_THRESHOLD = 3;

const poller = (name, screens, fetch, render) => ({ name, screens, interval: INTERVALS[name], fetch, render });

export const POLLERS = [
  poller('serverStatus', SCREEN_MAIN_ONLY, () => safeGet('/api/server-status'), (r) => renderServerStatus(r)),
  poller('statusBanner', SCREEN_MAIN_ONLY, () => safeGet('/api/launcher/status'), (r) => renderStatusBanner(r)),
  poller('notices', SCREEN_MAIN_ONLY, () => safeGet('/api/launcher/notices'), (r) => renderNotices(r)),
  poller('news', SCREEN_BOTH, () => safeGet('/api/news?limit=3'), (r) => renderNews(r)),
  poller('discord', SCREEN_BOTH, () => safeGet('/api/launcher/discord'), (r) => renderDiscord(r)),
  poller('streams', SCREEN_BOTH, () => safeGet('/api/launcher/streams'), (r) => renderStreams(r)),
  poller('voteReminder', SCREEN_MAIN_ONLY, fetchVoteReminder, (r) => renderVoteReminder(r)),
];

let started = false;
let active = false;
const timers = new Map();
const lastRun = new Map();
const streaks = new Map();
let inOutage = false;

function isScreenVisible(screen) {
  const el = byId(SCREEN_IDS[screen]);
  return !!el && el.classList.contains('is-visible');
}

const anyScreenVisible = () => SCREEN_BOTH.some(isScreenVisible);
const pollerScreenVisible = (p) => p.screens.some(isScreenVisible);

function shouldPoll(p) {
  return active && document.visibilityState !== 'hidden' && pollerScreenVisible(p);
}

async function tick(p, force = false) {
  if (!force && !shouldPoll(p)) return;
  let reply = null;
  try {
    reply = await p.fetch();
  } catch {
    reply = null;
  }
  if (reply === undefined) reply = null;
  if (reply === VOTE_OFF) streaks.set(p.name, 0);
  else recordHealth(p.name, reply !== null);
  try {
    p.render(reply);
  } catch (err) {
    console.error(`${p.name} renderer failed`, err);
  }
  lastRun.set(p.name, Date.now());
}

function recordHealth(name, ok) {
  streaks.set(name, ok ? 0 : (streaks.get(name) || 0) + 1);
  if (!inOutage) {
    if (ok) return;
    let downCount = 0;
    for (const streak of streaks.values()) if (streak >= HEALTH_FAIL_STREAK) downCount += 1;
    if (downCount < HEALTH_DOWN_THRESHOLD) return;
    inOutage = true;
    forwardLog('warn', 'runtime watchdog: API down', { downCount });
    document.dispatchEvent(new CustomEvent('launcher:connection-lost'));
  } else if (ok) {
    inOutage = false;
    streaks.clear();
    forwardLog('info', 'runtime watchdog: API recovered');
    document.dispatchEvent(new CustomEvent('launcher:connection-restored'));
  }
}

function runBatch(list) {
  return Promise.all(list.map((p) => tick(p, true)));
}

function runFirstBatch() {
  return runBatch(POLLERS.filter(pollerScreenVisible));
}

function runDueNow() {
  const now = Date.now();
  return runBatch(POLLERS.filter((p) => {
    if (!pollerScreenVisible(p)) return false;
    const last = lastRun.get(p.name);
    return last === undefined || now - last >= p.interval;
  }));
}

function createTimers() {
  for (const p of POLLERS) {
    if (!timers.has(p.name)) timers.set(p.name, setInterval(() => { tick(p); }, p.interval));
  }
}

export function startPolling() {
  if (!started) {
    started = true;
    active = true;
    // Let the first screen paint before the requests start.
    if (typeof window.requestIdleCallback === 'function') {
      window.requestIdleCallback(() => { runFirstBatch(); }, { timeout: 600 });
    } else {
      setTimeout(() => { runFirstBatch(); }, 350);
    }
    createTimers();
    return;
  }
  active = true;
  runDueNow();
  createTimers();
}

export function stopPolling() {
  active = false;
  for (const id of timers.values()) clearInterval(id);
  timers.clear();
}

function onScreensChanged() {
  const visible = anyScreenVisible();
  if (visible && timers.size === 0) startPolling();
  else if (visible) runDueNow();
  else if (timers.size > 0) stopPolling();
}

// ---------------------------------------------------------------------------------------------------------
// Server chip and status banner

let serverResult = null; // {reply} once a read has completed
let bannerResult = null;

export function renderServerStatus(reply) {
  serverResult = { reply };
  paintServerStatus();
}

// A player count in plain digits, or null when it is not a finite, non-negative whole number.
export function playerCountDigits(players) {
  if (typeof players !== 'number' || !Number.isInteger(players) || players < 0) return null;
  return BigInt(players).toString();
}

function paintServerStatus() {
  const chip = byId('server-chip');
  if (!chip || !serverResult) return;
  const { reply } = serverResult;
  const online = !!(reply && reply.online);
  setAttr(chip, 'data-state', online ? 'online' : 'offline');
  const label = chip.querySelector('.server-chip__state') || chip.querySelector('[data-i18n="server.loading"]');
  if (label) setText(label, t(online ? 'server.online' : 'server.offline'));
  const count = byId('server-players');
  if (!count) return;
  const digits = online && reply ? playerCountDigits(reply.players) : null;
  if (digits === null) setText(count, '');
  else setText(count, digits === '1' ? t('server.players.one') : t('server.players.many', { count: digits }));
}

const BANNER_KINDS = { info: 'status.kind.info', warning: 'status.kind.warning', maintenance: 'status.kind.maintenance' };

export function renderStatusBanner(reply) {
  bannerResult = { reply };
  paintStatusBanner();
}

// A banner is one or two sentences; a longer message is cut, and the stylesheet keeps it inside its box.
export const MAX_BANNER_CHARS = MAX_TITLE_CHARS;

function paintStatusBanner() {
  const banner = byId('status-banner');
  if (!banner || !bannerResult) return;
  const { reply } = bannerResult;
  const b = reply && typeof reply.banner === 'object' ? reply.banner : null;
  if (!b || typeof b.message !== 'string' || b.message === '') {
    banner.hidden = true;
    setText(banner, '');
    setAttr(banner, 'data-kind', null);
    return;
  }
  const kind = typeof b.kind === 'string' ? b.kind : '';
  setAttr(banner, 'data-kind', kind ? cutText(kind, 32) : null);
  const key = Object.prototype.hasOwnProperty.call(BANNER_KINDS, kind) ? BANNER_KINDS[kind] : null;
  const message = cutText(b.message, MAX_BANNER_CHARS);
  setText(bannerText(banner), key ? `${t(key)} — ${message}` : message);
  banner.hidden = false;
}

// The text sits in a box of its own inside the banner: the lines past the last shown one are clipped at
// that box's edge, not at the banner's, whose padding would show the top of the next one.
function bannerText(banner) {
  const inner = banner.firstElementChild;
  if (inner && inner.classList.contains('status-banner__text') && banner.childNodes.length === 1) return inner;
  const text = el('span', 'status-banner__text');
  banner.replaceChildren(text);
  return text;
}

// ---------------------------------------------------------------------------------------------------------
// Vote reminder

let voteReminderLastCanVote = null;

function renderVoteReminder(reply) {
  if (reply == null) return;
  const canVote = reply.canVote === true;
  if (canVote && voteReminderLastCanVote !== true) notifyVoteAvailable();
  voteReminderLastCanVote = canVote;
}

async function notifyVoteAvailable() {
  const api = pageApi();
  const notes = api && api.notification;
  if (!notes) return;
  try {
    let granted = (await notes.isPermissionGranted()) === true;
    if (!granted) granted = (await notes.requestPermission()) === 'granted';
    if (!granted) return;
    await notes.sendNotification({ title: t('notices.vote_reminder.title'), body: t('notices.vote_reminder.body') });
  } catch (err) {
    forwardLog('warn', 'vote reminder notification failed', { error: errorText(err) });
  }
}

// ---------------------------------------------------------------------------------------------------------
// Small DOM helpers

// Writes only what differs, so a poll that brings the same reply does no DOM work.
function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

function setAttr(node, name, value) {
  if (value === null) {
    if (node.hasAttribute(name)) node.removeAttribute(name);
  } else if (node.getAttribute(name) !== value) {
    node.setAttribute(name, value);
  }
}

const SVG_NS = 'http://www.w3.org/2000/svg';

function icon(className, viewBox, paths, { stroke = false } = {}) {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('class', className);
  svg.setAttribute('viewBox', viewBox);
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('focusable', 'false');
  for (const d of paths) {
    const path = document.createElementNS(SVG_NS, 'path');
    path.setAttribute('d', d);
    if (stroke) {
      path.setAttribute('fill', 'none');
      path.setAttribute('stroke', 'currentColor');
      path.setAttribute('stroke-width', '2');
      path.setAttribute('stroke-linecap', 'round');
      path.setAttribute('stroke-linejoin', 'round');
    } else {
      path.setAttribute('fill', 'currentColor');
      path.setAttribute('fill-rule', 'evenodd');
    }
    svg.appendChild(path);
  }
  return svg;
}

const chatMark = () => icon('discord-mark', '0 0 24 24', [
  'M6.5 5.6C8.2 4.9 10 4.5 12 4.5s3.8.4 5.5 1.1c1.6 2.3 2.5 5 2.7 8.2-1.4 1.2-3 2-4.7 2.4l-.9-1.5'
  + 'c-.8.2-1.7.3-2.6.3s-1.8-.1-2.6-.3l-.9 1.5c-1.7-.4-3.3-1.2-4.7-2.4.2-3.2 1.1-5.9 2.7-8.2z'
  + 'M9.3 10.2a1.4 1.5 0 1 0 0 3 1.4 1.5 0 1 0 0-3zM14.7 10.2a1.4 1.5 0 1 0 0 3 1.4 1.5 0 1 0 0-3z',
]);
const warningIcon = () => icon('notices__tag-icon', '0 0 24 24', ['M12 3l10 17H2zM11 9h2v6h-2zM11 16.5h2v2h-2z']);
const paperclipIcon = () => icon('discord-msg__file-icon', '0 0 24 24',
  ['M8 12.5l6-6a3 3 0 0 1 4.2 4.2l-7.5 7.5a5 5 0 0 1-7-7L11 4'], { stroke: true });

function externalLink(target, label, className) {
  const href = safeHref(target);
  if (!href) return className ? el('span', className, label) : document.createTextNode(label);
  const a = el('a', className, label);
  a.href = '#';
  a.setAttribute('data-open', href);
  return a;
}

function selfRemovingImg(src, className, alt = '') {
  const img = el('img', className);
  img.alt = alt;
  img.draggable = false;
  img.loading = 'lazy';
  img.decoding = 'async';
  img.addEventListener('error', () => dropCardImage(img), { once: true });
  img.src = src;
  return img;
}

// Whether a part of an embed card has nothing left to show: no text but blanks, and no image.
function showsNothing(node) {
  return node.textContent.trim() === '' && !node.querySelector('img');
}

// An embed image that cannot be loaded goes; so does each part around it that it leaves with nothing
// to show (an author line or footer of only an icon), and the card itself, as the gallery goes with its
// last picture, rather than stay an empty bordered box.
function dropCardImage(img) {
  const card = img.closest('.discord-embed');
  let part = img.parentElement;
  img.remove();
  if (!card) return;
  while (part && showsNothing(part)) {
    const up = part === card ? null : part.parentElement;
    part.remove();
    part = up;
  }
}

// ---------------------------------------------------------------------------------------------------------
// Times in the page language

let relativeFormat = null;
let exactFormat = null;

function resetTimeFormats() {
  relativeFormat = null;
  exactFormat = null;
}

export function formatRelative(iso) {
  const ms = parseTime(iso);
  if (Number.isNaN(ms)) return '';
  if (!relativeFormat) relativeFormat = new Intl.RelativeTimeFormat(intlLocale(), { numeric: 'auto' });
  const { value, unit } = relativeParts(ms - Date.now());
  return relativeFormat.format(value, unit);
}

export function formatExact(iso) {
  const ms = parseTime(iso);
  if (Number.isNaN(ms)) return '';
  if (!exactFormat) {
    exactFormat = new Intl.DateTimeFormat(intlLocale(), {
      day: 'numeric', month: 'long', year: 'numeric', hour: '2-digit', minute: '2-digit',
    });
  }
  return exactFormat.format(new Date(ms));
}

// ---------------------------------------------------------------------------------------------------------
// Chat message rendering

// Nesting past this depth shows the rest as plain text, so no message can exhaust the stack.
const MAX_INLINE_DEPTH = 24;

function mentionLabel(match, mentionMap) {
  const token = match[0];
  if (mentionMap.has(token)) return mentionMap.get(token);
  if (match[1] === '#') return t('feed.discord.channel');
  if (match[1] === '@&') return t('feed.discord.role');
  return t('feed.discord.user');
}

function inlineElement(c, mentionMap, depth) {
  if (c.type === 'rule') {
    const { kind } = c.rule;
    if (kind === 'codeblock') return el('pre', null, c.inner);
    if (kind === 'code') return el('code', null, c.inner);
    let node;
    if (kind === 'spoiler') {
      node = el('span', 'discord-list__spoiler');
      node.tabIndex = 0;
    } else {
      node = el(kind === 'bold' ? 'strong' : kind === 'strike' ? 's' : 'em');
    }
    appendInline(node, c.inner, mentionMap, depth + 1);
    return node;
  }
  const m = c.match;
  if (c.type === 'link') return externalLink(m[2], m[1]);
  if (c.type === 'url') return externalLink(m[0], m[0]);
  if (c.type === 'special') return el('span', 'discord-list__mention', m[0]);
  if (m[4] !== undefined) {
    const img = el('img', 'discord-emoji');
    img.draggable = false;
    img.alt = `:${m[4]}:`;
    // As every image of a message: one that cannot be loaded goes, rather than showing a broken image
    // (in a card, with what it leaves empty).
    img.addEventListener('error', () => dropCardImage(img), { once: true });
    img.src = emojiSrc(m);
    return img;
  }
  return el('span', 'discord-list__mention', mentionLabel(m, mentionMap));
}

function appendInline(parent, line, mentionMap, depth = 0) {
  if (depth > MAX_INLINE_DEPTH) {
    parent.appendChild(document.createTextNode(line));
    return;
  }
  const nextMark = inlineMarks(line);
  let cursor = 0;
  while (cursor < line.length) {
    const best = nextMark(cursor);
    if (!best) break;
    if (best.start > cursor) parent.appendChild(document.createTextNode(line.slice(cursor, best.start)));
    parent.appendChild(inlineElement(best, mentionMap, depth));
    cursor = best.end;
  }
  if (cursor < line.length) parent.appendChild(document.createTextNode(line.slice(cursor)));
}

export function renderMarkdown(text, mentions) {
  const frag = document.createDocumentFragment();
  const mentionMap = mentionLookup(mentions);
  const lines = asText(text).split('\n');
  const nextFence = closingFences(lines);
  let group = null; // {kind, node, count}
  const endGroup = () => { group = null; };
  for (let i = 0; i < lines.length; i += 1) {
    const line = lines[i];
    // Code fenced on lines of its own becomes one preformatted block when its closing fence exists.
    if (opensFence(line)) {
      const close = nextFence[i];
      if (close !== -1) {
        endGroup();
        frag.appendChild(el('pre', 'discord-list__codeblock', lines.slice(i + 1, close).join('\n')));
        i = close;
        continue;
      }
    }
    const info = lineKind(line);
    if (info.kind === 'heading') {
      endGroup();
      const h = el('div', `discord-list__h discord-list__h--${info.level}`);
      appendInline(h, info.rest, mentionMap);
      frag.appendChild(h);
      continue;
    }
    if (info.kind === 'subtext') {
      endGroup();
      const s = el('div', 'discord-list__subtext');
      appendInline(s, info.rest, mentionMap);
      frag.appendChild(s);
      continue;
    }
    if (!group || group.kind !== info.kind) {
      group = { kind: info.kind, count: 0, node: null };
      if (info.kind === 'quote') group.node = frag.appendChild(el('blockquote'));
      else if (info.kind === 'list') group.node = frag.appendChild(el('ul', 'discord-list__bullets'));
    }
    if (info.kind === 'list') {
      const li = el('li');
      appendInline(li, info.rest, mentionMap);
      group.node.appendChild(li);
    } else {
      const parent = info.kind === 'quote' ? group.node : frag;
      if (group.count > 0) parent.appendChild(el('br'));
      appendInline(parent, info.rest, mentionMap);
    }
    group.count += 1;
  }
  return frag;
}

function shownFileName(a) {
  const name = a && typeof a.filename === 'string' ? a.filename : '';
  const shown = name.startsWith('SPOILER_') ? name.slice('SPOILER_'.length) : name;
  return shown === '' ? t('feed.discord.file') : shown;
}

function spoilerWrap(media) {
  const wrap = el('div', 'discord-spoiler');
  wrap.setAttribute('role', 'button');
  wrap.tabIndex = 0;
  wrap.setAttribute('aria-label', t('feed.discord.spoilerReveal'));
  const tag = el('span', 'discord-spoiler__tag', t('feed.discord.spoiler'));
  wrap.append(media, tag);
  const reveal = (e) => {
    if (wrap.classList.contains('is-revealed')) return;
    // Caught on the way down, so neither the media nor the row's dialog sees the revealing click.
    e.preventDefault();
    e.stopPropagation();
    wrap.classList.add('is-revealed');
    wrap.removeAttribute('role');
    wrap.removeAttribute('tabindex');
    wrap.removeAttribute('aria-label');
    tag.remove();
  };
  wrap.addEventListener('click', reveal, true);
  wrap.addEventListener('keydown', (e) => {
    if (e.target === wrap && (e.key === 'Enter' || e.key === ' ')) reveal(e);
  });
  return wrap;
}

// A gallery picture or video that cannot be loaded goes (with its spoiler cover); the gallery goes with
// its last one, rather than stay an empty block with its margin.
function dropMedia(media) {
  const gallery = media.closest('.discord-msg__gallery');
  (media.closest('.discord-spoiler') || media).remove();
  if (gallery && !gallery.firstElementChild) gallery.remove();
}

function safeVideo(src) {
  const video = el('video', 'discord-msg__gallery-video');
  video.controls = true;
  video.preload = 'metadata';
  video.playsInline = true;
  video.setAttribute('playsinline', '');
  video.addEventListener('click', (e) => e.stopPropagation());
  video.addEventListener('error', () => dropMedia(video), { once: true });
  video.src = src;
  return video;
}

function safeImg(src, alt) {
  const img = el('img', 'discord-msg__gallery-img');
  img.alt = alt;
  img.draggable = false;
  img.loading = 'lazy';
  img.decoding = 'async';
  img.addEventListener('error', () => dropMedia(img), { once: true });
  img.src = src;
  return img;
}

function buildEmbedCard(e, mentions) {
  const card = el('div', 'discord-embed');
  if (typeof e.color === 'number' && e.color > 0) {
    card.style.borderLeftColor = `#${(e.color & 0xffffff).toString(16).padStart(6, '0')}`;
  }
  const thumb = safeMediaUrl(e.thumbnailUrl);
  if (thumb) card.appendChild(selfRemovingImg(thumb, 'discord-embed__thumb'));
  const author = isObject(e.author) ? e.author : null;
  if (author && (typeof author.name === 'string' || typeof author.iconUrl === 'string')) {
    const line = el('div', 'discord-embed__author');
    const iconUrl = safeMediaUrl(author.iconUrl);
    if (iconUrl) line.appendChild(selfRemovingImg(iconUrl, 'discord-embed__icon'));
    line.appendChild(document.createTextNode(asText(author.name)));
    card.appendChild(line);
  }
  const title = asText(e.title);
  if (title !== '') {
    card.appendChild(safeHref(e.url) ? externalLink(e.url, title, 'discord-embed__title') : el('div', 'discord-embed__title', title));
  }
  const description = asText(e.description);
  if (description !== '') {
    const desc = el('div', 'discord-embed__desc');
    desc.appendChild(renderMarkdown(description, mentions));
    card.appendChild(desc);
  }
  // A field with neither a name nor a value to show would be an empty box.
  const shownFields = drawable(e.fields, isObject).filter((f) => asText(f.name) !== '' || asText(f.value) !== '');
  if (shownFields.length > 0) {
    const fields = el('div', 'discord-embed__fields');
    for (const field of shownFields) {
      const box = el('div', field.inline === true ? 'discord-embed__field discord-embed__field--inline' : 'discord-embed__field');
      const name = el('div', 'discord-embed__field-name');
      name.appendChild(renderMarkdown(asText(field.name), mentions));
      const value = el('div', 'discord-embed__field-value');
      value.appendChild(renderMarkdown(asText(field.value), mentions));
      box.append(name, value);
      fields.appendChild(box);
    }
    card.appendChild(fields);
  }
  const image = safeMediaUrl(e.imageUrl);
  if (image) card.appendChild(selfRemovingImg(image, 'discord-embed__image'));
  const footer = isObject(e.footer) ? e.footer : null;
  const time = formatExact(e.timestamp);
  if (footer || time) {
    const foot = el('div', 'discord-embed__footer');
    const iconUrl = footer ? safeMediaUrl(footer.iconUrl) : null;
    if (iconUrl) foot.appendChild(selfRemovingImg(iconUrl, 'discord-embed__icon'));
    const text = footer ? asText(footer.text) : '';
    foot.appendChild(document.createTextNode(text && time ? `${text} • ${time}` : text || time));
    card.appendChild(foot);
  }
  return card;
}

export function buildRichBody(msg) {
  const m = msg && typeof msg === 'object' ? msg : {};
  const frag = document.createDocumentFragment();
  frag.appendChild(renderMarkdown(asText(m.content), m.mentions));
  for (const embed of drawable(m.embeds, isObject)) {
    // An embed with no part to show would be an empty bordered box.
    const card = buildEmbedCard(embed, m.mentions);
    if (!showsNothing(card)) frag.appendChild(card);
  }
  const media = [];
  const files = [];
  for (const a of drawable(m.attachments, isAttachment)) {
    const kind = attachKind(a);
    const src = kind === 'file' ? null : safeMediaUrl(a.url);
    // Media that would load from anywhere but an https URL is listed as a file instead.
    if (src) media.push({ a, kind, src });
    else files.push(a);
  }
  if (media.length) {
    const gallery = el('div', 'discord-msg__gallery');
    for (const { a, kind, src } of media) {
      const node = kind === 'video' ? safeVideo(src) : safeImg(src, shownFileName(a));
      const name = asText(a.filename);
      gallery.appendChild(name.startsWith('SPOILER_') ? spoilerWrap(node) : node);
    }
    frag.appendChild(gallery);
  }
  if (files.length) {
    const list = el('div', 'discord-msg__files');
    for (const a of files) {
      const href = safeHref(a.url);
      const row = href ? el('a', 'discord-msg__file') : el('div', 'discord-msg__file');
      if (href) {
        row.href = '#';
        row.setAttribute('data-open', href);
      }
      row.append(paperclipIcon(), el('span', 'discord-msg__file-name', shownFileName(a)));
      list.appendChild(row);
    }
    frag.appendChild(list);
  }
  return frag;
}

// ---------------------------------------------------------------------------------------------------------
// Community feed

const feedState = { news: null, discord: null, signature: null };

// An avatar that cannot be loaded shows the plain circle rather than a broken image.
function setAvatar(img, author) {
  img.onerror = () => {
    img.onerror = null;
    img.src = DEFAULT_AVATAR;
  };
  img.src = avatarSrc(author);
}

// Both halves are kept bounded: the newest entries only, every outside text cut (feed-grouping.js).
export function renderNews(reply) {
  if (reply == null && feedState.news !== null) return;
  feedState.news = firstOf(reply && reply.news, MAX_NEWS).filter(isObject).map(boundNewsItem);
  renderFeed();
}

export function renderDiscord(reply) {
  if (reply == null && feedState.discord !== null) return;
  const messages = firstOf(reply && reply.messages, MAX_DISCORD_MESSAGES).filter(isObject).map(boundDiscordMessage);
  feedState.discord = groupDiscordMessages(messages).map(boundGroupedEntry);
  renderFeed();
}

function refreshRelativeTimes(lists) {
  for (const list of lists) {
    for (const time of list.querySelectorAll('time[datetime]')) {
      const dt = time.getAttribute('datetime');
      if (dt) setText(time, formatRelative(dt));
    }
  }
}

export function renderFeed(force = false) {
  const lists = document.querySelectorAll('.feed-list');
  if (!lists.length) return;
  if (feedState.news === null && feedState.discord === null) return;
  const entries = mergeFeedEntries(feedState.discord, feedState.news);
  const signature = feedSignature(entries);
  if (signature === feedState.signature && !force) {
    refreshRelativeTimes(lists);
    return;
  }
  feedState.signature = signature;
  for (const list of lists) {
    if (!entries.length) {
      list.replaceChildren(el('li', 'panel__empty', t('feed.empty')));
      continue;
    }
    const frag = document.createDocumentFragment();
    for (const e of entries) frag.appendChild(e.kind === 'discord' ? buildDiscordRow(e.item) : buildNewsCard(e.item));
    list.replaceChildren(frag);
  }
  watchOverflow(lists);
}

function timeElement(className, iso, withTooltip) {
  const time = el('time', className);
  time.setAttribute('datetime', typeof iso === 'string' ? iso : '');
  time.textContent = formatRelative(iso);
  if (withTooltip) {
    const exact = formatExact(iso);
    if (exact) time.title = exact;
  }
  return time;
}

function channelChip(className, name) {
  const chip = el('span', className);
  chip.append(chatMark(), document.createTextNode(name));
  return chip;
}

// The clipped-message test of the feed rows: all heights are read first and all classes written after,
// so a redraw costs one layout however many rows it has. One observer serves every row.
function updateOverflow(bodies) {
  const states = bodies.map((body) => body.scrollHeight - body.clientHeight > 1);
  bodies.forEach((body, i) => body.classList.toggle('is-overflowing', states[i]));
}

let overflowObserver = null;

function watchOverflow(lists) {
  if (overflowObserver) overflowObserver.disconnect();
  const inners = [];
  for (const list of lists) inners.push(...list.querySelectorAll('.discord-msg__content > .feed__discord'));
  if (!inners.length) return;
  requestAnimationFrame(() => updateOverflow(inners.filter((i) => i.isConnected).map((i) => i.parentElement)));
  if (typeof ResizeObserver !== 'function') return;
  if (!overflowObserver) {
    overflowObserver = new ResizeObserver((entries) => {
      updateOverflow(entries.map((e) => e.target.parentElement).filter(Boolean));
    });
  }
  for (const inner of inners) overflowObserver.observe(inner);
}

function buildDiscordRow(msg) {
  const li = el('li', 'feed__item feed__item--discord');
  const block = el('div', 'discord-msg discord-msg--clickable');
  block.setAttribute('data-role', 'discord-msg');
  block.setAttribute('role', 'button');
  block.tabIndex = 0;
  const author = authorOf(msg);
  const avatar = el('img', 'discord-msg__avatar');
  avatar.alt = '';
  avatar.draggable = false;
  setAvatar(avatar, author);
  const main = el('div', 'discord-msg__body');
  const head = el('div', 'discord-msg__head');
  head.appendChild(el('span', 'discord-msg__author', textOr(author.name, '?')));
  if (typeof msg.channelName === 'string') head.appendChild(channelChip('discord-msg__channel', msg.channelName));
  head.appendChild(timeElement('discord-msg__time', msg.timestamp, true));
  const body = el('div', 'discord-msg__content');
  const inner = el('div', 'feed__discord');
  inner.appendChild(buildRichBody(msg));
  body.appendChild(inner);
  main.append(head, body);
  block.append(avatar, main);
  li.appendChild(block);
  block.addEventListener('click', (e) => {
    const target = e.target instanceof Element ? e.target : null;
    if (target && target.closest('[data-open], [data-open-path]')) return;
    const link = target && target.closest('a[href]');
    if (link && link.getAttribute('href') !== '#') return;
    openMessageModal(msg);
  });
  block.addEventListener('keydown', (e) => {
    if (e.target !== block || (e.key !== 'Enter' && e.key !== ' ')) return;
    e.preventDefault();
    openMessageModal(msg);
  });
  return li;
}

function buildNewsCard(item) {
  const n = item && typeof item === 'object' ? item : {};
  const li = el('li', 'feed__item feed__item--news');
  const card = el('a', 'news-card');
  card.href = '#';
  card.setAttribute('role', 'link');
  card.setAttribute('data-open', `${webBase}/news/${encodeURIComponent(idText(n.id))}`);
  const src = newsImageUrl(n.imageUrl, webBase);
  if (src) {
    const img = el('img', 'news-card__img');
    img.alt = '';
    img.draggable = false;
    img.addEventListener('error', () => {
      img.remove();
      card.classList.add('news-card--no-image');
    }, { once: true });
    img.src = src;
    card.appendChild(img);
  } else {
    card.classList.add('news-card--no-image');
  }
  card.appendChild(el('div', 'news-card__overlay'));
  card.appendChild(el('span', 'news-card__tag', t('feed.tag.news')));
  const content = el('div', 'news-card__content');
  content.appendChild(el('h3', 'news-card__title', asText(n.title)));
  const excerpt = newsExcerpt(n.content);
  if (excerpt) content.appendChild(el('p', 'news-card__excerpt', excerpt));
  const meta = el('div', 'news-card__meta');
  const nickname = isObject(n.author) ? asText(n.author.nickname) : '';
  if (nickname !== '') {
    meta.appendChild(el('span', 'news-card__author', nickname));
    const sep = el('span', 'news-card__sep', '·');
    sep.setAttribute('aria-hidden', 'true');
    meta.appendChild(sep);
  }
  meta.appendChild(timeElement('news-card__time', n.createdAt, false));
  content.appendChild(meta);
  card.appendChild(content);
  li.appendChild(card);
  return li;
}

// ---------------------------------------------------------------------------------------------------------
// Message dialog

let modalReturnFocus = null;

const modalIsOpen = () => {
  const modal = byId('message-modal');
  return !!modal && !modal.hidden;
};

export function openMessageModal(msg) {
  const modal = byId('message-modal');
  if (!modal) return;
  const m = msg && typeof msg === 'object' ? msg : {};
  const author = authorOf(m);
  const avatar = byId('modal-avatar');
  if (avatar) setAvatar(avatar, author);
  const name = byId('modal-author');
  if (name) name.textContent = textOr(author.name, '?');
  const channel = byId('modal-channel');
  if (channel) {
    channel.replaceChildren();
    if (typeof m.channelName === 'string') {
      channel.append(chatMark(), document.createTextNode(m.channelName));
      channel.hidden = false;
    } else {
      channel.hidden = true;
    }
  }
  const time = byId('modal-time');
  if (time) {
    const exact = formatExact(m.timestamp);
    time.textContent = exact;
    time.setAttribute('datetime', exact ? m.timestamp : '');
  }
  const content = byId('modal-content');
  if (content) {
    content.replaceChildren(buildRichBody(m));
    content.scrollTop = 0;
  }
  const link = byId('modal-discord-link');
  if (link) {
    // The same check as every other outside link of a message.
    const href = safeHref(m.url);
    if (href) {
      link.setAttribute('data-open', href);
      link.removeAttribute('aria-disabled');
      link.classList.remove('is-disabled');
    } else {
      link.removeAttribute('data-open');
      link.setAttribute('aria-disabled', 'true');
      link.classList.add('is-disabled');
    }
  }
  if (modal.hidden) modalReturnFocus = document.activeElement;
  modal.hidden = false;
  modal.setAttribute('aria-hidden', 'false');
  document.body.classList.add('is-modal-open');
  requestAnimationFrame(() => {
    const close = modal.querySelector('.modal__close');
    if (close) close.focus();
  });
}

export function closeMessageModal() {
  const modal = byId('message-modal');
  if (!modal || modal.hidden) return;
  modal.hidden = true;
  modal.setAttribute('aria-hidden', 'true');
  document.body.classList.remove('is-modal-open');
  const back = modalReturnFocus;
  modalReturnFocus = null;
  // Back to the row that opened it; when a redraw of the feed replaced that row, to the feed.
  giveFocusBack(back, document.querySelector('.feed-list'), document.querySelector('.screen.is-visible'));
}

function wireMessageModal() {
  const modal = byId('message-modal');
  if (!modal) return;
  modal.addEventListener('click', (e) => {
    const closer = e.target instanceof Element ? e.target.closest('[data-modal-close]') : null;
    if (!closer || !modal.contains(closer)) return;
    e.preventDefault();
    closeMessageModal();
  });
  const link = byId('modal-discord-link');
  if (link) {
    link.addEventListener('click', (e) => {
      if (link.classList.contains('is-disabled') || !link.hasAttribute('data-open')) {
        e.preventDefault();
        return;
      }
      // The page's link handler opens it first; the dialog closes right after.
      setTimeout(closeMessageModal, 0);
    });
  }
}

// ---------------------------------------------------------------------------------------------------------
// Notice centre

let noticesList = [];
let noticesSig = null;
let noticesCloseTimer = 0;

export function renderNotices(reply) {
  if (reply == null) return;
  noticesList = normalizeNotices(reply);
  paintNotices();
}

function buildNoticeCard(n) {
  const li = el('li', 'notices__item');
  const tag = el('span', 'notices__tag');
  tag.append(warningIcon(), document.createTextNode(t('notices.tag')));
  li.appendChild(tag);
  li.appendChild(el('div', 'notices__item-title', n.title || t('notices.untitled')));
  const since = formatNoticeStamp(n.disabledAt);
  if (since) li.appendChild(el('div', 'notices__item-when', applyStamp(t('notices.at'), since)));
  if (n.description) li.appendChild(el('div', 'notices__item-body', n.description));
  if (n.count > 1) li.appendChild(el('div', 'notices__item-count', t('notices.count', { count: n.count })));
  const until = formatNoticeStamp(n.expiresAt);
  if (until) li.appendChild(el('div', 'notices__item-eta', applyStamp(t('notices.until'), until)));
  return li;
}

function paintNotices(force = false) {
  const block = byId('notices');
  const list = byId('notices-list');
  if (!block || !list) return;
  const signature = noticesSignature(noticesList);
  if (signature === noticesSig && !force) return;
  noticesSig = signature;
  const groups = groupNotices(noticesList);
  const badge = byId('notices-badge');
  if (!groups.length) {
    block.hidden = true;
    setNoticesOpen(false);
    if (badge) badge.textContent = '';
    list.replaceChildren();
    return;
  }
  block.hidden = false;
  if (badge) badge.textContent = badgeLabel(groups.length);
  list.replaceChildren(...groups.map(buildNoticeCard));
  if (noticesOpen()) positionNoticesPanel();
}

function noticesOpen() {
  const panel = byId('notices-panel');
  return !!panel && !panel.hidden;
}

function cancelNoticesClose() {
  if (noticesCloseTimer) clearTimeout(noticesCloseTimer);
  noticesCloseTimer = 0;
}

function scheduleNoticesClose() {
  cancelNoticesClose();
  noticesCloseTimer = setTimeout(() => {
    noticesCloseTimer = 0;
    setNoticesOpen(false);
  }, NOTICES_CLOSE_MS);
}

export function setNoticesOpen(open) {
  cancelNoticesClose();
  const panel = byId('notices-panel');
  const btn = byId('notices-btn');
  if (!panel) return;
  panel.hidden = !open;
  if (btn) btn.setAttribute('aria-expanded', open ? 'true' : 'false');
  if (open) positionNoticesPanel();
}

// The root element is zoomed as a whole, so boxes and the window are brought into the bubble's own CSS pixels.
function layoutScale() {
  const root = document.documentElement;
  const zoom = parseFloat(root.style.zoom || getComputedStyle(root).zoom) || 1;
  return zoom;
}

export function positionNoticesPanel() {
  const panel = byId('notices-panel');
  const btn = byId('notices-btn');
  if (!panel || !btn || panel.hidden) return null;
  const zoom = layoutScale();
  const bell = btn.getBoundingClientRect();
  const box = panel.getBoundingClientRect();
  const place = placeNoticesBubble(
    { left: bell.left, right: bell.right, top: bell.top, bottom: bell.bottom },
    { width: box.width, height: box.height },
    { width: window.innerWidth / zoom, height: window.innerHeight / zoom },
  );
  panel.setAttribute('data-side', place.side);
  panel.style.left = `${place.left}px`;
  panel.style.top = `${place.top}px`;
  panel.style.setProperty('--notices-arrow-top', `${place.arrow}px`);
  return place;
}

function wireNotices() {
  const block = byId('notices');
  const btn = byId('notices-btn');
  if (!block || !btn) return;
  block.addEventListener('pointerenter', () => setNoticesOpen(true));
  block.addEventListener('pointerleave', () => scheduleNoticesClose());
  btn.addEventListener('click', (e) => {
    e.stopPropagation();
    setNoticesOpen(!noticesOpen());
  });
  block.addEventListener('focusin', (e) => {
    const target = e.target instanceof Element ? e.target : null;
    // A mouse click focuses the bell too; only keyboard focus opens the bubble here.
    if (target && target.matches(':focus-visible')) setNoticesOpen(true);
  });
  block.addEventListener('focusout', (e) => {
    if (e.relatedTarget instanceof Node && block.contains(e.relatedTarget)) return;
    scheduleNoticesClose();
  });
  document.addEventListener('click', (e) => {
    if (noticesOpen() && !(e.target instanceof Node && block.contains(e.target))) setNoticesOpen(false);
  });
  window.addEventListener('resize', () => { if (noticesOpen()) positionNoticesPanel(); });
}

// ---------------------------------------------------------------------------------------------------------
// Live streams

let streamsList = [];
let streamsSig = null;

export function renderStreams(reply) {
  if (reply == null) return;
  streamsList = normalizeStreams(reply);
  paintStreams();
}

function buildStreamCard(s) {
  const li = el('li', 'stream-card');
  const link = el('a', 'stream-card__link');
  link.href = s.url;
  link.setAttribute('data-open', s.url);
  link.title = s.title || s.username;
  const avatar = el('span', 'stream-card__avatar');
  if (s.avatarUrl) {
    const img = el('img');
    img.alt = '';
    img.loading = 'lazy';
    img.draggable = false;
    // An avatar that cannot be loaded is drawn as an absent one: the tinted circle and the initial.
    img.addEventListener('error', () => { avatar.textContent = streamInitial(s); }, { once: true });
    img.src = s.avatarUrl;
    avatar.appendChild(img);
  } else {
    avatar.textContent = streamInitial(s);
  }
  const body = el('div', 'stream-card__body');
  const head = el('div', 'stream-card__head');
  head.append(el('span', 'stream-card__name', s.username), el('span', 'stream-card__live', t('streams.live')));
  const viewers = new Intl.NumberFormat(intlLocale()).format(s.viewerCount);
  body.append(head, el('div', 'stream-card__title', s.title), el('div', 'stream-card__viewers', t('streams.viewers', { count: viewers })));
  link.append(avatar, body);
  li.appendChild(link);
  return li;
}

function paintStreams(force = false) {
  const section = byId('live-streams');
  const list = byId('live-streams-list');
  if (!section || !list) return;
  const signature = streamsSignature(streamsList);
  if (signature === streamsSig && !force) return;
  streamsSig = signature;
  section.hidden = streamsList.length === 0;
  const count = byId('live-streams-count');
  if (count) count.textContent = streamsList.length ? String(streamsList.length) : '';
  list.replaceChildren(...streamsList.map(buildStreamCard));
}

// ---------------------------------------------------------------------------------------------------------
// Start-up

function onLanguageChange() {
  resetTimeFormats();
  paintServerStatus();
  paintStatusBanner();
  renderFeed(true);
  paintNotices(true);
  paintStreams(true);
}

function boot() {
  wireMessageModal();
  wireNotices();
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Tab') {
      // The open dialog keeps the keyboard (also over the forced-update dialog, which it is drawn above).
      const modal = byId('message-modal');
      if (modalIsOpen()) keepTabInside(modal.querySelector('.modal__panel') || modal, e);
      return;
    }
    if (e.key !== 'Escape') return;
    if (modalIsOpen()) {
      e.preventDefault();
      closeMessageModal();
    }
    if (noticesOpen()) setNoticesOpen(false);
  });
  onChange(onLanguageChange);
  const observer = new MutationObserver(onScreensChanged);
  for (const id of Object.values(SCREEN_IDS)) {
    const screen = byId(id);
    if (screen) observer.observe(screen, { attributes: true, attributeFilter: ['class'] });
  }
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible' && active && anyScreenVisible()) runDueNow();
  });
  if (anyScreenVisible()) startPolling();
}

boot();
