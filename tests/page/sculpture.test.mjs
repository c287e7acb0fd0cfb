// The sculptures: every shape renders, and frames are drawn only within the
// budget (30 a second collapsed, 60 expanded, none while paused or at rest).
// Frame counts run on Playwright's fake clock, so they do not depend on how
// fast this machine renders. Screenshots of every shape are kept as artefacts.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  browserSuite, saveShot, shotPixels, COLLAPSED, EXPANDED,
} from './harness.mjs';
import { packet, ARTWORK, TRACK_KEY } from './fixtures.mjs';

const SHAPES = [0, 1, 2, 4, 5];

browserSuite('sculpture', (env) => {

  test('each shape reports itself available, keeps the canvas, and draws something', async () => {
    for (const [mode, viewport] of [['collapsed', COLLAPSED], ['expanded', EXPANDED]]) {
      const p = await env.open({ viewport });
      await p.page.evaluate(() => { window.__canvas = document.querySelector('#sculpture canvas'); });
      for (const shape of SHAPES) {
        const live = packet({
          app: { expanded: mode === 'expanded', settings: { shape } },
          audio: { state: 'signal' },
          music: { artwork: ARTWORK, artworkTrackKey: TRACK_KEY },
        });
        // Long enough for the cross-fade from the previous shape to finish.
        for (let i = 0; i < 30; i++) {
          await p.send(live);
          await p.page.waitForTimeout(35);
        }
        const state = await p.state();
        assert.deepEqual({ shape: state.effect.shape, available: state.effect.available }, { shape, available: true });
        const shot = await p.page.screenshot({ path: saveShot(`${mode}-shape-${shape}.png`), omitBackground: true });
        const box = await p.page.locator('#sculpture').boundingBox();
        const d = await shotPixels(p.page, shot, box);
        let bright = 0;
        for (let i = 0; i < d.length; i += 4) if (d[i] + d[i + 1] + d[i + 2] > 150) bright += 1;
        const lit = bright / (d.length / 4);
        assert.ok(lit > 0.02, `${mode} shape ${shape}: only ${(lit * 100).toFixed(1)}% of the stage is lit`);
      }
      assert.equal(await p.page.evaluate(() => document.querySelector('#sculpture canvas') === window.__canvas), true);
      assert.deepEqual(p.errors, []);
      await p.page.close();
    }
  });

  test('draws at the layout size in detail and at half of it in compact', async () => {
    const p = await env.open({ viewport: EXPANDED });
    for (const [quality, factor] of [['detail', 1], ['compact', 0.5]]) {
      await p.send(packet({ app: { expanded: true, settings: { quality } }, audio: { state: 'signal' } }));
      await p.page.waitForTimeout(200);
      const size = await p.page.evaluate(() => {
        const c = document.querySelector('#sculpture canvas');
        return { width: c.width, height: c.height, cssWidth: c.clientWidth, cssHeight: c.clientHeight };
      });
      assert.deepEqual({ width: size.width, height: size.height },
        { width: Math.round(size.cssWidth * factor), height: Math.round(size.cssHeight * factor) }, quality);
    }
    await p.page.close();
  });

  // Each sculpture is drawn as its form over the rectangle its bounding sphere
  // can reach and its halo alone around it; the picture must be the one its
  // whole program draws over the whole canvas, pixel for pixel, in both
  // layouts and through a cross-fade.
  test('the form and its background drawn apart give the whole sculpture\'s picture', async () => {
    const p = await env.open({ viewport: COLLAPSED });
    const audio = packet({ audio: { state: 'signal' } }).audio;
    const mismatches = await p.page.evaluate(async ({ audio, shapes }) => {
      const { Renderer } = await import('./renderer.js');
      const { AudioField } = await import('./audio.js');
      const field = new AudioField();
      field.setPacket(audio, 2, 0.85);
      field.settle();
      const out = [];
      for (const [mode, width, height, zoom] of [['collapsed', 196, 56, 1.12], ['expanded', 560, 276, 1]]) {
        const canvas = document.createElement('canvas');
        canvas.width = width;
        canvas.height = height;
        const r = Renderer.create(canvas);
        const picture = (layers, time, split) => {
          r.splitStage = split;
          r.frame = 0;
          r.draw(layers, field, { time, roughness: 0.06, light: 1, accent: [0.6, 0.7, 1], steps: 72, zoom });
          const px = new Uint8Array(width * height * 4);
          r.gl.readPixels(0, 0, width, height, r.gl.RGBA, r.gl.UNSIGNED_BYTE, px);
          return px;
        };
        const cases = shapes.map((shape) => [`shape ${shape}`, [{ shape, fade: 1 }]]);
        cases.push(['cross-fade 0 to 4', [{ shape: 0, fade: 0.4 }, { shape: 4, fade: 0.6 }]]);
        for (const [name, layers] of cases) {
          for (const time of [0.5, 23.7]) {
            const whole = picture(layers, time, false);
            const split = picture(layers, time, true);
            let worst = 0;
            let lit = 0;
            for (let i = 0; i < whole.length; i++) {
              worst = Math.max(worst, Math.abs(whole[i] - split[i]));
              if (i % 4 === 3 && whole[i] > 0) lit += 1;
            }
            if (worst > 1 || lit === 0) out.push(`${mode} ${name} at ${time}: differs by up to ${worst}, ${lit} pixels lit`);
          }
        }
      }
      return out;
    }, { audio, shapes: SHAPES });
    assert.deepEqual(mismatches, []);
    assert.deepEqual(p.errors, []);
    await p.page.close();
  });

  // Renders each case ({shape, time, width, height, zoom}) at the default
  // quality and measures it in the page: creases, the share of the form's
  // inside (opaque, six pixels from any edge) where the brightness bends
  // sharply from one pixel to the next (a hard line in the shading, a pinch);
  // atPoles, the same within 24 pixels of where Fluid's axis meets its
  // surface in view; odd, the share of the rim's pixels (at least 40%
  // covered, beside one that is not) whose colour is far from that of the rim
  // around them (a dot).
  const measure = (p, cases) => p.page.evaluate(async ({ audio, cases }) => {
    const { Renderer } = await import('./renderer.js');
    const { AudioField } = await import('./audio.js');
    const { uniformsFor } = await import('./shaders.js');
    const field = new AudioField();
    field.setPacket(audio, 2, 0.85);
    field.settle();
    const canvas = document.createElement('canvas');
    const r = Renderer.create(canvas);
    // The pixels where Fluid's axis (its frame's y, the second row of the
    // world-to-form rotation) meets its resting sphere on the side in view.
    const poles = (shape, time, w, h, zoom) => {
      const { uView: m, uShapeA } = uniformsFor(shape, field, time);
      const radius = uShapeA[3];
      return [1, -1].map((s) => [m[1] * s * radius, m[4] * s * radius, m[7] * s * radius])
        .filter(([, , z]) => z > 0)
        .map(([x, y, z]) => [0.5 * w + ((x / (3.2 - z)) * zoom * h) / 0.8, 0.5 * h + ((y / (3.2 - z)) * zoom * h) / 0.8]);
    };
    return cases.map(({ shape, time, width: w, height: h, zoom }) => {
      canvas.width = w;
      canvas.height = h;
      r.draw([{ shape, fade: 1 }], field, { time, roughness: 0.06, light: 1, accent: [0.6, 0.7, 1], steps: 72, zoom });
      const a = new Uint8Array(w * h * 4);
      r.gl.readPixels(0, 0, w, h, r.gl.RGBA, r.gl.UNSIGNED_BYTE, a);
      const lum = (k) => a[4 * k] * 0.3 + a[4 * k + 1] * 0.59 + a[4 * k + 2] * 0.11;
      const colour = (k) => (lum(k) * 255) / Math.max(a[4 * k + 3], 1);
      const around = (k) => [k - 1, k + 1, k - w, k + w];
      let inside = new Uint8Array(w * h);
      for (let k = 0; k < w * h; k++) inside[k] = a[4 * k + 3] === 255 ? 1 : 0;
      for (let pass = 0; pass < 6; pass++) {
        const next = new Uint8Array(w * h);
        for (let y = 1; y < h - 1; y++) {
          for (let x = 1; x < w - 1; x++) {
            const k = y * w + x;
            next[k] = inside[k] && around(k).every((j) => inside[j]) ? 1 : 0;
          }
        }
        inside = next;
      }
      const pole = poles(shape, time, w, h, zoom);
      let surface = 0;
      let creases = 0;
      let polar = 0;
      let polarCreases = 0;
      const rim = new Uint8Array(w * h);
      for (let y = 1; y < h - 1; y++) {
        for (let x = 1; x < w - 1; x++) {
          const k = y * w + x;
          if (inside[k]) {
            surface += 1;
            const c = 2 * lum(k);
            const bent = Math.max(Math.abs(c - lum(k - 1) - lum(k + 1)), Math.abs(c - lum(k - w) - lum(k + w))) > 12;
            if (bent) creases += 1;
            if (pole.some(([px, py]) => Math.hypot(x - px, y - py) < 24)) {
              polar += 1;
              if (bent) polarCreases += 1;
            }
          }
          const covered = (j) => a[4 * j + 3] >= 102;
          if (covered(k) && around(k).some((j) => !covered(j))) rim[k] = 1;
        }
      }
      let edge = 0;
      let odd = 0;
      for (let y = 2; y < h - 2; y++) {
        for (let x = 2; x < w - 2; x++) {
          const k = y * w + x;
          if (!rim[k]) continue;
          const near = [];
          for (let dy = -2; dy <= 2; dy++) {
            for (let dx = -2; dx <= 2; dx++) if ((dx || dy) && rim[k + dy * w + dx]) near.push(colour(k + dy * w + dx));
          }
          if (near.length < 2) continue;
          near.sort((u, v) => u - v);
          edge += 1;
          if (Math.abs(colour(k) - near[near.length >> 1]) > 30) odd += 1;
        }
      }
      return { creases: creases / Math.max(surface, 1), atPoles: polarCreases / Math.max(polar, 1), polar, odd: odd / Math.max(edge, 1), surface, edge };
    });
  }, { audio: packet({ audio: { state: 'signal' } }).audio, cases });

  // Early, later and after an hour's worth of turning, in both layouts.
  const TIMES = [0.5, 23.7, 3000.7];
  const LAYOUTS = [['expanded', 560, 276, 1], ['collapsed', 196, 56, 1.12]];

  test('Fluid\'s surface has no hard lines and no pinch at its poles', async () => {
    const p = await env.open({ viewport: COLLAPSED });
    const cases = TIMES.map((time) => ({ shape: 0, time, width: 560, height: 276, zoom: 1 }));
    const found = await measure(p, cases);
    const bad = found.flatMap((m, i) => [
      ...(m.creases > 0.015 ? [`at ${cases[i].time}: ${(m.creases * 100).toFixed(2)}% of the surface is creased`] : []),
      ...(m.atPoles > 0.02 ? [`at ${cases[i].time}: ${(m.atPoles * 100).toFixed(2)}% around the pole is creased`] : []),
    ]);
    assert.deepEqual(bad, []);
    // The times are chosen so that a pole is in view at least once.
    assert.ok(found.some((m) => m.polar > 500), 'no pole in view');
    assert.deepEqual(p.errors, []);
    await p.page.close();
  });

  // [shape, the share of odd rim pixels allowed expanded, collapsed]
  const rimCases = [[0, 0.01, 0.02], [1, 0.01, 0.02], [2, 0.03, 0.06], [5, 0.03, 0.06]];

  test('every form\'s rim is an unbroken line, Fold\'s edges too', async () => {
    const p = await env.open({ viewport: COLLAPSED });
    const bad = [];
    for (const [shape, ...limits] of rimCases) {
      for (const [index, [layout, width, height, zoom]] of LAYOUTS.entries()) {
        const found = await measure(p, TIMES.map((time) => ({ shape, time, width, height, zoom })));
        const odd = found.reduce((n, m) => n + m.odd * m.edge, 0) / found.reduce((n, m) => n + m.edge, 0);
        if (!(odd <= limits[index])) bad.push(`shape ${shape} ${layout}: ${(odd * 100).toFixed(1)}% of the rim is dotted`);
      }
    }
    assert.deepEqual(bad, []);
    assert.deepEqual(p.errors, []);
    await p.page.close();
  });

  const framesIn = async (p, ms, packetFor) => {
    const before = (await p.state()).framesDrawn;
    for (let t = 0; t < ms; t += 100) {
      if (packetFor) await p.send(packetFor());
      await p.page.clock.runFor(100);
    }
    return (await p.state()).framesDrawn - before;
  };

  const budgetCases = [
    { name: 'collapsed, with music', viewport: COLLAPSED, audio: { state: 'signal' }, min: 20, max: 31 },
    { name: 'expanded, with music', viewport: EXPANDED, audio: { state: 'signal' }, min: 45, max: 61 },
    { name: 'collapsed, idle motion only', viewport: COLLAPSED, settings: { baseMotion: true }, min: 20, max: 31 },
    { name: 'paused, with music and idle motion', viewport: EXPANDED, audio: { state: 'signal' }, settings: { baseMotion: true }, app: { visualPaused: true }, min: 0, max: 0 },
    { name: 'panel hidden', viewport: EXPANDED, audio: { state: 'signal' }, app: { visible: false }, min: 0, max: 0 },
    { name: 'capsule hidden', viewport: COLLAPSED, audio: { state: 'signal' }, settings: { baseMotion: true }, app: { visible: false }, min: 0, max: 0 },
    { name: 'capsule paused', viewport: COLLAPSED, audio: { state: 'signal' }, app: { visualPaused: true }, min: 0, max: 0 },
    { name: 'capsule listening to silence, idle motion off', viewport: COLLAPSED, audio: { state: 'silence', active: true }, min: 0, max: 0 },
    { name: 'no music and no idle motion', viewport: EXPANDED, min: 0, max: 0 },
  ];

  test('draws within the frame budget and nothing while paused, hidden or at rest', async () => {
    for (const c of budgetCases) {
      const p = await env.open({ viewport: c.viewport, clock: true });
      const make = () => packet({
        app: { expanded: c.viewport === EXPANDED, ...c.app, settings: { ...c.settings } },
        audio: c.audio,
      });
      await p.send(make());
      await p.page.clock.runFor(3000); // settle: first frames, warm-up, any fade
      const frames = await framesIn(p, 1000, make);
      assert.ok(frames >= c.min && frames <= c.max, `${c.name}: ${frames} frames in one second`);
      await p.page.close();
    }
  });

  test('pausing stops drawing at once, resuming starts again, and silence comes to rest', async () => {
    const p = await env.open({ viewport: EXPANDED, clock: true });
    const live = (app) => () => packet({ app: { expanded: true, ...app }, audio: { state: 'signal' } });
    await p.send(live({})());
    await p.page.clock.runFor(500);
    assert.ok(await framesIn(p, 500, live({})) > 10);
    await p.send(live({ visualPaused: true })());
    assert.equal(await framesIn(p, 1000, live({ visualPaused: true })), 0);
    assert.equal((await p.state()).visualPaused, true);
    assert.ok(await framesIn(p, 500, live({})) > 10);
    // The music stops: the form settles over a moment and then no more frames are drawn.
    const quiet = () => packet({ app: { expanded: true }, audio: { state: 'silence', active: true } });
    const settling = await framesIn(p, 500, quiet);
    assert.ok(settling > 0, 'it eases to rest rather than freezing');
    await p.page.clock.runFor(5000);
    assert.equal(await framesIn(p, 1000, quiet), 0);
    await p.page.close();
  });
});
