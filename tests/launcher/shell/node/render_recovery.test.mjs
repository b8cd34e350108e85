// The page's render process dies (killed, crashed): the launcher logs it, loads the page again and
// carries on with its own state (the signed-in session, the game-client server); after three ends within
// a minute it shows a native message in the page's language instead, whose "Retry" loads the page again
// and whose "Quit" ends the program. Signed in against the demo world, with a Secret Service of the
// test's own for the refresh token.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { binaryDir, startLauncher, logLines, rawEvaluate, clickWhenStill, crashPage, startSecretService } from './launcher.mjs';
import { startX, windows, launcherWindow, viewable, xrun, waitFor, processesOfGroup, pageRenderers } from './x11.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
const repo = path.resolve(here, '..', '..', '..', '..');
const worldScript = path.join(repo, 'scripts', 'world', 'world');
const world = (...args) => execFileSync(worldScript, args, { encoding: 'utf8', env: { ...process.env, VELMAR_BINARY_DIR: binaryDir } }).trim();
const artifacts = path.join(binaryDir, 'artifacts', 'window');
// The launcher built to trust the world's keys (its delivery and update endpoints).
const worldLauncher = path.join(binaryDir, 'world', 'bin', 'velmar_launcher');


let x;
let services;
let worldDir;
before(async () => {
  x = await startX();
  services = await startSecretService();
  worldDir = world('start');
});
after(async () => {
  if (worldDir) world('stop', worldDir);
  await services?.stop();
  x?.proc.kill();
});


// Evaluates in the page, or gives up after three seconds (a page whose renderer died never answers).
const evaluate = (port, expression) => Promise.race([rawEvaluate(port, expression),
  new Promise((resolve, reject) => setTimeout(() => reject(new Error('no answer')), 3000).unref())]);

// The page is up in a new document (without the mark set in the one before), signed in: it shows its
// main screen. Resolves what the launcher answers the new page about the session.
async function pageBackSignedIn(port) {
  return waitFor(async () => {
    try {
      return await evaluate(port, `(!window.__mark && document.readyState === 'complete' && !!window.velmarHost &&
        document.getElementById('screen-main').classList.contains('is-visible'))
        ? velmarHost.core.invoke('auth_status') : null`);
    } catch (e) {
      return null;
    }
  }, 30000);
}

const mark = (port) => evaluate(port, 'window.__mark = true');
const ends = (dir) => logLines(dir).filter((e) => e.level === 'ERROR' && e.fields.message.startsWith('page render process ended'));

// The native message: a small window of the launcher's, mapped, that was not there before.
const messageWindow = (before) => windows(x.display).find((w) => !before.has(w.id) && w.name === 'Nerith' &&
  w.width < 900 && w.width > 100 && viewable(x.display, w.id));

function screenshot(id, name) {
  fs.mkdirSync(artifacts, { recursive: true });
  xrun(x.display, 'import', ['-window', id, path.join(artifacts, `${name}.png`)]);
}

