// Boot flow in Qt WebEngine: the splash, the sign-in screen and the main screen.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { startPage, pngSize } from '../../node/lib/page-host.mjs';

const USER = { id: 42, login: 'aria', nickname: 'Aria', role: 1, betaAccess: false };

let session;
before(async () => {
  session = await startPage({ setup: { replies: { auth_status: { value: { signed_in: false, user: null } } } } });
});
after(async () => {
  if (session) await session.close();
});

const visibleScreen = () => session.page.evaluate(() =>
  ['screen-login', 'screen-main'].filter((id) => document.getElementById(id).classList.contains('is-visible')));

test('boots to the sign-in screen when nobody is signed in', async () => {
  const { page } = session;
  await session.waitFor(() => !document.body.classList.contains('is-booting'));
  assert.deepEqual(await visibleScreen(), ['screen-login']);
  const state = await page.evaluate(() => ({
    lang: document.documentElement.lang,
    cta: document.querySelector('#login-btn .btn__label').textContent,
    status: document.getElementById('login-status').textContent,
    loginDisabled: document.getElementById('login-btn').disabled,
  }));
  assert.deepEqual(state, { lang: 'fr', cta: 'Se connecter', status: '', loginDisabled: false });
  const file = await session.screenshot('sign-in');
  assert.deepEqual(pngSize(file), { width: 1100, height: 700 });
});

test('the four sign-in listeners are registered before auth_status is asked', async () => {
  const calls = await session.calls();
  const statusAt = calls.findIndex((c) => c.cmd === 'auth_status');
  assert.ok(statusAt > 0, 'auth_status was invoked');
  const listened = calls.slice(0, statusAt).filter((c) => c.cmd === 'event.listen').map((c) => c.args.event);
  for (const name of ['auth:ready', 'auth:needs-login', 'auth:error', 'auth:server-down']) {
    assert.ok(listened.includes(name), `${name} listened before auth_status`);
  }
  const logs = await session.logs();
  assert.ok(logs.some((l) => l.level === 'info' && l.message === 'webview boot'));
});

test('boots straight to the main screen when the launcher already signed in', async () => {
  await session.reload({ replies: { auth_status: { value: { signed_in: true, user: USER } } } });
  await session.waitFor(() => document.getElementById('screen-main').classList.contains('is-visible'));
  await session.waitFor(() => !document.body.classList.contains('is-booting'));
  assert.deepEqual(await visibleScreen(), ['screen-main']);
  const box = await session.page.evaluate(() => ({
    name: document.getElementById('profile-nickname').textContent,
    avatar: document.getElementById('user-menu-avatar').textContent,
    login: document.getElementById('user-menu-login').textContent,
    adminHidden: document.getElementById('user-menu-admin').hidden,
    tabsHidden: document.getElementById('channel-tabs').hidden,
  }));
  assert.deepEqual(box, { name: 'Aria', avatar: 'A', login: 'aria', adminHidden: true, tabsHidden: true });
  const logs = await session.logs();
  assert.ok(logs.some((l) => l.message === 'auth ready' && l.fields.account_id === 42 && l.fields.beta_access === false));
  await session.screenshot('main');
});

test('the boot splash holds while the sign-in state is unknown', async () => {
  await session.reload({ replies: { auth_status: { pending: true } } });
  const state = await session.page.evaluate(() => ({
    booting: document.body.classList.contains('is-booting'),
    screens: ['screen-login', 'screen-main'].filter((id) => document.getElementById(id).classList.contains('is-visible')),
  }));
  assert.deepEqual(state, { booting: true, screens: [] });
  await session.screenshot('boot-splash');
});
