// The stylesheet's promises that a user sees: sizes that do not jump, things not drawn when empty,
// the stacking of layers, the reduced-motion policy and the render pause.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPage } from '../../node/lib/page-host.mjs';

const USER = { id: 3, login: 'x', nickname: 'A very long nickname that never ends at all', role: 1, betaAccess: true };

let session;
before(async () => {
  session = await startPage({ setup: { replies: { auth_status: { value: { signed_in: true, user: USER } } } } });
  await session.booted('main');
});
after(async () => {
  if (session) await session.close();
});

test('an empty sign-in status line keeps its height', async () => {
  const heights = await session.page.evaluate(() => {
    const login = document.getElementById('screen-login');
    const main = document.getElementById('screen-main');
    login.classList.add('is-visible');
    main.classList.remove('is-visible');
    const status = document.getElementById('login-status');
    const btn = document.getElementById('login-btn');
    status.textContent = '';
    const empty = [status.getBoundingClientRect().height, btn.getBoundingClientRect().top];
    status.textContent = 'Erreur : x';
    const full = [status.getBoundingClientRect().height, btn.getBoundingClientRect().top];
    status.textContent = '';
    login.classList.remove('is-visible');
    main.classList.add('is-visible');
    return { empty, full };
  });
  assert.equal(heights.empty[0], 18);
  assert.deepEqual(heights.empty, heights.full, 'the button does not move when a message shows');
});

test('badges and counts are not drawn while empty; a long count widens the badge', async () => {
  const got = await session.page.evaluate(() => {
    document.getElementById('notices').hidden = false;
    const badge = document.getElementById('notices-badge');
    const players = document.getElementById('server-players');
    const streams = document.getElementById('live-streams-count');
    const shown = (el) => getComputedStyle(el).display !== 'none';
    const out = { badgeEmpty: shown(badge), playersEmpty: shown(players), streamsEmpty: shown(streams) };
    badge.textContent = '3';
    const narrow = badge.getBoundingClientRect().width;
    badge.textContent = '99+';
    const wide = badge.getBoundingClientRect().width;
    players.textContent = '12 joueurs en ligne';
    out.badgeWidths = [narrow, wide, badge.scrollWidth <= badge.clientWidth];
    out.players = [shown(players), getComputedStyle(players, '::before').content];
    badge.textContent = '';
    players.textContent = '';
    document.getElementById('notices').hidden = true;
    return out;
  });
  assert.deepEqual([got.badgeEmpty, got.playersEmpty, got.streamsEmpty], [false, false, false]);
  assert.ok(got.badgeWidths[0] >= 17 && got.badgeWidths[1] > got.badgeWidths[0] && got.badgeWidths[2], JSON.stringify(got.badgeWidths));
  assert.deepEqual(got.players, [true, '"·"']);
});

test('a long user name ends in an ellipsis at 140 px', async () => {
  const name = await session.page.$eval('#profile-nickname', (el) => ({
    width: el.getBoundingClientRect().width,
    cut: el.scrollWidth > el.clientWidth,
    overflow: getComputedStyle(el).textOverflow,
  }));
  assert.deepEqual(name, { width: 140, cut: true, overflow: 'ellipsis' });
});

test('a beta play button in error shows the error colours, not the beta tint', async () => {
  const colours = await session.page.evaluate(() => {
    const btn = document.getElementById('play-btn');
    const label = btn.querySelector('.play-btn__label');
    btn.setAttribute('data-channel', 'beta');
    const beta = getComputedStyle(label).color;
    btn.setAttribute('data-state', 'error');
    const error = getComputedStyle(label).color;
    btn.removeAttribute('data-state');
    btn.setAttribute('data-channel', 'live');
    return { beta, error };
  });
  assert.deepEqual(colours, { beta: 'rgb(255, 147, 48)', error: 'rgb(240, 130, 130)' });
});

test('the title bar stays usable above every dialog; the boot splash alone covers it', async () => {
  const hits = await session.page.evaluate(() => {
    const close = document.querySelector('[data-win-cmd="close"]');
    const r = close.getBoundingClientRect();
    const onClose = () => close.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
    const out = {};
    for (const id of ['forced-update', 'message-modal', 'settings-modal']) {
      const el = document.getElementById(id);
      el.hidden = false;
      out[id] = onClose();
      el.hidden = true;
    }
    // the plain splash, not its error variant (the pollers may have raised it meanwhile)
    const saved = document.body.className;
    document.body.classList.remove('is-boot-error');
    document.body.classList.add('is-booting');
    out.booting = onClose();
    document.body.className = saved;
    return out;
  });
  assert.deepEqual(hits, { 'forced-update': true, 'message-modal': true, 'settings-modal': true, booting: false });
});

