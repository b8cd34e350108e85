// The animated background as the launcher's page mounts it, in Qt WebEngine at 1100 x 700: what the mount
// builds, the comet angles, the star's timeline, the render pause, the reduced-motion preference, and unmounting.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPage } from '../../node/lib/page-host.mjs';
import { SIGNED_OUT } from './website.mjs';

let session;
before(async () => {
  session = await startPage({ setup: { replies: SIGNED_OUT } });
});
after(async () => {
  if (session) await session.close();
});

test('the page mounts the layers once, first in the body, hidden from assistive technology', async () => {
  const dom = await session.page.evaluate(() => {
    const body = document.body;
    const fx = body.children[1];
    return {
      first: body.children[0].className,
      second: fx.className,
      hidden: [body.children[0].getAttribute('aria-hidden'), fx.getAttribute('aria-hidden')],
      auroras: document.querySelectorAll('.vmbg-aurora').length,
      objects: [...fx.querySelectorAll('.vmbg-obj')].map((o) => ({
        cls: o.className, left: o.style.left, top: o.style.top, size: o.style.width, opacity: o.style.opacity,
        filter: o.style.filter, duration: o.style.animationDuration, delay: o.style.animationDelay,
        src: o.querySelector('img').getAttribute('src'), loading: o.querySelector('img').loading,
        loaded: o.querySelector('img').complete && o.querySelector('img').naturalWidth,
      })),
      eggs: [...fx.querySelectorAll('.vmbg-egg')].map((e) => `${e.className}|${e.style.animationDelay}|${e.querySelector('img').getAttribute('src').split('/').pop()}`),
      star: fx.querySelector('.vmbg-egg-stars > .vmbg-fav-star > .vmbg-fav-body > .vmbg-fav-rot > .vmbg-fav-img') !== null,
      explosion: getComputedStyle(fx.querySelector('.vmbg-fav-explosion')).backgroundImage,
      pointer: getComputedStyle(fx).pointerEvents,
      api: Object.keys(window.velmarBackground).sort(),
    };
  });
  assert.equal(dom.first, 'vmbg-aurora');
  assert.equal(dom.second, 'vmbg-fx');
  assert.deepEqual(dom.hidden, ['true', 'true']);
  assert.equal(dom.auroras, 1);
  assert.equal(dom.objects.length, 15);
  // No filter on what moves: each object's blur is drawn into its image.
  assert.deepEqual(dom.objects[0], { cls: 'vmbg-obj vmbg-obj-a', left: '6vw', top: '14vh', size: '32px', opacity: '0.18',
    filter: '', duration: '88s', delay: '-12s', src: './assets/background/assets/decor/objects/12144.webp', loading: 'lazy', loaded: 60 });
  assert.ok(dom.objects.every((o) => o.filter === ''), 'no object is blurred while it moves');
  assert.ok(dom.objects.every((o) => o.loaded === 60), 'every object image is drawn');
  assert.deepEqual(dom.eggs, ['vmbg-egg vmbg-shoot-1|-1s|23001.webp', 'vmbg-egg vmbg-shoot-2|-2s|23002.webp',
    'vmbg-egg vmbg-shoot-3|-1.5s|23004.webp', 'vmbg-egg vmbg-shoot-4|-3s|23012.webp', 'vmbg-egg vmbg-shoot-5|-10s|23015.webp',
    'vmbg-egg vmbg-shoot-6|-13s|23032.webp']);
  assert.equal(dom.star, true);
  assert.match(dom.explosion, /assets\/decor\/explosion\.webp/);
  assert.equal(dom.pointer, 'none');
  assert.deepEqual(dom.api, ['EGG_SHOTS', 'OBJECTS', 'mount']);
});

// The rotation of a tail in degrees, to two decimals as written.
const degrees = (transform) => Number(/^rotate\((-?[\d.]+)deg\)$/.exec(transform)[1]).toFixed(2);
const angles = async () => {
  const got = await session.page.evaluate(() => ({
    eggs: [...document.querySelectorAll('.vmbg-egg-rot')].map((r) => r.style.transform),
    star: document.querySelector('.vmbg-fav-rot').style.transform,
  }));
  return { eggs: got.eggs.map(degrees), star: degrees(got.star) };
};


