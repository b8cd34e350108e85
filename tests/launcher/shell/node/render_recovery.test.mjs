// The page's render process dies (killed, crashed): the launcher logs it, loads the page again and
// carries on with its own state; after three ends within a minute it shows a native message instead,
// whose "Quitter" ends the program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { createRequire } from 'node:module';
import path from 'node:path';
import { startLauncher, logLines, rawEvaluate } from './launcher.mjs';
import { startX, windows, launcherWindow, viewable, xrun, waitFor, children, descendants, alive } from './x11.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
const require = createRequire(path.resolve(here, '../../../node/package.json'));
const WebSocket = require('ws');

let x;
before(async () => { x = await startX(); });
after(() => { x?.proc.kill(); });

// The page's render process: the engine forks renderers from its zygote, so it is a grandchild (the
// launcher's own children are the zygotes; the GPU runs inside the launcher).
const renderersOf = (launcherPid) => children(launcherPid).flatMap((c) => children(c));

// Crashes the page's renderer through the debugging port.
async function crashPage(port) {
  const list = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
  const target = list.find((t) => t.type === 'page' && t.url.startsWith('velmar://app/'));
  const ws = new WebSocket(target.webSocketDebuggerUrl);
  await new Promise((resolve, reject) => { ws.on('open', resolve); ws.on('error', reject); });
  const crashed = new Promise((resolve) => ws.on('message', (m) => { if (JSON.parse(m).method === 'Inspector.targetCrashed') resolve(); }));
  ws.send(JSON.stringify({ id: 1, method: 'Page.crash' }));
  await crashed;
  ws.close();
}

// Evaluates in the page, or gives up after three seconds (a page whose renderer died never answers).
const evaluate = (port, expression) => Promise.race([rawEvaluate(port, expression),
  new Promise((resolve, reject) => setTimeout(() => reject(new Error("no answer")), 3000).unref())]);

// The page is up in a new document (without the mark set in the one before) and shows a screen.
async function pageBack(port) {
  return waitFor(async () => {
    try {
      return await evaluate(port, `!window.__mark && document.readyState === 'complete' &&
        !!document.querySelector('#screen-login.is-visible, #screen-main.is-visible, #boot-splash.is-error')`);
    } catch (e) {
      return false;
    }
  }, 30000);
}

const mark = (port) => evaluate(port, 'window.__mark = true');
const ends = (dir) => logLines(dir).filter((e) => e.level === 'ERROR' && e.fields.message.startsWith('page render process ended'));

test('a dead render process: the page comes back, the launcher carries on, the third end asks the user', async () => {
  const l = await startLauncher({ display: true, env: { DISPLAY: x.display } });
  try {
    assert.ok(await pageBack(l.port), 'the page is up');
    const doviUp = await waitFor(() => logLines(l.dir).find((e) => e.fields.message === 'Dovi up'));
    assert.ok(doviUp, 'the game-client server listens');
    l.browser.disconnect();  // the tests' own debugging client would hold a reloaded page

    // Killed: its process gone by signal.
    await mark(l.port);
    const [renderer] = renderersOf(l.proc.pid);
    assert.ok(renderer, 'a render process runs');
    process.kill(renderer, 'SIGKILL');
    assert.ok(await pageBack(l.port), 'the page is back after its process was killed');
    assert.deepEqual(ends(l.dir).map((e) => [e.fields.message, e.fields.status, e.fields.exit_code, e.fields.target]),
      [['page render process ended — loading the page again', 'killed', 9, 'webview']]);

    // Crashed.
    await mark(l.port);
    await crashPage(l.port);
    assert.ok(await pageBack(l.port), 'the page is back after a crash');
    assert.equal(ends(l.dir).at(-1).fields.status, 'crashed');

    // The launcher's own state went on through both: the same game-client server, still listening.
    assert.equal(logLines(l.dir).filter((e) => e.fields.message === 'Dovi up').length, 1);
    await new Promise((resolve, reject) => {
      const s = net.connect(doviUp.fields.port, '127.0.0.1', () => { s.destroy(); resolve(); });
      s.on('error', reject);
    });
    assert.equal(await evaluate(l.port, 'velmarHost.core.invoke("auth_status").then((s) => typeof s.signed_in)'), 'boolean');

    // The third end within the minute: a native message with the page's error texts, no reload loop.
    const before = new Set(windows(x.display).map((w) => w.id));
    await crashPage(l.port);
    const message = await waitFor(() => windows(x.display).find((w) => !before.has(w.id) && w.name === 'Nerith' &&
      w.width < 900 && w.width > 100 && viewable(x.display, w.id)));
    assert.ok(message, 'the native message is shown');
    assert.equal(ends(l.dir).at(-1).fields.message, 'page render process ended again — showing the failure message');
    assert.ok(viewable(x.display, launcherWindow(x.display)), 'the window stays');
    // Its buttons: "Réessayer" (focused), then "Quitter".
    const processes = descendants(l.proc.pid);
    xrun(x.display, 'xdotool', ['key', 'Tab', 'space']);
    assert.equal(await l.exited, 0);
    assert.equal(logLines(l.dir).at(-1).fields.message, 'velmar-launcher exiting');
    assert.ok(await waitFor(() => processes.every((p) => !alive(p)), 10000), 'nothing left running');
  } finally {
    await l.stop();
  }
});
