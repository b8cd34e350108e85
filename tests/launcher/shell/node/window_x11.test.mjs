// The real window on an X server (Xvfb): size, frame and minimum from the window manager's view, a
// screenshot of it, and closing into a tray (trayer) when minimizeToTray is on.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { startLauncher, makeHome, launcherPath, binaryDir, settle, bootShown, logLines, exitOf } from './launcher.mjs';
import { startX, startTray, stopTray, xrun, launcherWindow as launcherWindowOn, waitFor as waitForValue } from './x11.mjs';

let xvfb;
let display;

const x = (cmd, args) => xrun(display, cmd, args);
const launcherWindow = () => launcherWindowOn(display);
const waitFor = (check) => waitForValue(check, 30000);

// True while a process runs the script (the fake browser), as seen in /proc.
function handlerRunning(script) {
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0').includes(script)) return true;
    } catch { /* gone */ }
  }
  return false;
}

before(async () => { ({ proc: xvfb, display } = await startX()); process.env.DISPLAY = display; });
after(() => { xvfb?.kill(); });

test('the window is frameless, 1100 x 700, centred, at least 900 x 600, and draws its page', async () => {
  // A saved window state is restored at creation; the setup hook's size and centring come after it and win.
  const dir = makeHome();
  const stateFile = path.join(dir, 'config', 'com.velmar.launcher', '.window-state.json');
  fs.mkdirSync(path.dirname(stateFile), { recursive: true });
  fs.writeFileSync(stateFile, JSON.stringify({ main: { width: 1300, height: 820, x: 5, y: 7, maximized: false, fullscreen: false } }));
  const l = await startLauncher({ dir, display: true });
  try {
    await l.page.waitForFunction(() => document.readyState === 'complete');
    const id = await waitFor(() => {
      const w = launcherWindow();
      return w && /Map State: IsViewable/.test(x('xwininfo', ['-id', w])) ? w : null;
    });
    assert.ok(id, 'the launcher window is mapped');
    const info = x('xwininfo', ['-id', id]);
    assert.match(info, /Width: 1100\b/);
    assert.match(info, /Height: 700\b/);
    assert.match(info, /Absolute upper-left X:\s+250\b/);
    assert.match(info, /Absolute upper-left Y:\s+150\b/);
    const motif = x('xprop', ['-id', id, '_MOTIF_WM_HINTS']);
    const hints = motif.split('=')[1].split(',').map((v) => Number(v.trim()));
    assert.ok(hints[0] & 2, 'decorations are specified');
    assert.equal(hints[2], 0, 'no decorations');
    assert.match(x('xprop', ['-id', id, 'WM_NORMAL_HINTS']), /minimum size: 900 by 600/);
    // A screenshot of the real window, kept with the build and checked not blank. The page's frame reaches
    // the window some time after the page has drawn it (a busy machine draws it in software), so the window
    // is taken until it shows the page; a window that never does fails.
    await l.page.waitForFunction(bootShown, { timeout: 30000 });
    await settle(l.page);
    const out = path.join(binaryDir, 'test-artifacts');
    fs.mkdirSync(out, { recursive: true });
    const shot = path.join(out, 'launcher-window.png');
    let deviation = 0;
    await waitFor(() => {
      x('import', ['-window', id, shot]);
      // One flat colour reads as "nan".
      deviation = Number(x('convert', [shot, '-format', '%[fx:standard_deviation]', 'info:'])) || 0;
      return deviation > 0.02;
    });
    assert.ok(deviation > 0.02, `the screenshot shows something (deviation ${deviation})`);
    const size = x('identify', ['-format', '%wx%h', shot]);
    assert.equal(size, '1100x700');
    // Xvfb has no GPU (a software OpenGL at most): the window is drawn in software end to end, and it is drawn.
    const software = logLines(dir).find((e) => e.fields.message === 'no usable GPU — drawing the window in software');
    assert.ok(software && software.fields.renderer, 'the launcher says how it draws');
    assert.equal(await l.page.evaluate(() => document.documentElement.classList.contains('is-without-gpu')), true);
    // Closing (minimizeToTray off) ends the program and saves the window's state.
    l.page.evaluate(() => velmarHost.window.close()).catch(() => {});
    assert.equal(await l.exited, 0);
    const saved = JSON.parse(fs.readFileSync(stateFile, 'utf8')).main;
    assert.deepEqual([saved.width, saved.height, saved.x, saved.y, saved.maximized, saved.fullscreen], [1100, 700, 250, 150, false, false]);
  } finally {
    await l.stop();
  }
});

