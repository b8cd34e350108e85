// What an idle launcher costs: the cores the real window uses while nothing happens, on the sign-in
// screen, the main screen, unfocused, and hidden to the tray, each beside two floors taken in the same run
// right after it: the same page with nothing animating (the render pause's class set while the window keeps
// the focus: every animation stands still) and the same page with the animated background taken out.
//
// usage: scripts/with-test-services node bench/idle_cost.mjs [--seconds 30] [--reduced-motion]
//        [--artifacts DIR] [--launcher PATH] [--only sign-in,main,unfocused,hidden] [--profile DIR]
//
// Starts its own X server (Xvfb, 1600 x 1000, software rendering as on a machine without a usable GPU),
// a tray host (trayer), the demo world and the world's launcher with minimizeToTray on, signs in through
// the world's stand-in browser, and drives the window over Qt WebEngine's debugging port. CPU time is
// utime + stime of the launcher and every process below it (Qt WebEngine's renderer and GPU processes),
// read from /proc over each window of --seconds. --reduced-motion runs the whole road with the engine's
// forced reduced-motion preference. Screenshots of each state go to DIR (default build/artifacts/idle).
// The background floor removes the background's nodes and host class over the debugging port and mounts it
// again afterwards; the product has no way to start without it. Frames per second are the frames the
// engine's compositor drew over 3 s (a trace of its "viz" category), taken after each window.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { binaryDir, logLines, settle, sleep, startLauncher, waitFor } from '../tests/launcher/shell/node/launcher.mjs';
import { descendants, launcherWindow, startTray, startX, trayIcon, viewable, windows, xrun } from '../tests/launcher/shell/node/x11.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..');
const args = process.argv.slice(2);
const opt = (name, fallback) => { const i = args.indexOf(name); return i >= 0 ? args[i + 1] : fallback; };
const seconds = Number(opt('--seconds', '30'));
const reducedMotion = args.includes('--reduced-motion');
const artifacts = path.resolve(opt('--artifacts', path.join(binaryDir, 'artifacts', 'idle')));
const program = opt('--launcher', path.join(binaryDir, 'world', 'bin', 'velmar_launcher'));
const profile = opt('--profile', null); // a folder: perf records the launcher's processes in each state with the background
const only = new Set(opt('--only', 'sign-in,main,unfocused,hidden').split(','));
const TICKS = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100;

// CPU ticks used so far by a process (all its threads), with its kind: launcher, renderer, gpu, utility.
function sample(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split(/[\0 ]/); // the engine rewrites its title
    const type = (cmd.find((a) => a.startsWith('--type=')) || '--type=launcher').slice(7);
    return { ticks: Number(f[11]) + Number(f[12]), type };
  } catch {
    return null; // gone
  }
}

function snapshot(pids) {
  const out = new Map();
  for (const pid of pids) { const s = sample(pid); if (s) out.set(pid, s); }
  return out;
}

// Cores used by the launcher's processes (by kind) and by the X server over `seconds`.
async function measure(launcherPid, xPid) {
  const pids = () => [launcherPid, ...descendants(launcherPid)];
  const before = snapshot([...pids(), xPid]);
  const t0 = process.hrtime.bigint();
  await sleep(seconds * 1000);
  const after = snapshot([...new Set([...pids(), ...before.keys()])]);
  const wall = Number(process.hrtime.bigint() - t0) / 1e9;
  const byType = {};
  let x = 0;
  for (const [pid, s] of after) {
    const used = (s.ticks - (before.get(pid)?.ticks ?? 0)) / TICKS / wall;
    if (pid === xPid) x = used;
    else byType[s.type] = (byType[s.type] || 0) + used;
  }
  const total = Object.values(byType).reduce((a, b) => a + b, 0);
  return { total, byType, x };
}

// Frames the compositor drew per second over `ms`, from a trace of the engine's display compositor.
async function framesPerSecond(page, ms = 3000) {
  await page.tracing.start({ categories: ['viz'] });
  await sleep(ms);
  const events = JSON.parse((await page.tracing.stop()).toString()).traceEvents;
  return events.filter((e) => e.name === 'DirectRenderer::DrawFrame' && e.ph !== 'E').length / (ms / 1000);
}

const readLines = (file) => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []);

