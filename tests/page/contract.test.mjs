// What the native side relies on: the handshake, the message shapes of every
// control, the capsule's opacity, the page state, and a clean run under the
// server's Content-Security-Policy.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, shotPixels, COLLAPSED, EXPANDED } from './harness.mjs';
import { packet } from './fixtures.mjs';


browserSuite('companion page contract', (env) => {

  test('loads under the policy, announces itself once and answers companionState', async () => {
    const p = await env.open();
    const csp = p.response.headers()['content-security-policy'] || '';
    assert.match(csp, /script-src 'self'/, 'the page must be served with the real policy');
    await p.send(packet());
    await p.page.waitForTimeout(300);
    const ready = await p.actions('ready');
    assert.deepEqual(ready, [{ action: 'ready' }]);
    const state = await p.state();
    assert.equal(state.ready, true);
    assert.equal(state.hasRenderer, true);
    assert.equal(state.visualPaused, false);
    assert.deepEqual({ shape: state.effect.shape, available: state.effect.available }, { shape: 0, available: true });
    for (const id of ['open', 'connect', 'capture', 'settings', 'visual-pause']) {
      assert.equal(await p.page.locator(`#${id}`).count(), 1, id);
    }
    assert.equal(await p.page.locator('#sculpture canvas').count(), 1);
    assert.deepEqual(await p.violations(), []);
    assert.deepEqual(p.errors, []);
    await p.page.close();
  });

  test('reports visual statistics about once a second with the newest nativeTime', async () => {
    const p = await env.open();
    await p.send(packet({ nativeTime: 500.25, audio: { state: 'signal' } }));
    await p.send(packet({ nativeTime: 500.5, audio: { state: 'signal' } }));
    await p.page.waitForFunction(() => window.__posted.filter((m) => m.action === 'visualStats').length >= 2, null,
      { timeout: 5000 });
    const stats = (await p.actions('visualStats')).at(-1).value;
    assert.equal(stats.nativeTime, 500.5);
    assert.equal(typeof stats.fps, 'number');
    assert.ok(stats.fps > 0, 'a live sculpture draws frames');
    assert.equal(stats.audioField.live, true);
    assert.equal(stats.audioField.spectrum.length, 20);
    await p.page.close();
  });

  const actionCases = [
    { name: 'open expands', viewport: COLLAPSED, click: '#open', expect: { action: 'expand' } },
    { name: 'collapse', click: '#collapse', expect: { action: 'collapse' } },
    { name: 'hide', click: '#hide', expect: { action: 'hide' } },
    { name: 'settings', click: '#settings', expect: { action: 'settings' } },
    { name: 'visual pause toggles', click: '#visual-pause', expect: { action: 'visualPause' } },
    { name: 'connect', music: { state: 'notRequested', authorized: false }, click: '#connect', expect: { action: 'connectMusic' } },
    { name: 'connect opens a closed Music', music: { state: 'notRunning', authorized: true }, click: '#connect', expect: { action: 'openMusic' } },
    { name: 'a player that does not run is read again, never opened as Music', music: { sourceName: 'vlc', state: 'notRunning', authorized: true }, click: '#connect', expect: { action: 'connectMusic' } },
    { name: 'capture starts when stopped', click: '#capture', expect: { action: 'start' } },
    { name: 'capture stops when running', audio: { state: 'signal' }, click: '#capture', expect: { action: 'stop' } },
    { name: 'previous', click: '#previous', expect: { action: 'music', value: 'previous' } },
    { name: 'play/pause', click: '#playpause', expect: { action: 'music', value: 'playpause' } },
    { name: 'next', click: '#next', expect: { action: 'music', value: 'next' } },
    { name: 'shape', click: '[data-shape="4"]', expect: { action: 'preference', value: { key: 'shape', value: 4 } } },
    { name: 'idle motion', click: '#base-motion', expect: { action: 'preference', value: { key: 'baseMotion', value: true } } },
    {
      name: 'accessibility help', music: { state: 'permissionMissing', authorized: false }, click: '#permission-help',
      expect: { action: 'accessibilitySettings' },
    },
    {
      name: 'audio permission help', audio: { state: 'permissionMissing', active: false }, click: '#permission-help',
      expect: { action: 'audioSettings' },
    },
  ];

  test('every control posts its action with the value shape the native handler reads', async () => {
    const pages = { collapsed: await env.open(), expanded: await env.open({ viewport: EXPANDED }) };
    for (const c of actionCases) {
      const p = c.viewport === COLLAPSED ? pages.collapsed : pages.expanded;
      await p.send(packet({ app: { expanded: p === pages.expanded }, audio: c.audio, music: c.music }));
      await p.clearPosted();
      await p.page.click(c.click);
      const posted = (await p.posted()).filter((m) => m.action !== 'visualStats' && m.action !== 'artwork');
      assert.deepEqual(posted, [c.expect], c.name);
    }
    for (const p of Object.values(pages)) {
      assert.deepEqual(p.errors, []);
      await p.page.close();
    }
  });

  test('the intensity slider sends a number within range, and the last value always arrives', async () => {
    const p = await env.open({ viewport: EXPANDED });
    await p.send(packet({ app: { expanded: true } }));
    await p.clearPosted();
    const slider = p.page.locator('#intensity');
    await slider.focus();
    for (let i = 0; i < 10; i++) await p.page.keyboard.press('ArrowLeft');
    await p.page.waitForTimeout(250);
    const sent = (await p.actions('preference')).map((m) => m.value);
    assert.ok(sent.length >= 1 && sent.length <= 10, `sent ${sent.length}`);
    assert.ok(sent.every((v) => v.key === 'intensity' && typeof v.value === 'number' && v.value >= 0 && v.value <= 1));
    assert.equal(sent.at(-1).value, 0.75);
    await p.page.close();
  });

  const opacityCases = [
    { name: 'default opacity', app: {}, opacity: 0.1, expect: 'rgba(11, 12, 16, 0.1)' },
    { name: 'user opacity', app: {}, opacity: 0.65, expect: 'rgba(11, 12, 16, 0.65)' },
    { name: 'fully clear', app: {}, opacity: 0, expect: 'rgba(11, 12, 16, 0)' },
    { name: 'full opacity', app: {}, opacity: 1, expect: 'rgb(11, 12, 16)' },
    { name: 'reduce transparency', app: { reduceTransparency: true }, opacity: 0.3, expect: 'rgb(11, 12, 16)' },
    { name: 'increase contrast', app: { increaseContrast: true }, opacity: 0.3, expect: 'rgb(11, 12, 16)' },
    { name: 'out of range clamps', app: {}, opacity: 5, expect: 'rgb(11, 12, 16)' },
  ];

  test('the capsule background carries the opacity and keeps the same canvas', async () => {
    const p = await env.open();
    await p.page.evaluate(() => { window.__canvas = document.querySelector('#sculpture canvas'); });
    for (const c of opacityCases) {
      await p.send(packet({ app: { ...c.app, settings: { capsuleOpacity: c.opacity } } }));
      const bg = await p.page.evaluate(() => getComputedStyle(document.getElementById('open')).backgroundColor);
      assert.equal(bg, c.expect, c.name);
    }
    assert.equal(await p.page.evaluate(() => document.querySelector('#sculpture canvas') === window.__canvas), true);
    // Outside the rounded shape the capsule paints nothing at all.
    await p.send(packet({ app: { settings: { capsuleOpacity: 0.65 } } }));
    const shot = await p.page.screenshot({ omitBackground: true });
    const alphaAt = async (x, y) => (await shotPixels(p.page, shot, { x, y, width: 1, height: 1 }))[3] / 255;
    const alpha = { corner: await alphaAt(1, 1), plain: await alphaAt(88, 68) };
    assert.equal(alpha.corner, 0);
    assert.ok(Math.abs(alpha.plain - 0.65) < 0.02, `plain capsule alpha ${alpha.plain}`);
    await p.page.close();
  });

  test('without WebGL the page still loads, works and says it has no renderer', async () => {
    const p = await env.open({ viewport: EXPANDED, webgl: false });
    await p.send(packet({ app: { expanded: true } }));
    const state = await p.state();
    assert.equal(state.ready, true);
    assert.equal(state.hasRenderer, false);
    assert.equal(state.effect.available, false);
    assert.equal(await p.page.textContent('#title'), 'Night Drive');
    await p.clearPosted();
    await p.page.click('#settings');
    assert.deepEqual((await p.posted()).filter((m) => m.action === 'settings'), [{ action: 'settings' }]);
    assert.deepEqual(p.errors, []);
    await p.page.close();
  });

  test('malformed packets are ignored without errors and a good packet still lands', async () => {
    const p = await env.open({ viewport: EXPANDED });
    const bad = [null, 42, 'text', [], {}, { app: 'x', audio: [], music: 7 },
      { app: { settings: { shape: 3, capsuleOpacity: 'high', quality: 5 } } },
      { music: { capabilities: 'all', title: 9, presentation: { images: 'none', metadata: [] } } },
      { audio: { state: 'signal', rms: 'loud', spectrum: [null, 'x'] } }];
    for (const b of bad) await p.page.evaluate((x) => window.receiveNative(x), b);
    const state = await p.state();
    assert.equal(state.effect.shape, 0);
    await p.send(packet({ app: { expanded: true } }));
    assert.equal(await p.page.textContent('#title'), 'Night Drive');
    assert.deepEqual(p.errors, []);
    await p.page.close();
  });
});
