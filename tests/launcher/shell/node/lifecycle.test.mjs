// The program's life: the start-up order in its log, the graphics switches handed to the engine, a
// second start handing over to the first, and the close request.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { startLauncher, makeHome, logLines, launcherPath, waitFor, exitOf } from './launcher.mjs';

function childEnvironments(pid) {
  const out = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid !== pid) continue;
      const env = Object.fromEntries(fs.readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0').filter(Boolean)
        .map((kv) => [kv.slice(0, kv.indexOf('=')), kv.slice(kv.indexOf('=') + 1)]));
      out.push(env);
    } catch (e) { /* gone */ }
  }
  return out;
}

test('start-up: .env first, then the first log line, then the graphics switches for the engine', async () => {
  const dir = makeHome({ general: { hardwareAcceleration: false } });
  // The working folder's .env sets the log filter and a stale switch value; the executable's folder has none.
  fs.writeFileSync(path.join(dir, '.env'),
    '\uFEFFVELMAR_LAUNCHER_LOG=debug\r\nWEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS=--enable-gpu\r\n');
  fs.chmodSync(path.join(dir, '.env'), 0o600);
  const l = await startLauncher({ dir, env: { VELMAR_LAUNCHER_LOG: undefined } });
  try {
    const lines = await waitFor(() => {
      const all = logLines(dir);
      return all.some((x) => x.fields.message.startsWith('hardware acceleration')) && all;
    }, { what: 'the graphics line in the log' });
    assert.equal(lines[0].fields.message, 'velmar-launcher starting up');
    assert.equal(lines[0].level, 'INFO');
    assert.deepEqual(Object.keys(lines[0].fields), ['message']);
    const gpu = lines.findIndex((x) => x.fields.message === 'hardware acceleration OFF — disabling GPU compositing');
    assert.ok(gpu > 0, 'the graphics line follows the first line');
    assert.equal(lines[gpu].fields.target, 'settings');
    // The filter of the .env governs from the start: debug lines are written.
    await l.invoke('log_from_webview', { payload: { level: 'debug', message: 'page debug line', fields: {} } });
    await waitFor(() => logLines(dir).some((x) => x.level === 'DEBUG'), { what: 'a debug line: the .env filter lets it pass' });
    // The engine's processes were started with the three switches in both variables.
    const engines = childEnvironments(l.proc.pid).filter((e) => 'QTWEBENGINE_CHROMIUM_FLAGS' in e || 'WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS' in e);
    assert.ok(engines.length > 0, 'an engine process inherits the environment');
    for (const e of engines) {
      assert.equal(e.WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS, '--disable-gpu --disable-software-rasterizer --disable-gpu-compositing');
      assert.match(e.QTWEBENGINE_CHROMIUM_FLAGS, /--disable-gpu --disable-software-rasterizer --disable-gpu-compositing/);
    }
  } finally {
    await l.stop();
  }
});

test('a .env passed over as unsafe gets one WARN line with its path and reason, after the first line', async () => {
  const dir = makeHome();
  // umask 002 makes a user's own file group-writable: not trusted, and no longer passed over in silence.
  fs.writeFileSync(path.join(dir, '.env'), 'VELMAR_LAUNCHER_LOG=debug\n');
  fs.chmodSync(path.join(dir, '.env'), 0o664);
  const l = await startLauncher({ dir, cwd: path.join(dir, 'home'), env: { VELMAR_LAUNCHER_LOG: undefined } });
  try {
    const lines = logLines(dir);
    assert.equal(lines[0].fields.message, 'velmar-launcher starting up');
    assert.deepEqual([lines[1].level, lines[1].fields.message, lines[1].fields.path, lines[1].fields.reason, lines[1].fields.target],
      ['WARN', 'environment file passed over — its variables are not applied', path.join(dir, '.env'), 'writable by group or others', 'settings']);
    assert.equal(lines.filter((x) => x.fields.message === lines[1].fields.message).length, 1);
    assert.ok(!lines.some((x) => x.level === 'DEBUG'), 'the file set nothing');
  } finally {
    await l.stop();
  }
});

// The arguments of a second start are ignored: whatever their size (past the 1 MiB the running one
// reads), the hidden window comes back.
const secondStarts = [
  { name: 'no arguments', args: [] },
  { name: 'arguments past 1 MiB', args: Array.from({ length: 12 }, (_, i) => String.fromCharCode(97 + i).repeat(120 * 1024)) },
];
for (const { name, args } of secondStarts) {
  test(`a second start (${name}) hands over to the first, which shows its window, and ends with 0`, async () => {
    const first = await startLauncher();
    try {
      await first.page.evaluate(() => velmarHost.window.hide());
      await first.page.waitForFunction(() => document.visibilityState === 'hidden', { timeout: 30000 });
      const second = spawn(launcherPath, args, { env: first.env, cwd: first.dir, stdio: 'ignore' });
      const code = await exitOf(second);
      assert.equal(code, 0);
      await first.page.waitForFunction(() => document.visibilityState === 'visible', { timeout: 30000 });
      assert.equal(first.proc.exitCode, null, 'the first instance keeps running');
    } finally {
      await first.stop();
    }
  });
}

test('a stale socket of a crashed instance does not stop the next start', async () => {
  const dir = makeHome();
  fs.writeFileSync(path.join(dir, 'run', 'com.velmar.launcher.sock'), '');
  const l = await startLauncher({ dir });
  assert.equal((await l.invoke('auth_status')).ok, true);
  await l.stop();
});

test('close: the window closes and the process ends, unless it can hide in a tray', async () => {
  // Without a tray (offscreen) minimizeToTray must not leave an unreachable hidden window.
  for (const minimizeToTray of [false, true]) {
    const l = await startLauncher({ settings: { general: { minimizeToTray } } });
    l.page.evaluate(() => velmarHost.window.close()).catch(() => {});
    // a deadlock guard, not a speed: the engine's shutdown takes its time on a loaded machine
    const code = await Promise.race([l.exited, new Promise((r) => { setTimeout(() => r('still running'), 60000).unref(); })]);
    assert.equal(code, 0, `minimizeToTray ${minimizeToTray}`);
    await l.stop();
  }
});

test("the page's storage survives an end of the program and a new start", async () => {
  const dir = makeHome();
  let l = await startLauncher({ dir });
  // a key of the test's own: the page rewrites its language key from the launcher's setting at start
  await l.page.evaluate(() => { localStorage.setItem('velmar.storage-probe', 'kept'); });
  l.page.evaluate(() => velmarHost.window.close()).catch(() => {});
  assert.equal(await l.exited, 0);
  l = await startLauncher({ dir });
  try {
    assert.equal(await l.page.evaluate(() => localStorage.getItem('velmar.storage-probe')), 'kept');
    assert.equal(await l.page.evaluate(() => location.origin), 'velmar://app');
  } finally {
    await l.stop();
  }
});