test('the far objects are drawn blurred into their images and the near ones sharp', async () => {
  // The steepest step of opacity between two neighbouring pixels of each image: a blur spreads an edge.
  const steps = await session.page.evaluate(async () => {
    const out = [];
    const shown = [...document.querySelectorAll('.vmbg-obj img')];
    for (const [k, o] of window.velmarBackground.OBJECTS.entries()) {
      const img = shown[k];
      await img.decode();
      const c = document.createElement('canvas');
      c.width = img.naturalWidth;
      c.height = img.naturalHeight;
      const g = c.getContext('2d');
      g.drawImage(img, 0, 0);
      const d = g.getImageData(0, 0, c.width, c.height).data;
      let max = 0;
      for (let y = 0; y < c.height; y += 1) {
        for (let x = 1; x < c.width; x += 1) {
          const i = (y * c.width + x) * 4 + 3;
          max = Math.max(max, Math.abs(d[i] - d[i - 4]), y ? Math.abs(d[i] - d[i - c.width * 4]) : 0);
        }
      }
      out.push({ file: o.file, tier: o.tier, blur: o.blur, step: max });
    }
    return out;
  });
  for (const s of steps) {
    if (s.tier === 'far') assert.ok(s.step <= 80, `${s.file} (blur ${s.blur}) is soft: ${s.step}`);
    if (s.tier === 'near') assert.ok(s.step >= 150, `${s.file} is sharp: ${s.step}`);
  }
  const mid = steps.filter((s) => s.tier === 'mid').map((s) => s.step);
  const far = steps.filter((s) => s.tier === 'far').map((s) => s.step);
  const near = steps.filter((s) => s.tier === 'near').map((s) => s.step);
  assert.ok(Math.max(...far) < Math.min(...mid) && Math.max(...mid) < Math.min(...near), JSON.stringify(steps));
});

test('comet tails follow the on-screen direction of travel of a 1100 x 700 window', async () => {
  const got = await angles();
  assert.deepEqual([got.eggs[0], got.eggs[4], got.eggs[5], got.star], ['10.86', '25.87', '-22.00', '11.08']);
  // A resize that leaves the size as it was rewrites nothing.
  const kept = await session.page.evaluate(async () => {
    const rot = document.querySelector('.vmbg-egg-rot');
    rot.style.transform = 'rotate(1deg)';
    window.dispatchEvent(new Event('resize'));
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return rot.style.transform;
  });
  assert.equal(kept, 'rotate(1deg)');
});

test('a hand mount builds the 16:9 angles, takes an asset base without its slash, and unmounts cleanly', async () => {
  const out = await session.page.evaluate(async () => {
    const host = document.createElement('div');
    document.body.appendChild(host);
    const before = host.childNodes.length;
    const unmount = window.velmarBackground.mount({ host, assetBase: 'https://decor.test/base', favDelay: '-4s' });
    const built = {
      kids: [...host.children].map((c) => c.className),
      src: host.querySelector('.vmbg-egg img').getAttribute('src'),
      delays: [host.querySelector('.vmbg-fav-star').style.animationDelay, host.querySelector('.vmbg-fav-explosion').style.animationDelay],
    };
    unmount();
    const left = host.childNodes.length;
    host.remove();
    return { built, before, left };
  });
  assert.deepEqual(out.built.kids, ['vmbg-aurora', 'vmbg-fx']);
  assert.equal(out.built.src, 'https://decor.test/base/eggs/23001.webp');
  assert.deepEqual(out.built.delays, ['-4s', '-4s, -4s']);
  assert.equal(out.left, out.before, 'the returned function removes what the mount added');
  const built16x9 = await session.page.evaluate(() => {
    const host = document.createElement('div');
    // Before the first measurement the layers carry the angles of a 16:9 viewport.
    const realW = Object.getOwnPropertyDescriptor(Element.prototype, 'clientWidth');
    const realH = Object.getOwnPropertyDescriptor(Element.prototype, 'clientHeight');
    Object.defineProperty(Element.prototype, 'clientWidth', { configurable: true, get: () => 0 });
    Object.defineProperty(Element.prototype, 'clientHeight', { configurable: true, get: () => 0 });
    try {
      const unmount = window.velmarBackground.mount({ host });
      const r = [host.querySelector('.vmbg-egg-rot').style.transform, host.querySelector('.vmbg-fav-rot').style.transform];
      unmount();
      return r;
    } finally {
      Object.defineProperty(Element.prototype, 'clientWidth', realW);
      Object.defineProperty(Element.prototype, 'clientHeight', realH);
    }
  });
  assert.deepEqual(built16x9.map(degrees), ['9.63', '9.82']);
});

