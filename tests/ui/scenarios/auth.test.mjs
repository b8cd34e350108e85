// Sign-in screen, sign-in events, the error splash with its retry and toast, sign-out.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPage, clickWhenStill, eventually } from '../../node/lib/page-host.mjs';

const SIGNED_OUT = { auth_status: { value: { signed_in: false, user: null } } };
const USER = { id: 7, login: 'aria', nickname: 'Aria', role: 1, betaAccess: false };

let session;
before(async () => {
  session = await startPage({ setup: { replies: SIGNED_OUT } });
});
after(async () => {
  if (session) await session.close();
});

const ui = () => session.page.evaluate(() => {
  const $ = (id) => document.getElementById(id);
  return {
    screens: ['screen-login', 'screen-main'].filter((id) => $(id).classList.contains('is-visible')),
    booting: document.body.classList.contains('is-booting'),
    bootError: document.body.classList.contains('is-boot-error'),
    loginBusy: $('login-btn').disabled && $('login-btn').classList.contains('is-waiting'),
    status: $('login-status').textContent,
    statusError: $('login-status').classList.contains('is-error'),
    retryBusy: $('boot-splash-retry').classList.contains('is-retrying'),
    retryDisabled: $('boot-splash-retry').disabled,
    retryLabel: $('boot-splash-retry-label').textContent,
    errorTitle: $('boot-splash-error-title').textContent,
    toasts: Array.from(document.querySelectorAll('.boot-splash__toast')).map((el) => el.textContent),
  };
});

async function freshSignedOut(replies = {}) {
  await session.reload({ replies: { ...SIGNED_OUT, ...replies } });
  await session.booted('login');
  await session.clearCalls();
}

test('sign-in button: waiting, failures and release', async (t) => {
  const cases = [
    {
      name: 'pending in the browser',
      replies: { auth_start_login: { value: { auth_url: 'https://velmar.test/launcher-auth?state=s1' } } },
      expect: { loginBusy: true, status: 'En attente de la connexion dans ton navigateur…', statusError: false },
      opened: ['https://velmar.test/launcher-auth?state=s1'],
    },
    {
      name: 'the launcher cannot start it',
      replies: { auth_start_login: { error: 'sign-in already in progress' } },
      expect: { loginBusy: false, status: 'Erreur : sign-in already in progress', statusError: true },
      opened: [],
      log: 'sign-in already in progress',
    },
    {
      name: 'the browser cannot be opened',
      replies: {
        auth_start_login: { value: { auth_url: 'https://velmar.test/launcher-auth?state=s2' } },
        'opener.openUrl': { error: 'Not allowed to open url x' },
      },
      expect: { loginBusy: false, status: 'Erreur : Not allowed to open url x', statusError: true },
      opened: ['https://velmar.test/launcher-auth?state=s2'],
      log: 'Not allowed to open url x',
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await freshSignedOut(c.replies);
      await clickWhenStill(session.page, '#login-btn');
      await eventually(async () => {
        const state = await ui();
        for (const [k, v] of Object.entries(c.expect)) assert.deepEqual(state[k], v, k);
      });
      assert.deepEqual((await session.calls('opener.openUrl')).map((x) => x.args.url), c.opened);
      const logs = (await session.logs()).filter((l) => l.message === 'auth_start_login failed');
      assert.deepEqual(logs.map((l) => [l.level, l.fields.error]), c.log ? [['error', c.log]] : []);
    });
  }
});

test('a waiting sign-in is released by the sign-in events', async (t) => {
  const cases = [
    { event: 'auth:error', payload: { message: 'sign-in timed out' }, status: 'Connexion échouée : sign-in timed out', error: true },
    { event: 'auth:error', payload: {}, status: 'Connexion échouée : ?', error: true },
    { event: 'auth:needs-login', payload: {}, status: '', error: false },
    { event: 'auth:needs-login', payload: { reason: 'session-expired' }, status: 'Ta session a expiré. Reconnecte-toi.', error: true },
  ];
  for (const c of cases) {
    await t.test(`${c.event} ${JSON.stringify(c.payload)}`, async () => {
      await freshSignedOut({ auth_start_login: { value: { auth_url: 'https://velmar.test/launcher-auth' } } });
      await clickWhenStill(session.page, '#login-btn');
      await session.waitFor(() => document.getElementById('login-btn').classList.contains('is-waiting'));
      await session.emit(c.event, c.payload);
      const state = await ui();
      assert.deepEqual([state.screens, state.loginBusy, state.status, state.statusError],
        [['screen-login'], false, c.status, c.error]);
    });
  }
});

