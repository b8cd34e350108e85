// The page's typeface in the real window: one variable Inter face whose weights 400 to 700 are real
// (not drawn bolder from the regular face), the file the page loads has that weight axis, the page's own
// texts at 500, 600 and 700 are drawn from it at their weight, and it has a glyph for every symbol the
// page shows; the build's check of the page's characters refuses one the font lacks.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { binaryDir, startLauncher, bootShown } from './launcher.mjs';
import { startX, launcherWindow, xrun, waitFor } from './x11.mjs';

const repo = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..', '..', '..', '..');
const artifacts = path.join(binaryDir, 'artifacts', 'window');
const builtFont = path.join(binaryDir, 'ui-generated', 'assets', 'fonts', 'inter-latin.woff2');
const python = (script, ...args) => spawnSync('/usr/bin/python3', ['-c', script, ...args], { encoding: 'utf8' });

let x;
let l;
let cdp;
before(async () => {
  x = await startX();
  l = await startLauncher({ display: true, env: { DISPLAY: x.display } });
  await l.page.waitForFunction(bootShown, { timeout: 30000 });
  await l.page.evaluate(() => document.fonts.ready);
  cdp = await l.page.target().createCDPSession();
  await cdp.send('DOM.enable');
  await cdp.send('CSS.enable');
});
after(async () => {
  await cdp?.detach().catch(() => {});
  await l?.stop();
  x?.proc.kill();
});

// The fonts the engine drew the element's text with.
async function fontsOf(selector) {
  const { root } = await cdp.send('DOM.getDocument', { depth: -1 });
  const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
  const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
  return fonts.map((f) => f.familyName);
}

