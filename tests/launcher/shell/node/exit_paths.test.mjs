// Every way the program ends, in the real window: the tray's "Quitter", closing the window without a
// tray, a second start, a fatal start-up error; each with its exit code, the last line of its log
// written, and none of its processes (the web engine's) left running. And the tray icon's clicks: a
// left press does nothing, the release over the icon shows the window.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { startLauncher, makeHome, homeEnv, logLines, launcherPath } from './launcher.mjs';
import { startX, startTray, trayIcon, launcherWindow, viewable, windows, xrun, waitFor, descendants, alive } from './x11.mjs';

let x;
let tray;
before(async () => {
  x = await startX();
  tray = await startTray(x.display);
});
after(() => {
  tray?.kill();
  x?.proc.kill();
});

const xdo = (...args) => xrun(x.display, 'xdotool', args);

// The launcher's icon in the tray, once Qt has embedded it there.
async function iconOf() {
  const icon = await waitFor(() => trayIcon(x.display));
  assert.ok(icon, `the tray icon is shown: ${JSON.stringify(windows(x.display))}`);
  const w = windows(x.display).find((w) => w.id === icon);
  return { id: icon, cx: w.x + Math.floor(w.width / 2), cy: w.y + Math.floor(w.height / 2) };
}

// Waits for the program's end; checks its code, the last line of its log and that nothing of it runs on.
async function assertEnded(l, processes, code, lastMessage) {
  assert.equal(await l.exited, code);
  const last = logLines(l.dir).at(-1);
  assert.equal(last.fields.message, lastMessage, JSON.stringify(last));
  assert.ok(await waitFor(() => processes.every((p) => !alive(p)), 10000), `left running: ${processes.filter(alive)}`);
}

test('"Quitter" in the tray menu ends the program with 0, its last line written, nothing left running', async () => {
  const l = await startLauncher({ display: true, env: { DISPLAY: x.display } });
  try {
    const icon = await iconOf();
    const processes = descendants(l.proc.pid);
    assert.ok(processes.length > 0, 'the engine runs in processes of its own');
    const before = new Set(windows(x.display).map((w) => w.id));
    xdo('mousemove', String(icon.cx), String(icon.cy), 'click', '3');
    // The menu (a small window of the launcher's) is open: its last item is "Quitter".
    assert.ok(await waitFor(() => windows(x.display).some((w) => !before.has(w.id) && w.name === 'Nerith' && viewable(x.display, w.id))),
      'the tray menu opens');
    xdo('key', 'Up', 'Return');
    await assertEnded(l, processes, 0, 'velmar-launcher exiting');
    assert.equal(logLines(l.dir).at(-1).fields.exit_code, 0);
  } finally {
    await l.stop();
  }
});

test('a left press on the tray icon does nothing; its release over the icon shows the window', async () => {
  const l = await startLauncher({ display: true, env: { DISPLAY: x.display, VELMAR_LAUNCHER_LOG: 'info,velmar_launcher_lib::shell=debug' } });
  const trayEvents = () => logLines(l.dir).filter((e) => e.fields.message === 'tray icon event')
    .map((e) => `${e.fields.kind} ${e.fields.button} ${e.fields.state}`);
  try {
    const icon = await iconOf();
    const shown = () => { const w = launcherWindow(x.display); return !!w && viewable(x.display, w); };
    assert.ok(await waitFor(shown), 'shown at start');
    await l.page.evaluate(() => velmarHost.window.hide());
    assert.ok(await waitFor(() => !shown()), 'hidden');
    xdo('mousemove', String(icon.cx), String(icon.cy), 'mousedown', '1');
    // The press has been handled once the launcher logged it.
    assert.ok(await waitFor(() => trayEvents().includes('click left down')), trayEvents().join(', '));
    assert.equal(shown(), false, 'a press alone does not show the window');
    xdo('mouseup', '1');
    assert.ok(await waitFor(shown), 'the release shows the window');
    assert.deepEqual(trayEvents(), ['click left down', 'click left up']);
  } finally {
    await l.stop();
  }
});

test('closing the window with no tray to hide in ends the program with 0, nothing left running', async () => {
  // Offscreen there is no tray: minimizeToTray cannot keep a window nobody could bring back.
  const l = await startLauncher({ settings: { general: { minimizeToTray: true } } });
  try {
    const processes = descendants(l.proc.pid);
    l.page.evaluate(() => velmarHost.window.close()).catch(() => {});
    await assertEnded(l, processes, 0, 'velmar-launcher exiting');
  } finally {
    await l.stop();
  }
});

test('a second start hands over and ends with 0 after its own last line; the first runs on', async () => {
  const first = await startLauncher();
  try {
    // The second start ends before its engine would start: it leaves no process of its own.
    const second = spawn(launcherPath, [], { env: first.env, cwd: first.dir, stdio: 'ignore' });
    assert.equal(await new Promise((resolve) => second.on('exit', (code) => resolve(code))), 0);
    const own = logLines(first.dir).filter((e) => e.fields.message === 'another launcher is running — handed over to it, exiting');
    assert.equal(own.length, 1);
    assert.equal(first.proc.exitCode, null, 'the first instance runs on');
    assert.equal((await first.invoke('auth_status')).ok, true);
  } finally {
    await first.stop();
  }
});

test('a fatal start-up error (no display to open) ends with 101 after an ERROR line saying why', async () => {
  const dir = makeHome();
  try {
    const proc = spawn(launcherPath, [], {
      env: { PATH: process.env.PATH, ...homeEnv(dir), QTWEBENGINE_DISABLE_SANDBOX: '1', DISPLAY: ':65000' },
      cwd: dir, stdio: ['ignore', 'ignore', 'pipe'],
    });
    let stderr = '';
    proc.stderr.on('data', (d) => { stderr += d; });
    const code = await new Promise((resolve) => proc.on('exit', (c, signal) => resolve(c ?? signal)));
    assert.equal(code, 101, stderr);
    const last = logLines(dir).at(-1);
    assert.equal(last.level, 'ERROR');
    assert.match(last.fields.message, /^the desktop framework could not start: .*no Qt platform plugin could be initialized/);
    assert.match(stderr, /velmar-launcher: the desktop framework could not start/);
    assert.deepEqual(descendants(proc.pid), []);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
