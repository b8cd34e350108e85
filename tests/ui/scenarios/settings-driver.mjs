// The settings scenarios' shared driver: one signed-in page, each case starting closed and in French,
// and helpers that find controls by their row label.
import { before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { clickWhenStill } from '../../node/lib/page-host.mjs';
import { signedIn, SETTINGS } from './signed-in.mjs';

export const clone = (v) => JSON.parse(JSON.stringify(v));

export function settingsDriver() {
  const d = {};
  let s;
  before(async () => {
    s = await signedIn();
    d.s = s;
  });
  after(async () => {
    if (s) await s.close();
  });
  beforeEach(async () => {
    await s.page.evaluate(() => {
      if (!document.getElementById('settings-modal').hidden) {
        document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
      }
      window.i18n.setLanguage('fr');
    });
    await s.setReply('settings_get', { value: SETTINGS });
  });

  // A mouse click, once the element holds still where the page draws it.
  d.press = (selector) => clickWhenStill(s.page, selector);

  d.open = async (tab) => {
    await s.setReply('settings_get', { value: SETTINGS });
    if (await s.page.$eval('#settings-modal', (m) => m.hidden)) {
      await d.press('#settings-btn');
      await s.waitFor(() => !document.getElementById('settings-modal').hidden);
    }
    if (tab) await d.press(`.settings__tab[data-tab="${tab}"]`);
  };

  d.closeClean = async () => {
    await s.page.keyboard.press('Escape');
    await s.waitFor(() => document.getElementById('settings-modal').hidden);
  };

  d.foot = () => s.page.evaluate(() => {
    const f = document.getElementById('settings-foot-status');
    const kind = f.classList.contains('is-ok') ? 'ok' : f.classList.contains('is-error') ? 'error' : null;
    return { text: f.textContent, kind, save: !document.getElementById('settings-save').disabled };
  });

  d.rowControl = (label) => s.page.evaluateHandle((l) => {
    const rows = Array.from(document.querySelectorAll('#settings-content .settings__row'));
    const row = rows.find((r) => r.querySelector('.settings__label-text').textContent === l);
    return row ? row.querySelector('.settings__control') : null;
  }, label);

  d.clickIn = async (label, selector) => {
    const ctl = await d.rowControl(label);
    const target = await ctl.$(selector);
    assert.ok(target, `no ${selector} in the row ${label}`);
    await target.evaluate((e) => e.click());
  };

  d.rowHint = (label) => s.page.evaluate((l) => {
    const rows = Array.from(document.querySelectorAll('#settings-content .settings__row'));
    const row = rows.find((r) => r.querySelector('.settings__label-text').textContent === l);
    const hint = row && row.querySelector('.settings__label-hint');
    return hint ? hint.textContent : null;
  }, label);

  return d;
}
