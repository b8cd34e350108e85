// The restart after an installed launcher update, in the real window against the demo world: the world
// offers a signed copy of the world's launcher, the page's install command downloads and installs it over
// the running program (a copy in a folder of the test's own, never the build output), and the launcher
// restarts in place. Checked: the log says so, the process image is the new file under the same pid, the
// old engine's processes are gone, the restarted launcher shows its page and owns the single-instance
// socket, and it ends with 0 after its last line.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync, spawn } from 'node:child_process';
import { binaryDir, exitOf, logLines, rawEvaluate, startLauncher, waitFor } from './launcher.mjs';
import { alive, descendants, processesOfGroup } from './x11.mjs';

const repo = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..', '..', '..', '..');
const worldScript = path.join(repo, 'scripts', 'world', 'world');
const worldLauncher = path.join(binaryDir, 'world', 'bin', 'velmar_launcher');
const world = (...args) => execFileSync(worldScript, args, { encoding: 'utf8', env: { ...process.env, VELMAR_BINARY_DIR: binaryDir } }).trim();

const messages = (dir) => logLines(dir).map((l) => l.fields.message);
const ino = (p) => fs.statSync(p).ino;
// The value of an expression in the page, or null while no page answers.
const inPage = (port, expression) => rawEvaluate(port, expression).catch(() => null);

test('an installed update replaces the program, which restarts in place and runs as the only launcher', async () => {
  const worldDir = world('start');
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'velmar-restart-'));
  let l;
  try {
    const worldEnv = Object.fromEntries(fs.readFileSync(path.join(worldDir, 'world.env'), 'utf8').split('\n').filter(Boolean)
      .map((line) => [line.slice(0, line.indexOf('=')), line.slice(line.indexOf('=') + 1)]));
    const program = path.join(tmp, 'bin', 'velmar_launcher');
    fs.mkdirSync(path.dirname(program));
    fs.copyFileSync(worldLauncher, program);
    fs.chmodSync(program, 0o755);
    const built = fs.statSync(worldLauncher);
    const dir = path.join(worldDir, 'launcher');
    l = await startLauncher({ dir, program, env: { ...worldEnv, LANGUAGE: 'fr', LANG: 'fr_FR.UTF-8' } });
    const { pid } = l.proc;

    // The start-up check has found nothing: the install below is the page's, not the automatic one.
    await waitFor(() => messages(dir).includes('no update'), { timeout: 30000, what: 'the start-up update check' });
    const engine = descendants(pid);
    assert.ok(engine.length > 0, 'the engine runs in processes of its own');
    const before = { image: ino(`/proc/${pid}/exe`), file: ino(program), lines: logLines(dir).length };
    assert.equal(before.image, before.file, 'the launcher runs from its copy');

    world('offer-update', worldDir, '1.3.0', worldLauncher);
    // Not answered when the restart happens.
    await l.page.evaluate(() => { window.velmarHost.core.invoke('updater_install_now').catch(() => {}); });
    const later = () => logLines(dir).slice(before.lines);
    // Once the package is on its way the install has read the offer: the restarted launcher must find none,
    // or it would install again at its own start.
    await waitFor(async () => later().some((e) => e.fields.message === 'update installed; restarting')
      || ((await inPage(l.port, "window.velmarHost.core.invoke('updater_status')")) || {}).bytes_done > 0,
    { timeout: 60000, what: 'the download of the update' });
    world('offer-update', worldDir, 'none');

    const started = await waitFor(() => {
      const i = later().findIndex((e) => e.fields.message === 'velmar-launcher starting up');
      return i >= 0 && later().slice(0, i + 1);
    }, { timeout: 60000, what: 'the restarted launcher\'s start line' });
    assert.deepEqual(started.map((e) => e.fields.message).filter((m) => /install|restart|exiting|starting/.test(m)),
      ['update installed; restarting', 'velmar-launcher restarting', 'velmar-launcher starting up']);
    // The old program's last line, written before the exec.
    assert.deepEqual([started.at(-2).fields.message, started.at(-2).fields.exit_code], ['velmar-launcher restarting', 0]);

    // The same process (execv keeps the pid) now runs the new file; the build output was never touched.
    assert.equal(l.proc.exitCode, null, 'the process did not end');
    assert.notEqual(ino(program), before.file, 'the copy was replaced');
    assert.equal(ino(`/proc/${pid}/exe`), ino(program), 'the process image is the installed file');
    assert.ok(fs.readFileSync(program).equals(fs.readFileSync(worldLauncher)), 'the installed file is the offered package');
    const after = fs.statSync(worldLauncher);
    assert.deepEqual([after.ino, after.mtimeMs, after.size], [built.ino, built.mtimeMs, built.size]);

    // The old engine ended; what runs below the launcher now is the new program's own.
    const ended = await waitFor(() => engine.every((p) => !alive(p)), { timeout: 15000 }).catch(() => false);
    assert.ok(ended, `the old engine's processes left running: ${engine.filter(alive)}`);
    // (Ended, the old ones stay as zombies of the pid until it ends: the new program never started them.)
    await waitFor(() => descendants(pid).some((p) => alive(p) && !engine.includes(p)), { timeout: 30000, what: 'the new engine' });

    // The restarted launcher's page shows, and its own start-up check finds no update.
    await waitFor(() => inPage(l.port, "!!window.velmarHost && document.readyState === 'complete'"
      + " && document.getElementById('screen-login').classList.contains('is-visible')"), { timeout: 30000, what: 'the restarted page' });
    const restarted = () => logLines(dir).slice(before.lines + started.length);
    await waitFor(() => restarted().some((e) => ['no update', 'update available', 'boot check failed'].includes(e.fields.message)),
      { timeout: 30000, what: 'the restarted launcher\'s start-up check' });
    assert.equal(restarted().find((e) => ['no update', 'update available', 'boot check failed'].includes(e.fields.message)).fields.message, 'no update');
    const status = await rawEvaluate(l.port, "window.velmarHost.core.invoke('updater_status')");
    assert.deepEqual([status.installing, status.finished, status.available_version, status.error], [false, false, null, null]);

    // The single-instance socket is the restarted launcher's: a second start hands over to it and ends.
    const second = spawn(program, [], { env: l.env, cwd: l.dir, stdio: 'ignore' });
    assert.equal(await exitOf(second), 0);
    assert.equal(restarted().filter((e) => e.fields.message === 'another launcher is running — handed over to it, exiting').length, 1);
    assert.equal(l.proc.exitCode, null, 'the restarted launcher runs on');

    // Closing the window (no tray offscreen) ends it with 0 after its last line, nothing of either
    // program left running.
    inPage(l.port, 'window.velmarHost.window.close()');
    assert.equal(await l.exited, 0);
    const last = logLines(dir).at(-1);
    assert.deepEqual([last.fields.message, last.fields.exit_code], ['velmar-launcher exiting', 0]);
    const gone = await waitFor(() => processesOfGroup(pid).length === 0, { timeout: 10000 }).catch(() => false);
    assert.ok(gone, `left running: ${JSON.stringify(processesOfGroup(pid))}`);
  } finally {
    await l?.stop();
    world('stop', worldDir);
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});
