// Starts a Qt program that shows the launcher's page (by default the test host velmar_page_host with
// its fake window.velmarHost), offscreen, and connects puppeteer-core to it over Qt WebEngine's
// remote debugging port. The page runs in the product's own engine (Chromium 102).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..', '..');
export const buildDir = process.env.VELMAR_BINARY_DIR || path.join(repoRoot, 'build');

export function artifactsDir() {
  const dir = process.env.VELMAR_ARTIFACTS_DIR || path.join(buildDir, 'artifacts');
  fs.mkdirSync(path.join(dir, 'screens'), { recursive: true });
  return dir;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(check, { timeout = 10000, interval = 50, what = 'condition' } = {}) {
  const until = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}${last instanceof Error ? `: ${last.message}` : ''}`);
    await sleep(interval);
  }
}

async function devtoolsReady(port, child) {
  return waitFor(async () => {
    if (child.exitCode !== null) throw new Error(`program exited with ${child.exitCode}`);
    const res = await fetch(`http://127.0.0.1:${port}/json/version`);
    return res.ok;
  }, { timeout: 30000, interval: 100, what: 'the remote debugging port' });
}

// Starts the program and connects. Options:
//   program   path of the Qt program (default $VELMAR_PAGE_HOST or build/bin/velmar_page_host)
//   args      its arguments
//   setup     the fake host's initial set-up ({replies, storage, language, platform}), written to a
//             JSON file named by VELMAR_PAGE_REPLIES; the browser language defaults to "fr-FR"
//   env       extra environment
//   urlPrefix the page to attach to (default "velmar://app")
export async function startPage(options = {}) {
  const program = options.program || process.env.VELMAR_PAGE_HOST || path.join(buildDir, 'bin', 'velmar_page_host');
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'velmar-page-'));
  const runtime = path.join(home, 'runtime');
  fs.mkdirSync(runtime, { mode: 0o700 });
  const setupFile = path.join(home, 'fake-host.json');
  // French, the reference language, unless the test names another browser language
  fs.writeFileSync(setupFile, JSON.stringify({ language: 'fr-FR', ...(options.setup || {}) }));
  const port = await freePort();
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_RUNTIME_DIR: runtime,
    QT_QPA_PLATFORM: 'offscreen',
    QTWEBENGINE_DISABLE_SANDBOX: '1',
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
    VELMAR_PAGE_REPLIES: setupFile,
    ...(options.env || {}),
  };
  const child = spawn(program, options.args || [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  const keep = (chunk) => { output = (output + chunk.toString()).slice(-20000); };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);

  let browser;
  const close = async () => {
    try { if (browser) browser.disconnect(); } catch { /* already gone */ }
    if (child.exitCode === null) {
      child.kill('SIGTERM');
      await Promise.race([new Promise((r) => child.once('exit', r)), sleep(5000)]);
      if (child.exitCode === null) child.kill('SIGKILL');
    }
    fs.rmSync(home, { recursive: true, force: true });
  };

  try {
    await devtoolsReady(port, child);
    browser = await puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null });
    const prefix = options.urlPrefix || 'velmar://app';
    const page = await waitFor(async () => (await browser.pages()).find((p) => p.url().startsWith(prefix)),
      { timeout: 30000, what: `a page under ${prefix}` });
    await waitFor(() => page.evaluate(() => document.readyState === 'complete'), { what: 'the page load' });
    return new PageSession({ browser, page, child, home, close, output: () => output });
  } catch (err) {
    await close();
    err.message += `\n--- program output ---\n${output}`;
    throw err;
  }
}

// One started page with helpers over the fake host.
export class PageSession {
  constructor({ browser, page, child, home, close, output }) {
    this.browser = browser;
    this.page = page;
    this.child = child;
    this.home = home;
    this.close = close;
    this.output = output;
  }

  // Runs fn(arg) in every later document before its own scripts; answers an id for removeInitScript.
  async addInitScript(fn, arg) {
    if (!this.cdp) {
      this.cdp = await this.page.target().createCDPSession();
      await this.cdp.send('Page.enable');
    }
    const source = `(${fn.toString()})(${JSON.stringify(arg === undefined ? null : arg)});`;
    const { identifier } = await this.cdp.send('Page.addScriptToEvaluateOnNewDocument', { source });
    return identifier;
  }

  async removeInitScript(identifier) {
    if (this.cdp && identifier) await this.cdp.send('Page.removeScriptToEvaluateOnNewDocument', { identifier });
  }

  // Reloads the page with extra fake-host set-up applied before any page script runs; it replaces
  // the set-up of the previous reload (the initial set-up of startPage always applies first).
  async reload(setup = {}) {
    await this.removeInitScript(this.reloadScript);
    this.reloadScript = await this.addInitScript((extra) => {
      if (window.__fakeHost) window.__fakeHost.configure(extra);
      else window.__velmarFakeExtra = extra;
    }, setup);
    await this.page.reload({ waitUntil: 'load' });
  }

  calls(name) {
    return this.page.evaluate((n) => (n ? window.__fakeHost.callsOf(n) : window.__fakeHost.calls), name || null);
  }

  clearCalls() {
    return this.page.evaluate(() => window.__fakeHost.clearCalls());
  }

  setReply(name, entry) {
    return this.page.evaluate((n, e) => window.__fakeHost.setReply(n, e), name, entry);
  }

  emit(name, payload) {
    return this.page.evaluate((n, p) => window.__fakeHost.emit(n, p), name, payload === undefined ? null : payload);
  }

  release(name, entry) {
    return this.page.evaluate((n, e) => window.__fakeHost.release(n, e), name, entry || {});
  }

  focus(focused) {
    return this.page.evaluate((f) => window.__fakeHost.focus(f), focused);
  }

  // The page log lines sent through log_from_webview.
  async logs() {
    return (await this.calls('log_from_webview')).map((c) => c.args.payload);
  }

  waitFor(fn, ...args) {
    // generous: the machines that run the suite may be busy
    return this.page.waitForFunction(fn, { timeout: 20000, polling: 50 }, ...args);
  }

  async screenshot(name) {
    const file = path.join(artifactsDir(), 'screens', `${name}.png`);
    await this.page.screenshot({ path: file });
    return file;
  }
}

// The width and height of a PNG file.
export function pngSize(file) {
  const buf = fs.readFileSync(file);
  return { width: buf.readUInt32BE(16), height: buf.readUInt32BE(20) };
}
