// Every way the program ends, in the real window: the tray's "Quitter", closing the window without a
// tray, a second start, a fatal start-up error; each with its exit code, the last line of its log
// written, and none of its processes (the web engine's) left running. And the tray icon's clicks: a
// left press does nothing, the release over the icon shows the window, a right click only opens the menu.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { spawn } from 'node:child_process';
import { startLauncher, makeHome, homeEnv, logLines, launcherPath, stillPoint, bootShown, exitOf } from './launcher.mjs';
import { startX, startTray, stopTray, trayIcon, launcherWindow, viewable, windows, xrun, waitFor, processesOfGroup } from './x11.mjs';

let x;
before(async () => { x = await startX(); });
after(() => { x?.proc.kill(); });

const xdo = (...args) => xrun(x.display, 'xdotool', args);

// Runs body with a tray host on the display, ended after it.
async function withTray(body) {
  const tray = await startTray(x.display);
  try {
    await body();
  } finally {
    await stopTray(x.display, tray);
  }
}

// The launcher's icon in the tray, once Qt has embedded it there.
async function iconOf() {
  const icon = await waitFor(() => trayIcon(x.display));
  assert.ok(icon, `the tray icon is shown: ${JSON.stringify(windows(x.display))}`);
  const w = windows(x.display).find((w) => w.id === icon);
  return { id: icon, cx: w.x + Math.floor(w.width / 2), cy: w.y + Math.floor(w.height / 2) };
}

// The tray menu while it is open: a top-level window of the launcher's besides the main one, mapped,
// that is no tooltip (the icon's tooltip comes up while the pointer rests on it). Qt marks the tray's
// menu as a normal window, not as a popup menu.
function menuOpen() {
  const all = windows(x.display);
  const main = all.find((w) => w.id === launcherWindow(x.display));
  return all.some((w) => w.name === 'Nerith' && w.width < 900 && (!main || w.depth === main.depth) && viewable(x.display, w.id)
    && !/_NET_WM_WINDOW_TYPE_TOOLTIP/.test(xrun(x.display, 'xprop', ['-id', w.id, '_NET_WM_WINDOW_TYPE'])));
}

// The engine runs in processes of its own, in the launcher's process group.
function assertEngineRuns(l) {
  const own = processesOfGroup(l.proc.pid);
  assert.ok(own.some((p) => /QtWebEngineProcess/.test(p.command)), `the engine's processes: ${JSON.stringify(own)}`);
}

// Waits for the program's end; checks its code, the last of its start and end lines and that no process
// of the run (the engine's helpers included, whenever they were started) runs on. Background tasks run
// until the process leaves, so one of theirs (an update check failing) may still come after the end line.
async function assertEnded(l, code, lastMessage) {
  assert.equal(await l.exited, code);
  const last = logLines(l.dir).filter((e) => /^velmar-launcher /.test(e.fields.message)).at(-1);
  assert.deepEqual([last.fields.message, last.fields.exit_code], [lastMessage, code], JSON.stringify(last));
  assert.ok(await waitFor(() => processesOfGroup(l.proc.pid).length === 0, 10000), `left running: ${JSON.stringify(processesOfGroup(l.proc.pid))}`);
}

const shown = () => { const w = launcherWindow(x.display); return !!w && viewable(x.display, w); };

test('"Quitter" in the tray menu ends the program with 0, its last line written, nothing left running', async () => {
  await withTray(async () => {
    const l = await startLauncher({ display: true, env: { DISPLAY: x.display } });
    try {
      const icon = await iconOf();
      assertEngineRuns(l);
      xdo('mousemove', String(icon.cx), String(icon.cy), 'click', '3');
      assert.ok(await waitFor(menuOpen), 'the tray menu opens');
      // Its last item is "Quitter".
      xdo('key', 'Up', 'Return');
      await assertEnded(l, 0, 'velmar-launcher exiting');
    } finally {
      await l.stop();
    }
  });
});