test('the page uses one loaded Inter face covering weights 400 to 700', async () => {
  const faces = await l.page.evaluate(async () => {
    await document.fonts.load('400 16px Inter');
    await document.fonts.load('700 16px Inter');
    return [...document.fonts].filter((f) => f.family.replace(/"/g, '') === 'Inter')
      .map((f) => ({ weight: f.weight, style: f.style, status: f.status }));
  });
  assert.deepEqual(faces, [{ weight: '400 700', style: 'normal', status: 'loaded' }]);
  const family = await l.page.evaluate(() => getComputedStyle(document.body).fontFamily);
  assert.match(family, /^"?Inter"?,/);
});

test('the font file the page loads is a variable font with a weight axis from 400 to 700', async () => {
  // The face's source as the page's style sheet names it, and the bytes the engine loaded for it.
  const url = await l.page.evaluate(() => {
    const rules = [...document.styleSheets].flatMap((s) => [...s.cssRules].map((r) => ({ r, base: s.href })));
    const face = rules.find(({ r }) => r instanceof CSSFontFaceRule && r.style.getPropertyValue('font-family').replace(/"/g, '') === 'Inter');
    return new URL(face.r.style.getPropertyValue('src').match(/url\("?([^")]+)"?\)/)[1], face.base).href;
  });
  assert.equal(url, 'velmar://app/assets/fonts/inter-latin.woff2');
  // Loaded once more from there by the engine, past its cache, as the page loads it: its bytes as served.
  await cdp.send('Network.enable');
  await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
  const requests = new Set();
  const finished = new Promise((resolve, reject) => {
    cdp.on('Network.requestWillBeSent', (e) => { if (e.request.url === url) requests.add(e.requestId); });
    cdp.on('Network.loadingFinished', (e) => { if (requests.has(e.requestId)) resolve(e.requestId); });
    cdp.on('Network.loadingFailed', (e) => { if (requests.has(e.requestId)) reject(new Error(`${url}: ${e.errorText}`)); });
  });
  assert.equal(await l.page.evaluate((u) => new FontFace('inter-probe', `url(${u})`).load().then((f) => f.status), url), 'loaded');
  const body = await cdp.send('Network.getResponseBody', { requestId: await finished });
  await cdp.send('Network.setCacheDisabled', { cacheDisabled: false });
  await cdp.send('Network.disable');
  const bytes = Buffer.from(body.body, body.base64Encoded ? 'base64' : 'latin1');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmar-font-'));
  try {
    const file = path.join(dir, 'inter-latin.woff2');
    fs.writeFileSync(file, bytes);
    assert.ok(fs.readFileSync(file).equals(fs.readFileSync(builtFont)), 'the page loads the font the build made');
    const read = python([
      'import json, sys',
      'from fontTools.ttLib import TTFont',
      'f = TTFont(sys.argv[1])',
      'print(json.dumps({"flavor": f.flavor, "family": f["name"].getBestFamilyName(),',
      '  "axes": {a.axisTag: [a.minValue, a.defaultValue, a.maxValue] for a in f["fvar"].axes} if "fvar" in f else None,',
      '  "gvar": "gvar" in f}))',
    ].join('\n'), file);
    assert.equal(read.status, 0, read.stderr);
    assert.deepEqual(JSON.parse(read.stdout), { flavor: 'woff2', family: 'Inter', axes: { wght: [400, 400, 700] }, gvar: true });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('each weight from 400 to 700 draws wider text, with synthetic bold switched off', async () => {
  // A face of one weight would give 400 = 500 and 600 = 700 (the engine emboldens only from 600 on,
  // and not at all with font-synthesis none); the variable face widens its strokes at every step.
  const widths = await l.page.evaluate(() => {
    const box = document.createElement('div');
    box.id = 'weights-probe';
    box.style.cssText = 'position:fixed;left:0;top:0;z-index:99999;padding:8px;background:#fff;color:#000;text-shadow:none;font-size:40px;font-synthesis:none';
    document.body.appendChild(box);
    const out = {};
    for (const w of [400, 500, 600, 700]) {
      const line = document.createElement('div');
      line.style.cssText = `font-family:Inter;font-weight:${w};white-space:nowrap;width:max-content`;
      line.textContent = `${w} Mises à jour du launcher Nerith`;
      box.appendChild(line);
      out[w] = line.getBoundingClientRect().width;
    }
    const { width, height } = box.getBoundingClientRect();
    out.box = `${Math.ceil(width)}x${Math.ceil(height)}+0+0`;
    return out;
  });
  assert.ok(widths[400] < widths[500] && widths[500] < widths[600] && widths[600] < widths[700], JSON.stringify(widths));
  // The four weights as the window shows them, kept with the build: once the window's picture has the
  // white box (the engine's frames reach the window a little after the page drew them).
  fs.mkdirSync(artifacts, { recursive: true });
  const shot = path.join(artifacts, 'font-weights.png');
  const drawn = await waitFor(() => {
    xrun(x.display, 'import', ['-window', launcherWindow(x.display), '-crop', widths.box, '+repage', shot]);
    return xrun(x.display, 'convert', [shot, '-format', '%[fx:p{2,2}.r == 1 && p{2,2}.g == 1 && p{2,2}.b == 1]', 'info:']).trim() === '1';
  }, 15000);
  assert.ok(drawn, 'the window shows the probe');
  await l.page.evaluate(() => document.getElementById('weights-probe').remove());
});

test("the page's own texts at 500, 600 and 700 are drawn from Inter at that weight", async () => {
  // For each weight, an element of the page whose own text its style sheet sets in it (one the user
  // sees where there is one: the sign-in screen shows only 600), marked for the checks.
  const picked = await l.page.evaluate(() => {
    const out = {};
    const ownText = (el) => [...el.childNodes].find((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
    for (const el of document.querySelectorAll('body *')) {
      const weight = getComputedStyle(el).fontWeight;
      if (!ownText(el) || !['500', '600', '700'].includes(weight)) continue;
      const shown = el.getClientRects().length > 0;
      if (out[weight] && (out[weight].shown || !shown)) continue;
      document.querySelector(`[data-weight-probe="${weight}"]`)?.removeAttribute('data-weight-probe');
      el.setAttribute('data-weight-probe', weight);
      out[weight] = { shown, tag: el.tagName.toLowerCase(), className: String(el.className), text: ownText(el).textContent.trim() };
    }
    return out;
  });
  assert.deepEqual(Object.keys(picked).sort(), ['500', '600', '700'], JSON.stringify(picked));
  assert.ok(Object.values(picked).some((p) => p.shown), JSON.stringify(picked));
  for (const weight of ['500', '600', '700']) {
    const what = `${weight}: ${JSON.stringify(picked[weight])}`;
    // Its text in a copy with its computed font, shown at the top of the page: drawn from Inter, and
    // narrower at 400 than at its own weight, since that weight is the face's own.
    const [at, regular] = await l.page.evaluate((w) => {
      const el = document.querySelector(`[data-weight-probe="${w}"]`);
      const style = getComputedStyle(el);
      document.getElementById('weight-probe')?.remove();
      const probe = document.createElement('span');
      probe.id = 'weight-probe';
      for (const p of ['font-family', 'font-size', 'font-weight', 'font-style', 'font-stretch', 'letter-spacing', 'text-transform', 'font-feature-settings', 'font-variation-settings'])
        probe.style.setProperty(p, style.getPropertyValue(p));
      probe.style.cssText += ';position:fixed;left:0;top:0;z-index:99999;white-space:nowrap;font-synthesis:none';
      probe.textContent = [...el.childNodes].find((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim()).textContent.trim();
      document.body.appendChild(probe);
      const own = probe.getBoundingClientRect().width;
      probe.style.fontWeight = '400';
      const thin = probe.getBoundingClientRect().width;
      probe.style.fontWeight = w;
      return [own, thin];
    }, weight);
    assert.ok(at > regular, `${what}: ${at} against ${regular} at 400`);
    assert.deepEqual(await fontsOf('#weight-probe'), ['Inter'], what);
    // The element itself, where it is shown.
    if (picked[weight].shown) assert.deepEqual(await fontsOf(`[data-weight-probe="${weight}"]`), ['Inter'], what);
  }
  await l.page.evaluate(() => document.getElementById('weight-probe')?.remove());
});

test("the page's symbols are drawn from Inter itself, at every weight", async () => {
  const symbols = '→ ⇆ ≡ ⓘ ▷ ▾ ● ⚠ ✓ ↑ × … · — •';
  for (const weight of [400, 700]) {
    await l.page.evaluate((text, w) => {
      document.getElementById('font-probe')?.remove();
      const probe = document.createElement('div');
      probe.id = 'font-probe';
      probe.style.cssText = `position:fixed;left:0;top:0;z-index:99999;font-size:20px;font-weight:${w}`;
      probe.textContent = text;
      document.body.appendChild(probe);
      probe.getBoundingClientRect();
      return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    }, symbols, weight);
    assert.deepEqual(await fontsOf('#font-probe'), ['Inter'], `weight ${weight}`);
  }
  await l.page.evaluate(() => document.getElementById('font-probe')?.remove());
});

test("the build's check of the page's characters refuses one its font lacks, wherever the page uses it", () => {
  const check = path.join(repo, 'scripts', 'ui-assets', 'font_check.py');
  const run = (dir) => spawnSync('/usr/bin/python3', [check, '--font', builtFont, '--ui-dir', dir], { encoding: 'utf8' });
  // The page as built passes.
  const page = run(path.join(repo, 'launcher', 'ui'));
  assert.equal(page.status, 0, page.stderr);
  const cases = [
    // [file, content, the missing character or null]
    ['index.html', '<p>Bonne journée ☃</p>', 'U+2603'],
    ['index.html', '<button aria-label="Météo ☂">x</button>', 'U+2602'],
    ['app/i18n.js', "const t = ['greeting', 'Salut ♞'];", 'U+265E'],
    ['styles/a.css', '.x::before { content: "\\2602"; }', 'U+2602'],
    ['app/note.js', '// a comment: ☃ is never drawn\nconst ok = "déjà vu";', null],
    ['index.html', '<!-- ☃ a comment --><p>Prêt</p>', null],
  ];
  for (const [file, content, missing] of cases) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmar-font-check-'));
    try {
      fs.mkdirSync(path.dirname(path.join(dir, file)), { recursive: true });
      fs.writeFileSync(path.join(dir, file), content);
      const r = run(dir);
      if (missing) {
        assert.equal(r.status, 1, `${file}: ${content}`);
        const quoted = (t) => t.replace(/[.+()]/g, '\\$&');
        assert.match(r.stderr, new RegExp(`^font_check: ${quoted(missing)} .*\\(${quoted(file)}\\) has no glyph`, 'm'), r.stderr);
      } else {
        assert.equal(r.status, 0, `${file}: ${content}: ${r.stderr}`);
      }
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }
});
