// The whole road through the real window, driven over Qt WebEngine's remote debugging port: boot, sign-in
// through the (stand-in) system browser, the launcher up to date against the world's update endpoint, the
// forced-update dialog once the world demands a newer launcher, install, PLAY, the game client connecting,
// asking for a game token and opening the shop's checkout page, the client exiting and the window coming
// back, then sign-out. Starts the demo world and the
// world's velmar_launcher itself, saves a screenshot at each step and checks what the run left behind.
//
// usage: node tests/e2e/road.mjs [--artifacts DIR] [--launcher PATH]
// Runs under the caller's display (xvfb-run, a desktop, or QT_QPA_PLATFORM=offscreen); exits non-zero on a
// failed step. The launcher's refresh token goes to a Secret Service session of the run's own
// (scripts/with-test-services), so no other test can touch it.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { binaryDir, clickWhenStill, logLines, settle, sleep, startLauncher, startSecretService, waitFor as waitUntil } from '../launcher/shell/node/launcher.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..', '..');

const args = process.argv.slice(2);
const opt = (name, fallback) => { const i = args.indexOf(name); return i >= 0 ? args[i + 1] : fallback; };
const artifacts = path.resolve(opt('--artifacts', path.join(binaryDir, 'artifacts', 'road')));
const program = opt('--launcher', path.join(binaryDir, 'world', 'bin', 'velmar_launcher'));

// The shared wait, with the road's order of arguments: what, the check, the time limit.
const waitFor = (what, check, timeout = 20000) => waitUntil(check, { timeout, interval: 100, what });
const readLines = (file) => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []);
function filesUnder(dir) {
  const out = [];
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p); else out.push(path.relative(dir, p));
    }
  };
  if (fs.existsSync(dir)) walk(dir);
  return out;
}

let step = 0;
let page;
async function shot(name) {
  step += 1;
  const file = path.join(artifacts, `${String(step).padStart(2, '0')}-${name}.png`);
  try {
    await settle(page);
    await page.screenshot({ path: file });
  } catch (err) { console.log(`  (no screenshot ${name}: ${err.message})`); return; }
  console.log(`  screenshot ${file}`);
}
// A screen counts once it is shown and its fade-in has ended.
const visible = (id) => page.evaluate((i) => {
  const e = document.getElementById(i);
  return !!e && e.classList.contains('is-visible') && getComputedStyle(e).opacity === '1';
}, id);
// Ready for a click: the screen shown, the boot splash gone and nothing moving any more.
async function ready(id, what, timeout) {
  await waitFor(what, async () => (await visible(id)) && page.evaluate(() => !document.body.classList.contains('is-booting')), timeout);
  await settle(page);
}
const pageVisibility = () => page.evaluate(() => document.visibilityState);
const invoke = (cmd, args) => page.evaluate((c, a) => window.velmarHost.core.invoke(c, a), cmd, args);
// The settings dialog's footer status and its kind.
const settingsFoot = () => page.evaluate(() => {
  const f = document.getElementById('settings-foot-status');
  return { text: f.textContent, ok: f.classList.contains('is-ok'), error: f.classList.contains('is-error') };
});
// The forced-update dialog as the user sees it.
const forcedUpdate = () => page.evaluate(() => {
  const byId = (i) => document.getElementById(i);
  const b = byId('forced-update-btn');
  return {
    shown: !byId('forced-update').hidden && document.body.classList.contains('has-forced-update'),
    title: byId('forced-update-title').textContent,
    lead: byId('forced-update-lead').textContent,
    button: b.hidden ? null : { text: b.textContent, disabled: b.disabled },
    hint: byId('forced-update-hint').hidden ? null : byId('forced-update-hint').textContent,
  };
});
// The settings dialog's "check now" button of the launcher's updates, clicked where the page draws it.
async function checkLauncherUpdate() {
  await page.evaluate(() => {
    const rows = Array.from(document.querySelectorAll('#settings-content .settings__row'));
    const row = rows.find((r) => r.querySelector('.settings__label-text').textContent === 'Vérifier maintenant');
    row.querySelector('.settings__control button').id = 'road-update-check';
  });
  await clickWhenStill(page, '#road-update-check');
}
async function playButton() {
  return page.evaluate(() => {
    const b = document.getElementById('play-btn');
    return b ? { state: b.dataset.state || '', text: b.textContent.replace(/\s+/g, ' ').trim(), disabled: b.disabled } : null;
  });
}