test('with a tray and minimizeToTray on, closing hides the window and a second start brings it back', async () => {
  const tray = await startTray(display);
  const l = await startLauncher({ display: true, settings: { general: { minimizeToTray: true } } });
  try {
    const viewable = () => { const w = launcherWindow(); return w && /IsViewable/.test(x('xwininfo', ['-id', w])); };
    assert.ok(await waitFor(viewable), 'shown at start');
    l.page.evaluate(() => velmarHost.window.close()).catch(() => {});
    assert.ok(await waitFor(() => !viewable()), 'hidden after the close');
    // the close has been handled: a program that was ending would answer no more
    assert.equal((await l.invoke('auth_status')).ok, true, 'still running');
    assert.equal(l.proc.exitCode, null, 'still running');
    const second = spawn(launcherPath, [], { env: l.env, cwd: l.dir, stdio: 'ignore' });
    assert.equal(await exitOf(second), 0);
    assert.ok(await waitFor(viewable), 'shown again by the second start');
  } finally {
    await l.stop();
    await stopTray(display, tray);
  }
});

test('links meant for a new window and the opener go to the system handler; other schemes never', async () => {
  const l0dir = fs.mkdtempSync(path.join('/tmp', 'velmar-browser-'));
  const record = path.join(l0dir, 'opened.txt');
  const fake = path.join(l0dir, 'browser.sh');
  fs.writeFileSync(fake, `#!/bin/sh\nprintf '%s\\n' "$@" >> '${record}'\n`);
  fs.chmodSync(fake, 0o755);
  const l = await startLauncher({ display: true, env: { BROWSER: fake } });
  const opened = () => (fs.existsSync(record) ? fs.readFileSync(record, 'utf8').split('\n').filter(Boolean) : []);
  try {
    await l.page.evaluate(() => velmarHost.opener.openUrl('https://example.test/open?x=1'));
    await l.page.evaluate(() => {
      // above the page's own fixed layers, so the clicks reach the links
      document.body.insertAdjacentHTML('beforeend',
        '<div style="position:fixed;left:300px;top:300px;z-index:100">' +
        '<a id="blank" target="_blank" href="https://example.test/blank">b</a>' +
        '<a id="ctrl" href="http://example.test/ctrl">c</a>' +
        '<a id="file" target="_blank" href="file:///etc/hostname">f</a>' +
        '<a id="handled" target="_blank" href="https://example.test/handled">h</a></div>');
      document.getElementById('handled').addEventListener('click', (e) => e.preventDefault());
    });
    await l.page.click('#blank');
    await l.page.keyboard.down('Control');
    await l.page.click('#ctrl');
    await l.page.keyboard.up('Control');
    await l.page.click('#file');
    await l.page.click('#handled');
    // The links' requests and this last one are taken in order: once its handler has run, every earlier
    // one has been started, and once no handler runs any more, every line is written.
    await l.page.evaluate(() => velmarHost.opener.openUrl('https://example.test/last'));
    await waitFor(() => opened().includes('https://example.test/last'));
    await waitFor(() => !handlerRunning(fake));
    assert.deepEqual(opened().sort(), ['http://example.test/ctrl', 'https://example.test/blank', 'https://example.test/last',
      'https://example.test/open?x=1']);
    assert.equal(l.page.url(), 'velmar://app/index.html');
  } finally {
    await l.stop();
    fs.rmSync(l0dir, { recursive: true, force: true });
  }
});

// The programs the opener starts (the browser, the file manager) are handed the standard streams and
// nothing else, every signal at its default and none blocked, and each is waited for once it ends.
test('the opener starts its programs fresh and leaves no zombie behind', async () => {
  const dir = fs.mkdtempSync(path.join('/tmp', 'velmar-opener-'));
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  fs.symlinkSync(path.join(binaryDir, 'tests', 'velmar_child_report'), path.join(bin, 'xdg-open'));
  const report = path.join(dir, 'report.jsonl');
  const reports = () => (fs.existsSync(report) ? fs.readFileSync(report, 'utf8').split('\n').filter(Boolean).map((s) => JSON.parse(s)) : []);
  const l = await startLauncher({ display: true, env: { PATH: `${bin}:${process.env.PATH}`, VELMAR_CHILD_REPORT: report } });
  try {
    await l.page.evaluate(() => velmarHost.opener.openUrl('https://example.test/open'));
    assert.deepEqual(await l.invoke('log_open_folder'), { ok: true, value: null });
    await waitFor(() => reports().length === 2);
    const logs = path.join(l.dir, 'data', 'Velmar', 'logs');
    assert.deepEqual(reports().map((r) => r.argv).sort(), [[`file://${logs}`], ['https://example.test/open']]);
    for (const r of reports()) {
      assert.deepEqual(Object.keys(r.fds).sort(), ['0', '1', '2'], JSON.stringify(r.fds));
      assert.equal(r.SigIgn, '0000000000000000', 'no signal ignored');
      assert.equal(r.SigBlk, '0000000000000000', 'no signal blocked');
    }
    // Reaped: a child that ended and was never waited for keeps its entry as a zombie.
    for (const r of reports()) assert.ok(await waitFor(() => !fs.existsSync(`/proc/${r.pid}`)), `process ${r.pid} reaped`);
  } finally {
    await l.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