test('a forced update dims the deck and takes its input', async () => {
  const deck = await session.page.evaluate(() => {
    const el = document.getElementById('app-deck');
    const fade = getComputedStyle(el).transition;
    el.style.transition = 'none'; // the end of the fade, without waiting for frames
    document.body.classList.add('has-forced-update');
    const s = getComputedStyle(el);
    const out = { pointer: s.pointerEvents, filter: s.filter, fade };
    document.body.classList.remove('has-forced-update');
    el.style.transition = '';
    return out;
  });
  assert.deepEqual(deck, { pointer: 'none', filter: 'blur(1px) brightness(0.6)', fade: 'filter 0.32s ease 0s' });
});

test('reduced motion stops only the booting dots, the forced-update entry and the boot halo', async () => {
  const { page } = session;
  const motion = () => page.evaluate(() => {
    const name = (sel) => getComputedStyle(document.querySelector(sel)).animationName;
    return {
      ring: name('.boot-splash__ring'),
      halo: name('.boot-splash__halo'),
      dots: name('.play-btn__dot'),
      dotsOpacity: getComputedStyle(document.querySelector('.play-btn__dot')).opacity,
      forced: name('.forced-update__panel'),
      modal: getComputedStyle(document.querySelector('.modal__panel')).animationDuration,
      thumb: getComputedStyle(document.querySelector('.channel-tabs__thumb')).transitionDuration.split(',')[0],
      drift: document.querySelector('.vmbg-obj') ? name('.vmbg-obj') : 'absent',
      eggs: document.querySelector('.vmbg-egg-stars') ? getComputedStyle(document.querySelector('.vmbg-egg-stars')).visibility : 'absent',
    };
  });
  const normal = await motion();
  await page.emulateMediaFeatures([{ name: 'prefers-reduced-motion', value: 'reduce' }]);
  const reduced = await motion();
  await page.emulateMediaFeatures([{ name: 'prefers-reduced-motion', value: 'no-preference' }]);
  assert.equal(reduced.ring, 'boot-splash-spin');
  assert.equal(reduced.halo, 'none');
  assert.equal(reduced.dots, 'none');
  assert.equal(reduced.dotsOpacity, '0.55');
  assert.equal(reduced.forced, 'none');
  assert.equal(reduced.modal, '0.16s');
  assert.equal(reduced.thumb, normal.thumb, 'the channel thumb still glides');
  assert.equal(reduced.drift, normal.drift, 'the background keeps drifting');
  assert.equal(reduced.eggs, normal.eggs, 'the shooting eggs stay');
  assert.notEqual(normal.dots, 'none');
});

