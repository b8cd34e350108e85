// The page's typeface in the real engine: one variable Inter face whose weights 400 to 700 are real
// (not drawn bolder from the regular face), and a glyph in it for every symbol the page shows.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startLauncher } from './launcher.mjs';

let l;
before(async () => {
  l = await startLauncher();
  await l.page.waitForFunction(() => document.readyState === 'complete');
  await l.page.evaluate(() => document.fonts.ready);
});
after(async () => { await l?.stop(); });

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

test('each weight from 400 to 700 draws wider text, with synthetic bold switched off', async () => {
  // A face of one weight would give 400 = 500 and 600 = 700 (the engine emboldens only from 600 on,
  // and not at all with font-synthesis none); the variable face widens its strokes at every step.
  const widths = await l.page.evaluate(() => {
    const box = document.createElement('div');
    box.style.cssText = 'position:fixed;left:0;top:0;white-space:nowrap;font-size:40px;font-synthesis:none;visibility:hidden';
    document.body.appendChild(box);
    const out = {};
    for (const w of [400, 500, 600, 700]) {
      box.style.fontFamily = 'Inter';
      box.style.fontWeight = String(w);
      box.textContent = 'Mises à jour du launcher Nerith';
      out[w] = box.getBoundingClientRect().width;
    }
    box.remove();
    return out;
  });
  assert.ok(widths[400] < widths[500] && widths[500] < widths[600] && widths[600] < widths[700], JSON.stringify(widths));
});

test("the page's symbols are drawn from Inter itself, at every weight", async () => {
  const symbols = '→ ⇆ ≡ ⓘ ▷ ▾ ● ⚠ ✓ ↑ × … · — •';
  const client = await l.page.target().createCDPSession();
  await client.send('DOM.enable');
  await client.send('CSS.enable');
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
    const { root } = await client.send('DOM.getDocument', { depth: -1 });
    const { nodeId } = await client.send('DOM.querySelector', { nodeId: root.nodeId, selector: '#font-probe' });
    const { fonts } = await client.send('CSS.getPlatformFontsForNode', { nodeId });
    assert.deepEqual(fonts.map((f) => f.familyName), ['Inter'], `weight ${weight}: ${JSON.stringify(fonts)}`);
  }
  await client.detach();
});
