// The page's desktop operations in the real window: drag regions, notifications on the session bus.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { startLauncher, logLines, waitFor, helperReady } from './launcher.mjs';

const operations = (dir) => logLines(dir).filter((x) => x.fields.message === 'page operation').map((x) => x.fields.command);

test('a primary press in a drag region moves the window, a double click toggles maximize, no-drag keeps its clicks', async () => {
  const l = await startLauncher({ env: { VELMAR_LAUNCHER_LOG: 'info,velmar_launcher_lib::shell=debug' } });
  try {
    await l.page.evaluate(() => {
      // One region set by a stylesheet rule, one by a style attribute.
      document.head.insertAdjacentHTML('beforeend',
        '<style>@media screen { .bar { app-region: drag; -webkit-app-region: drag } } .bar .btn { app-region: no-drag }</style>');
      document.body.insertAdjacentHTML('afterbegin',
        '<div class="bar" style="height: 40px; position: relative; z-index: 99999">' +
        '<span id="inner">title</span><button id="nd" class="btn">x</button>' +
        '<span style="-webkit-app-region: drag"><b id="attr">a</b></span></div>');
      window.__clicks = 0;
      document.getElementById('nd').addEventListener('click', () => { window.__clicks += 1; });
    });
    const windowOps = () => operations(l.dir).filter((c) => c.startsWith('window.'));
    await l.page.click('#inner');
    await waitFor(() => windowOps().length >= 1, { what: 'the first drag' });
    assert.deepEqual(windowOps(), ['window.start_dragging']);
    // A click on the no-drag button and a right press send nothing; the press on the attribute's region
    // after them is handled after them (the page's operations are taken in order), so once it is in the
    // log, anything the first two had sent would be too.
    await l.page.click('#nd');
    await l.page.click('#inner', { button: 'right' });
    await l.page.click('#attr');
    await waitFor(() => windowOps().length >= 2, { what: 'the second drag' });
    assert.equal(await l.page.evaluate(() => window.__clicks), 1);
    assert.deepEqual(windowOps(), ['window.start_dragging', 'window.start_dragging']);
    await l.page.click('#inner', { clickCount: 2 });
    await waitFor(() => operations(l.dir).includes('window.toggle_maximize'), { what: 'the maximize toggle' });
  } finally {
    await l.stop();
  }
});

// The bus and the monitor above are helpers of the test: one that cannot start or ends first fails the
// wait for it at once, in its own words, instead of leaving the test waiting for an answer.
test('the wait for a helper fails at once, with its own words, when it cannot start or ends first', { timeout: 60000 }, async () => {
  const cases = [
    { what: 'a bus with an unknown address', program: 'dbus-daemon', args: ['--session', '--nofork', '--print-address=1', '--address=nowhere:'],
      error: /^the bus: dbus-daemon ended \(1\) before it was ready: .*Unknown address type 'nowhere'/s },
    { what: 'a program that is not there', program: 'velmar-no-such-helper', args: [],
      error: /^the bus: velmar-no-such-helper could not be started \(ENOENT\), saying nothing$/ },
    { what: 'a helper that ends on a signal', program: 'sh', args: ['-c', 'echo "no bus for you" >&2; kill -TERM $$'],
      error: /^the bus: sh ended \(SIGTERM\) before it was ready: no bus for you$/ },
    { what: 'a helper that says its line', program: 'sh', args: ['-c', 'echo "unix:path=/nowhere"; exec sleep 600'], ready: 'unix:path=/nowhere' },
  ];
  for (const c of cases) {
    const proc = spawn(c.program, c.args, { stdio: ['ignore', 'pipe', 'pipe'] });
    try {
      // far longer than the test may take: only the helper's end can answer in time
      const waited = helperReady(proc, { what: 'the bus', timeout: 600000 });
      if (c.ready) assert.equal(await waited, c.ready, c.what);
      else await assert.rejects(waited, { message: c.error }, c.what);
    } finally {
      proc.kill();
    }
  }
});

test('a notification goes to org.freedesktop.Notifications on the session bus', async () => {
  let bus = null;
  let monitor = null;
  let l = null;
  try {
    bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'pipe'] });
    const address = await helperReady(bus, { what: 'the session bus' });
    monitor = spawn('dbus-monitor', ['--address', address, "interface='org.freedesktop.Notifications'"], { stdio: ['ignore', 'pipe', 'pipe'] });
    let seen = '';
    monitor.stdout.on('data', (d) => { seen += d; });
    // the monitor gives up its own name once it listens
    await helperReady(monitor, { what: 'dbus-monitor to listen', ready: (text) => text.includes('member=NameLost') });
    l = await startLauncher({ env: { DBUS_SESSION_BUS_ADDRESS: address } });
    const r = await l.page.evaluate(() => velmarHost.notification.sendNotification({ title: 'Vote', body: 'Tu peux voter à nouveau' }));
    assert.equal(r, null);
    await waitFor(() => seen.includes('Tu peux voter'), { what: 'the notification on the bus' });
    assert.match(seen, /member=Notify/);
    assert.match(seen, /string "Vote"/);
    assert.match(seen, /string "Tu peux voter à nouveau"/);
  } finally {
    await l?.stop();
    monitor?.kill();
    bus?.kill();
  }
});

test('onFocusChanged tells the page when the window loses its focus', async () => {
  const l = await startLauncher();
  try {
    await l.page.evaluate(async () => {
      window.__focus = [];
      window.__unlisten = await velmarHost.window.onFocusChanged((e) => window.__focus.push(e));
    });
    await l.page.evaluate(() => velmarHost.window.hide());
    // Showing may report a gain first: wait until the latest report is the loss.
    await l.page.waitForFunction(
      () => window.__focus.length > 0 && window.__focus[window.__focus.length - 1].payload === false,
      { timeout: 30000 },
    );
    // The page's own listeners were registered first, so this one's id is whatever they left.
    const last = await l.page.evaluate(() => window.__focus[window.__focus.length - 1]);
    assert.equal(typeof last.id, 'number');
    assert.deepEqual({ ...last, id: 0 }, { event: 'focus-changed', id: 0, payload: false });
  } finally {
    await l.stop();
  }
});
