// Shared set-up of the game, update and settings scenarios: a page signed in on the main screen,
// with the launcher's replies that its boot asks for.
import { startPage } from '../../node/lib/page-host.mjs';

export const USER = { id: 7, login: 'ayla', nickname: 'Ayla', role: 1, betaAccess: true };

export const IDLE_UPDATE = {
  current_version: '1.2.0', available_version: null, notes: null, min_version_violation: false,
  auto_installing: false, installing: false, bytes_done: 0, bytes_total: null, finished: false, error: null,
};

export const SETTINGS = {
  schemaVersion: 1,
  general: { language: 'fr', theme: 'dark', startWithSystem: false, minimizeToTray: true, minimizeOnGameStart: false,
    hardwareAcceleration: true, voteReminder: true },
  game: { autoConnect: 'characterSelection', installLocation: null, launchArgs: [], multiInstance: false },
  updates: { autoUpdateGame: true, channel: 'live' },
  network: { bandwidthMbps: 3, proxyMode: 'auto', proxyHost: '', proxyPort: 0, proxyUser: '' },
  logs: { showDebug: false, followTail: true },
};

export const ABOUT = {
  name: 'Nerith', launcher_version: '1.2.0', framework_version: '6.4.2', os: 'windows', arch: 'x86_64',
  pubkey_fingerprint: '3fa4c0d19b2e7781',
  links: { website: 'https://nerith.test/', discord: 'https://nerith.test/discord', support: 'mailto:support@nerith.test',
    privacy: 'https://nerith.test/privacy' },
};

export const status = (state, extra = {}) => ({ state, progress: null, manifestOffline: false, channel: 'live', ...extra });
export const READY = status({ kind: 'ready', version: '1.4.2' });

export function replies(extra = {}) {
  return {
    auth_status: { value: { signed_in: true, user: USER } },
    web_base_url: { value: 'https://nerith.test' },
    about_info: { value: ABOUT },
    settings_get: { value: SETTINGS },
    updater_status: { value: IDLE_UPDATE },
    game_status: { value: READY },
    game_install_root: { value: { root: 'C:\\Users\\ayla\\AppData\\Local\\Velmar\\game', installed: true } },
    log_recent: { value: [] },
    // The website answers, with nothing to show: unanswered reads would count as failures, and a file
    // running over a minute (a busy machine) would see the connection watchdog raise the error splash.
    api_get: { value: {} },
    ...extra,
  };
}

// Starts the page signed in, waits until the boot splash is gone and the play button shows its first status.
export async function signedIn({ extra = {}, setup = {}, waitPlay = true } = {}) {
  const session = await startPage({ setup: { language: 'fr-FR', ...setup, replies: replies(extra) } });
  try {
    if (waitPlay) await session.waitFor(() => document.getElementById('play-btn').dataset.state !== undefined);
    await session.booted('main');
  } catch (err) {
    await session.close();
    throw err;
  }
  return session;
}

// Stands in for the web view's OK/Cancel question: records the texts and answers `answer`.
export function answerConfirm(session, answer) {
  return session.page.evaluate((a) => {
    window.__confirms = window.__confirms || [];
    window.confirm = (text) => {
      window.__confirms.push(String(text));
      return a;
    };
  }, answer);
}

export function confirms(session) {
  return session.page.evaluate(() => window.__confirms || []);
}

export function text(session, selector) {
  return session.page.$eval(selector, (e) => e.textContent);
}
