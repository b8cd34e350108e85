// Starts a Qt program that shows the launcher's page (by default the test host velmar_page_host with
// its fake window.velmarHost), offscreen, and connects puppeteer-core to it over Qt WebEngine's
// remote debugging port. The page runs in the product's own engine (Chromium 102).
import fs from 'node:fs';
import path from 'node:path';
import { buildDir, makeHome, settle, startQtProgram } from './qt-program.mjs';

export { repoRoot, buildDir, freePort, sleep, waitFor, eventually, settle, stillPoint, clickWhenStill, hoverWhenStill } from './qt-program.mjs';

export function artifactsDir() {
  const dir = process.env.VELMAR_ARTIFACTS_DIR || path.join(buildDir, 'artifacts');
  fs.mkdirSync(path.join(dir, 'screens'), { recursive: true });
  return dir;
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
  const home = makeHome();
  const setupFile = path.join(home, 'fake-host.json');
  // French, the reference language, unless the test names another browser language
  // VELMAR_PAGE_TIMER_SCALE=N (a check of the scenarios themselves): the page's timers and animations run
  // N times slower, as a fast machine's test sees them.
  const timerScale = Number(process.env.VELMAR_PAGE_TIMER_SCALE) || 1;
  fs.writeFileSync(setupFile, JSON.stringify({ language: 'fr-FR', ...(timerScale !== 1 ? { timerScale } : {}), ...(options.setup || {}) }));
  let started;
  try {
    started = await startQtProgram({
      program,
      args: options.args || [],
      env: { VELMAR_PAGE_REPLIES: setupFile, ...(options.env || {}) },
      dir: home,
      urlPrefix: options.urlPrefix || 'velmar://app',
    });
  } catch (err) {
    fs.rmSync(home, { recursive: true, force: true });
    throw err;
  }
  if (timerScale !== 1) {
    const cdp = await started.page.target().createCDPSession();
    await cdp.send('Animation.enable');
    await cdp.send('Animation.setPlaybackRate', { playbackRate: 1 / timerScale });
  }
  const close = async () => {
    await started.stop();
    fs.rmSync(home, { recursive: true, force: true });
  };
  return new PageSession({ browser: started.browser, page: started.page, child: started.proc, home, close, output: started.output });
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

  // Resolves once no finite animation or transition runs in the page (see settle in qt-program.mjs).
  settle(options) {
    return settle(this.page, options);
  }

  // Resolves once the boot splash has gone and the named screen ("main" or "login") is shown and still:
  // from then on a click lands where the page draws it.
  async booted(screen) {
    await this.waitFor((id) => (!id || document.getElementById(id).classList.contains('is-visible'))
      && !document.body.classList.contains('is-booting'), screen ? `screen-${screen}` : null);
    await this.settle();
  }

  // The picture once every transition has ended (options as for settle).
  async screenshot(name, options) {
    const file = path.join(artifactsDir(), 'screens', `${name}.png`);
    await this.settle(options);
    await this.page.screenshot({ path: file });
    return file;
  }
}

// The width and height of a PNG file.
export function pngSize(file) {
  const buf = fs.readFileSync(file);
  return { width: buf.readUInt32BE(16), height: buf.readUInt32BE(20) };
}