test('auth:ready fills the user box and shows the main screen', async (t) => {
  const cases = [
    { user: { id: 1, login: 'aria', nickname: 'aria', role: 6 }, name: 'aria', avatar: 'A', login: 'aria', admin: false },
    { user: { id: 2, login: 'bo', role: 7 }, name: 'bo', avatar: 'B', login: 'bo', admin: true },
    { user: { id: 3 }, name: '?', avatar: '?', login: '', admin: false },
    { user: { id: 4, login: 'cy', nickname: '   ' }, name: '   ', avatar: '?', login: 'cy', admin: false },
    { user: { id: 5, login: 'dee', nickname: '' }, name: '', avatar: '?', login: 'dee', admin: false },
    { user: { id: 6, login: 'éa', nickname: 'élodie', role: 99 }, name: 'élodie', avatar: 'É', login: 'éa', admin: true },
    // Fields of the wrong type count as absent: no "[object Object]", no staff menu or beta channel from a text.
    { user: { id: 8, login: 'eve', nickname: { k: 1 }, role: '9', betaAccess: 'true' }, name: 'eve', avatar: 'E', login: 'eve', admin: false },
    { user: { id: 9, login: 42, nickname: ['n'], role: [9], betaAccess: 1 }, name: '?', avatar: '?', login: '', admin: false },
  ];
  for (const c of cases) {
    await t.test(JSON.stringify(c.user), async () => {
      await freshSignedOut();
      await session.emit('auth:ready', { user: c.user });
      const box = await session.page.evaluate(() => ({
        screens: ['screen-login', 'screen-main'].filter((id) => document.getElementById(id).classList.contains('is-visible')),
        name: document.getElementById('profile-nickname').textContent,
        avatar: document.getElementById('user-menu-avatar').textContent,
        login: document.getElementById('user-menu-login').textContent,
        admin: !document.getElementById('user-menu-admin').hidden,
      }));
      assert.deepEqual(box, { screens: ['screen-main'], name: c.name, avatar: c.avatar, login: c.login, admin: c.admin });
      const ready = (await session.logs()).find((l) => l.message === 'auth ready');
      assert.deepEqual(ready.fields, { account_id: c.user.id, beta_access: false });
    });
  }
});

test('outside text with markup is shown as text', async () => {
  await freshSignedOut();
  const markup = '<img src=x id=pwned onerror="window.__pwned=1"><b>Bold</b>';
  await session.emit('auth:error', { message: markup });
  await session.emit('auth:ready', { user: { id: 9, login: markup, nickname: markup, role: 1 } });
  const seen = await session.page.evaluate(() => ({
    status: document.getElementById('login-status').textContent,
    name: document.getElementById('profile-nickname').textContent,
    login: document.getElementById('user-menu-login').textContent,
    injected: document.querySelectorAll('#pwned, #login-status b, #profile-nickname *, #user-menu-login *').length,
    ran: window.__pwned === 1,
  }));
  assert.deepEqual(seen, {
    status: `Connexion échouée : ${markup}`, name: markup, login: markup, injected: 0, ran: false,
  });
});

