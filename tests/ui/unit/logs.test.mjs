// Pure parts of the log viewer: visibility (sources, levels, accent-insensitive search),
// the time column, copied lines and the tail merge.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  SOURCES, visibleRecords, allSourcesOn, logTime, copyLine, mergeTail, foldText,
} from '../../../launcher/ui/app/settings.js';

const rec = (t, level, src, msg, fields = {}) => ({ t, level, src, msg, fields });
const defaults = () => ({ sources: new Set(SOURCES), levels: new Set(['info', 'warn', 'error']), search: '' });

const records = [
  rec('2026-05-18T17:25:00.100000Z', 'debug', 'game', 'probe'),
  rec('2026-05-18T17:25:00.200000Z', 'info', 'download', 'Échec du téléchargement', { object: 'b3:aa' }),
  rec('2026-05-18T17:25:00.300000Z', 'warn', 'webview', 'game_play failed', { fields: '{"error":"boom"}' }),
  rec('2026-05-18T17:25:00.400000Z', 'trace', 'game', 'very low'),
  rec('2026-05-18T17:25:00.500000Z', 'error', 'commands', 'unknown source line'),
  rec('2026-05-18T17:25:00.600000Z', 'info', 'auth', 'signed in', { account_id: 12 }),
];
const msgs = (list) => list.map((r) => r.msg);

test('visibility by level, source and search', () => {
  const cases = [
    ['defaults hide debug and trace', {}, ['Échec du téléchargement', 'game_play failed', 'unknown source line', 'signed in']],
    ['debug on', { levels: ['debug', 'info', 'warn', 'error'] }, ['probe', 'Échec du téléchargement', 'game_play failed', 'unknown source line', 'signed in']],
    ['only auth chip: unknown sources stay', { sources: ['auth'] }, ['unknown source line', 'signed in']],
    ['no chip at all', { sources: [] }, ['unknown source line']],
    ['accents ignored', { search: 'echec' }, ['Échec du téléchargement']],
    ['case and accents of the search ignored', { search: '  ÉCHEC ' }, ['Échec du téléchargement']],
    ['search reaches the fields JSON', { search: 'boom' }, ['game_play failed']],
    ['search reaches field keys', { search: 'account_id' }, ['signed in']],
    ['message and fields joined by a space', { search: 'in {"account' }, ['signed in']],
    ['blank search shows all', { search: '   ' }, ['Échec du téléchargement', 'game_play failed', 'unknown source line', 'signed in']],
    ['nothing matches', { search: 'zzz' }, []],
  ];
  for (const [name, over, want] of cases) {
    const sel = defaults();
    if (over.levels) sel.levels = new Set(over.levels);
    if (over.sources) sel.sources = new Set(over.sources);
    if (over.search !== undefined) sel.search = over.search;
    assert.deepEqual(msgs(visibleRecords(records, sel)), want, name);
  }
});

test('"Tous" is on only with exactly nine sources selected', () => {
  const sel = defaults();
  assert.equal(allSourcesOn(sel.sources), true);
  visibleRecords(records, sel);
  assert.equal(sel.sources.has('commands'), true, 'the unknown source joined the selection');
  assert.equal(allSourcesOn(sel.sources), false, 'with an unknown source held, "Tous" shows off');
  sel.sources.delete('auth');
  assert.equal(sel.sources.size, SOURCES.length, 'eight known sources and the unknown one');
  assert.equal(allSourcesOn(sel.sources), false, 'a known chip off leaves "Tous" off, whatever the count');
});

test('time column', () => {
  const cases = [
    ['2026-05-18T17:25:00.123456Z', '17:25:00.123'],
    ['2026-05-18T17:25:00.1Z', '17:25:00.1'],
    ['2026-05-18T17:25:00Z', '17:25:00'],
    ['not a time', 'not a time'],
    ['', ''],
    [undefined, ''],
  ];
  for (const [input, want] of cases) assert.equal(logTime(input), want, String(input));
});

test('copied lines', () => {
  const cases = [
    [rec('T1', 'info', 'game', 'ready'), 'T1 INFO  [game] ready'],
    [rec('T2', 'error', 'auth', 'bad', { code: 7 }), 'T2 ERROR [auth] bad {"code":7}'],
    [rec('T3', 'warn', 'webview', 'x', { a: 'b', n: [1] }), 'T3 WARN  [webview] x {"a":"b","n":[1]}'],
    [rec('T4', 'debug', 'dovi', 'y', 'text fields'), 'T4 DEBUG [dovi] y'],
  ];
  for (const [r, want] of cases) assert.equal(copyLine(r), want);
});

test('tail merge appends only records later than the last held, and keeps the newest', () => {
  const held = [rec('a1', 'info', 'game', '1'), rec('a2', 'info', 'game', '2')];
  // A poll that started before a full load answers with lines the load already brought.
  const overlap = [rec('a1', 'info', 'game', '1'), rec('a2', 'info', 'game', '2'), rec('a3', 'info', 'game', '3')];
  const merged = mergeTail(held, 'a2', overlap);
  assert.deepEqual(msgs(merged.records), ['1', '2', '3']);
  assert.equal(merged.last, 'a3');
  assert.equal(merged.added, 1);

  const none = mergeTail(held, 'a2', [rec('a2', 'info', 'game', '2')]);
  assert.equal(none.added, 0);
  assert.equal(none.records, held);
  assert.equal(none.last, 'a2');

  assert.equal(mergeTail(held, 'a2', null).added, 0);
  assert.deepEqual(msgs(mergeTail([], null, overlap).records), ['1', '2', '3'], 'no bound after a clear: all come back');

  const capped = mergeTail(held, 'a2', [rec('a3', 'info', 'game', '3'), rec('a4', 'info', 'game', '4')], 3);
  assert.deepEqual(msgs(capped.records), ['2', '3', '4']);
  assert.equal(capped.last, 'a4');
});

test('accent folding', () => {
  assert.equal(foldText('Échec à l’œuvre ÇA'), 'echec a l’œuvre ca');
});
