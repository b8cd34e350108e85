// The website down from the launcher's first request (503 on every /api/ path, through a loopback proxy in
// front of the demo world's website): the page shows its error screen, not the sign-in screen, whether the
// boot's sign-in outcome goes out before the page has registered its listeners or after, with a stored
// sign-in (the silent refresh fails) and without one (the health probe fails). A page loaded again after its
// render process died shows the error screen too, though nothing is sent again. An outage that has ended is
// not shown again: signed in, down, back and signed out, a page loaded again shows the sign-in screen.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { binaryDir, startLauncher, logLines, rawEvaluate, makeHome, waitFor as waitUntil, clickWhenStill, crashPage, startSecretService } from './launcher.mjs';
import { startX, launcherWindow, xrun, pageRenderers } from './x11.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
const repo = path.resolve(here, '..', '..', '..', '..');
const worldScript = path.join(repo, 'scripts', 'world', 'world');
const world = (...args) => execFileSync(worldScript, args, { encoding: 'utf8', env: { ...process.env, VELMAR_BINARY_DIR: binaryDir } }).trim();
const waitFor = (what, check, timeout = 30000) => waitUntil(check, { timeout, interval: 50, what });
const artifacts = path.join(binaryDir, 'artifacts', 'window');


// The world's website behind a proxy that can take it down: 'up' passes everything on; 'down' answers
// every /api/ path with 503 at once; 'hold' keeps those answers until release().
async function startProxy(target) {
  const to = new URL(target);
  const proxy = { mode: 'up', held: [], apiCalls: [] };
  const server = http.createServer((req, res) => {
    if (req.url.startsWith('/api/') && proxy.mode !== 'up') {
      proxy.apiCalls.push(`${req.method} ${req.url}`);
      const answer = () => { res.writeHead(503, { 'content-type': 'text/plain' }); res.end('maintenance'); };
      req.resume();
      if (proxy.mode === 'hold') proxy.held.push(answer); else answer();
      return;
    }
    // A connection of its own for each request passed on: the website closes one after a request that asks
    // for it (the browser's "Connection: close", passed on), but a pooled one went back to the pool, and the
    // sign-in exchange a few milliseconds later could meet it closed and get a 502 from here.
    const up = http.request({ host: to.hostname, port: to.port, method: req.method, path: req.url, headers: req.headers, agent: false }, (r) => {
      res.writeHead(r.statusCode, r.headers);
      r.pipe(res);
    });
    up.on('error', (e) => { res.writeHead(502, { 'content-type': 'text/plain' }); res.end(`the proxy could not reach the website: ${e.message}`); });
    req.pipe(up);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  proxy.base = `http://127.0.0.1:${server.address().port}`;
  proxy.release = () => { proxy.mode = 'down'; for (const answer of proxy.held.splice(0)) answer(); };
  proxy.close = () => new Promise((resolve) => { server.closeAllConnections?.(); server.close(resolve); });
  return proxy;
}

let x;
let services;
let worldDir;
let worldEnv;
let proxy;
before(async () => {
  x = await startX(); // the sign-in opens the browser, which the offscreen platform cannot
  services = await startSecretService();
  worldDir = world('start');
  worldEnv = Object.fromEntries(fs.readFileSync(path.join(worldDir, 'world.env'), 'utf8').split('\n').filter(Boolean)
    .map((line) => [line.slice(0, line.indexOf('=')), line.slice(line.indexOf('=') + 1)]));
  proxy = await startProxy(worldEnv.VELMAR_WEBSITE_BASE);
});
after(async () => {
  await proxy?.close();
  if (worldDir) world('stop', worldDir);
  await services?.stop();
  x?.proc.kill();
});

function launch(dir, env = {}) {
  return startLauncher({
    dir,
    display: true,
    env: {
      DISPLAY: x.display,
      VELMAR_WEBSITE_BASE: proxy.base,
      DBUS_SESSION_BUS_ADDRESS: services.address,
      BROWSER: path.join(repo, 'scripts', 'world', 'browser.py'),
      WORLD_BROWSER_LOG: path.join(worldDir, 'browser.jsonl'),
      PYTHONDONTWRITEBYTECODE: '1',
      ...env,
    },
  });
}

// The page held at its start: the engine starts the page's render process through a prefix that waits
// until release(); one started after that (a page loaded again) goes at once, and a hold whose launcher
// has ended ends too.
function holdPage(dir) {
  const go = path.join(dir, 'page-go');
  const prefix = path.join(dir, 'hold-page');
  fs.writeFileSync(prefix, `#!/bin/sh\nwhile [ ! -e '${go}' ]; do kill -0 $PPID 2>/dev/null || exit 1; sleep 0.05; done\nexec "$@"\n`, { mode: 0o755 });
  return { env: { QTWEBENGINE_CHROMIUM_FLAGS: `--renderer-cmd-prefix=${prefix}` }, release: () => fs.writeFileSync(go, '') };
}

const message = (e) => e.fields.message;
// The page as the user sees it once its own sign-in query has been answered: a call made now is answered
// after it (the channel keeps its order), and its handling has run by then.
const screenAfterStatus = (port) => rawEvaluate(port, `velmarHost.core.invoke('auth_status').then(() => ({
  booting: document.body.classList.contains('is-booting'),
  bootError: document.body.classList.contains('is-boot-error'),
  title: document.getElementById('boot-splash-error-title').textContent,
  screens: ['screen-login', 'screen-main'].filter((id) => document.getElementById(id).classList.contains('is-visible')),
}))`);
const errorScreen = { booting: true, bootError: true, title: 'Nerith est temporairement indisponible.', screens: [] };


// One start of the launcher with the website down: the boot's outcome, sent before the page listens (the
// page is held at its start until the outcome has gone out) or after (the answer is held until the page has
// logged "webview boot", which it does once its listeners are registered).
async function bootWhileDown({ stored, when, reload = false }) {
  const dir = makeHome();
  proxy.mode = when === 'after' ? 'hold' : 'down';
  proxy.apiCalls = [];
  const restoreLine = stored ? 'silent refresh failed — surfacing server-down' : 'boot health probe failed — surfacing server-down';
  const held = when === 'before' ? holdPage(dir) : null;
  const starting = launch(dir, held?.env);
  let l = null;
  try {
    if (held) {
      // (a start that fails meanwhile fails here at once)
      await Promise.race([starting, waitFor('the boot outcome', () => logLines(dir).some((e) => message(e) === restoreLine))]);
      held.release();
    }
    l = await starting;
    if (when === 'after') {
      await waitFor('the page listening', () => logLines(dir).some((e) => message(e) === 'webview boot'));
      await waitFor('the held boot request', () => proxy.held.length > 0);
      proxy.release();
    }
    await waitFor('the boot outcome', () => logLines(dir).some((e) => message(e) === restoreLine));
    const lines = logLines(dir);
    const sent = lines.findIndex((e) => message(e) === restoreLine);
    const listening = lines.findIndex((e) => message(e) === 'webview boot');
    if (when === 'before') assert.ok(listening < 0 || sent < listening, 'the outcome went out before the page listened');
    else assert.ok(listening >= 0 && listening < sent, 'the outcome went out after the page listened');
    // The request of the road the stored sign-in decides. Not necessarily the first: the updater asks for the
    // minimum version too, at a time of its own, and a request of the launcher before may reach the proxy late.
    const refreshed = proxy.apiCalls.includes('POST /api/launcher/refresh');
    assert.equal(refreshed, stored, `the refresh among ${proxy.apiCalls.join(', ')}`);
    if (!stored) assert.ok(proxy.apiCalls.includes('GET /api/launcher/min-version'), 'the probe');

    await waitFor('the error screen', async () => (await screenAfterStatus(l.port)).bootError, 20000);
    // Sent before the page listened, the outcome decides the first screen; sent after, it covers the sign-in
    // screen that the page's own query showed meanwhile.
    assert.deepEqual(await screenAfterStatus(l.port), { ...errorScreen, screens: when === 'before' ? [] : ['screen-login'] });
    const seen = await waitFor('the page\'s log of it', () => logLines(dir).find((e) => e.fields.target === 'webview' && message(e) === 'auth:server-down'));
    // The refresh's body is a token endpoint's, which no text keeps.
    assert.equal(JSON.parse(seen.fields.fields).error, `server returned 503: ${stored ? '***redacted***' : 'maintenance'}`);

    if (reload) {
      l.browser.disconnect(); // the tests' own debugging client would hold a reloaded page
      await rawEvaluate(l.port, 'window.__old = true');
      await crashPage(l.port);
      await waitFor('the page loaded again', () => logLines(dir).some((e) => message(e) === 'page render process ended — loading the page again'));
      await waitFor('the new page', async () => {
        try { return await rawEvaluate(l.port, `document.readyState === 'complete' && !!window.velmarHost && !window.__old`); } catch { return false; }
      });
      assert.deepEqual(await screenAfterStatus(l.port), errorScreen, 'the page loaded again shows the error screen');
      assert.equal(logLines(dir).filter((e) => message(e) === restoreLine).length, 1, 'nothing was sent again');
    }
  } finally {
    held?.release();
    l ??= await starting.catch(() => null);
    await l?.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

test('no stored sign-in, the website down: the error screen, the probe failing before the page listens', () =>
  bootWhileDown({ stored: false, when: 'before' }));
test('no stored sign-in, the website down: the error screen, the probe failing after the page listens', () =>
  bootWhileDown({ stored: false, when: 'after' }));

test('signed in once, the website down: the error screen before and after the page listens, and after a reload', async () => {
  // A stored sign-in: through the world's sign-in page, as a user does, with the website up.
  proxy.mode = 'up';
  const dir = makeHome();
  const l = await launch(dir);
  try {
    await l.page.waitForFunction(() => document.getElementById('screen-login').classList.contains('is-visible'), { timeout: 30000 });
    await clickWhenStill(l.page, '#login-btn');
    // The main screen, or at once the failure the sign-in screen shows.
    const outcome = await l.page.waitForFunction(() => {
      if (document.getElementById('screen-main').classList.contains('is-visible')) return 'signed in';
      const status = document.getElementById('login-status');
      return status.classList.contains('is-error') && status.textContent;
    }, { timeout: 30000, polling: 50 });
    assert.equal(await outcome.jsonValue(), 'signed in');
  } finally {
    await l.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
  await bootWhileDown({ stored: true, when: 'before', reload: true });
  await bootWhileDown({ stored: true, when: 'after' });
});

test('signed in, the website down and back, then signed out: a page loaded again shows the sign-in screen', async () => {
  proxy.mode = 'up';
  const dir = makeHome();
  const l = await launch(dir);
  try {
    const visible = (id) => document.getElementById(id).classList.contains('is-visible');
    // Signed in: through the world's sign-in page, unless the sign-in an earlier test stored is restored.
    const first = await l.page.waitForFunction(() => ['screen-login', 'screen-main'].find((id) =>
      document.getElementById(id).classList.contains('is-visible') && !document.body.classList.contains('is-booting')), { timeout: 30000 });
    if (await first.jsonValue() === 'screen-login') await clickWhenStill(l.page, '#login-btn');
    await l.page.waitForFunction(visible, { timeout: 30000 }, 'screen-main');

    // The website goes down. The page's watchdog shows the error screen after failed reads over a minute or
    // two; its event stands in for that wait. The retry's refresh meets the outage: the launcher says so
    // ("auth:server-down"), the error screen stays and tells it in a toast.
    proxy.mode = 'down';
    await l.page.evaluate(() => document.dispatchEvent(new CustomEvent('launcher:connection-lost')));
    await l.page.waitForFunction(() => document.body.classList.contains('is-boot-error'));
    await clickWhenStill(l.page, '#boot-splash-retry');
    await l.page.waitForFunction(() => !!document.querySelector('.boot-splash__toast'), { timeout: 30000 });
    await waitFor('the launcher meeting the outage', () => logLines(dir).some((e) => message(e) === 'retry silent_refresh failed'));

    // Back: the watchdog's next good read lifts the error screen; then the player signs out.
    proxy.mode = 'up';
    await l.page.evaluate(() => document.dispatchEvent(new CustomEvent('launcher:connection-restored')));
    await l.page.waitForFunction(() => !document.body.classList.contains('is-booting'), { timeout: 30000 });
    await l.page.waitForFunction(visible, {}, 'screen-main');
    await clickWhenStill(l.page, '#user-menu-toggle');
    await clickWhenStill(l.page, '#logout-btn');
    await l.page.waitForFunction(visible, {}, 'screen-login');

    // The page's render process killed: the launcher loads the page again.
    l.browser.disconnect(); // the tests' own debugging client would hold a reloaded page
    await rawEvaluate(l.port, 'window.__old = true');
    const killed = pageRenderers(l.proc.pid);
    assert.ok(killed.length > 0, 'a render process runs');
    for (const pid of killed) process.kill(pid, 'SIGKILL');
    await waitFor('the page loaded again', () => logLines(dir).some((e) => message(e) === 'page render process ended — loading the page again'));
    await waitFor('the new page', async () => {
      try { return await rawEvaluate(l.port, `document.readyState === 'complete' && !!window.velmarHost && !window.__old`); } catch { return false; }
    });
    const screen = await screenAfterStatus(l.port);
    assert.deepEqual({ bootError: screen.bootError, screens: screen.screens }, { bootError: false, screens: ['screen-login'] },
      `the sign-in screen, not the outage that ended: ${JSON.stringify(screen)}`);
    // As the user sees it once the boot splash has faded out and the frame after is drawn.
    await waitFor('the splash gone', () => rawEvaluate(l.port, `!document.body.classList.contains('is-booting')
      && getComputedStyle(document.getElementById('boot-splash')).opacity === '0'`).catch(() => false));
    await rawEvaluate(l.port, 'new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))');
    fs.mkdirSync(artifacts, { recursive: true });
    xrun(x.display, 'import', ['-window', launcherWindow(x.display), path.join(artifacts, 'reloaded-after-outage-and-sign-out.png')]);
    assert.equal((await screenAfterStatus(l.port)).bootError, false, 'and it stays so');
  } finally {
    await l.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
