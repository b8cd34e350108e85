import test from 'node:test';
import assert from 'node:assert/strict';
import {
  BADGE_MAX, badgeLabel, normalizeNotices, groupNotices, noticesSignature, formatNoticeStamp, applyStamp,
  placeNoticesBubble, NOTICES_MARGIN,
} from './notices.js';

const FR_AT = '{day}/{month}/{year} à {hour}h{minute}';
const EN_AT = '{month}/{day}/{year} at {hour}:{minute}';

test('badge labels', () => {
  const cases = [
    [0, ''], [-3, ''], [1, '1'], [12, '12'], [99, '99'], [100, '99+'], [4000, '99+'],
    [undefined, ''], [null, ''], [NaN, ''], ['7', ''], [Infinity, ''], [3.7, '3'], [0.4, ''],
  ];
  for (const [input, want] of cases) assert.equal(badgeLabel(input), want, String(input));
  assert.equal(BADGE_MAX, 99);
});

test('malformed replies give no notices', () => {
  for (const reply of [null, undefined, {}, { notices: 'text' }, { notices: null }, 42]) {
    assert.deepEqual(normalizeNotices(reply), [], JSON.stringify(reply));
  }
});

test('notices are normalised field by field and wordless ones dropped', () => {
  const out = normalizeNotices({ notices: [
    { id: 9, system: 'pvp', title: '  Arène fermée  ' },
    { description: 'Seulement une description', expiresAt: '2026-08-21T19:30:00Z' },
    { id: '12', system: 7, title: 'Typed wrong', description: { x: 1 }, disabledAt: 1234, expiresAt: 99, target: ['t'] },
    { title: '   ', description: '\n\t' },
    'not an object',
    null,
  ] });
  assert.deepEqual(out, [
    { id: 9, system: 'pvp', target: '', title: 'Arène fermée', description: '', disabledAt: null, expiresAt: null },
    { id: null, system: '', target: '', title: '', description: 'Seulement une description', disabledAt: null, expiresAt: '2026-08-21T19:30:00Z' },
    { id: null, system: '', target: '', title: 'Typed wrong', description: '', disabledAt: null, expiresAt: null },
  ]);
});

const notice = (over = {}) => ({ id: 1, system: 'map', target: 'subarea:1', title: 'Zone fermée', description: 'Travaux',
  disabledAt: '2026-08-21T10:00:05Z', expiresAt: '2026-08-21T18:00:00Z', ...over });

test('notices with one identity group together, dated by their earliest row', () => {
  const grouped = groupNotices([
    notice({ id: 1, target: 'subarea:1', disabledAt: '2026-08-21T10:00:09Z' }),
    notice({ id: 2, target: 'subarea:2', disabledAt: null }),
    notice({ id: 3, target: 'subarea:3', disabledAt: '2026-08-21T10:00:02Z' }),
  ]);
  assert.equal(grouped.length, 1);
  assert.equal(grouped[0].count, 3);
  assert.equal(grouped[0].id, 1);
  assert.equal(grouped[0].disabledAt, '2026-08-21T10:00:02Z');
  assert.equal(badgeLabel(grouped.length), '1');
  const lateDate = groupNotices([notice({ disabledAt: null }), notice({ disabledAt: '2026-08-21T11:00:00Z' })]);
  assert.equal(lateDate[0].disabledAt, '2026-08-21T11:00:00Z', 'a dated row dates an undated group');
});

test('different systems, words or return times stay apart, in the order of the reply', () => {
  const cases = [
    { name: 'systems', list: [notice({ system: 'map' }), notice({ system: 'shop' })], want: 2 },
    { name: 'return times', list: [notice(), notice({ expiresAt: '2026-08-21T21:00:00Z' })], want: 2 },
    { name: 'absent against empty return', list: [notice({ expiresAt: null }), notice({ expiresAt: '' })], want: 1 },
    { name: 'a separator cannot join texts', list: [notice({ title: 'a|b', description: 'c' }), notice({ title: 'a', description: 'b|c' })], want: 2 },
    { name: 'empty list', list: [], want: 0 },
  ];
  for (const c of cases) assert.equal(groupNotices(c.list).length, c.want, c.name);
  const ordered = groupNotices([notice({ title: 'B' }), notice({ title: 'A' }), notice({ title: 'B' })]);
  assert.deepEqual(ordered.map((g) => [g.title, g.count]), [['B', 2], ['A', 1]]);
  const single = groupNotices([notice({ disabledAt: null })]);
  assert.deepEqual(single, [{ ...notice({ disabledAt: null }), count: 1 }]);
});