test('a dead render process: the page comes back signed in, the launcher carries on, the third end asks the user', async () => {
  const dir = path.join(worldDir, 'launcher');
  const worldEnv = Object.fromEntries(fs.readFileSync(path.join(worldDir, 'world.env'), 'utf8').split('\n').filter(Boolean)
    .map((line) => [line.slice(0, line.indexOf('=')), line.slice(line.indexOf('=') + 1)]));
  // The page and its message speak the settings' language.
  fs.writeFileSync(path.join(dir, 'config', 'com.velmar.launcher', 'launcher-settings.json'),
    JSON.stringify({ general: { language: 'en' }, network: { bandwidthMbps: 1 } }));
  const l = await startLauncher({
    dir,
    program: worldLauncher,
    display: true,
    env: {
      ...worldEnv,
      DISPLAY: x.display,
      DBUS_SESSION_BUS_ADDRESS: services.address,
      BROWSER: path.join(repo, 'scripts', 'world', 'browser.py'),
      WORLD_BROWSER_LOG: path.join(worldDir, 'browser.jsonl'),
    },
  });
  try {
    // Signed in through the world's sign-in page, as a user does.
    await l.page.waitForFunction(() => document.getElementById('screen-login').classList.contains('is-visible'), { timeout: 30000 });
    await clickWhenStill(l.page, '#login-btn');
    await l.page.waitForFunction(() => document.getElementById('screen-main').classList.contains('is-visible'), { timeout: 30000 });
    const session = await l.invoke('auth_status');
    assert.equal(session.ok, true);
    assert.equal(session.value.signed_in, true, JSON.stringify(session));
    assert.ok(session.value.user, 'a user');
    const doviUp = await waitFor(() => logLines(dir).find((e) => e.fields.message === 'Dovi up'));
    assert.ok(doviUp, 'the game-client server listens');
    l.browser.disconnect(); // the tests' own debugging client would hold a reloaded page

    // Each end of the page's render process, as the launcher logged it, and what it must do about it:
    // load the page again, unless this is the third end within a minute since the start or the
    // last "Retry" (the times come from the log, so a slow machine changes the count, not the rule).
    let counted = [];
    let message = null;
    const endPage = async (how, what) => {
      const before = new Set(windows(x.display).map((w) => w.id));
      const n = ends(dir).length;
      await how();
      const line = await waitFor(() => ends(dir)[n]);
      assert.ok(line, `the end is logged (${what})`);
      const at = Date.parse(line.timestamp);
      counted = [...counted.filter((t) => at - t <= 60000), at];
      if (counted.length > 2) {
        assert.equal(line.fields.message, 'page render process ended again — showing the failure message', what);
        message = await waitFor(() => messageWindow(before));
        assert.ok(message, `the native message is shown (${what})`);
        return 'message';
      }
      assert.equal(line.fields.message, 'page render process ended — loading the page again', what);
      assert.deepEqual(await pageBackSignedIn(l.port), session.value, `the page is back, signed in (${what})`);
      return 'reloaded';
    };
    const kill = async () => {
      await mark(l.port);
      const killed = pageRenderers(l.proc.pid);
      assert.ok(killed.length > 0, `a render process runs: ${JSON.stringify(processesOfGroup(l.proc.pid))}`);
      for (const pid of killed) process.kill(pid, 'SIGKILL');
    };
    const crash = async () => {
      await mark(l.port);
      await crashPage(l.port);
    };
    // Ends the page until the launcher shows its message (a few more ends where the machine is slow).
    const crashUntilMessage = async () => {
      for (let i = 0; i < 6; i++) if (await endPage(crash, `crash ${i + 1}`) === 'message') return;
      assert.fail('no message after six ends');
    };

    // Killed: its process gone by signal. Crashed.
    assert.equal(await endPage(kill, 'killed'), 'reloaded');
    assert.deepEqual([ends(dir)[0].fields.status, ends(dir)[0].fields.exit_code, ends(dir)[0].fields.target], ['killed', 9, 'webview']);
    assert.equal(await endPage(crash, 'crashed'), 'reloaded');
    assert.equal(ends(dir)[1].fields.status, 'crashed');

    // The launcher's own state went on through both: no new sign-in, the same game-client server, still listening.
    assert.equal(logLines(dir).filter((e) => e.fields.message === 'Dovi up').length, 1);
    await new Promise((resolve, reject) => {
      const s = net.connect(doviUp.fields.port, '127.0.0.1', () => { s.destroy(); resolve(); });
      s.on('error', reject);
    });
    assert.equal(fs.readFileSync(path.join(worldDir, 'browser.jsonl'), 'utf8').split('\n').filter((v) => v.includes('callback')).length, 1,
      'signed in once');

    // The third end within the minute: a native message with the page's error texts, no reload loop.
    const window = launcherWindow(x.display);
    await crashUntilMessage();
    const shownLine = (n) => logLines(dir).filter((e) => e.fields.message === 'page failure message shown')[n];
    const shownTexts = (e) => [e.fields.language, e.fields.text, e.fields.choices];
    assert.deepEqual(shownTexts(shownLine(0)), ['en', 'Nerith is temporarily unavailable.', ['Retry', 'Quit']]);
    assert.ok(viewable(x.display, window), 'the window stays');
    screenshot('root', 'page-failure-screen');

    // "Retry" (the default button) loads the page again and starts a new count. (The dead page lists
    // no document any more: any page that answers is a new one.)
    xrun(x.display, 'xdotool', ['key', 'Return']);
    counted = [];
    assert.deepEqual(await pageBackSignedIn(l.port), session.value, 'the page is back, signed in, after "Retry"');
    assert.ok(await waitFor(() => !viewable(x.display, message.id)), 'the message has gone');
    // As the user sees it once the boot splash has faded out and the frame after is drawn.
    assert.ok(await waitFor(() => evaluate(l.port, `!document.body.classList.contains('is-booting')
      && getComputedStyle(document.getElementById('boot-splash')).opacity === '0'`).catch(() => false), 30000), 'the splash has gone');
    await rawEvaluate(l.port, 'new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))');
    screenshot(window, 'page-back-after-retry');
    await crashUntilMessage();
    assert.ok(await waitFor(() => shownLine(1)), 'logged again');

    // "Quit": Tab moves from "Retry" to it.
    xrun(x.display, 'xdotool', ['key', 'Tab', 'space']);
    assert.equal(await l.exited, 0);
    const last = logLines(dir).at(-1);
    assert.deepEqual([last.fields.message, last.fields.exit_code], ['velmar-launcher exiting', 0]);
    assert.ok(await waitFor(() => processesOfGroup(l.proc.pid).length === 0, 10000), `left running: ${JSON.stringify(processesOfGroup(l.proc.pid))}`);
  } finally {
    await l.stop();
  }
});
