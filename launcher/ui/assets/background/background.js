/* Animated backdrop: aurora, drifting game objects, shooting eggs and the exploding star.
   Self-contained: every name it adds carries the vmbg- prefix, and it knows nothing of the page around it. */
(function (root) {
  'use strict';

  // Tier, file, x vw, y vh, size px, opacity, blur px, drift pattern, one-way duration s, start offset s.
  // The blur is drawn into each image at build time (at this size): a blur filter on an object that moves
  // would be computed again for every frame, which costs a window without a GPU dearly.
  var OBJECTS = [
    { tier: 'far', file: '12144.webp', x: 6, y: 14, size: 32, opacity: 0.18, blur: 1.4, pattern: 'a', duration: 88, offset: -12 },
    { tier: 'far', file: '15711.webp', x: 92, y: 18, size: 30, opacity: 0.16, blur: 1.6, pattern: 'b', duration: 96, offset: -38 },
    { tier: 'far', file: '42026.webp', x: 36, y: 86, size: 30, opacity: 0.15, blur: 1.5, pattern: 'c', duration: 82, offset: -22 },
    { tier: 'far', file: '303907.webp', x: 78, y: 78, size: 32, opacity: 0.18, blur: 1.4, pattern: 'a', duration: 92, offset: -55 },
    { tier: 'mid', file: '12145.webp', x: 18, y: 32, size: 42, opacity: 0.26, blur: 0.5, pattern: 'b', duration: 62, offset: -18 },
    { tier: 'mid', file: '24955.webp', x: 84, y: 44, size: 44, opacity: 0.30, blur: 0.4, pattern: 'c', duration: 58, offset: -8 },
    { tier: 'mid', file: '33006.webp', x: 50, y: 22, size: 40, opacity: 0.24, blur: 0.6, pattern: 'a', duration: 70, offset: -45 },
    { tier: 'mid', file: '38677.webp', x: 12, y: 64, size: 46, opacity: 0.28, blur: 0.3, pattern: 'b', duration: 64, offset: -28 },
    { tier: 'mid', file: '57207.webp', x: 66, y: 62, size: 44, opacity: 0.30, blur: 0.4, pattern: 'c', duration: 66, offset: -14 },
    { tier: 'mid', file: '83023.webp', x: 28, y: 50, size: 42, opacity: 0.26, blur: 0.5, pattern: 'a', duration: 72, offset: -34 },
    { tier: 'near', file: '42044.webp', x: 8, y: 42, size: 58, opacity: 0.36, blur: 0, pattern: 'c', duration: 46, offset: -6 },
    { tier: 'near', file: '50099.webp', x: 90, y: 30, size: 54, opacity: 0.34, blur: 0, pattern: 'a', duration: 50, offset: -24 },
    { tier: 'near', file: '50460.webp', x: 44, y: 70, size: 60, opacity: 0.40, blur: 0, pattern: 'b', duration: 44, offset: -16 },
    { tier: 'near', file: '82074.webp', x: 72, y: 12, size: 52, opacity: 0.32, blur: 0, pattern: 'c', duration: 48, offset: -36 },
    { tier: 'near', file: '12787.webp', x: 22, y: 84, size: 56, opacity: 0.38, blur: 0, pattern: 'a', duration: 42, offset: -2 }
  ];

  // File, vertical travel over the whole flight in vh, start offset s, tint, cycle s (the cycle lives in the CSS).
  var EGG_SHOTS = [
    { file: '23001.webp', dyVh: 38, offset: -1.0, rgb: [250, 189, 22], cycle: 15.6 },
    { file: '23002.webp', dyVh: 54, offset: -2.0, rgb: [230, 250, 15], cycle: 20.8 },
    { file: '23004.webp', dyVh: -32, offset: -1.5, rgb: [152, 18, 7], cycle: 13 },
    { file: '23012.webp', dyVh: -42, offset: -3.0, rgb: [243, 189, 59], cycle: 26 },
    { file: '23015.webp', dyVh: 96, offset: -10.0, rgb: [196, 141, 55], cycle: 18.2 },
    { file: '23032.webp', dyVh: -80, offset: -13.0, rgb: [109, 97, 72], cycle: 23.4 }
  ];

  var DX_VW = 126;
  var FAV_DX_VW = 78;
  var FAV_DY_VH = 24;
  var FAV_RGB = [249, 27, 0];
  var DEFAULT_ASSET_BASE = './assets/decor/';
  var DEFAULT_FAV_DELAY = '-10s';

  function rgba(rgb, alpha) {
    return 'rgba(' + rgb[0] + ', ' + rgb[1] + ', ' + rgb[2] + ', ' + alpha + ')';
  }

  function haloGradient(rgb) {
    return 'radial-gradient(circle, ' + rgba(rgb, 0.85) + ' 0%, ' + rgba(rgb, 0.4) + ' 30%, ' +
      rgba(rgb, 0.15) + ' 50%, ' + rgba(rgb, 0) + ' 75%)';
  }

  function tailGradient(rgb) {
    return 'linear-gradient(270deg, ' + rgba(rgb, 0.95) + ' 0%, ' + rgba(rgb, 0.6) + ' 25%, ' +
      rgba(rgb, 0.25) + ' 60%, ' + rgba(rgb, 0) + ' 100%)';
  }

  // Travel is in vw and vh, so the on-screen direction depends on the viewport's aspect ratio.
  function cometAngle(dxVw, dyVh, width, height) {
    return Math.atan2(dyVh * height, dxVw * width) * 180 / Math.PI;
  }

  function rotation(dxVw, dyVh, width, height) {
    return 'rotate(' + cometAngle(dxVw, dyVh, width, height).toFixed(2) + 'deg)';
  }

  function span(doc, className) {
    var el = doc.createElement('span');
    el.className = className;
    return el;
  }

  function image(doc, src, width, height, className) {
    var img = doc.createElement('img');
    if (className) img.className = className;
    img.src = src;
    img.alt = '';
    img.width = width;
    img.height = height;
    img.loading = 'lazy';
    img.decoding = 'async';
    img.draggable = false;
    return img;
  }

  function normalizeOptions(options) {
    var o = options || {};
    var doc = (o.host && o.host.ownerDocument) || root.document;
    var base = typeof o.assetBase === 'string' && o.assetBase !== '' ? o.assetBase : DEFAULT_ASSET_BASE;
    if (base.charAt(base.length - 1) !== '/') base += '/';
    return {
      doc: doc,
      host: o.host || doc.body,
      assetBase: base,
      favDelay: typeof o.favDelay === 'string' && o.favDelay !== '' ? o.favDelay : DEFAULT_FAV_DELAY
    };
  }

  function buildObject(doc, obj, base) {
    var el = span(doc, 'vmbg-obj vmbg-obj-' + obj.pattern);
    var s = el.style;
    s.left = obj.x + 'vw';
    s.top = obj.y + 'vh';
    s.width = obj.size + 'px';
    s.height = obj.size + 'px';
    s.opacity = String(obj.opacity);
    s.animationDuration = obj.duration + 's';
    s.animationDelay = obj.offset + 's';
    el.appendChild(image(doc, base + 'objects/' + obj.file, obj.size, obj.size));
    return el;
  }

  function buildEgg(doc, egg, index, base) {
    var el = span(doc, 'vmbg-egg vmbg-shoot-' + (index + 1));
    el.style.animationDelay = egg.offset + 's';
    var halo = span(doc, 'vmbg-egg-halo');
    halo.style.backgroundImage = haloGradient(egg.rgb);
    var rot = span(doc, 'vmbg-egg-rot');
    rot.style.transform = rotation(DX_VW, egg.dyVh, 16, 9);
    var tail = span(doc, 'vmbg-egg-tail');
    tail.style.backgroundImage = tailGradient(egg.rgb);
    rot.appendChild(tail);
    rot.appendChild(image(doc, base + 'eggs/' + egg.file, 31, 31, 'vmbg-egg-img'));
    el.appendChild(halo);
    el.appendChild(rot);
    return el;
  }

  function buildStar(doc, base, delay) {
    var star = span(doc, 'vmbg-fav-star');
    star.style.animationDelay = delay;
    var body = span(doc, 'vmbg-fav-body');
    body.style.animationDelay = delay;
    var halo = span(doc, 'vmbg-fav-halo');
    halo.style.backgroundImage = haloGradient(FAV_RGB);
    var rot = span(doc, 'vmbg-fav-rot');
    rot.style.transform = rotation(FAV_DX_VW, FAV_DY_VH, 16, 9);
    var tail = span(doc, 'vmbg-fav-tail');
    tail.style.backgroundImage = tailGradient(FAV_RGB);
    rot.appendChild(tail);
    rot.appendChild(image(doc, base + 'favicon-star.webp', 44, 44, 'vmbg-fav-img'));
    body.appendChild(halo);
    body.appendChild(rot);
    var boom = span(doc, 'vmbg-fav-explosion');
    boom.style.backgroundImage = 'url("' + base + 'explosion.webp")';
    boom.style.animationDelay = delay + ', ' + delay;
    star.appendChild(body);
    star.appendChild(boom);
    return star;
  }

  function mount(options) {
    var o = normalizeOptions(options);
    var doc = o.doc;
    var win = doc.defaultView || root;
    var aurora = span(doc, 'vmbg-aurora');
    aurora.setAttribute('aria-hidden', 'true');
    o.host.insertBefore(aurora, o.host.firstChild);

    var fx = doc.createElement('div');
    fx.className = 'vmbg-fx';
    fx.setAttribute('aria-hidden', 'true');
    var i;
    for (i = 0; i < OBJECTS.length; i += 1) fx.appendChild(buildObject(doc, OBJECTS[i], o.assetBase));
    var stars = span(doc, 'vmbg-egg-stars');
    var eggRots = [];
    for (i = 0; i < EGG_SHOTS.length; i += 1) {
      var egg = buildEgg(doc, EGG_SHOTS[i], i, o.assetBase);
      eggRots.push(egg.querySelector('.vmbg-egg-rot'));
      stars.appendChild(egg);
    }
    var star = buildStar(doc, o.assetBase, o.favDelay);
    var starRot = star.querySelector('.vmbg-fav-rot');
    stars.appendChild(star);
    fx.appendChild(stars);
    o.host.insertBefore(fx, aurora.nextSibling);

    var lastW = -1;
    var lastH = -1;
    var frame = 0;
    function recompute() {
      frame = 0;
      var el = doc.documentElement;
      var w = el.clientWidth;
      var h = el.clientHeight;
      if (w === lastW && h === lastH) return;
      lastW = w;
      lastH = h;
      if (!w || !h) return;
      for (var k = 0; k < eggRots.length; k += 1) eggRots[k].style.transform = rotation(DX_VW, EGG_SHOTS[k].dyVh, w, h);
      starRot.style.transform = rotation(FAV_DX_VW, FAV_DY_VH, w, h);
    }
    function schedule() {
      // A newer event replaces the pending frame, so a burst of resizes costs one measurement.
      if (frame) win.cancelAnimationFrame(frame);
      frame = win.requestAnimationFrame(recompute);
    }
    recompute();
    win.addEventListener('resize', schedule, { passive: true });
    win.addEventListener('orientationchange', schedule, { passive: true });

    return function unmount() {
      win.removeEventListener('resize', schedule);
      win.removeEventListener('orientationchange', schedule);
      if (frame) win.cancelAnimationFrame(frame);
      frame = 0;
      if (fx.parentNode) fx.parentNode.removeChild(fx);
      if (aurora.parentNode) aurora.parentNode.removeChild(aurora);
    };
  }

  root.velmarBackground = { mount: mount, OBJECTS: OBJECTS, EGG_SHOTS: EGG_SHOTS };

  var doc = root.document;
  if (!doc) return;
  var tag = doc.currentScript;
  if (!tag) {
    var scripts = doc.getElementsByTagName('script');
    for (var n = 0; n < scripts.length; n += 1) {
      if (/background\.js(\?.*)?$/.test(scripts[n].getAttribute('src') || '')) { tag = scripts[n]; break; }
    }
  }
  if (tag && tag.hasAttribute('data-no-automount')) return;
  var auto = {};
  if (tag && tag.hasAttribute('data-asset-base')) auto.assetBase = tag.getAttribute('data-asset-base');
  if (doc.readyState === 'loading') {
    doc.addEventListener('DOMContentLoaded', function () { mount(auto); }, { once: true });
  } else {
    mount(auto);
  }
})(typeof window !== 'undefined' ? window : globalThis);
