// The translation table and runtime, outside the page (no DOM): every fresh import is a new module
// instance, so each case can start from its own stored, browser and launcher languages.
import { test } from 'node:test';
import assert from 'node:assert/strict';

const MODULE = new URL('../../../launcher/ui/app/i18n.js', import.meta.url).href;
let generation = 0;

// Imports a fresh copy of the module with the given page environment.
async function freshI18n({ stored, browser, host } = {}) {
  const store = new Map(stored === undefined ? [] : [['velmar.lang', stored]]);
  globalThis.localStorage = {
    getItem: (k) => (store.has(k) ? store.get(k) : null),
    setItem: (k, v) => store.set(k, String(v)),
    removeItem: (k) => store.delete(k),
  };
  Object.defineProperty(globalThis, 'navigator', { configurable: true, value: { language: browser } });
  globalThis.window = host ? { velmarHost: host } : {};
  generation += 1;
  const mod = await import(`${MODULE}?instance=${generation}`);
  return { mod, store };
}

function fakeHost(settingsReply) {
  const listeners = new Map();
  return {
    listeners,
    core: {
      invoke: (cmd) => {
        if (cmd !== 'settings_get') return Promise.resolve(null);
        if (settingsReply instanceof Error) return Promise.reject(settingsReply.message);
        return settingsReply instanceof Promise ? settingsReply : Promise.resolve(settingsReply);
      },
    },
    event: {
      listen: (name, handler) => {
        listeners.set(name, handler);
        return Promise.resolve(() => listeners.delete(name));
      },
    },
  };
}

const settle = () => new Promise((r) => setTimeout(r, 0));
const placeholders = (text) => [...text.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]).sort();

test('the three languages hold the same keys in the same order, each with a text', async () => {
  const { mod } = await freshI18n();
  const fr = Object.keys(mod.TRANSLATIONS.fr);
  assert.equal(fr.length, 229);
  for (const lang of ['en', 'es']) {
    assert.deepEqual(Object.keys(mod.TRANSLATIONS[lang]), fr, `${lang} keys`);
  }
  for (const key of fr) {
    assert.match(key, /^[a-z]+(\.[a-zA-Z_]+)+$/, `key shape ${key}`);
    const french = mod.TRANSLATIONS.fr[key];
    for (const lang of ['fr', 'en', 'es']) {
      const text = mod.TRANSLATIONS[lang][key];
      assert.equal(typeof text, 'string', `${lang} ${key}`);
      assert.ok(text.length > 0, `${lang} ${key} is empty`);
      assert.deepEqual(placeholders(text), placeholders(french), `${lang} ${key} placeholders`);
    }
  }
});

test('fixed texts the launcher or the markup rely on', async () => {
  const { mod } = await freshI18n();
  const fr = mod.TRANSLATIONS.fr;
  // names the launcher gives its connection checks
  assert.equal(fr['settings.network.target.site'], 'Site web');
  assert.equal(fr['settings.network.target.server'], 'État du serveur');
  assert.equal(fr['settings.network.target.cdn'], 'CDN des mises à jour');
  // French typography: a no-break space in these two, an ordinary one in the sign-up prompt
  assert.equal(fr['login.foot.forgot'], 'Mot de passe oublié\u00a0?');
  assert.ok(fr['launch.sub'].startsWith('Bon jeu\u00a0!'));
  assert.equal(fr['login.foot.prefix'], 'Pas encore de compte ?');
  assert.equal(fr['settings.game.choose.warn'].split('\n').slice(1).join('|'), '|Utiliser :|{folder} ?');
  for (const lang of ['fr', 'en', 'es']) {
    assert.equal(mod.TRANSLATIONS[lang]['settings.about.framework'], fr['settings.about.framework']);
  }
});

test('normalising a language value', async () => {
  const { mod } = await freshI18n();
  const cases = [
    ['en-US', 'en'], ['EN_gb', 'en'], ['en', 'en'], ['fr-FR', 'fr'], ['es', 'es'], ['ES-mx', 'es'],
    ['de-DE', null], ['', null], [null, null], [undefined, null], [42, null], [{}, null],
  ];
  for (const [input, expected] of cases) assert.equal(mod.normalizeLanguage(input), expected, String(input));
});

