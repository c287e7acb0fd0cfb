// The expanded panel's footer at the panel's size: every sentence the capture
// can show is whole, the status word stays on one line, and the footer keeps
// its height and place whatever it says; and the first run's line, shown until
// Music has been connected and listening has run once.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, EXPANDED } from './harness.mjs';
import { packet } from './fixtures.mjs';

const PLAYER = 'VLC media player';

// The capture's sentences (and the other lines the detail shows), the longest
// of each kind, with the state they come with.
const sentences = [
  { state: 'stopped', detail: 'Capture is stopped.' },
  { state: 'starting', detail: 'Connecting to the sound server…' },
  { state: 'waiting', detail: 'Capture started. Waiting for audio from Music.' },
  { state: 'noBuffer', detail: `Capture started. Waiting for audio from ${PLAYER}.`, source: PLAYER },
  { state: 'signal', detail: `Listening to ${PLAYER}.`, source: PLAYER },
  { state: 'silence', detail: 'Listening to Music. It is silent.' },
  { state: 'silence', detail: `Listening to ${PLAYER}. It is silent.`, source: PLAYER },
  {
    state: 'permissionMissing',
    detail: 'The sound server refuses to let Velmora record. Make sure PulseAudio or PipeWire (pipewire-pulse) runs in your desktop session, then reopen the app.',
    link: 'Open sound settings',
  },
  { state: 'sourceUnavailable', detail: "Music's sound is not on the sound server. Open Music and try again." },
  {
    state: 'sourceUnavailable',
    detail: `${PLAYER}'s sound is not on the sound server. Open ${PLAYER} and try again.`,
    source: PLAYER,
  },
  { state: 'sourceUnavailable', detail: `${PLAYER} is not running. Listening resumes as soon as it starts.`, source: PLAYER },
  { state: 'captureError', detail: 'Unsupported PCM format. Little-endian Float32 samples are required.' },
  { state: 'captureError', detail: 'Stream stopped: PulseAudio (6) Connection terminated' },
  {
    state: 'stopped',
    app: { settingsProblem: 'Could not save the settings to /home/someone/.config/Velmora/settings.json (write: No space left on device).' },
  },
  // With the link to the accessibility settings and every button at its widest.
  {
    state: 'signal', detail: 'Capture started. Waiting for audio from Music.',
    music: { state: 'permissionMissing', authorized: false },
    app: { visualPaused: true },
    link: 'Open accessibility settings',
  },
];

// The footer's boxes, and whether anything in it is cut or wrapped.
const readFooter = () => {
  const box = (el) => {
    const r = el.getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, height: r.height };
  };
  const foot = document.querySelector('.foot');
  const head = document.querySelector('.listen-head');
  const state = document.getElementById('capture-state');
  const detail = document.getElementById('capture-detail');
  const actions = document.querySelector('.foot-actions');
  const panel = document.getElementById('panel');
  const padding = parseFloat(getComputedStyle(panel).paddingBottom);
  const lineHeight = parseFloat(getComputedStyle(state).lineHeight) || state.getBoundingClientRect().height;
  const shownButtons = [...actions.children].filter((el) => !el.hidden).map(box);
  const overlaps = shownButtons.some((a, i) => shownButtons.slice(i + 1).some((b) => a.right > b.left && b.right > a.left));
  return {
    foot: box(foot),
    state: state.textContent,
    link: document.getElementById('permission-help').hidden ? '' : document.getElementById('permission-help').textContent,
    detail: detail.textContent,
    stateLines: state.getClientRects().length,
    stateTallerThanALine: state.getBoundingClientRect().height > lineHeight * 1.5,
    stateOutside: state.getBoundingClientRect().right > head.getBoundingClientRect().right,
    headCut: head.scrollWidth > head.clientWidth,
    detailCut: detail.scrollHeight > detail.clientHeight || detail.scrollWidth > detail.clientWidth,
    actionsCut: actions.scrollWidth > actions.clientWidth,
    overlaps,
    below: foot.getBoundingClientRect().bottom > panel.getBoundingClientRect().bottom - padding + 0.5,
  };
};

