// Starts the real velmar_launcher (offscreen or under the caller's X display) with a private home and
// drives its page over Qt WebEngine's debugging port with puppeteer-core.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const here = path.dirname(new URL(import.meta.url).pathname);
const root = path.resolve(here, '../../../..');
const require = createRequire(path.join(root, 'tests/node/package.json'));
const puppeteer = require('puppeteer-core');

export const binaryDir = process.env.VELMAR_BINARY_DIR || path.join(root, 'build');
export const launcherPath = path.join(binaryDir, 'bin', 'velmar_launcher');

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A private home: HOME, XDG folders (runtime folder mode 700) and the settings file when given.
export function makeHome(settings) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmar-page-'));
  for (const d of ['home', 'config', 'data', 'cache', 'run']) fs.mkdirSync(path.join(dir, d));
  fs.chmodSync(path.join(dir, 'run'), 0o700);
  if (settings) {
    fs.mkdirSync(path.join(dir, 'config', 'com.velmar.launcher'), { recursive: true });
    fs.writeFileSync(path.join(dir, 'config', 'com.velmar.launcher', 'launcher-settings.json'), JSON.stringify(settings));
  }
  return dir;
}

export function homeEnv(dir) {
  return {
    HOME: path.join(dir, 'home'),
    XDG_CONFIG_HOME: path.join(dir, 'config'),
    XDG_DATA_HOME: path.join(dir, 'data'),
    XDG_CACHE_HOME: path.join(dir, 'cache'),
    XDG_RUNTIME_DIR: path.join(dir, 'run'),
  };
}

// Starts the program; resolves once its page answers on the debugging port.
export async function startLauncher({ dir, settings, env = {}, display = false, cwd, program = launcherPath } = {}) {
  const ownDir = !dir;  // a home made here goes when the program is stopped
  dir = dir || makeHome(settings);
  const port = await freePort();
  const childEnv = {
    PATH: process.env.PATH,
    ...homeEnv(dir),
    QTWEBENGINE_DISABLE_SANDBOX: '1',
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
    // Nothing of the website or the update endpoint is reachable: calls fail fast.
    VELMAR_WEBSITE_BASE: 'http://127.0.0.1:9',
    VELMAR_UPDATER_URL: 'http://127.0.0.1:9/latest.json',
    VELMAR_LAUNCHER_LOG: 'info',
    ...(display ? { DISPLAY: process.env.DISPLAY, XAUTHORITY: process.env.XAUTHORITY || '' } : { QT_QPA_PLATFORM: 'offscreen' }),
    ...env,
  };
  const proc = spawn(program, [], { env: childEnv, cwd: cwd || dir, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  proc.stdout.on('data', (d) => { output += d; });
  proc.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve(code ?? signal)));
  let browser = null;
  for (let i = 0; i < 300 && !browser; i++) {
    if (proc.exitCode !== null) throw new Error(`velmar_launcher ended early (${proc.exitCode}):\n${output}`);
    try {
      browser = await puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null });
    } catch (e) {
      await sleep(100);
    }
  }
  if (!browser) throw new Error(`no debugging port:\n${output}`);
  let page = null;
  for (let i = 0; i < 200 && !page; i++) {
    const pages = await browser.pages();
    page = pages.find((p) => p.url().startsWith('velmar://app/')) || null;
    if (!page) await sleep(50);
  }
  if (!page) throw new Error('the launcher page did not open');
  await page.waitForFunction(() => !!window.velmarHost, { timeout: 20000 });
  const launcher = {
    dir, port, proc, browser, page, exited, env: childEnv,
    output: () => output,
    // Calls core.invoke in the page; resolves {ok, value} or {ok: false, error}.
    invoke: (cmd, args) => page.evaluate(async (c, a) => {
      try { return { ok: true, value: await window.velmarHost.core.invoke(c, a) }; } catch (e) { return { ok: false, error: e }; }
    }, cmd, args),
    async stop() {
      try { browser.disconnect(); } catch (e) { /* gone already */ }
      if (proc.exitCode === null) {
        proc.kill('SIGTERM');
        const t = setTimeout(() => proc.kill('SIGKILL'), 5000);
        await exited;
        clearTimeout(t);
      }
      if (ownDir) fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  return launcher;
}

// Evaluates an expression in the launcher page over a plain debugging connection (no puppeteer attached,
// which would hold a new window's page waiting for its debugger).
export async function rawEvaluate(port, expression) {
  const WebSocket = require('ws');
  const list = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
  const target = list.find((t) => t.type === 'page' && t.url.startsWith('velmar://app/'));
  const ws = new WebSocket(target.webSocketDebuggerUrl);
  await new Promise((resolve, reject) => { ws.on('open', resolve); ws.on('error', reject); });
  const reply = await new Promise((resolve) => {
    ws.on('message', (m) => { const d = JSON.parse(m); if (d.id === 1) resolve(d); });
    ws.send(JSON.stringify({ id: 1, method: 'Runtime.evaluate', params: { expression, awaitPromise: true, returnByValue: true } }));
  });
  ws.close();
  if (reply.result.exceptionDetails) throw new Error(reply.result.exceptionDetails.text);
  return reply.result.result.value;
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
