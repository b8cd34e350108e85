// The page host object against the real window: replies, rejections, events, raw bytes, the access
// table, the opener's scope, refused navigation and windows.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startLauncher, waitFor, logLines, rawEvaluate, pageTargets } from './launcher.mjs';

let l;
before(async () => { l = await startLauncher(); });
after(async () => { await l?.stop(); });

test('a command resolves with its reply', async () => {
  const r = await l.invoke('auth_status', {});
  assert.deepEqual(r, { ok: true, value: { signed_in: false, user: null } });
  const base = await l.invoke('web_base_url');
  assert.deepEqual(base, { ok: true, value: 'http://127.0.0.1:9' });
});

test('names that are not commands are rejected as sent', async () => {
  for (const name of ['nope', 'Game_play', 'game_play ', '']) {
    assert.deepEqual(await l.invoke(name, {}), { ok: false, error: `Command ${name} not found` });
  }
});

test('argument failures reject with the argument texts, before any body runs', async () => {
  const cases = [
    ['log_recent', {}, 'invalid args `args` for command `log_recent`: command log_recent missing required key args'],
    ['log_recent', [1, 2], 'invalid args `args` for command `log_recent`: command log_recent missing required key args'],
    ['api_get', {}, 'invalid args `path` for command `api_get`: command api_get missing required key path'],
  ];
  for (const [cmd, args, text] of cases) {
    assert.deepEqual(await l.invoke(cmd, args), { ok: false, error: text }, cmd);
  }
  const level = await l.invoke('log_set_level', { level: 5 });
  assert.equal(level.ok, false);
  assert.match(level.error, /^invalid args `level` for command `log_set_level`: /);
  const channel = await l.invoke('game_status', { channel: 1 });
  assert.equal(channel.ok, false);
  assert.match(channel.error, /^invalid args `channel` for command `game_status`: /);
});

test('an ArrayBuffer or typed-array payload reaches the dispatcher as raw bytes', async () => {
  const bytes = await l.page.evaluate(async () => {
    const out = [];
    for (const payload of [new Uint8Array([1, 2, 3]), new Uint8Array([0, 255, 7]).buffer, new DataView(new ArrayBuffer(4))]) {
      try { out.push(['ok', await velmarHost.core.invoke('game_install_root', payload)]); } catch (e) { out.push(['err', e]); }
    }
    try { out.push(['ok', await velmarHost.core.invoke('web_base_url', new Uint8Array([9]))]); } catch (e) { out.push(['err', e]); }
    return out;
  });
  const detail = 'invalid args `channel` for command `game_install_root`: command game_install_root expected a value for key channel but the IPC call used a bytes payload';
  assert.deepEqual(bytes, [['err', detail], ['err', detail], ['err', detail], ['ok', 'http://127.0.0.1:9']]);
});

test('an event of the core reaches every listener of its name, and unlisten stops it', async () => {
  await l.page.evaluate(async () => {
    window.__seen = [];
    window.__unlisten = [
      await velmarHost.event.listen('launcher://settings-changed', (e) => window.__seen.push(['a', e.event, typeof e.payload])),
      await velmarHost.event.listen('launcher://settings-changed', (e) => window.__seen.push(['b', e.event, e.payload.general.language])),
    ];
    await velmarHost.core.invoke('settings_reset');
  });
  await l.page.waitForFunction(() => window.__seen.length >= 2, { timeout: 30000 });
  // After the unlistening, a third listener of the same name is the witness: one event reaches every
  // listener of its name at once, so the first two would have had it when the third has.
  await l.page.evaluate(async () => {
    for (const un of window.__unlisten) await un();
    window.__witness = 0;
    await velmarHost.event.listen('launcher://settings-changed', () => { window.__witness += 1; });
    await velmarHost.core.invoke('settings_reset');
  });
  await l.page.waitForFunction(() => window.__witness === 1, { timeout: 30000 });
  const got = await l.page.evaluate(() => window.__seen);
  assert.deepEqual(got.sort(), [['a', 'launcher://settings-changed', 'object'], ['b', 'launcher://settings-changed', 'fr']]);
});

test('a task command is answered on the page', async () => {
  const r = await l.invoke('api_get', { path: '/api/server-status' });
  assert.equal(r.ok, false);
  assert.match(r.error, /network error/);
});

test('operations outside the access table are refused; allowed ones are answered', async () => {
  for (const op of ['window.set_size', 'window.set_focus', 'window.unminimize', 'webview.create_webview_window', 'opener.open_path']) {
    assert.deepEqual(await l.invoke(op, {}), { ok: false, error: `Command ${op} not allowed by ACL` });
  }
  assert.deepEqual(await l.invoke('app.version', {}), { ok: false, error: 'the operation app.version is not available in this launcher' });
  assert.deepEqual(await l.page.evaluate(() => velmarHost.notification.isPermissionGranted()), true);
  assert.deepEqual(await l.page.evaluate(() => velmarHost.notification.requestPermission()), 'granted');
});

