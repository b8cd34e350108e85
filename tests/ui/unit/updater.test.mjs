// Pure parts of the forced-update dialog: its byte format and what it shows per update status.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { formatUpdateBytes, dialogShown, dialogPlan } from '../../../launcher/ui/app/updater.js';

test('dialog byte format', () => {
  const cases = [
    [undefined, ''], [null, ''], [NaN, ''], [Infinity, ''], ['12', ''],
    [0, '0 B'], [512, '512 B'], [1023, '1023 B'], [1024, '1 kB'], [1536, '2 kB'], [1048575, '1024 kB'],
    [1048576, '1.0 MB'], [3145728, '3.0 MB'], [52428800, '50.0 MB'], [2147483648, '2048.0 MB'],
  ];
  for (const [input, want] of cases) assert.equal(formatUpdateBytes(input), want, `formatUpdateBytes(${input})`);
});

const base = {
  current_version: '1.2.0', available_version: null, notes: null, min_version_violation: false,
  auto_installing: false, installing: false, bytes_done: 0, bytes_total: null, finished: false, error: null,
};
const st = (over) => ({ ...base, ...over });
const OBSOLETE = 'Cette version du launcher est obsolète. Réinstalle depuis le site officiel.';

test('whether the dialog shows', () => {
  const cases = [
    [null, false], [undefined, false], [base, false],
    [st({ error: 'update check failed: timeout' }), false],
    [st({ available_version: '' }), false],
    [st({ available_version: '1.3.0' }), true],
    [st({ installing: true }), true],
    [st({ auto_installing: true }), true],
    [st({ finished: true }), true],
    [st({ min_version_violation: true }), true],
    [st({ installing: 'yes' }), false],
  ];
  for (const [status, want] of cases) assert.equal(dialogShown(status), want, JSON.stringify(status));
});

test('situation table: title, lead, button and hint', () => {
  const cases = [
    ['start-up check found v', st({ available_version: '1.3.0', auto_installing: true }),
      'Mise à jour en cours', 'Installation automatique de la version 1.3.0. Ne ferme pas le launcher.', { hidden: true }, null],
    ['later check found v', st({ available_version: '1.3.0' }),
      'Mise à jour requise', "Une nouvelle version (1.3.0) est disponible. Le launcher se verrouillera jusqu'à l'installation.",
      { hidden: false, disabled: false, label: 'Mettre à jour maintenant' }, null],
    ['install running', st({ available_version: '1.3.0', installing: true, bytes_done: 10, bytes_total: 100 }),
      'Mise à jour en cours', 'Installation automatique de la version 1.3.0. Ne ferme pas le launcher.', { hidden: true }, null],
    ['install failed', st({ available_version: '1.3.0', error: 'install failed: bad signature' }),
      'Mise à jour requise', "Une nouvelle version (1.3.0) est disponible. Le launcher se verrouillera jusqu'à l'installation.",
      { hidden: false, disabled: false, label: 'Mettre à jour maintenant' }, 'install failed: bad signature'],
    ['auto install failed is not mid-flight', st({ available_version: '1.3.0', auto_installing: true, error: 'install failed: x' }),
      'Mise à jour requise', "Une nouvelle version (1.3.0) est disponible. Le launcher se verrouillera jusqu'à l'installation.",
      { hidden: false, disabled: false, label: 'Mettre à jour maintenant' }, 'install failed: x'],
    ['install finished', st({ available_version: '1.3.0', finished: true }),
      'Mise à jour installée', 'Redémarrage en cours…', { hidden: true }, null],
    ['below the minimum, no offer', st({ min_version_violation: true, error: OBSOLETE }),
      'Mise à jour requise', OBSOLETE, { hidden: false, disabled: true, label: 'Indisponible' },
      'Réinstalle le launcher depuis le site officiel.'],
    ['minimum violation alone', st({ min_version_violation: true }),
      'Mise à jour requise', 'Cette version du launcher est obsolète. Mets-la à jour pour continuer.',
      { hidden: false, disabled: true, label: 'Indisponible' }, null],
    ['outside text stays text', st({ min_version_violation: true, error: '<img src=x onerror=alert(1)>' }),
      'Mise à jour requise', '<img src=x onerror=alert(1)>', { hidden: false, disabled: true, label: 'Indisponible' },
      'Réinstalle le launcher depuis le site officiel.'],
  ];
  for (const [name, status, title, lead, button, hint] of cases) {
    const plan = dialogPlan(status);
    assert.equal(plan.title, title, `${name}: title`);
    assert.equal(plan.lead, lead, `${name}: lead`);
    assert.equal(plan.button.hidden, button.hidden, `${name}: button hidden`);
    if (!button.hidden) {
      assert.equal(plan.button.disabled, button.disabled, `${name}: button disabled`);
      assert.equal(plan.button.label, button.label, `${name}: button label`);
    }
    assert.deepEqual(plan.hint, hint === null ? { hidden: true, text: '' } : { hidden: false, text: hint }, `${name}: hint`);
  }
});

test('progress bar', () => {
  const cases = [
    [st({ installing: true, bytes_done: 0, bytes_total: null }), { hidden: true, pct: 0, label: '' }],
    [st({ installing: true, bytes_done: 3145728, bytes_total: null }), { hidden: false, pct: 30, label: '3.0 MB téléchargés' }],
    [st({ installing: true, bytes_done: 1536, bytes_total: 52428800 }),
      { hidden: false, pct: (1536 / 52428800) * 100, label: '2 kB / 50.0 MB' }],
    [st({ installing: true, bytes_done: 600, bytes_total: 500 }), { hidden: false, pct: 100, label: '600 B / 500 B' }],
    [st({ installing: true, bytes_done: 0, bytes_total: 500 }), { hidden: false, pct: 0, label: '0 B / 500 B' }],
  ];
  for (const [status, want] of cases) assert.deepEqual(dialogPlan(status).progress, want, JSON.stringify(status));
});
