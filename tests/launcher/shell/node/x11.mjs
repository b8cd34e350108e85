// An X server of the test's own (Xvfb), a tray host on it (trayer), and what the tests read of the X
// tree and of the launcher's processes.
import fs from 'node:fs';
import { spawn, execFileSync } from 'node:child_process';
import { helperReady, waitFor as waitUntil } from './launcher.mjs';

// Whether the X server of that pid serves display n: the display's lock names it, and its socket is there.
function serves(n, pid) {
  try {
    return Number(fs.readFileSync(`/tmp/.X${n}-lock`, 'utf8').trim()) === pid && fs.existsSync(`/tmp/.X11-unix/X${n}`);
  } catch {
    return false;
  }
}

// Starts Xvfb on a free display; resolves {proc, display} once it serves it. A display that another server
// took meanwhile moves on to the next; any other failure ends the start at once, in Xvfb's own words.
export async function startX() {
  for (let n = 90 + (process.pid % 400), taken = 0; ; n++) {
    if (fs.existsSync(`/tmp/.X${n}-lock`) || fs.existsSync(`/tmp/.X11-unix/X${n}`)) continue;
    const p = spawn('Xvfb', [`:${n}`, '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'pipe', 'pipe'] });
    try {
      await helperReady(p, { what: `the X server :${n}`, ready: () => serves(n, p.pid), interval: 50 });
    } catch (err) {
      p.kill();
      if (!/already (active|running)/.test(err.message) || ++taken >= 20) throw err;
      continue;
    }
    // An X server that ends under the tests says so, in its own words.
    let said = '';
    p.stderr.on('data', (d) => { said = (said + d).slice(-4096); });
    p.once('exit', (code, signal) => {
      if (!p.killed) process.stderr.write(`the X server :${n} ended (${code ?? signal}) while in use${said.trim() ? `: ${said.trim()}` : ''}\n`);
    });
    return { proc: p, display: `:${n}` };
  }
}

// Runs an X client against display; its standard output.
export const xrun = (display, cmd, args) =>
  execFileSync(cmd, args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });

// The shared wait, returning the check's last value instead of throwing when the time is up, so a
// caller can assert on it with its own message.
export const waitFor = (check, ms = 15000) => waitUntil(check, { timeout: ms, interval: 100 }).catch(() => check());

// The windows of the X tree: {id, name, width, height, depth (how deep in the tree)}.
export function windows(display) {
  return xrun(display, 'xwininfo', ['-root', '-tree']).split('\n').map((line) => {
    const m = line.match(/^(\s*)(0x[0-9a-f]+) (?:"([^"]*)"|\(has no name\)):.*\s(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)\s*$/);
    return m && { id: m[2], name: m[3] ?? null, width: Number(m[4]), height: Number(m[5]), x: Number(m[6]), y: Number(m[7]), depth: m[1].length };
  }).filter(Boolean);
}

// Whether the window is mapped and seen (a window that is gone is not).
export function viewable(display, id) {
  try {
    return /Map State: IsViewable/.test(execFileSync('xwininfo', ['-id', id], { env: { ...process.env, DISPLAY: display }, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }));
  } catch (e) {
    return false;
  }
}

// The launcher's main window (the client window titled Nerith, at least 900 wide), or null.
export function launcherWindow(display) {
  const w = windows(display).find((w) => w.name === 'Nerith' && w.width >= 900);
  return w ? w.id : null;
}

// True once a tray has taken the system tray selection of screen 0: only then does a program see a tray.
export function trayTaken(display) {
  const probe = [
    'import ctypes, sys',
    'x = ctypes.cdll.LoadLibrary("libX11.so.6")',
    'x.XOpenDisplay.restype = ctypes.c_void_p',
    'x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]',
    'x.XInternAtom.restype = ctypes.c_ulong',
    'x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]',
    'x.XGetSelectionOwner.restype = ctypes.c_ulong',
    'd = x.XOpenDisplay(None)',
    'sys.exit(0 if d and x.XGetSelectionOwner(d, x.XInternAtom(d, b"_NET_SYSTEM_TRAY_S0", 0)) else 1)',
  ].join('\n');
  try {
    execFileSync('/usr/bin/python3', ['-c', probe], { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

// A tray host along the bottom edge; resolves its process once its panel is up and it holds the tray
// selection. A tray that an earlier one still holds the selection against gives up, so stopTray waits
// until the earlier one has gone; a tray that does not come up is an error, not a test without a tray.
// The tray host is not ours: one that ends at once on a loaded display is started again (three tries),
// and its own words go into the error.
export async function startTray(display) {
  for (let attempt = 1; ; ++attempt) {
    const before = new Set(windows(display).map((w) => w.id));
    const proc = spawn('trayer', ['--edge', 'bottom', '--align', 'left', '--widthtype', 'pixel', '--width', '120', '--height', '32',
      '--SetDockType', 'false', '--SetPartialStrut', 'false', '--transparent', 'false'],
    { env: { ...process.env, DISPLAY: display }, stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    proc.stderr.on('data', (d) => { if (stderr.length < 4096) stderr += d; });
    const up = await waitFor(() => proc.exitCode !== null
      || (windows(display).some((w) => !before.has(w.id) && w.name === 'panel') && trayTaken(display)), 60000);
    if (up && proc.exitCode === null) return proc;
    proc.kill();
    const said = stderr.trim();
    if (proc.exitCode === null || attempt === 3) {
      throw new Error(`the tray host did not come up (exit code ${proc.exitCode})${said ? `: ${said}` : ''}`);
    }
    // Once it has gone, and anything of it with it.
    await waitFor(() => !windows(display).some((w) => !before.has(w.id) && w.name === 'panel') && !trayTaken(display), 30000);
  }
}

// Ends a tray host from startTray; resolves once it has gone and its panel and selection with it.
export async function stopTray(display, proc) {
  if (proc.exitCode === null && proc.signalCode === null) {
    const gone = new Promise((resolve) => proc.once('exit', resolve));
    proc.kill();
    await gone;
  }
  await waitFor(() => !windows(display).some((w) => w.name === 'panel') && !trayTaken(display), 30000);
}

// The launcher's icon in the tray host: the small window that Qt embeds there, or null.
export function trayIcon(display) {
  const all = windows(display);
  const panel = all.findIndex((w) => w.name === 'panel');
  if (panel < 0) return null;
  for (let i = panel + 1; i < all.length && all[i].depth > all[panel].depth; i++) {
    const w = all[i];
    if (w.width > 4 && w.width <= 64 && w.height > 4 && w.height <= 64 && viewable(display, w.id)) return w.id;
  }
  return null;
}

function parents() {
  const parent = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      parent.set(Number(entry), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch (e) { /* gone */ }
  }
  return parent;
}

// The processes started by pid itself.
export function children(pid) {
  return [...parents()].filter(([, pp]) => pp === pid).map(([c]) => c);
}

// Every process below pid (children, their children, ...), as pids.
export function descendants(pid) {
  const parent = parents();
  const out = [];
  const walk = (p) => { for (const [c, pp] of parent) if (pp === p) { out.push(c); walk(c); } };
  walk(pid);
  return out;
}

// Whether pid still runs (a zombie does not).
export function alive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
  } catch (e) {
    return false;
  }
}

// The live processes of the process group led by pid (a program started with a group of its own,
// tests/node/lib/qt-program.mjs): the program and every process it started, wherever those sit in the
// process tree now (the engine's helpers, started at any time, and reparented once the program ends).
// Each as {pid, ppid, command}.
export function processesOfGroup(pid) {
  const out = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const [state, ppid, pgrp] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(pgrp) !== pid || state === 'Z') continue;
      out.push({ pid: Number(entry), ppid: Number(ppid), command: fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0').join(' ').trim() });
    } catch (e) { /* gone */ }
  }
  return out;
}

// The page's render processes among those of the group led by pid: the engine forks them from its
// renderers' zygote (not the one with --no-zygote-sandbox, which starts its utility processes), whose
// command line they keep. It may keep a spare one besides the page's.
export function pageRenderers(pid) {
  const own = processesOfGroup(pid);
  const zygotes = new Set(own.filter((p) => /--type=zygote/.test(p.command) && !/--no-zygote-sandbox/.test(p.command)).map((p) => p.pid));
  return own.filter((p) => zygotes.has(p.ppid)).map((p) => p.pid);
}
