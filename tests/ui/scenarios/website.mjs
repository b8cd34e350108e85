// A fake website on loopback for the page scenarios, and the glue that routes the fake host's api_get to it,
// so a scenario can make the website fail and recover for real (refused connections, error statuses).
import http from 'node:http';
import zlib from 'node:zlib';

// routes: path (with its query) -> a JSON body, or {status, body} for another status, or {raw: text}.
export async function startWebsite(routes = {}) {
  const table = new Map(Object.entries(routes));
  const requests = [];
  let down = false;
  const sockets = new Set();
  const server = http.createServer((req, res) => {
    requests.push({ path: req.url, auth: req.headers['x-require-auth'] === '1', at: Date.now() });
    const route = table.get(req.url);
    if (route === undefined) {
      res.writeHead(404, { 'content-type': 'application/json' });
      res.end('{"error":"not found"}');
      return;
    }
    const entry = route && typeof route === 'object' && ('status' in route || 'raw' in route) ? route : { body: route };
    res.writeHead(entry.status || 200, { 'content-type': 'application/json' });
    res.end('raw' in entry ? entry.raw : JSON.stringify(entry.body));
  });
  server.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
  let port = 0;
  const listen = () => new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => { port = server.address().port; resolve(); });
  });
  const stop = () => new Promise((resolve) => {
    for (const s of sockets) s.destroy();
    server.close(() => resolve());
  });
  await listen();
  return {
    get port() { return port; },
    requests,
    paths() { return requests.map((r) => r.path); },
    clear() { requests.length = 0; },
    set(path, route) { table.set(path, route); },
    // Down: the port refuses connections, as a website that went away.
    async goDown() { if (!down) { down = true; await stop(); } },
    async comeBack() { if (down) { down = false; await listen(); } },
    async close() { if (!down) await stop(); down = true; },
  };
}

async function websiteGet(site, path, requireAuth) {
  let res;
  try {
    res = await fetch(`http://127.0.0.1:${site.port}${path}`, { headers: requireAuth ? { 'x-require-auth': '1' } : {} });
  } catch (err) {
    throw new Error(`network error: ${err.cause ? err.cause.code || err.cause.message : err.message}`);
  }
  const text = await res.text();
  if (!res.ok) throw new Error(`HTTP ${res.status}: ${text}`);
  try {
    return { value: JSON.parse(text) };
  } catch {
    throw new Error('invalid JSON response');
  }
}

// Routes api_get of the page's host object to the website, from the next page load on. The fake host still
// records the call. timeScale > 1 makes the page's interval timers and clock run that much faster, so that
// pollers of 30 s to 300 s tick within a test.
export async function routeApiGet(session, site, { timeScale = 1 } = {}) {
  await session.page.exposeFunction('__velmarWebsiteGet', (path, requireAuth) => websiteGet(site, path, requireAuth));
  await session.page.evaluateOnNewDocument((scale) => {
    // The page clock: scaled with the timers, plus an offset a test may move (window.__velmarClockOffset).
    const realNow = Date.now.bind(Date);
    const origin = realNow();
    Date.now = () => origin + (realNow() - origin) * scale + (window.__velmarClockOffset || 0);
    if (scale > 1) {
      const realSetInterval = window.setInterval.bind(window);
      window.setInterval = (fn, ms, ...rest) => realSetInterval(fn, Math.max(1, (ms || 0) / scale), ...rest);
    }
    const wrap = (hostObject) => {
      if (!hostObject || !hostObject.core || hostObject.core.__routed) return;
      const original = hostObject.core.invoke;
      hostObject.core.invoke = (cmd, args) => {
        if (cmd !== 'api_get') return original(cmd, args);
        original(cmd, args).catch(() => {});
        const { path, requireAuth } = args || {};
        // Each read's end is noted before the page sees it (window.__apiReads: {inFlight, done: [{path, ok}]}).
        const reads = window.__apiReads || (window.__apiReads = { inFlight: 0, done: [] });
        reads.inFlight += 1;
        const end = (ok) => { reads.inFlight -= 1; reads.done.push({ path, ok }); };
        return window.__velmarWebsiteGet(path, !!requireAuth).then((r) => { end(true); return r.value; }, (err) => {
          end(false);
          throw String(err && err.message ? err.message : err).replace(/^Error: /, '');
        });
      };
      hostObject.core.__routed = true;
    };
    if (window.velmarHost) {
      wrap(window.velmarHost);
    } else {
      let stored;
      Object.defineProperty(window, 'velmarHost', {
        configurable: true,
        get: () => stored,
        set: (v) => { stored = v; wrap(v); },
      });
    }
  }, timeScale);
}

// Resolves once no read routed to the website is on its way and the page has handled the last answers.
export async function readsHandled(session) {
  await session.waitFor(() => !window.__apiReads || window.__apiReads.inFlight === 0);
  await session.page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
}

// The reads the page has had answered since the page load, [{path, ok}], in order.
export function readsDone(session) {
  return session.page.evaluate(() => (window.__apiReads ? window.__apiReads.done : []));
}

// Moves the page clock forward, as if that many milliseconds had passed.
export function advanceClock(session, ms) {
  return session.page.evaluate((d) => { window.__velmarClockOffset = (window.__velmarClockOffset || 0) + d; }, ms);
}

// Makes the document report itself hidden or visible, as a window sent to the tray or brought back.
export function setDocumentHidden(session, hidden) {
  return session.page.evaluate((h) => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
}

export const USER = { id: 42, login: 'aria', nickname: 'Aria', role: 1, betaAccess: false };
export const SIGNED_IN = { auth_status: { value: { signed_in: true, user: USER } } };
export const SIGNED_OUT = { auth_status: { value: { signed_in: false, user: null } } };

// A small PNG drawn from a colour function, for media the scenarios serve.
export function drawPng(width, height, colour) {
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y += 1) {
    raw[y * (width * 3 + 1)] = 0;
    for (let x = 0; x < width; x += 1) {
      const [r, g, b] = colour(x / (width - 1 || 1), y / (height - 1 || 1));
      raw.set([r, g, b], y * (width * 3 + 1) + 1 + x * 3);
    }
  }
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const byte of buf) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

// Answers the page's requests for outside media (absolute URLs that start with one of the prefixes) from a
// table of URL -> {contentType, body}; any other outside media URL fails, as it would offline.
export async function serveMedia(session, media) {
  const { page } = session;
  await page.setRequestInterception(true);
  page.on('request', (req) => {
    const url = req.url();
    if (url.startsWith('velmar:') || url.startsWith('data:')) { req.continue(); return; }
    const hit = media[url];
    if (hit) req.respond({ status: 200, contentType: hit.contentType, body: hit.body });
    else req.abort('failed');
  });
}