test('a sign-in event that comes before the answer to auth_status decides the first screen', async () => {
  // The launcher hands a page the events it sent before the page listened ahead of that answer, which cannot
  // tell a website that is down from a player who is signed out.
  const cases = [
    { event: 'auth:server-down', payload: { message: 'down', source: 'health-probe' }, answer: { signed_in: false, user: null },
      want: { screens: [], booting: true, bootError: true } },
    { event: 'auth:ready', payload: { user: USER }, answer: { signed_in: false, user: null },
      want: { screens: ['screen-main'], booting: false, bootError: false } },
    { event: 'auth:needs-login', payload: {}, answer: { signed_in: true, user: USER },
      want: { screens: ['screen-login'], booting: false, bootError: false } },
    // A failed sign-in decides nothing: the answer does.
    { event: 'auth:error', payload: { message: 'x' }, answer: { signed_in: true, user: USER },
      want: { screens: ['screen-main'], booting: false, bootError: false } },
  ];
  for (const c of cases) {
    await session.reload({ replies: { auth_status: { pending: true } } });
    await session.emit(c.event, c.payload);
    await session.release('auth_status', { value: c.answer });
    // The answer's handling has run once a timer set now fires; the splash's own fade ends later.
    await session.page.evaluate(() => new Promise((r) => setTimeout(r, 400)));
    const state = await ui();
    assert.deepEqual({ screens: state.screens, booting: state.booting, bootError: state.bootError }, c.want, c.event);
  }
});

test('the server being down shows the error splash; retry, toast and recovery', async () => {
  await session.reload({ replies: { auth_status: { pending: true }, auth_retry_silent_refresh: { value: null } } });
  await session.emit('auth:server-down', { message: 'website unreachable', source: 'boot' });
  let state = await ui();
  assert.deepEqual([state.booting, state.bootError, state.errorTitle, state.retryLabel, state.retryDisabled],
    [true, true, 'Nerith est temporairement indisponible.', 'Réessayer', false]);
  assert.ok((await session.logs()).some((l) => l.level === 'warn' && l.message === 'auth:server-down'
    && l.fields.error === 'website unreachable'));
  await session.screenshot('error-splash');

  await clickWhenStill(session.page, '#boot-splash-retry');
  state = await ui();
  assert.deepEqual([state.retryBusy, state.retryDisabled, state.retryLabel], [true, true, 'Reconnexion…']);
  assert.equal((await session.calls('auth_retry_silent_refresh')).length, 1);
  // a second click while the retry is in flight asks nothing more
  await session.page.evaluate(() => document.getElementById('boot-splash-retry').click());
  assert.equal((await session.calls('auth_retry_silent_refresh')).length, 1);

  await session.emit('auth:server-down', { message: 'still down', retry: true });
  state = await ui();
  assert.deepEqual([state.bootError, state.retryBusy, state.retryDisabled, state.toasts],
    [true, false, false, ['Le serveur est toujours indisponible.']]);
  await session.waitFor(() => document.querySelector('.boot-splash__toast.is-in'));

  // a failed retry command: toast again (one toast, not two), button ready
  await session.setReply('auth_retry_silent_refresh', { error: 'channel closed' });
  await clickWhenStill(session.page, '#boot-splash-retry');
  await session.waitFor(() => !document.getElementById('boot-splash-retry').classList.contains('is-retrying'));
  state = await ui();
  assert.deepEqual([state.bootError, state.toasts.length], [true, 1]);
  assert.ok((await session.logs()).some((l) => l.message === 'retry IPC failed' && l.fields.error === 'channel closed'));

  // the toast leaves after 4 s (and 320 ms of fading)
  await session.waitFor(() => !document.querySelector('.boot-splash__toast'));

  await session.emit('auth:ready', { user: USER });
  await session.waitFor(() => !document.body.classList.contains('is-booting'));
  state = await ui();
  assert.deepEqual([state.screens, state.bootError], [['screen-main'], false]);
});

test('with the error splash up the title bar still moves, minimizes and closes the window', async () => {
  await session.reload({ replies: { auth_status: { pending: true } } });
  await session.emit('auth:server-down', { message: 'down' });
  await session.settle();
  const hits = await session.page.evaluate(() => Object.fromEntries(
    ['min', 'max', 'close'].map((cmd) => {
      const btn = document.querySelector(`[data-win-cmd="${cmd}"]`);
      const r = btn.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return [cmd, Boolean(hit && btn.contains(hit))];
    }).concat([['drag', document.elementFromPoint(200, 16).classList.contains('titlebar__drag')]])));
  assert.deepEqual(hits, { min: true, max: true, close: true, drag: true });
  for (const cmd of ['min', 'max', 'close']) await clickWhenStill(session.page, `[data-win-cmd="${cmd}"]`);
  assert.deepEqual((await session.calls()).filter((c) => c.cmd.startsWith('window.') && c.cmd !== 'window.onFocusChanged')
    .map((c) => c.cmd), ['window.minimize', 'window.toggleMaximize', 'window.close']);
});