async function main() {
  const loadAtStart = os.loadavg()[0];
  fs.mkdirSync(artifacts, { recursive: true });
  const { proc: xvfb, display } = await startX();
  const xPid = xvfb.pid;
  process.env.DISPLAY = display;
  const tray = await startTray(display);
  const world = execFileSync(path.join(repo, 'scripts', 'world', 'world'), ['start'], { encoding: 'utf8' }).trim();
  const worldEnv = Object.fromEntries(fs.readFileSync(path.join(world, 'world.env'), 'utf8').split('\n').filter(Boolean)
    .map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]));
  const env = {
    ...worldEnv,
    DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS || '',
    LANGUAGE: 'fr', LANG: 'fr_FR.UTF-8',
    BROWSER: path.join(repo, 'scripts', 'world', 'browser.py'),
    WORLD_BROWSER_LOG: path.join(world, 'browser.jsonl'),
    PYTHONDONTWRITEBYTECODE: '1',
    ...(reducedMotion ? { QTWEBENGINE_CHROMIUM_FLAGS: '--force-prefers-reduced-motion' } : {}),
  };
  // Closing hides the window to the tray.
  const settingsDir = path.join(worldEnv.XDG_CONFIG_HOME, 'com.velmar.launcher');
  fs.mkdirSync(settingsDir, { recursive: true });
  fs.writeFileSync(path.join(settingsDir, 'launcher-settings.json'), JSON.stringify({ general: { minimizeToTray: true } }));
  let launcher;
  let other;
  let drawn = 'with a GPU';
  const rows = [];
  try {
    launcher = await startLauncher({ dir: path.join(world, 'launcher'), program, env, display: true });
    const { page } = launcher;
    const winId = await waitFor(() => { const w = launcherWindow(display); return w && viewable(display, w) ? w : null; },
      { what: 'the launcher window' });
    const paused = () => page.evaluate(() => document.documentElement.classList.contains('is-render-paused'));
    const focusLauncher = async () => {
      xrun(display, 'xdotool', ['windowfocus', '--sync', winId]);
      await waitFor(async () => !(await paused()), { what: 'the window to take the focus' });
    };
    const visible = (id) => page.evaluate((i) => {
      const e = document.getElementById(i);
      return !!e && e.classList.contains('is-visible') && getComputedStyle(e).opacity === '1'
        && !document.body.classList.contains('is-booting');
    }, id);
    const shot = (name) => {
      try { xrun(display, 'import', ['-window', winId, path.join(artifacts, `${name}${reducedMotion ? '-reduced' : ''}.png`)]); } catch { /* hidden */ }
    };
    const unmount = () => page.evaluate(() => {
      for (const n of document.querySelectorAll('.vmbg-aurora, .vmbg-fx')) n.remove();
      document.body.classList.remove('vmbg-host');
    });
    const remount = () => page.evaluate(() => {
      document.body.classList.add('vmbg-host');
      const tag = document.querySelector('script[data-asset-base]');
      window.velmarBackground.mount({ assetBase: tag.getAttribute('data-asset-base') });
    });
    // The render pause's class, set by hand while the window keeps the focus: nothing animates.
    const still = (on) => page.evaluate((v) => {
      const root = document.documentElement;
      if (v) { window.__benchHadPause = root.classList.contains('is-render-paused'); root.classList.add('is-render-paused'); }
      else if (!window.__benchHadPause) root.classList.remove('is-render-paused');
    }, on);
    const take = async (what) => {
      const m = await measure(launcher.proc.pid, xPid);
      m.fps = await framesPerSecond(page);
      process.stderr.write(`  ${what}: ${m.total.toFixed(2)} cores, ${m.fps.toFixed(1)} frames/s, load ${os.loadavg()[0].toFixed(1)}\n`);
      return m;
    };
    const state = async (name, shown) => {
      if (!only.has(name)) return;
      process.stderr.write(`${name}:\n`);
      // a change just made (the pause's hidden stars) reaches the window first
      const drawn = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      if (shown) { await drawn(); shot(name); }
      let perf = null;
      if (profile) {
        fs.mkdirSync(profile, { recursive: true });
        const pids = [launcher.proc.pid, ...descendants(launcher.proc.pid)].join(',');
        perf = spawn('perf', ['record', '-F', '199', '-g', '-p', pids, '-o', path.join(profile, `${name}.data`)], { stdio: 'ignore' });
      }
      const withBg = await take('as shipped');
      if (perf) { perf.kill('SIGINT'); await new Promise((r) => perf.once('exit', r)); }
      await still(true);
      const stillFloor = await take('nothing animating');
      await still(false);
      await unmount();
      if (shown) { await drawn(); shot(`${name}-floor`); }
      const floor = await take('without the background');
      await remount();
      rows.push({ state: name, withBg, still: stillFloor, floor, paused: await paused(), visibility: await page.evaluate(() => document.visibilityState) });
    };

    await waitFor(() => visible('screen-login'), { timeout: 30000, what: 'the sign-in screen' });
    // How the window is drawn: without a usable GPU the launcher draws it in software end to end.
    const software = logLines(path.join(world, 'launcher')).find((l) => l.fields.message === 'no usable GPU — drawing the window in software');
    if (software) drawn = `in software (OpenGL renderer: ${software.fields.renderer})`;
    if (await page.evaluate(() => document.documentElement.classList.contains('is-without-gpu'))) drawn += ', panels on still backdrops';
    await focusLauncher();
    await settle(page);
    // The first seconds after the start cost more (images decoded, tiles drawn for the first time): a window
    // of warm-up first, not counted.
    if (only.has('sign-in')) await take('warm-up (not counted)');
    await state('sign-in', true);

    await page.click('#login-btn');
    await waitFor(() => visible('screen-main'), { timeout: 30000, what: 'the main screen' });
    if (!readLines(env.WORLD_BROWSER_LOG).some((v) => v.callback && v.signed_in)) throw new Error('the sign-in did not complete');
    await focusLauncher();
    await settle(page);
    await state('main', true);

    // Another window takes the focus; the launcher stays in view behind it.
    other = spawn('xmessage', ['-geometry', '+0+0', 'idle'], { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' });
    const otherId = await waitFor(() => { const w = windows(display).find((x) => x.name === 'xmessage'); return w && viewable(display, w.id) ? w.id : null; },
      { what: 'the other window' });
    xrun(display, 'xdotool', ['windowfocus', '--sync', otherId]);
    await waitFor(paused, { what: 'the render pause after losing the focus' });
    await state('unfocused', true);

    await focusLauncher();
    // Without an icon in the tray the close would end the program.
    await waitFor(() => trayIcon(display), { what: "the launcher's icon in the tray" });
    page.evaluate(() => window.velmarHost.window.close()).catch(() => {});
    // Qt may take the X window away altogether.
    await waitFor(() => { try { return !viewable(display, winId); } catch { return true; } }, { what: 'the window hidden to the tray' });
    await waitFor(async () => (await paused()) && (await page.evaluate(() => document.visibilityState)) === 'hidden',
      { what: 'the hidden page' }).catch(() => {});
    await state('hidden', false);
  } catch (err) {
    if (launcher) err.message += `\n--- launcher exit ${launcher.proc.exitCode ?? launcher.proc.signalCode}, output ---\n${launcher.output().slice(-3000)}`;
    throw err;
  } finally {
    if (launcher) await launcher.stop();
    other?.kill();
    tray.kill();
    xvfb.kill();
    execFileSync(path.join(repo, 'scripts', 'world', 'world'), ['stop', world]);
  }

  const f = (v) => v.toFixed(2);
  const kinds = (m) => Object.entries(m.byType).sort().map(([k, v]) => `${k} ${f(v)}`).join(', ');
  console.log(`idle cost over ${seconds} s per state, cores (1.00 = one core busy)${reducedMotion ? ', forced reduced motion' : ''}; ${os.cpus().length} cores, load ${loadAtStart.toFixed(1)} at the start, ${os.loadavg()[0].toFixed(1)} at the end`);
  console.log(`the window drawn ${drawn}`);
  console.log('each state beside its floors, same run: "still" = the same page with nothing animating, "no bg" = without the animated background');
  console.log('state       shipped   still   above still   no bg   frames/s (shipped/still/no bg)   X server   page paused, visibility');
  for (const r of rows) {
    console.log(`${r.state.padEnd(10)}  ${f(r.withBg.total).padStart(7)}  ${f(r.still.total).padStart(6)}  ${f(r.withBg.total - r.still.total).padStart(12)}  ${f(r.floor.total).padStart(6)}`
      + `   ${[r.withBg, r.still, r.floor].map((m) => m.fps.toFixed(1)).join('/').padEnd(30)}   ${f(r.withBg.x).padStart(8)}   ${r.paused}, ${r.visibility}`);
    console.log(`            by process: shipped ${kinds(r.withBg)}; still ${kinds(r.still)}; no bg ${kinds(r.floor)}`);
  }
  fs.writeFileSync(path.join(artifacts, `idle-cost${reducedMotion ? '-reduced' : ''}.json`), JSON.stringify({ seconds, reducedMotion, rows }, null, 2));
  console.log(`screenshots and numbers: ${artifacts}`);
}

main().catch((err) => { console.error(err); process.exit(1); });