async function main() {
  fs.mkdirSync(artifacts, { recursive: true });
  for (const f of fs.readdirSync(artifacts)) if (f.endsWith('.png')) fs.rmSync(path.join(artifacts, f));
  const world = execFileSync(path.join(repo, 'scripts', 'world', 'world'), ['start'], { encoding: 'utf8' }).trim();
  const worldEnv = Object.fromEntries(fs.readFileSync(path.join(world, 'world.env'), 'utf8').split('\n').filter(Boolean)
    .map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]));
  const clientRecord = path.join(world, 'client');
  const clientExit = path.join(world, 'client-exit');
  // A Secret Service of its own: in the session every test shares, another test's sign-out or reset
  // removed the refresh token this run stored, and its sign-out then had nothing to revoke.
  const services = await startSecretService();
  const env = {
    ...worldEnv,
    DBUS_SESSION_BUS_ADDRESS: services.address,
    VELMAR_LAUNCHER_LOG: 'debug',
    LANGUAGE: 'fr', LANG: 'fr_FR.UTF-8',
    BROWSER: path.join(repo, 'scripts', 'world', 'browser.py'),
    WORLD_BROWSER_LOG: path.join(world, 'browser.jsonl'),
    FAKE_CLIENT_DOVI: '1',
    PYTHONDONTWRITEBYTECODE: '1',
    FAKE_CLIENT_LIB: path.join(repo, 'tests', 'launcher', 'dovi'),
    FAKE_CLIENT_RECORD: clientRecord,
    FAKE_CLIENT_HOLD: clientExit,
    // The client buys something: the launcher has the world's checkout page opened in the browser.
    FAKE_CLIENT_SHOP: 'gems-500|4242',
  };
  console.log(`world: ${world}`);
  let launcher;
  let failed = null;
  try {
    launcher = await startLauncher({ dir: path.join(world, 'launcher'), program, env, display: !!process.env.DISPLAY });
    page = launcher.page;

    console.log('boot: the sign-in screen');
    await ready('screen-login', 'the sign-in screen', 30000);
    await shot('sign-in');

    console.log('sign-in through the browser page');
    await page.click('#login-btn');
    await waitFor('the main screen after sign-in', () => visible('screen-main'), 30000);
    const visit = readLines(env.WORLD_BROWSER_LOG).find((v) => v.callback);
    if (!visit || !visit.signed_in) throw new Error(`the browser did not complete the sign-in: ${JSON.stringify(readLines(env.WORLD_BROWSER_LOG))}`);
    await waitFor('the nickname', () => page.evaluate(() => (document.getElementById('profile-nickname') || {}).textContent === 'Aria'));
    await shot('signed-in');

    console.log('the launcher is up to date');
    const launcherDir = path.join(world, 'launcher');
    const bootCheck = await waitFor('the start-up update check', () => logLines(launcherDir)
      .find((l) => l.fields.message === 'no update' || l.fields.message === 'boot check failed'), 20000);
    if (bootCheck.fields.message !== 'no update') throw new Error(`the start-up update check failed: ${bootCheck.fields.error}`);
    await clickWhenStill(page, '#settings-btn');
    await waitFor('the settings dialog', () => page.evaluate(() => !document.getElementById('settings-modal').hidden));
    await clickWhenStill(page, '.settings__tab[data-tab="updates"]');
    await checkLauncherUpdate();
    const checked = await waitFor('the update check from the settings', async () => {
      const f = await settingsFoot();
      return (f.ok || f.error) && f.text !== 'Vérification…' && f.text;
    }, 30000);
    if (checked !== 'Vérification terminée.') throw new Error(`the update check did not succeed: ${checked}`);
    const upToDate = await invoke('updater_status');
    if (upToDate.error !== null || upToDate.available_version !== null || upToDate.min_version_violation)
      throw new Error(`the launcher is not up to date: ${JSON.stringify(upToDate)}`);
    if ((await forcedUpdate()).shown) throw new Error('the forced-update dialog shows for an up-to-date launcher');
    // The connection test reaches every endpoint of the world, the update endpoint as the updater does.
    const probes = await invoke('network_test_connection');
    const updateProbe = probes.find((p) => p.name === 'CDN des mises à jour');
    if (!probes.every((p) => p.reachable) || !updateProbe || updateProbe.status !== 204)
      throw new Error(`the connection test does not reach the world: ${JSON.stringify(probes)}`);
    await shot('launcher-up-to-date');

    console.log('forced update: the world demands a newer launcher');
    execFileSync(path.join(repo, 'scripts', 'world', 'world'), ['min-version', world, '9.0.0']);
    await checkLauncherUpdate();
    await waitFor('the forced-update dialog', async () => (await forcedUpdate()).shown, 30000);
    // The settings dialog stays above the lock and closes as ever; the keyboard then lands in the forced-update dialog.
    await page.keyboard.press('Escape');
    await waitFor('the settings dialog to close', () => page.evaluate(() => document.getElementById('settings-modal').hidden));
    await waitFor('the focus in the forced-update dialog',
      () => page.evaluate(() => document.getElementById('forced-update').contains(document.activeElement)));
    const outdated = await invoke('updater_status');
    if (!outdated.min_version_violation) throw new Error(`no minimum-version violation in ${JSON.stringify(outdated)}`);
    const dialog = await forcedUpdate();
    const expected = {
      shown: true,
      title: 'Mise à jour requise',
      lead: 'Cette version du launcher est obsolète. Réinstalle depuis le site officiel.',
      button: { text: 'Indisponible', disabled: true },
      hint: 'Réinstalle le launcher depuis le site officiel.',
    };
    if (JSON.stringify(dialog) !== JSON.stringify(expected)) throw new Error(`the forced-update dialog shows ${JSON.stringify(dialog)}`);
    await shot('forced-update');
    // The dialog has no close control and the settings' gear is behind it: a later check (the one the launcher
    // runs every two hours, asked for now) that finds the launcher no longer outdated hides it.
    execFileSync(path.join(repo, 'scripts', 'world', 'world'), ['min-version', world, 'none']);
    await invoke('updater_check');
    await waitFor('the forced-update dialog to close', async () => !(await forcedUpdate()).shown);
    await ready('screen-main', 'the main screen again');

    console.log('install');
    await waitFor('the install button', async () => (await playButton())?.state === 'not-installed', 30000);
    await shot('not-installed');
    await page.click('#play-btn');
    let sawProgress = false;
    await waitFor('the installed game', async () => {
      const b = await playButton();
      if (!sawProgress && b && b.state === 'downloading') { sawProgress = true; await shot('installing'); }
      return b && b.state === 'ready';
    }, 60000);
    if (!fs.existsSync(path.join(worldEnv.VELMAR_GAME_INSTALL_DIR, 'installed-manifest.json'))) throw new Error('no installed manifest after the install');
    await shot('installed');

    console.log('PLAY');
    await page.click('#play-btn');
    const record = await waitFor('the game client to ask for its game token',
      () => { const f = filesUnder(world).find((n) => n.startsWith('client.') && n.endsWith('.json')); return f && JSON.parse(fs.readFileSync(path.join(world, f), 'utf8')); }, 30000);
    if (!record.connect || !record.connect.success) throw new Error(`the client did not connect: ${JSON.stringify(record)}`);
    if (!record.auth_getGameToken || !record.auth_getGameToken.success) throw new Error(`no game token for the client: ${JSON.stringify(record)}`);
    const issued = readLines(path.join(world, 'website', 'issued.jsonl'));
    if (!issued.some((i) => i.kind === 'game' && i.value === record.auth_getGameToken.success)) throw new Error('the game token is not the one the website minted');
    await waitFor('the window to hide while the game runs', async () => (await pageVisibility()) === 'hidden', 15000);
    console.log('  the client connected and got its game token; the window is hidden');
    if (!record.shop || record.shop.success !== 'ignore') throw new Error(`the shop key was not answered "ignore": ${JSON.stringify(record.shop)}`);
    // The checkout page, over https from the world's own authority, loaded in the browser.
    const checkout = await waitFor('the checkout page in the browser', () => readLines(env.WORLD_BROWSER_LOG)
      .find((v) => typeof v.opened === 'string' && v.opened.includes('/shop/checkout/')), 20000);
    const shop = new URL(worldEnv.VELMAR_UPDATER_URL);
    if (checkout.opened !== `https://${shop.host}/shop/checkout/gems-500` || checkout.status !== 200 || checkout.title !== 'Boutique')
      throw new Error(`the checkout page did not open: ${JSON.stringify(checkout)}`);
    console.log(`  the shop's checkout page opened: ${checkout.opened}`);

    console.log('the client exits');
    fs.writeFileSync(clientExit, '');
    await waitFor('the window to come back', async () => (await pageVisibility()) === 'visible', 20000);
    await waitFor('the play button again', async () => (await playButton())?.state === 'ready', 20000);
    await shot('window-back');

    console.log('sign-out');
    await settle(page);
    await page.click('#user-menu-toggle');
    await waitFor('the user menu', () => page.evaluate(() => !document.getElementById('user-menu').hidden));
    await settle(page);
    await page.click('#logout-btn');
    await waitFor('the sign-in screen after sign-out', () => visible('screen-login'), 20000);
    await shot('signed-out');
    await waitFor('the revoke request', () => readLines(path.join(world, 'website', 'requests.jsonl')).some((r) => r.path === '/api/launcher/revoke'), 10000);
  } catch (err) {
    failed = err;
    if (page) await shot('failure');
  }
  if (launcher) {
    fs.writeFileSync(path.join(artifacts, 'launcher-output.txt'), launcher.output());
    await launcher.stop();
  }
  await services.stop();

  // What the run left behind: no secret in the log, no temporary file in the install root.
  const problems = [];
  const logs = logLines(path.join(world, 'launcher')).map((l) => JSON.stringify(l)).join('\n');
  fs.writeFileSync(path.join(artifacts, 'launcher.log'), logs);
  if (!logs) problems.push('the launcher wrote no log');
  const secrets = readLines(path.join(world, 'website', 'issued.jsonl'));
  secrets.push({ kind: 'manifest signing key', value: fs.readFileSync(path.join(binaryDir, 'world', 'manifest-signing.key'), 'utf8').trim() });
  for (const s of secrets) if (logs.includes(s.value)) problems.push(`the launcher's log holds a ${s.kind} token in the clear`);
  const root = worldEnv.VELMAR_GAME_INSTALL_DIR;
  if (!failed) {
    const manifest = JSON.parse(fs.readFileSync(path.join(root, 'installed-manifest.json'), 'utf8'));
    const known = new Set(['installed-manifest.json', 'app/config-custom.xml']);
    for (const b of manifest.blobs) for (const d of b.destinations) if (d.platform === 'windows') known.add(d.path);
    for (const f of filesUnder(root)) {
      if (known.has(f) || /^_cas\/[0-9a-f]{2}\/[0-9a-f]{64}$/.test(f)) continue;
      problems.push(`unexpected file left in the install root: ${f}`);
    }
  }
  fs.copyFileSync(path.join(world, 'website', 'requests.jsonl'), path.join(artifacts, 'website-requests.jsonl'));
  execFileSync(path.join(repo, 'scripts', 'world', 'world'), ['stop', world]);

  if (failed) {
    console.log(`FAILED: ${failed.message}\n  see ${artifacts}`);
    process.exit(1);
  }
  if (problems.length) {
    console.log(`FAILED:\n  ${problems.join('\n  ')}\n  see ${artifacts}`);
    process.exit(1);
  }
  console.log(`the whole road passed; screenshots and the launcher's log in ${artifacts}`);
}

main().catch((err) => { console.error(err); process.exit(1); });