// Samples the star's four animations, paused at t seconds after the mount.
const starAt = (times) => session.page.evaluate((ts) => {
  const els = ['.vmbg-fav-star', '.vmbg-fav-body', '.vmbg-fav-explosion'].map((s) => document.querySelector(`.vmbg-fx ${s}`));
  const anims = els.flatMap((e) => e.getAnimations());
  for (const a of anims) a.pause();
  const out = ts.map((t) => {
    for (const a of anims) a.currentTime = t * 1000;
    const boom = getComputedStyle(els[2]);
    return { comet: Number(getComputedStyle(els[1]).opacity), boom: Number(boom.opacity), frame: boom.backgroundPositionX,
      at: getComputedStyle(els[0]).transform };
  });
  for (const a of anims) a.play();
  return { out, names: anims.map((a) => `${a.animationName}:${a.effect.getTiming().duration}`) };
}, times);

test('the star flies in after 0.08 s, bursts at 2 s for one second, and again every 48 s', async () => {
  const { out, names } = await starAt([0.02, 0.1, 1.9, 2.001, 2.0 + 10.5 / 35, 2.99, 3.05, 50.0 + 0.5 / 35]);
  assert.deepEqual(names.sort(), ['vmbg-fav-explode-steps:48000', 'vmbg-fav-explode-visible:48000',
    'vmbg-fav-img-visible:48000', 'vmbg-shoot-fav:48000']);
  const [parked, flying, arriving, burst, mid, ending, over, again] = out;
  assert.deepEqual([parked.comet, parked.boom], [0, 0]);
  assert.deepEqual([flying.comet, flying.boom], [1, 0]);
  assert.equal(arriving.comet, 1);
  assert.deepEqual([burst.comet, burst.boom, burst.frame], [0, 1, '-320px'], 'full burst at once, from frame 2');
  assert.deepEqual([mid.boom, mid.frame], [1, '-1920px'], 'frame 12 after 10 of its 35 steps');
  assert.equal(ending.boom, 1);
  assert.deepEqual([over.comet, over.boom], [0, 0]);
  assert.deepEqual([again.boom, again.frame], [1, '-320px']);
  const sweep = await starAt(Array.from({ length: 960 }, (_, i) => 0.013 + i * 0.05));
  assert.ok(sweep.out.every((s) => !(s.comet > 0 && s.boom > 0)), 'the comet and the burst never show together');
});

test('the render pause hides the shooting layer and stills the objects; the preference for less motion changes nothing', async () => {
  const { page } = session;
  const state = () => page.evaluate(() => ({
    stars: getComputedStyle(document.querySelector('.vmbg-egg-stars')).visibility,
    objects: getComputedStyle(document.querySelector('.vmbg-obj')).animationPlayState,
    objectsShown: getComputedStyle(document.querySelector('.vmbg-obj')).visibility,
    eggAnim: getComputedStyle(document.querySelector('.vmbg-egg')).animationName,
    starAnim: getComputedStyle(document.querySelector('.vmbg-fav-explosion')).animationName,
    objAnim: getComputedStyle(document.querySelector('.vmbg-obj')).animationName,
  }));
  await session.focus(false);
  await session.waitFor(() => document.documentElement.classList.contains('is-render-paused'));
  const paused = await state();
  assert.equal(paused.stars, 'hidden');
  assert.equal(paused.objects, 'paused');
  assert.equal(paused.objectsShown, 'visible');
  await session.focus(true);
  await session.waitFor(() => !document.documentElement.classList.contains('is-render-paused'));
  const running = await state();
  assert.deepEqual([running.stars, running.objects], ['visible', 'running']);

  await page.emulateMediaFeatures([{ name: 'prefers-reduced-motion', value: 'reduce' }]);
  try {
    assert.equal(await page.evaluate(() => matchMedia('(prefers-reduced-motion: reduce)').matches), true);
    assert.deepEqual(await state(), running, 'the launcher keeps its background moving');
  } finally {
    await page.emulateMediaFeatures([{ name: 'prefers-reduced-motion', value: 'no-preference' }]);
  }
});

// Last: it takes the page away to the bundle's demonstration page.
test('on its own page the bundle stills itself under the preference for less motion', async () => {
  const { page } = session;
  await page.emulateMediaFeatures([{ name: 'prefers-reduced-motion', value: 'reduce' }]);
  await page.goto('velmar://app/assets/background/background.html', { waitUntil: 'load' });
  const got = await page.evaluate(() => ({
    mounted: document.querySelectorAll('.vmbg-fx').length,
    eggAnim: getComputedStyle(document.querySelector('.vmbg-egg')).animationName,
    stars: getComputedStyle(document.querySelector('.vmbg-egg-stars')).visibility,
    objAnim: getComputedStyle(document.querySelector('.vmbg-obj')).animationName,
    loaded: document.querySelector('.vmbg-obj img').naturalWidth,
  }));
  assert.deepEqual(got, { mounted: 1, eggAnim: 'none', stars: 'hidden', objAnim: 'none', loaded: 60 });
});