test('looking up and filling texts', async () => {
  const { mod } = await freshI18n({ browser: 'en-US' });
  assert.equal(mod.t('play.ready.sub', { version: '1.4.2' }), 'Up to date · v1.4.2');
  assert.equal(mod.t('server.players.many', { count: 12345 }), '12345 players online');
  assert.equal(mod.t('no.such.key'), 'no.such.key');
  assert.equal(mod.fill('À jour · v{version}'), 'À jour · v{version}');
  assert.equal(mod.fill('{a}-{b}-{a}', { a: 1 }), '1-{b}-1');
  assert.equal(mod.fill('{a b} {x-y} {}', { 'a b': 1, 'x-y': 2 }), '{a b} {x-y} {}');
  assert.equal(mod.fill('{toString}', {}), '{toString}', 'inherited names are not values');
  // a key missing from the current language falls back to French, then English
  const saved = mod.TRANSLATIONS.en['boot.ready'];
  delete mod.TRANSLATIONS.en['boot.ready'];
  try {
    assert.equal(mod.t('boot.ready'), 'Prêt.');
  } finally {
    mod.TRANSLATIONS.en['boot.ready'] = saved;
  }
  assert.equal(mod.lookup('es', 'boot.ready'), 'Listo.');
});

test('the first language: stored, then browser, then French', async () => {
  const cases = [
    [{ stored: 'es', browser: 'fr-FR' }, 'es', 'es-ES'],
    [{ stored: 'xx', browser: 'en-GB' }, 'en', 'en-US'],
    [{ browser: 'de-DE' }, 'fr', 'fr-FR'],
    [{}, 'fr', 'fr-FR'],
  ];
  for (const [env, lang, locale] of cases) {
    const { mod } = await freshI18n(env);
    assert.equal(mod.getLanguage(), lang, JSON.stringify(env));
    assert.equal(mod.intlLocale(), locale);
  }
});

test('an unreadable local storage counts as empty', async () => {
  const { mod } = await freshI18n({ browser: 'es-ES' });
  globalThis.localStorage = { getItem() { throw new Error('denied'); }, setItem() { throw new Error('denied'); } };
  const again = await import(`${MODULE}?instance=${++generation}`);
  assert.equal(again.getLanguage(), 'es');
  again.setLanguage('en'); // a refused write is ignored
  assert.equal(again.getLanguage(), 'en');
  assert.equal(mod.getLanguage(), 'es');
});

test("the launcher's setting wins once known, and its changes follow", async () => {
  let answer;
  const host = fakeHost(new Promise((resolve) => { answer = resolve; }));
  const { mod, store } = await freshI18n({ stored: 'es', browser: 'fr-FR', host });
  assert.equal(mod.getLanguage(), 'es', 'first paint from the stored choice');
  answer({ general: { language: 'en' } });
  await settle();
  assert.equal(mod.getLanguage(), 'en');
  assert.equal(store.get('velmar.lang'), 'en');
  const changed = host.listeners.get('launcher://settings-changed');
  changed({ event: 'launcher://settings-changed', payload: { general: { language: 'es-ES' } } });
  assert.equal(mod.getLanguage(), 'es');
  changed({ event: 'launcher://settings-changed', payload: { general: { language: 'de' } } });
  changed({ event: 'launcher://settings-changed', payload: null });
  assert.equal(mod.getLanguage(), 'es');
});

test('an unreachable launcher leaves the first language', async () => {
  const { mod } = await freshI18n({ browser: 'de-DE', host: fakeHost(new Error('no launcher')) });
  await settle();
  assert.equal(mod.getLanguage(), 'fr');
});

test('switching calls every listener once, in order, and survives a failing one', async () => {
  const { mod, store } = await freshI18n();
  const seen = [];
  mod.onChange((lang) => seen.push(`a:${lang}`));
  mod.onChange(() => { throw new Error('listener broke'); });
  const off = mod.onChange((lang) => seen.push(`c:${lang}`));
  const warn = console.warn;
  console.warn = () => {};
  try {
    mod.setLanguage('EN-us');
    mod.setLanguage('en');
    mod.setLanguage('de');
    off();
    mod.setLanguage('es');
  } finally {
    console.warn = warn;
  }
  assert.deepEqual(seen, ['a:en', 'c:en', 'a:es']);
  assert.equal(store.get('velmar.lang'), 'es');
  assert.equal(globalThis.window.i18n.getLanguage(), 'es', 'the page global is the same runtime');
});

test('values filled into a markup text are escaped; the text itself is kept', async () => {
  const { mod } = await freshI18n();
  const cases = [
    ['<b>{name}</b>', { name: '<img src=x onerror=alert(1)>' }, '<b>&lt;img src=x onerror=alert(1)&gt;</b>'],
    ['<a href="/x">{a} & {b}</a>', { a: '"q"', b: "it's" }, '<a href="/x">&quot;q&quot; & it&#39;s</a>'],
    ['<i>{missing}</i>', {}, '<i>{missing}</i>'],
    ['<i>plain</i>', undefined, '<i>plain</i>'],
  ];
  for (const [text, vars, want] of cases) assert.equal(mod.fillHtml(text, vars), want);
});