test('the opener refuses every URL outside its scope', async () => {
  for (const url of ['file:///etc/passwd', 'velmar://app/index.html', 'HTTPS://example.com/', 'javascript:alert(1)', 'ftp://x/']) {
    const r = await l.page.evaluate(async (u) => {
      try { await velmarHost.opener.openUrl(u); return 'opened'; } catch (e) { return e; }
    }, url);
    assert.equal(r, `Not allowed to open url ${url}`);
  }
});

test('calls made before the channel is ready are queued and answered', async () => {
  // Calls as soon as the host object exists, well before the channel's first round trip has ended.
  await l.page.evaluateOnNewDocument(() => {
    window.__early = [];
    const call = (n) => window.velmarHost.core.invoke('web_base_url').then((v) => window.__early.push([n, v]));
    const start = () => { if (!window.velmarHost) { setTimeout(start, 0); return; } call(1); call(2); };
    start();
  });
  await l.page.reload();
  await l.page.waitForFunction(() => window.__early && window.__early.length === 2, { timeout: 20000 });
  assert.deepEqual(await l.page.evaluate(() => window.__early), [[1, 'http://127.0.0.1:9'], [2, 'http://127.0.0.1:9']]);
});

test('the window never leaves its origin and never opens another window', async () => {
  // Each refusal is logged when it is decided: once in the log, the page can no longer have gone.
  const refused = (message) => logLines(l.dir).filter((x) => x.fields.message === message);
  const navigationRefused = (url) => waitFor(() => refused("navigation away from the launcher's page refused")
    .some((x) => x.fields.url === url), { what: `the refusal of ${url}` });
  await l.page.evaluate(() => { location.href = 'https://example.com/elsewhere'; });
  await navigationRefused('https://example.com/elsewhere');
  // above the page's own fixed layers, so that the click reaches the link
  await l.page.evaluate(() => {
    document.body.insertAdjacentHTML('beforeend',
      '<a id="plain" href="velmar://other/index.html" style="position:fixed;left:300px;top:300px;z-index:100">x</a>');
  });
  await l.page.click('#plain');
  await navigationRefused('velmar://other/index.html');
  assert.equal(l.page.url(), 'velmar://app/index.html');
  // Popups are checked without puppeteer attached: it would hold a new page waiting for its debugger.
  l.browser.disconnect();
  const windowsBefore = refused('new window refused').length;
  // one call each: a user's click allows the page one new window
  await rawEvaluate(l.port, `window.open('https://example.com/'); 1`);
  await rawEvaluate(l.port, `window.open('velmar://app/index.html'); 1`);
  await waitFor(() => refused('new window refused').length >= windowsBefore + 2, { what: 'both new windows refused' });
  assert.deepEqual(await pageTargets(l.port), ['velmar://app/index.html']);
  assert.equal(await rawEvaluate(l.port, `velmarHost.core.invoke('web_base_url')`), 'http://127.0.0.1:9');
});

test('the policy is the first element of head, and only the hashed inline script runs', async () => {
  // Runs on a fresh launcher: the one above is disconnected.
  const p = await startLauncher();
  try {
    const head = await p.page.evaluate(() => {
      const first = document.head.firstElementChild;
      return { tag: first.tagName, equiv: first.getAttribute('http-equiv'), content: first.getAttribute('content') };
    });
    assert.equal(head.tag, 'META');
    assert.equal(head.equiv, 'Content-Security-Policy');
    const scriptSrc = head.content.split('; ').find((d) => d.startsWith('script-src ')).split(' ').slice(1);
    assert.equal(scriptSrc[0], "'self'");
    assert.ok(scriptSrc.slice(1).every((s) => /^'sha256-[A-Za-z0-9+/]{43}='$/.test(s)), scriptSrc.join(' '));
    assert.ok(!scriptSrc.includes("'unsafe-inline'"));
    // An inline script of the page with one character changed is blocked; an exact copy is admitted
    // by its hash.
    // Reports come in the order of the scripts: a second altered copy after the exact one is the witness
    // that the exact copy raised none.
    const violations = await p.page.evaluate(async () => {
      const original = Array.from(document.scripts).find((s) => !s.src && s.textContent.trim()).textContent;
      const seen = [];
      let next = null;
      document.addEventListener('securitypolicyviolation', (e) => { seen.push(e.violatedDirective); if (next) next(); });
      const run = (text) => new Promise((resolve) => {
        next = resolve;
        const s = document.createElement('script');
        s.textContent = text;
        document.body.appendChild(s);
      });
      await run(original + ';');
      const afterAltered = seen.length;
      const exact = document.createElement('script');
      exact.textContent = original;
      document.body.appendChild(exact);
      await run(original + ';;');
      return [afterAltered, seen.length, seen[0]];
    });
    assert.deepEqual(violations, [1, 2, 'script-src-elem']);
  } finally {
    await p.stop();
  }
});
