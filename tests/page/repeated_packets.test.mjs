// Packets arrive up to 60 times a second and most repeat the one before: such
// a packet must leave the document alone. Every attribute or inline style
// written anew makes the engine restyle and repaint, and with accessibility
// on, tell its clients, 60 times a second for nothing.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, EXPANDED, COLLAPSED } from './harness.mjs';
import { packet, ARTWORK, TRACK_KEY } from './fixtures.mjs';

// Counts what the page writes into the document: attributes, text and nodes
// (a MutationObserver; it reports an attribute set to the value it had) and
// inline style (this browser drops a style write that serialises the same as
// before, another engine need not, so the writes themselves are counted).
function countWrites() {
  window.__writes = [];
  const note = (records) => {
    for (const r of records) {
      const where = r.target.id || r.target.parentElement?.id || r.target.nodeName;
      window.__writes.push(`${r.type} ${where}${r.attributeName ? ` ${r.attributeName}` : ''}`);
    }
  };
  const observer = new MutationObserver(note);
  observer.observe(document, { attributes: true, childList: true, characterData: true, subtree: true });
  const style = Object.getOwnPropertyDescriptor(HTMLElement.prototype, 'style');
  Object.defineProperty(HTMLElement.prototype, 'style', {
    configurable: true,
    get() {
      const real = style.get.call(this);
      return new Proxy(real, {
        get: (target, name) => {
          const v = Reflect.get(target, name);
          if (typeof v !== 'function') return v;
          if (name !== 'setProperty') return v.bind(target);
          return (property, ...rest) => {
            window.__writes.push(`style ${property}`);
            return v.call(target, property, ...rest);
          };
        },
        set: (target, name, value) => {
          window.__writes.push(`style ${String(name)}`);
          return Reflect.set(target, name, value);
        },
      });
    },
  });
  return () => {
    note(observer.takeRecords());
    observer.disconnect();
    Object.defineProperty(HTMLElement.prototype, 'style', style);
  };
}

browserSuite('repeated packets', (env) => {
  const artwork = { artwork: ARTWORK, artworkTrackKey: TRACK_KEY };
  const cases = [
    { name: 'panel, listening, artwork shown', viewport: EXPANDED, app: { expanded: true }, audio: { state: 'signal' }, music: artwork },
    { name: 'panel, capture stopped', viewport: EXPANDED, app: { expanded: true }, audio: { state: 'stopped' }, music: {} },
    { name: 'capsule, listening', viewport: COLLAPSED, app: {}, audio: { state: 'signal' }, music: artwork },
    { name: 'panel, audio permission missing', viewport: EXPANDED, app: { expanded: true }, audio: { state: 'permissionMissing' }, music: {} },
    { name: 'panel, accessibility permission missing', viewport: EXPANDED, app: { expanded: true }, audio: { state: 'stopped' }, music: { state: 'permissionMissing', authorized: false } },
    { name: 'panel, opaque for increased contrast', viewport: EXPANDED, app: { expanded: true, increaseContrast: true }, audio: { state: 'signal' }, music: {} },
    { name: 'panel, half opacity', viewport: EXPANDED, app: { expanded: true, settings: { capsuleOpacity: 0.53 } }, audio: { state: 'signal' }, music: {} },
  ];

  for (const c of cases) {
    test(`a packet that repeats the last one writes nothing: ${c.name}`, async () => {
      const p = await env.open({ viewport: c.viewport });
      const state = packet({ app: c.app, audio: c.audio, music: c.music });
      await p.send(state);
      // Let the artwork load, so its handler has run before counting starts.
      await p.page.waitForTimeout(100);
      const writes = await p.page.evaluate(async (s) => {
        const stop = (0, eval)(`(${s.count})`)();
        for (let i = 0; i < 30; i++) window.receiveNative({ ...s.packet, nativeTime: s.packet.nativeTime + i / 60 });
        await new Promise((resolve) => setTimeout(resolve, 0));
        stop();
        const counted = {};
        for (const w of window.__writes) counted[w] = (counted[w] || 0) + 1;
        return counted;
      }, { packet: state, count: countWrites.toString() });
      assert.deepEqual(writes, {}, 'writes by 30 repeated packets');
      await p.page.close();
    });
  }
});
