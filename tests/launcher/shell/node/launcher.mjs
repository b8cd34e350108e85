// Starts the real velmar_launcher (offscreen or under the caller's X display) with a private home and
// drives its page over Qt WebEngine's debugging port with puppeteer-core (tests/node/lib/qt-program.mjs).
import fs from 'node:fs';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { buildDir, repoRoot, startQtProgram, helperReady } from '../../../node/lib/qt-program.mjs';

export { freePort, sleep, waitFor, helperReady, exitOf, makeHome, homeEnv, eventually, settle, stillPoint, clickWhenStill, hoverWhenStill } from '../../../node/lib/qt-program.mjs';

const require = createRequire(path.join(repoRoot, 'tests/node/package.json'));

export const binaryDir = buildDir;
export const launcherPath = path.join(binaryDir, 'bin', 'velmar_launcher');

// Starts the program; resolves once its page answers on the debugging port and has its host object.
// A home made here (no dir given) goes when the program is stopped, or at once when the start fails.
// The program leads a process group of its own (x11.mjs processesOfGroup finds what runs of it).
export async function startLauncher({ dir, settings, env = {}, display = false, cwd, program = launcherPath } = {}) {
  const started = await startQtProgram({
    program,
    dir,
    settings,
    display,
    cwd,
    inheritEnv: false,
    ownGroup: true,
    env: {
      // Nothing of the website or the update endpoint is reachable: calls fail fast.
      VELMAR_WEBSITE_BASE: 'http://127.0.0.1:9',
      VELMAR_UPDATER_URL: 'http://127.0.0.1:9/latest.json',
      VELMAR_LAUNCHER_LOG: 'info',
      ...env,
    },
    ready: () => !!window.velmarHost,
  });
  const { page } = started;
  return {
    ...started,
    // Calls core.invoke in the page; resolves {ok, value} or {ok: false, error}.
    invoke: (cmd, args) => page.evaluate(async (c, a) => {
      try { return { ok: true, value: await window.velmarHost.core.invoke(c, a) }; } catch (e) { return { ok: false, error: e }; }
    }, cmd, args),
  };
}

// In the page: the boot's outcome is on the screen, the boot splash gone or showing its error variant (the
// website of startLauncher's default environment is unreachable, so its page shows the error screen).
export const bootShown = () => !document.body.classList.contains('is-booting') || document.body.classList.contains('is-boot-error');

// Evaluates an expression in the launcher page over a plain debugging connection (no puppeteer attached,
// which would hold a new window's page waiting for its debugger).
export async function rawEvaluate(port, expression) {
  const ws = await openPageSocket(port);
  // A page whose process goes away (a restart, a crash) closes the socket without a reply: that fails
  // the call instead of leaving it waiting for ever.
  const reply = await new Promise((resolve, reject) => {
    ws.on('close', () => reject(new Error('the page went away before it answered')));
    ws.on('error', reject);
    ws.on('message', (m) => { const d = JSON.parse(m); if (d.id === 1) resolve(d); });
    // as from a user's click, so that the page may ask for a new window at all
    ws.send(JSON.stringify({ id: 1, method: 'Runtime.evaluate', params: { expression, awaitPromise: true, returnByValue: true, userGesture: true } }));
  });
  ws.close();
  if (reply.result.exceptionDetails) throw new Error(reply.result.exceptionDetails.text);
  return reply.result.result.value;
}

// Crashes the page's renderer through the debugging port, and returns once the page says it crashed.
export async function crashPage(port) {
  const ws = await openPageSocket(port);
  const crashed = new Promise((resolve) => ws.on('message', (m) => { if (JSON.parse(m).method === 'Inspector.targetCrashed') resolve(); }));
  ws.send(JSON.stringify({ id: 1, method: 'Page.crash' }));
  await crashed;
  ws.close();
}

// A debugging connection to the launcher's page.
async function openPageSocket(port) {
  const WebSocket = require('ws');
  const list = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
  const target = list.find((t) => t.type === 'page' && t.url.startsWith('velmar://app/'));
  const ws = new WebSocket(target.webSocketDebuggerUrl);
  await new Promise((resolve, reject) => { ws.on('open', resolve); ws.on('error', reject); });
  return ws;
}

// A private D-Bus session with an unlocked Secret Service (scripts/with-test-services), held open
// by a process of its own until stop(). Its own even when the tests run inside such a session: the
// refresh token stored here must not be another test's. Resolves {address, stop}.
export async function startSecretService() {
  const proc = spawn(path.join(repoRoot, 'scripts', 'with-test-services'),
    ['bash', '-c', 'echo "$$ ${DBUS_SESSION_BUS_ADDRESS:-}"; exec sleep infinity'],
    { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, VELMAR_IN_TEST_SERVICES: '' } });
  proc.stderr.on('data', (d) => process.stderr.write(d));
  let holder;
  let address;
  try {
    const line = await helperReady(proc, { what: 'the session bus' });
    [holder, address] = line.trim().split(' ');
    if (!address) throw new Error(`no session bus: ${line}`);
  } catch (err) {
    // nothing of it may keep the test's process alive
    proc.kill();
    proc.stdout.destroy();
    proc.stderr.destroy();
    throw err;
  }
  return {
    address,
    // The holder's end ends the session: its bus, its keyring and its folders go.
    stop: () => new Promise((resolve) => { proc.once('exit', resolve); process.kill(Number(holder)); }),
  };
}

export async function pageTargets(port) {
  const list = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
  return list.filter((t) => t.type === 'page').map((t) => t.url);
}

// The log lines of the run, parsed.
export function logLines(dir) {
  const logs = path.join(dir, 'data', 'Velmar', 'logs');
  if (!fs.existsSync(logs)) return [];
  return fs.readdirSync(logs).sort().flatMap((f) => fs.readFileSync(path.join(logs, f), 'utf8').split('\n'))
    .filter(Boolean).map((l) => JSON.parse(l));
}