test('the signature changes with what a player would see', () => {
  const list = [notice(), notice({ id: null, title: 'Autre' })];
  assert.equal(noticesSignature(list), noticesSignature(structuredClone(list)));
  assert.equal(noticesSignature([notice({ id: null, expiresAt: null })]), '?:Zone fermée:Travaux:');
  const changed = [
    [notice({ title: 'Zone rouverte' }), list[1]],
    [...list, notice({ id: 5 })],
    [list[0]],
    [notice({ expiresAt: '2026-08-21T21:00:00Z' }), list[1]],
  ];
  for (const other of changed) assert.notEqual(noticesSignature(other), noticesSignature(list));
  assert.equal(noticesSignature([]), '');
});

test('stamps are local wall-clock parts in any machine time zone', () => {
  const saved = process.env.TZ;
  try {
    for (const tz of ['UTC', 'Europe/Paris', 'America/Los_Angeles', 'Asia/Kolkata']) {
      process.env.TZ = tz;
      const late = new Date(2026, 7, 21, 21, 30).toISOString();
      const early = new Date(2026, 0, 5, 9, 7).toISOString();
      assert.deepEqual(formatNoticeStamp(late), { day: '21', month: '08', year: '2026', hour: '21', minute: '30' }, tz);
      assert.deepEqual(formatNoticeStamp(early), { day: '05', month: '01', year: '2026', hour: '09', minute: '07' }, tz);
    }
    process.env.TZ = 'Europe/Paris';
    assert.equal(applyStamp(FR_AT, formatNoticeStamp('2026-08-21T19:30:00Z')), '21/08/2026 à 21h30');
  } finally {
    if (saved === undefined) delete process.env.TZ; else process.env.TZ = saved;
  }
  for (const bad of [null, '', 'not a date', 12345, undefined]) assert.equal(formatNoticeStamp(bad), null, String(bad));
});

test('stamp patterns take the parts in their own order', () => {
  const parts = { day: '21', month: '08', year: '2026', hour: '21', minute: '30' };
  assert.equal(applyStamp(FR_AT, parts), '21/08/2026 à 21h30');
  assert.equal(applyStamp(EN_AT, parts), '08/21/2026 at 21:30');
  assert.equal(applyStamp('{day} {day}', parts), '21 {day}', 'only the first occurrence');
  assert.equal(applyStamp(FR_AT, null), '');
  assert.equal(applyStamp(42, parts), '');
  assert.equal(applyStamp('{day}', { ...parts, day: '$&' }), '$&', 'parts are inserted literally');
});

test('the bubble opens beside the bell and stays inside the window', () => {
  const bell = (left, top) => ({ left, right: left + 34, top, bottom: top + 34 });
  const bubble = { width: 360, height: 200 };
  const cases = [
    { name: 'room on the right', bell: bell(500, 100), view: { width: 1100, height: 700 },
      want: { side: 'right', left: 544, top: 44, arrow: 73 } },
    { name: 'room only on the left', bell: bell(800, 300), view: { width: 1100, height: 700 },
      want: { side: 'left', left: 430, top: 217, arrow: 100 } },
    { name: 'room on neither side', bell: bell(300, 300), view: { width: 700, height: 700 },
      want: { side: 'right', left: 328, top: 217, arrow: 100 } },
    { name: 'narrower than the bubble', bell: bell(100, 300), view: { width: 300, height: 700 },
      want: { side: 'right', left: NOTICES_MARGIN, top: 217, arrow: 100 } },
    { name: 'near the bottom, the tail clamped', bell: bell(100, 670), view: { width: 1100, height: 700 },
      want: { side: 'right', left: 144, top: 488, arrow: 184 } },
  ];
  for (const c of cases) assert.deepEqual(placeNoticesBubble(c.bell, bubble, c.view), c.want, c.name);
  // A short window: the top never climbs under the title bar and the tail keeps off the corners.
  for (const top of [0, 40, 200, 380]) {
    const placed = placeNoticesBubble(bell(100, top), { width: 360, height: 500 }, { width: 1100, height: 400 });
    assert.equal(placed.top, 44);
    assert.ok(placed.arrow >= 16 && placed.arrow <= 500 - 16, `arrow ${placed.arrow}`);
  }
});
