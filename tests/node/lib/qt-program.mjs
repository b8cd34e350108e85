// Starts a Qt WebEngine program (the launcher, or the page rig's host) with its remote debugging port and
// a private home, and connects puppeteer-core to the page it shows. One start for the page scenarios, the
// window tests and the end-to-end road. A start that fails half-way stops the program and removes the home
// it made before the error reaches the caller.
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

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A loopback port that is free now, below the kernel's ephemeral range (where ports bound to 0 and the
// source ports of outgoing connections come from), so that nothing else is given it before its user binds it.
export async function freePort() {
  for (let attempt = 0; attempt < 200; attempt++) {
    const port = 20000 + Math.floor(Math.random() * 12768);
    const free = await new Promise((resolve) => {
      const srv = net.createServer();
      srv.unref();
      srv.once('error', () => resolve(false));
      srv.listen(port, '127.0.0.1', () => srv.close(() => resolve(true)));
    });
    if (free) return port;
  }
  throw new Error('no free loopback port');
}

// Polls check() until it gives a truthy value (returned) or the time is up (throws with the last error).
// An error the check throws with `final` set ends the wait at once (the thing waited for is gone).
export async function waitFor(check, { timeout = 20000, interval = 50, what = 'condition' } = {}) {
  const until = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (err) {
      if (err && err.final) throw err;
      last = err;
    }
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}${last instanceof Error ? `: ${last.message}` : ''}`);
    await sleep(interval);
  }
}

// The first line a helper wrote, once it is whole.
export const firstLine = (text) => (text.includes('\n') ? text.slice(0, text.indexOf('\n')) : null);

// Waits for a helper process (a bus, an X server, a monitor) to be ready: resolves the value that ready()
// gives for everything it has written to its standard output so far (by default its first line). ready()
// is asked on each output and, with `interval`, that often too (a helper that shows it is ready by a file
// it makes). Call it right after spawn, with the output as pipes. A helper that cannot be started, or
// that ends before it is ready, fails the wait at once with its exit status and its own words (standard
// error, then output); one that neither gets ready nor ends within the timeout fails with the words so far.
export function helperReady(proc, { what = 'the helper', ready = firstLine, timeout = 30000, interval = 0 } = {}) {
  const name = path.basename(proc.spawnfile || 'helper');
  let out = '';
  let err = '';
  const keep = (text, chunk) => (text + chunk).slice(-16384);
  return new Promise((resolve, reject) => {
    let done = false;
    let ended = false;
    let timer = null;
    let poller = null;
    const ask = () => {
      if (ended || done) return; // what it said before it ended counts as its words, not as ready
      let value;
      try { value = ready(out); } catch (e) { finish(reject, e); return; }
      if (value) finish(resolve, value);
    };
    const onOut = (chunk) => {
      out = keep(out, chunk);
      ask();
    };
    const onErr = (chunk) => { err = keep(err, chunk); };
    const words = () => {
      const said = [err.trim(), out.trim()].filter(Boolean).join('\n');
      return said ? `: ${said}` : ', saying nothing';
    };
    const failed = (how) => finish(reject, new Error(`${what}: ${name} ${how}${words()}`));
    const onError = (e) => failed(`could not be started (${e.code || e.message})`);
    // Its last words may still be on their way when it has ended: they are read up to the pipes' close
    // (which a process it left behind may hold open, so not for ever).
    const onExit = (code, signal) => {
      ended = true;
      const status = code ?? signal;
      let grace = null;
      const closed = () => { clearTimeout(grace); failed(`ended (${status}) before it was ready`); };
      proc.once('close', closed);
      grace = setTimeout(() => { proc.off('close', closed); failed(`ended (${status}) before it was ready`); }, 2000);
    };
    function finish(settle, value) {
      if (done) return;
      done = true;
      clearTimeout(timer);
      clearInterval(poller);
      proc.stdout?.off('data', onOut);
      proc.stderr?.off('data', onErr);
      proc.off('error', onError);
      proc.off('exit', onExit);
      settle(value);
    }
    proc.stdout?.on('data', onOut);
    proc.stderr?.on('data', onErr);
    proc.once('error', onError);
    proc.once('exit', onExit);
    if (proc.exitCode !== null || proc.signalCode !== null) onExit(proc.exitCode, proc.signalCode);
    timer = setTimeout(() => failed(`was not ready within ${timeout} ms`), timeout);
    if (interval) poller = setInterval(ask, interval);
  });
}

// The exit status of a process (its code, else the signal that ended it). One that could not be started
// fails at once with why, instead of leaving the wait for an exit that never comes.
export function exitOf(proc) {
  if (proc.exitCode !== null || proc.signalCode !== null) return Promise.resolve(proc.exitCode ?? proc.signalCode);
  const name = path.basename(proc.spawnfile || 'process');
  return new Promise((resolve, reject) => {
    const onExit = (code, signal) => { proc.off('error', onError); resolve(code ?? signal); };
    const onError = (e) => { proc.off('exit', onExit); reject(new Error(`${name} could not be started (${e.code || e.message})`)); };
    proc.once('exit', onExit);
    proc.once('error', onError);
  });
}

// Retries an assertion until it holds (its value is returned) or the time is up (its last failure is
// thrown): for a state the page reaches a little later. Never for an assertion that something does not happen.
export async function eventually(assertion, { timeout = 20000, interval = 50 } = {}) {
  const until = Date.now() + timeout;
  for (;;) {
    try {
      return await assertion();
    } catch (err) {
      if (Date.now() > until) throw err;
    }
    await sleep(interval);
  }
}

// A private home: HOME, the XDG folders (the runtime folder with mode 700) and, when given, the
// launcher's settings file.
export function makeHome(settings) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmar-qt-'));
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

// Waits until every finite animation and transition of the page has ended: the picture a user sees once
// things stop moving. Endless ones (spinners, the background) and paused ones do not count, nor those on
// or inside the elements `except` selects (a progress bar that fills for as long as it shows). Call it after
// the state that starts a transition is reached; it cannot know of one that the page starts later.
export function settle(page, { timeout = 20000, except = null } = {}) {
  return page.evaluate(async (limit, skip) => {
    const until = performance.now() + limit;
    // a frame, or a short wait where no frame comes (a hidden window draws none)
    const frame = () => new Promise((r) => { requestAnimationFrame(() => r()); setTimeout(r, 100); });
    const name = (a) => {
      const target = a.effect && a.effect.target;
      const where = target ? `${target.tagName.toLowerCase()}${target.id ? `#${target.id}` : ''}${target.className && typeof target.className === 'string' ? `.${target.className.trim().split(/\s+/).join('.')}` : ''}` : '?';
      return `${a.animationName || a.transitionProperty || a.constructor.name} on ${where}`;
    };
    for (;;) {
      await frame();
      await frame();
      // getAnimations() brings styles up to date first, so a transition just asked for is already listed
      const moving = document.getAnimations().filter((a) => {
        if (a.playState !== 'running') return false;
        const target = a.effect && a.effect.target;
        if (skip && target && target.closest(skip)) return false;
        const end = a.effect ? a.effect.getComputedTiming().endTime : Infinity;
        return Number.isFinite(end);
      });
      if (!moving.length) return true;
      const left = until - performance.now();
      if (left <= 0) throw new Error(`still moving: ${moving.map(name).join(', ')}`);
      await Promise.race([Promise.all(moving.map((a) => a.finished.catch(() => {}))), new Promise((r) => setTimeout(r, left))]);
    }
  }, timeout, except);
}

// Where a user would point at the element: its centre, once the element has held still for a frame and
// is the one drawn there (not covered by a splash or a dialog still fading), so that a click or a hover
// lands on it even while data arriving moves the layout.
export async function stillPoint(page, selector, { timeout = 20000 } = {}) {
  const still = await page.waitForFunction(async (sel) => {
    const el = document.querySelector(sel);
    if (!el) return false;
    const box = () => { const r = el.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; };
    const before = box();
    const cx = before[0] + before[2] / 2;
    const cy = before[1] + before[3] / 2;
    if (cx < 0 || cy < 0 || cx > innerWidth || cy > innerHeight) {
      el.scrollIntoView({ block: 'center', inline: 'center' }); // as a user scrolls to it
      return false;
    }
    await new Promise((r) => { requestAnimationFrame(() => r()); setTimeout(r, 100); });
    const after = box();
    if (after.some((v, i) => v !== before[i]) || !after[2] || !after[3]) return false;
    const moving = document.getAnimations().some((a) => a.playState === 'running' && a.effect && a.effect.target
      && a.effect.target.contains(el) && Number.isFinite(a.effect.getComputedTiming().endTime));
    if (moving) return false;
    const hit = document.elementFromPoint(after[0] + after[2] / 2, after[1] + after[3] / 2);
    if (hit && (el === hit || el.contains(hit))) return el;
    // clipped by a scrolling box, or covered for now (a splash, a dialog on its way out)
    el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    return false;
  }, { timeout, polling: 50 }, selector);
  const box = await still.asElement().boundingBox();
  await still.dispose();
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

// A mouse click on the element as a user makes it (see stillPoint). Options are puppeteer's click options.
export async function clickWhenStill(page, selector, options = {}) {
  const { x, y } = await stillPoint(page, selector);
  await page.mouse.click(x, y, options);
}

// The pointer moved onto the element (see stillPoint).
export async function hoverWhenStill(page, selector) {
  const { x, y } = await stillPoint(page, selector);
  await page.mouse.move(x, y);
}

// Starts the program and connects. Options:
//   program    the Qt program
//   args       its arguments
//   dir        a home made by the caller (kept); by default one is made here and removed by stop()
//   settings   the launcher settings file of a home made here
//   env        extra environment (a value of undefined removes a variable)
//   inheritEnv start from this process's environment (default true); false starts from PATH alone
//   display    use the caller's X display instead of the offscreen platform
//   cwd        the working folder (default: the home)
//   urlPrefix  the page to attach to (default "velmar://app/")
//   ready      an extra check run in the page before the start counts as done
//   ownGroup   the program leads a process group of its own (its pid), which every process it starts
//              joins: what of it still runs can be found after it ended
// Resolves { dir, port, proc, browser, page, env, exited, output(), stop() }.
export async function startQtProgram(options = {}) {
  const { program, args = [], settings, inheritEnv = true, display = false, urlPrefix = 'velmar://app/' } = options;
  const ownDir = !options.dir;
  const dir = options.dir || makeHome(settings);
  let proc = null;
  let browser = null;
  let output = '';
  let exited = Promise.resolve(null);

  const stop = async () => {
    try { if (browser) browser.disconnect(); } catch { /* already gone */ }
    if (proc && proc.exitCode === null && proc.signalCode === null) {
      proc.kill('SIGTERM');
      const timer = setTimeout(() => proc.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
    }
    if (ownDir) fs.rmSync(dir, { recursive: true, force: true });
  };

  const running = () => {
    if (proc.exitCode !== null || proc.signalCode !== null) {
      throw Object.assign(new Error(`${path.basename(program)} ended early (${proc.exitCode ?? proc.signalCode})`), { final: true });
    }
  };

  try {
    // Qt takes no port 0 for its debugging server, so a port is picked first; when another program binds
    // it meanwhile, the engine runs without its server and the program is started again on another port.
    let port;
    let env;
    let endedEarly;
    for (let attempt = 0; ; attempt++) {
      port = await freePort();
      env = {
        ...(inheritEnv ? process.env : { PATH: process.env.PATH }),
        ...homeEnv(dir),
        QTWEBENGINE_DISABLE_SANDBOX: '1',
        QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
        ...(display ? { DISPLAY: process.env.DISPLAY, XAUTHORITY: process.env.XAUTHORITY || '' } : { QT_QPA_PLATFORM: 'offscreen' }),
        ...(options.env || {}),
      };
      for (const k of Object.keys(env)) if (env[k] === undefined) delete env[k];
      if (!fs.existsSync(program)) throw new Error(`${program} is not built`);
      output = '';
      const child = spawn(program, args, { env, cwd: options.cwd || dir, stdio: ['ignore', 'pipe', 'pipe'], detached: !!options.ownGroup });
      proc = child;
      const keep = (chunk) => { output = (output + chunk.toString()).slice(-50000); };
      child.stdout.on('data', keep);
      child.stderr.on('data', keep);
      exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve(code ?? signal)));
      const closed = new Promise((resolve) => child.once('close', resolve));
      const spawnFailed = new Promise((_, reject) => child.once('error', reject));
      spawnFailed.catch(() => {});
      // A program that ends before its start is done fails the start at once, once its last words are read
      // (up to its pipes' close, which a process it left behind may hold open, so not for ever).
      endedEarly = exited.then(async (status) => {
        let grace;
        await Promise.race([closed, new Promise((resolve) => { grace = setTimeout(resolve, 2000); })]);
        clearTimeout(grace);
        throw new Error(`${path.basename(program)} ended early (${status})`);
      });
      endedEarly.catch(() => {});
      const state = await Promise.race([spawnFailed, endedEarly, waitFor(async () => {
        running();
        if (/Cannot start http server for devtools/.test(output)) return 'taken';
        const res = await fetch(`http://127.0.0.1:${port}/json/version`);
        return res.ok && 'up';
      }, { timeout: 30000, interval: 100, what: 'the remote debugging port' })]);
      if (state === 'up') break;
      if (attempt >= 4) throw new Error(`the debugging server found its port taken ${attempt + 1} times`);
      child.kill('SIGKILL');
      await exited;
    }
    const untilEnded = (waiting) => Promise.race([endedEarly, waiting]);
    browser = await untilEnded(puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null }));
    const page = await untilEnded(waitFor(async () => {
      running();
      return (await browser.pages()).find((p) => p.url().startsWith(urlPrefix));
    }, { timeout: 30000, what: `a page under ${urlPrefix}` }));
    await untilEnded(waitFor(() => { running(); return page.evaluate(() => document.readyState === 'complete'); }, { what: 'the page load' }));
    if (options.ready) await untilEnded(waitFor(() => { running(); return page.evaluate(options.ready); }, { what: 'the page to be ready' }));
    return { dir, port, proc, browser, page, env, exited, output: () => output, stop };
  } catch (err) {
    await stop();
    err.message += `\n--- ${path.basename(program || '?')} output ---\n${output}`;
    throw err;
  }
}
