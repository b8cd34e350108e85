// A dialog that opens while the window is in view but another window has the focus is seen: the render
// pause stops the endless decor, not a dialog's entry. The demo world offers a launcher update while an
// X window of another program holds the focus; the forced-update dialog must be on the screenshot of the
// real window (its pixels), not only in the page's state.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync, spawn } from 'node:child_process';
import { binaryDir, startLauncher, settle, waitFor as waitUntil } from './launcher.mjs';
import { startX, windows, launcherWindow, viewable, xrun } from './x11.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
const repo = path.resolve(here, '..', '..', '..', '..');
const worldScript = path.join(repo, 'scripts', 'world', 'world');
const world = (...args) => execFileSync(worldScript, args, { encoding: 'utf8', env: { ...process.env, VELMAR_BINARY_DIR: binaryDir } }).trim();
const worldLauncher = path.join(binaryDir, 'world', 'bin', 'velmar_launcher');
const artifacts = path.join(binaryDir, 'artifacts', 'window');
const waitFor = (what, check, timeout = 30000) => waitUntil(check, { timeout, interval: 100, what });

let x;
let worldDir;
before(async () => {
  x = await startX();
  worldDir = world('start');
});
after(() => {
  if (worldDir) world('stop', worldDir);
  x?.proc.kill();
});

// The pixels of a part of a PNG, as [r, g, b] triples (ImageMagick's text form).
function pixels(file, { left, top, width, height }) {
  const text = execFileSync('convert', [file, '-crop', `${width}x${height}+${left}+${top}`, '+repage', '-depth', '8', 'txt:-'],
    { encoding: 'utf8', maxBuffer: 64 * 1024 * 1024 });
  return text.split('\n').slice(1).map((line) => line.match(/\((\d+),(\d+),(\d+)/)).filter(Boolean)
    .map((m) => [Number(m[1]), Number(m[2]), Number(m[3])]);
}
const near = (a, b, by) => a.every((v, i) => Math.abs(v - b[i]) <= by);

test('an update offered while another window has the focus shows its dialog on the window', async () => {
  const worldEnv = Object.fromEntries(fs.readFileSync(path.join(worldDir, 'world.env'), 'utf8').split('\n').filter(Boolean)
    .map((line) => [line.slice(0, line.indexOf('=')), line.slice(line.indexOf('=') + 1)]));
  const l = await startLauncher({
    dir: path.join(worldDir, 'launcher'),
    program: worldLauncher,
    display: true,
    env: { ...worldEnv, DISPLAY: x.display, LANGUAGE: 'fr', LANG: 'fr_FR.UTF-8' },
  });
  let other;
  try {
    const { page } = l;
    const winId = await waitFor('the launcher window', () => { const w = launcherWindow(x.display); return w && viewable(x.display, w) ? w : null; });
    await waitFor('the sign-in screen', () => page.evaluate(() => document.getElementById('screen-login').classList.contains('is-visible')
      && !document.body.classList.contains('is-booting')));
    await settle(page);
    const paused = () => page.evaluate(() => document.documentElement.classList.contains('is-render-paused'));
    xrun(x.display, 'xdotool', ['windowfocus', '--sync', winId]);
    await waitFor('the launcher with the focus', async () => !(await paused()));

    // Another program's window takes the focus; the launcher stays in view beside it.
    other = spawn('xmessage', ['-geometry', '+0+0', 'elsewhere'], { env: { ...process.env, DISPLAY: x.display }, stdio: 'ignore' });
    const otherId = await waitFor('the other window', () => { const w = windows(x.display).find((v) => v.name === 'xmessage'); return w && viewable(x.display, w.id) ? w.id : null; });
    xrun(x.display, 'xdotool', ['windowfocus', '--sync', otherId]);
    await waitFor('the render pause', paused);

    fs.mkdirSync(artifacts, { recursive: true });
    const before = path.join(artifacts, 'update-offered-unfocused-before.png');
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    xrun(x.display, 'import', ['-window', winId, before]);

    // The world offers a newer launcher; the check the launcher runs every two hours, asked for now.
    const offered = path.join(worldDir, 'offered-launcher');
    fs.writeFileSync(offered, 'a newer launcher\n');
    world('offer-update', worldDir, '9.0.0', offered);
    await page.evaluate(() => window.velmarHost.core.invoke('updater_check'));
    await waitFor('the dialog in the page', () => page.evaluate(() => document.body.classList.contains('has-forced-update')
      && !document.getElementById('forced-update').hidden));
    assert.equal(await paused(), true, 'still without the focus');
    // Its entry has run to its end (a paused one would not count as moving, and the check below catches it).
    await settle(page);
    const where = await page.evaluate(() => {
      const rect = (id) => { const r = document.getElementById(id).getBoundingClientRect(); return { left: r.left, top: r.top, width: r.width, height: r.height }; };
      const button = document.getElementById('forced-update-btn');
      return {
        scale: Number(getComputedStyle(document.documentElement).zoom) || 1,
        button: rect('forced-update-btn'),
        label: button.textContent,
        colour: getComputedStyle(button).backgroundColor.match(/\d+/g).slice(0, 3).map(Number),
        opacity: getComputedStyle(document.getElementById('forced-update')).opacity,
      };
    });
    assert.equal(where.label, 'Mettre à jour maintenant');
    const shot = path.join(artifacts, 'update-offered-unfocused.png');

    // The button's right end, inside its edges and clear of its label: the button's own colour at full
    // strength, where the sign-in screen had none (an entry stuck on its first frame leaves the dimmed deck
    // there). The engine's frames reach the window a little after the page drew them: the window's picture
    // is taken until it shows it.
    assert.equal(where.scale, 1, 'the page at its baseline size: page pixels are window pixels');
    const b = where.button;
    const area = { left: Math.round(b.left + b.width - 18), top: Math.round(b.top + 3), width: 12, height: Math.round(b.height - 6) };
    assert.equal(pixels(before, area).filter((p) => near(p, where.colour, 40)).length, 0, 'nothing of that colour there before');
    let seen = [];
    const shown = () => seen.filter((p) => near(p, where.colour, 40)).length >= seen.length * 0.8;
    await waitFor('the dialog on the window', () => {
      xrun(x.display, 'import', ['-window', winId, shot]);
      seen = pixels(shot, area);
      return seen.length > 0 && shown();
    }, 15000).catch(() => {});
    assert.ok(seen.length > 0 && shown(), `the button's colour ${where.colour} on the window (first pixel ${JSON.stringify(seen[0])}), layer opacity ${where.opacity}`);
  } finally {
    other?.kill();
    await l.stop();
  }
});