test('the render pause stops every endless animation in place, reduced motion or not; an entry runs to its end', async () => {
  const { page } = session;
  const states = async () => page.evaluate(() => {
    const endless = Array.from(document.querySelectorAll('*')).filter((el) => getComputedStyle(el).animationIterationCount.includes('infinite'));
    const runningSlot = (el) => {
      const s = getComputedStyle(el);
      const counts = s.animationIterationCount.split(', ');
      return s.animationPlayState.split(', ').some((p, i) => p === 'running' && counts[i % counts.length] === 'infinite');
    };
    return {
      endless: endless.length,
      running: endless.filter(runningSlot).length,
      // generated content too (the wordmark's shine, the server dot's halo, the skeleton highlight)
      runningAnimations: document.getAnimations().filter((a) => a instanceof CSSAnimation && a.playState === 'running'
        && a.effect.getTiming().iterations === Infinity).length,
      eggs: document.querySelector('.vmbg-egg-stars') ? getComputedStyle(document.querySelector('.vmbg-egg-stars')).visibility : 'hidden',
    };
  });
  for (const reduce of ['no-preference', 'reduce']) {
    await page.emulateMediaFeatures([{ name: 'prefers-reduced-motion', value: reduce }]);
    await session.focus(false);
    const paused = await states();
    assert.ok(paused.endless > 5, `endless animations: ${paused.endless}`);
    assert.deepEqual([paused.running, paused.runningAnimations, paused.eggs], [0, 0, 'hidden'], reduce);
    await session.focus(true);
    assert.ok((await states()).running > 0);
  }
  await page.emulateMediaFeatures([{ name: 'prefers-reduced-motion', value: 'no-preference' }]);

  // Every animation that runs once (a dialog's entry among them) runs to its end during the pause: what opens
  // while the window is shown without the focus is seen.
  await session.focus(false);
  const once = await page.evaluate(() => Array.from(document.querySelectorAll('*')).filter((el) => {
    const style = getComputedStyle(el);
    return style.animationName !== 'none' && !style.animationIterationCount.includes('infinite');
  }).map((el) => ({ el: `${el.tagName.toLowerCase()}.${String(el.className).trim().split(/\s+/).join('.')}`,
    state: getComputedStyle(el).animationPlayState })));
  assert.ok(once.length >= 6, JSON.stringify(once));
  assert.deepEqual(once.filter((o) => o.state.includes('paused')), [], 'one-off animations held by the pause');
  await session.emit('launcher://update-available', { current_version: '1.0.0', available_version: '9.9.9', notes: null,
    min_version_violation: false, auto_installing: false, installing: false, bytes_done: 0, bytes_total: null, finished: false, error: null });
  await session.waitFor(() => !document.getElementById('forced-update').hidden);
  await session.settle();
  const shown = await page.evaluate(() => ['.forced-update', '.forced-update__panel'].map((sel) => getComputedStyle(document.querySelector(sel)).opacity));
  assert.deepEqual(shown, ['1', '1'], 'the forced-update dialog has come in whole');
  await session.emit('launcher://update-status', { current_version: '1.0.0', available_version: null, notes: null,
    min_version_violation: false, auto_installing: false, installing: false, bytes_done: 0, bytes_total: null, finished: false, error: null });
  await session.waitFor(() => document.getElementById('forced-update').hidden);
  await session.focus(true);
});

// The endless decor moves on one page beat of MOTION_FPS a second (without a GPU every frame that moves
// anything repaints the whole window); a spinner of work under way keeps the engine's own clock; the beat
// stands still during the render pause and picks up where it stopped.
test('the endless decor is stepped on one beat, which the render pause stops', async () => {
  const { page } = session;
  const SPINNER = 'check-updates-spin';
  const fps = await page.evaluate(async () => (await import('./app/main.js')).MOTION_FPS);
  const beat = 1000 / fps;
  await page.$eval('#check-updates-btn', (b) => b.classList.add('is-spinning'));
  // Every endless animation but the spinner has joined the beat.
  await session.waitFor((spinner) => {
    const endless = document.getAnimations().filter((a) => a instanceof CSSAnimation && a.effect.getTiming().iterations === Infinity);
    return endless.length > 10 && endless.every((a) => a.playbackRate === (a.animationName === spinner ? 1 : 0));
  }, SPINNER);
  const watch = (frames) => page.evaluate(async (n, spinner) => {
    await new Promise((r) => requestAnimationFrame(r)); // a pause just asked for has taken hold
    const endless = document.getAnimations().filter((a) => a instanceof CSSAnimation && a.effect.getTiming().iterations === Infinity);
    const stepped = endless.filter((a) => a.animationName !== spinner);
    const free = endless.find((a) => a.animationName === spinner);
    const times = () => stepped.map((a) => a.currentTime);
    const t0 = document.timeline.currentTime;
    const first = times();
    const freeFirst = free.currentTime;
    let last = first;
    let beats = 0;
    let split = 0; // beats on which some of the stepped animations moved and others did not
    const lagging = new Set();
    for (let i = 0; i < n; i += 1) {
      await new Promise((r) => requestAnimationFrame(r));
      const now = times();
      const moved = now.map((v, k) => v !== last[k]);
      if (moved.some(Boolean)) {
        beats += 1;
        if (!moved.every(Boolean)) { split += 1; lagging.add(stepped.filter((_, k) => !moved[k]).map((a) => `${a.animationName}:${a.playState}`).join(' ')); }
      }
      last = now;
    }
    const advance = last[0] - first[0];
    return { count: stepped.length, beats, split, lagging: [...lagging], elapsed: document.timeline.currentTime - t0, advance, spun: free.currentTime - freeFirst, paused: document.documentElement.classList.contains('is-render-paused') };
  }, frames, SPINNER);
  const running = await watch(60);
  assert.ok(running.beats >= 2, JSON.stringify(running));
  assert.equal(running.split, 0, `every stepped animation moves on the same beat: ${running.lagging}`);
  assert.ok(running.beats <= (running.elapsed * fps) / 1000 + 1, `${running.beats} beats in ${running.elapsed.toFixed(0)} ms`);
  // The beat follows the page's clock: the animations advance by the time that passed (to within a few beats,
  // or a tenth on a machine so busy that 60 frames take seconds).
  assert.ok(Math.abs(running.advance - running.elapsed) <= Math.max(3 * beat, 0.1 * running.elapsed), JSON.stringify(running));
  assert.ok(running.spun > 0, 'the spinner turns on its own');

  await session.focus(false);
  const paused = await watch(20);
  assert.deepEqual([paused.paused, paused.beats, paused.spun], [true, 0, 0]);
  await session.focus(true);
  // From where it stopped: a pause of some 400 ms (the page clock moves by frames) is not made up on the next beat.
  const gap = await page.evaluate(async () => {
    const a = document.getAnimations().find((x) => x.animationName === 'vmbg-drift-a');
    window.__fakeHost.focus(false);
    const t0 = document.timeline.currentTime;
    const v0 = a.currentTime;
    await new Promise((r) => setTimeout(r, 400));
    const v1 = a.currentTime;
    window.__fakeHost.focus(true);
    const t1 = document.timeline.currentTime;
    while (a.currentTime === v1) await new Promise((r) => requestAnimationFrame(r));
    return { held: v1 === v0, pause: t1 - t0, jump: a.currentTime - v1, since: document.timeline.currentTime - t1 };
  });
  assert.ok(gap.held && gap.pause >= 300, JSON.stringify(gap));
  assert.ok(gap.jump <= gap.since + beat + 1, JSON.stringify(gap));
  await page.$eval('#check-updates-btn', (b) => b.classList.remove('is-spinning'));
});

