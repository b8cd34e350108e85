// PLAY -> launch splash -> the window hides 5 s after the splash appeared, only while the game runs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { clickWhenStill } from '../../node/lib/page-host.mjs';
import { signedIn, status, READY } from './signed-in.mjs';

const RUNNING = status({ kind: 'running', version: '1.4.2', instanceId: 1 });
let s;

before(async () => {
  s = await signedIn();
});
after(async () => {
  if (s) await s.close();
});

function splash() {
  return s.page.evaluate(() => {
    const e = document.getElementById('launch-splash');
    return { hidden: e.hidden, aria: e.getAttribute('aria-hidden'), running: e.hasAttribute('data-running') };
  });
}

// Clicks PLAY on a ready button; the fake launcher answers game_play after `delay` ms and then
// (as the launcher does before replying) the test emits the running status.
async function play({ delay = 200, reply = { value: null } } = {}) {
  await s.emit('game://status', READY);
  await s.setReply('game_play', { ...reply, delay });
  await s.clearCalls();
  const t0 = await s.page.evaluate(() => performance.now());
  await clickWhenStill(s.page, '#play-btn');
  return t0;
}

async function hideCallAt() {
  const hides = await s.calls('window.hide');
  return hides.length ? hides[0].at : null;
}

test('a successful launch shows the splash and hides the window 5 s after it appeared', async () => {
  await play();
  await s.waitFor(() => !document.getElementById('launch-splash').hidden);
  assert.deepEqual(await splash(), { hidden: false, aria: 'false', running: true });
  await s.emit('game://status', RUNNING);
  // the picture once the splash has faded in; its bar fills for the whole 5 s
  await s.screenshot('launch-splash', { except: '.launch-splash__fill' });
  const shownAt = (await s.calls('game_play'))[0].at;
  assert.deepEqual((await s.calls('game_play'))[0].args, { channel: 'live' });
  await s.waitFor(() => window.__fakeHost.callsOf('window.hide').length === 1);
  const waited = (await hideCallAt()) - shownAt;
  assert.ok(waited >= 4950, `hidden after ${waited} ms`);
  assert.deepEqual(await splash(), { hidden: true, aria: 'true', running: false });
});

test('a game that exits during the splash leaves the window shown', async () => {
  await play();
  await s.emit('game://status', RUNNING);
  await s.emit('game://status', READY); // the watcher reports the exit, well within the 5 s
  // the splash's end decides, in one step, between hiding the window and this line
  await s.waitFor(() => window.__fakeHost.callsOf('log_from_webview')
    .some((c) => c.args.payload.message === 'game no longer running after launch — window kept'));
  assert.equal(await hideCallAt(), null);
  assert.equal((await splash()).hidden, true);
});

test('a failed launch ends the splash at once and keeps the window', async () => {
  await play({ delay: 100, reply: { error: 'Game files are still mismatched after repair.' } });
  await s.waitFor(() => window.__fakeHost.callsOf('log_from_webview').some((c) => c.args.payload.message === 'game_play failed'));
  assert.deepEqual(await splash(), { hidden: true, aria: 'true', running: false });
  const warn = (await s.logs()).find((l) => l.message === 'game_play failed');
  assert.deepEqual(warn.fields, { error: 'Game files are still mismatched after repair.', channel: 'live' });
  // the failed call ended the launch: nothing later can hide the window
  assert.equal(await hideCallAt(), null);
});

test('a launch answered after the 5 s hides right after the reply', async () => {
  await s.page.evaluate(() => {
    const hide = window.velmarHost.window.hide;
    window.velmarHost.window.hide = () => {
      window.__hiddenAt = performance.now();
      return hide();
    };
  });
  await play({ reply: { pending: true } });
  const shownAt = await s.page.evaluate(() => performance.now());
  await s.waitFor((from) => performance.now() - from > 5600, shownAt);
  await s.emit('game://status', RUNNING);
  const releasedAt = await s.page.evaluate(() => {
    window.__fakeHost.release('game_play', { value: null });
    return performance.now();
  });
  await s.waitFor(() => window.__hiddenAt !== undefined);
  const hiddenAt = await s.page.evaluate(() => window.__hiddenAt);
  assert.ok(hiddenAt - shownAt >= 5000, 'not before the splash time');
  // a second wait of the splash time would take 5 s more
  assert.ok(hiddenAt - releasedAt < 5000, `hidden ${hiddenAt - releasedAt} ms after the reply, without a second wait`);
});

test('a failing window hide is logged', async () => {
  await s.setReply('window.hide', { error: 'no window' });
  await play({ delay: 50 });
  await s.emit('game://status', RUNNING);
  await s.waitFor(() => window.__fakeHost.callsOf('log_from_webview').some((c) => c.args.payload.message === 'window hide failed'));
  const warn = (await s.logs()).find((l) => l.message === 'window hide failed');
  assert.deepEqual(warn.fields, { error: 'no window' });
});