test('tray clicks: a left press does nothing, its release over the icon shows the window, a right click only opens the menu', async () => {
  await withTray(async () => {
    const l = await startLauncher({ display: true, env: { DISPLAY: x.display, VELMAR_LAUNCHER_LOG: 'info,velmar_launcher_lib::shell=debug' } });
    const trayEvents = () => logLines(l.dir).filter((e) => e.fields.message === 'tray icon event')
      .map((e) => `${e.fields.kind} ${e.fields.button} ${e.fields.state}`);
    const hide = async () => {
      await l.page.evaluate(() => velmarHost.window.hide());
      assert.ok(await waitFor(() => !shown()), 'hidden');
    };
    try {
      const icon = await iconOf();
      assert.ok(await waitFor(shown), 'shown at start');
      await hide();

      xdo('mousemove', String(icon.cx), String(icon.cy), 'mousedown', '1');
      // The press has been handled once the launcher logged it.
      assert.ok(await waitFor(() => trayEvents().includes('click left down')), trayEvents().join(', '));
      assert.equal(shown(), false, 'a press alone does not show the window');
      xdo('mouseup', '1');
      assert.ok(await waitFor(shown), 'the release shows the window');
      assert.deepEqual(trayEvents(), ['click left down', 'click left up']);

      // The right button opens the menu and nothing else; its "Ouvrir" shows the window. (A press of
      // another button between two left presses also keeps them from making a double click.)
      await hide();
      const openFromMenu = async () => {
        xdo('mousemove', String(icon.cx), String(icon.cy), 'click', '3');
        assert.ok(await waitFor(menuOpen), 'the tray menu opens');
        // Taken in order: the events before the right click have been handled too.
        assert.equal(shown(), false, 'the window stays hidden');
        xdo('key', 'Down', 'Return');
        assert.ok(await waitFor(shown), '"Ouvrir" shows the window');
        assert.ok(await waitFor(() => !menuOpen()), 'the menu closes');
      };
      await openFromMenu();
      assert.deepEqual(trayEvents(), ['click left down', 'click left up', 'click right up']);

      // A press whose release comes away from the icon is no click.
      await hide();
      xdo('mousemove', String(icon.cx), String(icon.cy), 'mousedown', '1');
      assert.ok(await waitFor(() => trayEvents().length === 4), trayEvents().join(', '));
      xdo('mousemove', '800', '400', 'mouseup', '1');
      await openFromMenu();
      assert.deepEqual(trayEvents().slice(3), ['click left down', 'click right up'], 'no click of the left release away from the icon');
      assert.equal(l.proc.exitCode, null, 'still running');
    } finally {
      await l.stop();
    }
  });
});

test("closing the window from the page's title bar with no tray to hide in ends the program with 0, nothing left running", async () => {
  // No tray host on the display: minimizeToTray cannot keep a window nobody could bring back.
  const l = await startLauncher({ display: true, env: { DISPLAY: x.display }, settings: { general: { minimizeToTray: true } } });
  try {
    assert.ok(await waitFor(shown), 'shown');
    await l.page.waitForFunction(bootShown, { timeout: 30000 });
    assertEngineRuns(l);
    // The close button as a user presses it: a click of the X pointer at its place on the screen.
    const { x: bx, y: by } = await stillPoint(l.page, '[data-win-cmd="close"]');
    const info = xrun(x.display, 'xwininfo', ['-id', launcherWindow(x.display)]);
    const left = Number(info.match(/Absolute upper-left X:\s+(-?\d+)/)[1]);
    const top = Number(info.match(/Absolute upper-left Y:\s+(-?\d+)/)[1]);
    xdo('mousemove', String(Math.round(left + bx)), String(Math.round(top + by)), 'click', '1');
    await assertEnded(l, 0, 'velmar-launcher exiting');
  } finally {
    await l.stop();
  }
});

test('a second start hands over and ends with 0 after its own last line; the first runs on', async () => {
  const first = await startLauncher();
  try {
    // The second start ends before its engine would start: it leaves no process of its own.
    const second = spawn(launcherPath, [], { env: first.env, cwd: first.dir, stdio: 'ignore', detached: true });
    assert.equal(await exitOf(second), 0);
    assert.deepEqual(processesOfGroup(second.pid), []);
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
      cwd: dir, stdio: ['ignore', 'ignore', 'pipe'], detached: true,
    });
    let stderr = '';
    proc.stderr.on('data', (d) => { stderr += d; });
    const code = await exitOf(proc);
    assert.equal(code, 101, stderr);
    const last = logLines(dir).at(-1);
    assert.equal(last.level, 'ERROR');
    assert.match(last.fields.message, /^the desktop framework could not start: .*no Qt platform plugin could be initialized/);
    assert.match(stderr, /velmar-launcher: the desktop framework could not start/);
    assert.deepEqual(processesOfGroup(proc.pid), []);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a start of the real window that ends before its page is up fails the start at once, in its own words', async () => {
  await assert.rejects(startLauncher({ display: true, env: { DISPLAY: ':65000' } }), (err) => {
    // its end itself, not a wait for the debugging port that ran out meanwhile
    assert.match(err.message, /^velmar_launcher ended early \(101\)\n/);
    assert.match(err.message, /velmar-launcher: the desktop framework could not start/);
    return true;
  });
});