test('with a GPU the endless decor keeps the engine\'s own rate', async () => {
  const gpu = await startPage({ setup: { gpuRenderer: 'ANGLE (Example Vendor, Example GPU Direct3D11)',
    replies: { auth_status: { value: { signed_in: true, user: USER } } } } });
  try {
    await gpu.booted('main');
    assert.equal(await gpu.page.evaluate(async () => (await import('./app/main.js')).MOTION_STEPPED), false);
    // The decor runs and, a few beats' worth of frames later, none of it has been taken off the engine's clock.
    const seen = await gpu.page.evaluate(async () => {
      const endless = () => document.getAnimations().filter((a) => a instanceof CSSAnimation && a.effect.getTiming().iterations === Infinity);
      const t0 = document.timeline.currentTime;
      while (document.timeline.currentTime - t0 < 500) await new Promise((r) => requestAnimationFrame(r));
      return { count: endless().length, held: endless().filter((a) => a.playbackRate !== 1).map((a) => a.animationName) };
    });
    assert.ok(seen.count > 10, JSON.stringify(seen));
    assert.deepEqual(seen.held, []);
  } finally {
    await gpu.close();
  }
});

// Without a GPU a live backdrop blur is computed again for every frame in which anything moves under or inside
// its panel: the panels over the decor take a still backdrop there (the page's light and aurora under their
// own surface, opaque), and keep their blur where there is a GPU.
test('without a GPU the panels take a still backdrop; with one they keep their live blur', async () => {
  const PANELS = ['.feed-section', '#play-btn', '#status-banner', '#check-updates-btn', '#verify-files-btn'];
  const looks = (page) => page.evaluate((selectors) => selectors.map((sel) => {
    const el = document.querySelector(sel);
    const was = el.hidden;
    el.hidden = false;
    const s = getComputedStyle(el);
    const image = s.backgroundImage;
    const look = { sel, backdrop: s.backdropFilter, colour: s.backgroundColor, fixed: s.backgroundAttachment,
      layers: [image.startsWith('linear-gradient('), image.split('url("data:image/svg+xml').length - 1, image.split('radial-gradient(').length - 1] };
    el.hidden = was;
    return look;
  }), PANELS);
  assert.equal(await session.page.evaluate(() => document.documentElement.classList.contains('is-without-gpu')), true);
  for (const l of await looks(session.page)) {
    assert.equal(l.backdrop, 'none', l.sel);
    assert.equal(l.colour, 'rgb(12, 12, 20)', `${l.sel}: opaque, on the page's base colour`);
    assert.deepEqual(l.layers, [true, 1, 5], `${l.sel}: its surface, the aurora and the five layers of light`);
    assert.match(l.fixed, /^scroll, fixed/, l.sel);
  }
  // A kind of banner keeps its own tint over the still backdrop.
  const warning = await session.page.evaluate(() => {
    const b = document.getElementById('status-banner');
    b.setAttribute('data-kind', 'warning');
    const image = getComputedStyle(b).backgroundImage;
    b.removeAttribute('data-kind');
    return image;
  });
  assert.match(warning, /^linear-gradient\(rgba\(240, 162, 71, 0\.14\)/);
  await session.screenshot('panels-without-gpu');

  const gpu = await startPage({ setup: { gpuRenderer: 'ANGLE (Example Vendor, Example GPU Direct3D11)',
    replies: { auth_status: { value: { signed_in: true, user: USER } } } } });
  try {
    await gpu.booted('main');
    assert.equal(await gpu.page.evaluate(() => document.documentElement.classList.contains('is-without-gpu')), false);
    assert.deepEqual((await looks(gpu.page)).map((l) => l.backdrop), ['blur(8px)', 'blur(8px)', 'blur(6px)', 'blur(6px)', 'blur(6px)']);
    await gpu.screenshot('panels-with-gpu');
  } finally {
    await gpu.close();
  }
});

// An endless animation that repaints costs a frame's raster for as long as the window is in front: every one
// of them moves only what the compositor moves. The star's burst is the one exception, confined to its second.
test('endless animations animate only transform and opacity', async () => {
  const found = await session.page.evaluate(async () => {
    // Every endless animation in view at once: the sign-in screen beside the main one, the server online.
    document.getElementById('screen-login').classList.add('is-visible');
    const chip = document.querySelector('.server-chip');
    const state = chip.dataset.state;
    chip.dataset.state = 'online';
    const feed = document.getElementById('feed-list');
    const row = document.createElement('li');
    row.className = 'feed__skeleton';
    feed.appendChild(row);
    await new Promise((r) => requestAnimationFrame(() => r()));
    const out = document.getAnimations()
      .filter((a) => a instanceof CSSAnimation && a.effect.getComputedTiming().iterations === Infinity)
      .map((a) => ({
        name: a.animationName,
        props: [...new Set(a.effect.getKeyframes().flatMap((k) => Object.keys(k)))]
          .filter((p) => !['offset', 'computedOffset', 'easing', 'composite'].includes(p)),
      }));
    row.remove();
    chip.dataset.state = state;
    document.getElementById('screen-login').classList.remove('is-visible');
    return out;
  });
  const names = new Set(found.map((a) => a.name));
  for (const n of ['shine-sweep', 'pulse-green', 'shimmer', 'feed-pulse', 'vmbg-drift-a', 'vmbg-shoot-1', 'vmbg-shoot-fav']) {
    assert.ok(names.has(n), `${n} is among the endless animations checked`);
  }
  const repainting = found.filter((a) => a.name !== 'vmbg-fav-explode-steps' && a.props.some((p) => p !== 'transform' && p !== 'opacity'));
  assert.deepEqual(repainting, []);
});

test('the launch splash bar fills over 5 s once running', async () => {
  const bar = await session.page.evaluate(async () => {
    const splash = document.getElementById('launch-splash');
    splash.hidden = false;
    splash.setAttribute('data-running', '');
    const fill = splash.querySelector('.launch-splash__bar-fill');
    const s = getComputedStyle(fill);
    const out = { duration: s.transitionDuration, timing: s.transitionTimingFunction };
    splash.removeAttribute('data-running');
    splash.hidden = true;
    return out;
  });
  assert.deepEqual(bar, { duration: '5s', timing: 'linear' });
});

test('screens are drawn at the 1100 x 700 design size and the font is loaded', async () => {
  const facts = await session.page.evaluate(async () => {
    await document.fonts.ready;
    return {
      zoom: document.documentElement.style.zoom,
      inter: document.fonts.check('14px Inter'),
      family: getComputedStyle(document.body).fontFamily.split(',')[0].trim().replace(/"/g, ''),
      size: [window.innerWidth, window.innerHeight],
    };
  });
  assert.deepEqual(facts, { zoom: '1', inter: true, family: 'Inter', size: [1100, 700] });
});