test('a rejected window call is logged', async () => {
  await freshSignedOut({ 'window.close': { error: 'Command plugin:window|close not allowed by ACL' } });
  await clickWhenStill(session.page, '[data-win-cmd="close"]');
  await session.waitFor(() => window.__fakeHost.callsOf('log_from_webview').some((c) => c.args.payload.message === 'titlebar cmd failed'));
  const log = (await session.logs()).find((l) => l.message === 'titlebar cmd failed');
  assert.deepEqual(log && [log.level, log.fields], ['warn', { cmd: 'close', error: 'Command plugin:window|close not allowed by ACL' }]);
});

test('the watchdog brings the error splash over the main screen and lifts it', async () => {
  await session.reload({ replies: { auth_status: { value: { signed_in: true, user: USER } } } });
  await session.waitFor(() => !document.body.classList.contains('is-booting'));
  await session.page.evaluate(() => document.dispatchEvent(new Event('launcher:connection-lost')));
  let state = await ui();
  assert.deepEqual([state.booting, state.bootError], [true, true]);
  await session.page.evaluate(() => document.dispatchEvent(new Event('launcher:connection-restored')));
  await session.waitFor(() => !document.body.classList.contains('is-booting'));
  state = await ui();
  assert.deepEqual([state.bootError, state.screens], [false, ['screen-main']]);
  const messages = (await session.logs()).map((l) => l.message);
  assert.ok(messages.includes('connection-lost surfaced from watchdog'));
  assert.ok(messages.includes('connection-restored — lifting overlay'));
});

test('signing out lands on the sign-in screen, even when the launcher fails', async (t) => {
  for (const reply of [{ value: null }, { error: 'revoke failed' }]) {
    await t.test(JSON.stringify(reply), async () => {
      await session.reload({ replies: { auth_status: { value: { signed_in: true, user: USER } }, auth_logout: reply } });
      await session.booted('main');
      await clickWhenStill(session.page, '#user-menu-toggle');
      await clickWhenStill(session.page, '#logout-btn');
      await session.waitFor(() => document.getElementById('screen-login').classList.contains('is-visible'));
      const state = await ui();
      assert.deepEqual([state.screens, state.loginBusy, state.status], [['screen-login'], false, '']);
      assert.equal(await session.page.$eval('#logout-btn', (b) => b.disabled), false);
      assert.equal((await session.calls('auth_logout')).length, 1);
      const failed = (await session.logs()).filter((l) => l.message === 'auth_logout failed').map((l) => l.fields.error);
      assert.deepEqual(failed, reply.error ? ['revoke failed'] : []);
    });
  }
});

test('the splash stays at least 350 ms and gives up waiting after 6 s', async () => {
  const marks = await session.addInitScript(() => {
    window.__bootMarks = {};
    document.addEventListener('DOMContentLoaded', () => {
      new MutationObserver(() => {
        if (!document.body.classList.contains('is-booting') && !window.__bootMarks.dismissed) {
          window.__bootMarks.dismissed = performance.now();
        }
      }).observe(document.body, { attributes: true, attributeFilter: ['class'] });
    });
  });
  await session.reload({ replies: SIGNED_OUT });
  await session.waitFor(() => window.__bootMarks.dismissed);
  const { statusAt, dismissed } = await session.page.evaluate(() => ({
    statusAt: window.__fakeHost.callsOf('auth_status')[0].at,
    dismissed: window.__bootMarks.dismissed,
  }));
  // auth_status goes out at the end of main.js's first run, so the splash start is earlier still
  assert.ok(dismissed - statusAt >= 340, `splash left ${dismissed - statusAt} ms after the status call`);

  await session.removeInitScript(marks);
  await session.reload({ replies: { auth_status: { pending: true } } });
  await session.waitFor(() => document.getElementById('screen-login').classList.contains('is-visible'));
  const at = await session.page.evaluate(() => performance.now());
  assert.ok(at >= 5900, `sign-in screen after ${at} ms`);
  assert.ok((await session.logs()).some((l) => l.level === 'warn' && l.message === 'boot splash timed out — forcing login screen'));
});