browserSuite('panel footer and first run', (env) => {

  test('every sentence of the capture is whole, on a footer that keeps its height and place', async () => {
    const p = await env.open({ viewport: EXPANDED });
    let first = null;
    for (const c of sentences) {
      const music = { ...(c.source ? { sourceName: c.source, backend: 'mpris' } : {}), ...c.music };
      const audio = { state: c.state, active: c.state !== 'stopped', ...(c.detail ? { detail: c.detail } : {}) };
      await p.send(packet({ app: { expanded: true, hasListened: true, ...c.app }, audio, music }));
      const f = await p.page.evaluate(readFooter);
      const name = `${c.state}: ${f.state} / ${f.detail}`;
      assert.equal(f.detail, c.app?.settingsProblem || c.detail, name);
      // The link names what it opens here: the desktop's own settings pages.
      assert.equal(f.link, c.link || '', name);
      assert.deepEqual(
        {
          stateLines: f.stateLines, stateTallerThanALine: f.stateTallerThanALine, stateOutside: f.stateOutside,
          headCut: f.headCut, detailCut: f.detailCut, actionsCut: f.actionsCut, overlaps: f.overlaps, below: f.below,
        },
        {
          stateLines: 1, stateTallerThanALine: false, stateOutside: false,
          headCut: false, detailCut: false, actionsCut: false, overlaps: false, below: false,
        },
        name);
      first ??= f.foot;
      assert.deepEqual(f.foot, first, `the footer moved or changed height: ${name}`);
    }
    assert.deepEqual(p.errors, []);
    await p.page.close();
  });

  const firstRuns = [
    { name: 'nothing done yet', musicEnabled: false, hasListened: false, says: ['Connect Music', 'Listen'] },
    { name: 'listened, never connected', musicEnabled: false, hasListened: true, says: ['Connect Music'] },
    { name: 'connected, never listened', musicEnabled: true, hasListened: false, says: ['Listen'] },
    { name: 'both done', musicEnabled: true, hasListened: true, says: null },
    { name: 'a native side that does not tell', musicEnabled: false, hasListened: undefined, says: null },
    {
      name: 'a player is named where Music would be', musicEnabled: false, hasListened: false,
      source: PLAYER, says: [`Connect ${PLAYER}`, 'Listen'],
    },
  ];

  test('the first run says in one line what Connect Music and Listen do, until both have happened', async () => {
    const p = await env.open({ viewport: EXPANDED });
    let footAt = null;
    for (const c of firstRuns) {
      const app = { expanded: true, settings: { musicEnabled: c.musicEnabled } };
      if (c.hasListened !== undefined) app.hasListened = c.hasListened;
      const music = c.musicEnabled
        ? {}
        : { exact: { state: 'notRequested', authorized: false, description: 'Connect Music to use playback controls.', sourceName: c.source } };
      await p.send(packet({ app, music }));
      const shown = await p.page.evaluate(() => {
        const line = document.getElementById('first-run');
        const r = line.getBoundingClientRect();
        const now = document.getElementById('now').getBoundingClientRect();
        return {
          visible: !line.hidden && r.height > 0,
          text: line.textContent,
          cut: line.scrollWidth > line.clientWidth,
          lines: r.height > parseFloat(getComputedStyle(line).lineHeight) * 1.5 + parseFloat(getComputedStyle(line).paddingTop),
          overNow: r.height > 0 && r.top < now.bottom,
          footTop: document.querySelector('.foot').getBoundingClientRect().top,
        };
      });
      assert.equal(shown.visible, c.says !== null, c.name);
      if (c.says) {
        for (const words of c.says) assert.ok(shown.text.includes(words), `${c.name}: "${shown.text}" names ${words}`);
        assert.deepEqual({ cut: shown.cut, lines: shown.lines, overNow: shown.overNow }, { cut: false, lines: false, overNow: false }, c.name);
      }
      footAt ??= shown.footTop;
      assert.equal(shown.footTop, footAt, `${c.name}: the footer stays where it is`);
    }
    assert.deepEqual(p.errors, []);
    await p.page.close();
  });

  test('listening once is told once, and the line goes at once', async () => {
    const p = await env.open({ viewport: EXPANDED });
    const app = { expanded: true, hasListened: false, settings: { musicEnabled: true } };
    const told = async () => (await p.actions('preference')).filter((m) => m.value.key === 'hasListened');
    const visible = () => p.page.evaluate(() => !document.getElementById('first-run').hidden);

    await p.send(packet({ app, audio: { state: 'starting', active: true } }));
    await p.send(packet({ app, audio: { state: 'permissionMissing', active: false } }));
    assert.deepEqual(await told(), [], 'a capture that never started is not listening');
    assert.equal(await visible(), true);

    for (let n = 0; n < 3; n += 1) await p.send(packet({ app, audio: { state: 'signal' } }));
    assert.deepEqual((await told()).map((m) => m.value), [{ key: 'hasListened', value: true }]);
    assert.equal(await visible(), false, 'gone before the native side confirms');

    await p.send(packet({ app: { ...app, hasListened: true }, audio: { state: 'stopped' } }));
    assert.equal(await visible(), false);
    assert.equal((await told()).length, 1);
    await p.page.close();
  });
});
