// Packets reach the panel: track, playback buttons, capture state, artwork,
// and the rules for asking the native side for the artwork thumbnail.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, EXPANDED } from './harness.mjs';
import { packet, presentation, ARTWORK, TRACK_KEY } from './fixtures.mjs';


const readPanel = () => {
  const t = (id) => document.getElementById(id).textContent.trim();
  const d = (id) => document.getElementById(id).disabled;
  return {
    title: t('title'),
    subtitle: t('subtitle'),
    word: t('music-state'),
    description: t('music-description'),
    previous: d('previous'),
    playpause: d('playpause'),
    next: d('next'),
    playLabel: document.getElementById('playpause').getAttribute('aria-label'),
    busy: document.getElementById('transport').getAttribute('aria-busy'),
    capture: t('capture'),
    captureDisabled: d('capture'),
    captureState: t('capture-state'),
    captureDetail: t('capture-detail'),
    connect: t('connect'),
    pause: t('visual-pause'),
  };
};

browserSuite('panel display', (env) => {

  const cases = [
    {
      name: 'playing with every command',
      music: {},
      expect: {
        title: 'Night Drive', subtitle: 'Ada Lune — Low Orbit', word: 'Playing', description: 'Music is playing.',
        previous: false, playpause: false, next: false, playLabel: 'Pause', busy: 'false',
      },
    },
    {
      name: 'paused, only play offered',
      music: { state: 'paused', playbackState: 'paused', capabilities: { playpause: true, previous: false, next: false } },
      expect: { word: 'Paused', previous: true, playpause: false, next: true, playLabel: 'Play' },
    },
    {
      name: 'a command in flight disables the buttons and says so',
      music: { commandPending: true },
      expect: { word: 'Sending', previous: true, playpause: true, next: true, busy: 'true' },
    },
    {
      name: 'an unconfirmed command shows its sentence',
      music: {
        state: 'commandError',
        description: 'The command was sent, but the playback change could not be confirmed. It will not be repeated automatically. Check Music directly.',
      },
      expect: {
        word: 'Not confirmed',
        description: 'The command was sent, but the playback change could not be confirmed. It will not be repeated automatically. Check Music directly.',
      },
    },
    {
      name: 'not authorised: no command, whatever the capabilities say',
      music: { state: 'notRequested', authorized: false, description: 'Connect Music to use playback controls.' },
      expect: { previous: true, playpause: true, next: true, connect: 'Connect Music' },
    },
    {
      name: 'launching Music',
      music: { exact: { state: 'launching', authorized: false, description: 'Opening Music…' } },
      expect: { title: 'Music is not connected', subtitle: '', word: 'Opening Music', connect: 'Opening Music…', description: 'Opening Music…' },
    },
    {
      name: 'capture running',
      audio: { state: 'signal', detail: 'Capture started. Waiting for audio from Music.' },
      expect: { capture: 'Stop listening', captureState: 'Listening', captureDetail: 'Capture started. Waiting for audio from Music.' },
    },
    {
      name: 'capture refused',
      audio: { state: 'permissionMissing', active: false, detail: 'Audio capture permission is missing.' },
      expect: { capture: 'Listen', captureState: 'Permission needed', captureDetail: 'Audio capture permission is missing.' },
    },
    {
      name: 'capture start under way',
      app: { captureBusy: true },
      audio: { state: 'starting', active: true, detail: 'Connecting to the sound server…' },
      expect: { capture: 'Stop listening', captureDisabled: true, captureState: 'Starting' },
    },
    { name: 'visual paused', app: { visualPaused: true }, expect: { pause: 'Resume visual' } },
    {
      name: 'a player is named where Music would be',
      music: {
        sourceName: 'VLC media player', backend: 'mpris', description: 'VLC media player controls via MPRIS.',
        artworkSource: 'mpris:artUrl',
      },
      audio: { state: 'sourceUnavailable', active: true, detail: 'VLC media player is not running. Listening resumes as soon as it starts.' },
      expect: {
        word: 'Playing', connect: 'VLC media player connected', captureState: 'VLC media player unavailable',
        description: 'VLC media player controls via MPRIS.',
      },
    },
    {
      name: 'a chosen player that does not run',
      music: {
        sourceName: 'vlc', backend: 'mpris', state: 'notRunning', authorized: false, title: '', artist: '', album: '',
        trackKey: '', presentation: {}, description: 'Open vlc to use playback controls.',
      },
      expect: { title: 'vlc is not connected', word: 'vlc is closed', connect: 'Connect vlc' },
    },
    {
      name: 'Music keeps its words',
      music: { sourceName: 'Music', state: 'notRunning', authorized: true },
      expect: { word: 'Music is closed', connect: 'Open Music' },
    },
  ];

  test('state packets reach the panel', async () => {
    const p = await env.open({ viewport: EXPANDED });
    for (const c of cases) {
      await p.send(packet({ app: { expanded: true, ...c.app }, audio: c.audio, music: c.music }));
      const shown = await p.page.evaluate(readPanel);
      const picked = Object.fromEntries(Object.keys(c.expect).map((k) => [k, shown[k]]));
      assert.deepEqual(picked, c.expect, c.name);
    }
    assert.deepEqual(p.errors, []);
    await p.page.close();
  });

  test('artwork is shown only for the track it belongs to, and only as an image data URI', async () => {
    const p = await env.open({ viewport: EXPANDED });
    const src = () => p.page.evaluate(() => document.getElementById('artwork').getAttribute('src') || '');
    const send = (m) => p.send(packet({ app: { expanded: true }, music: m }));

    await send({ artwork: ARTWORK, artworkTrackKey: TRACK_KEY });
    assert.equal(await src(), ARTWORK);
    await p.page.waitForFunction(() => document.getElementById('artwork').classList.contains('shown'));
    const accent = await p.page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--accent').trim());
    assert.notEqual(accent, '157, 180, 255', 'the accent follows the artwork');

    await send({ artwork: ARTWORK, artworkTrackKey: 'Other | Someone | Else' });
    assert.equal(await src(), '', 'artwork of another track is not shown');

    await send({ artwork: 'javascript:alert(1)', artworkTrackKey: TRACK_KEY });
    assert.equal(await src(), '');
    await send({ artwork: 'data:text/html;base64,PHNjcmlwdD4=', artworkTrackKey: TRACK_KEY });
    assert.equal(await src(), '');
    assert.deepEqual(p.errors, []);
    assert.deepEqual(await p.violations(), []);
    await p.page.close();
  });

  test('the same artwork in packet after packet is set, decoded and sampled once', async () => {
    const p = await env.open({ viewport: EXPANDED });
    await p.page.evaluate(() => {
      const img = document.getElementById('artwork');
      window.artworkSeen = { sets: 0, loads: 0 };
      new MutationObserver((records) => { window.artworkSeen.sets += records.length; })
        .observe(img, { attributes: true, attributeFilter: ['src'] });
      img.addEventListener('load', () => { window.artworkSeen.loads += 1; });
    });
    for (let n = 0; n < 30; n += 1) {
      await p.send(packet({ nativeTime: n, app: { expanded: true }, music: { artwork: ARTWORK, artworkTrackKey: TRACK_KEY } }));
    }
    await p.page.waitForFunction(() => document.getElementById('artwork').classList.contains('shown'));
    await p.page.waitForTimeout(200);
    assert.deepEqual(await p.page.evaluate(() => window.artworkSeen), { sets: 1, loads: 1 });
    assert.deepEqual(p.errors, []);
    await p.page.close();
  });

  test('asks for the artwork of a new track with the best candidate, no faster than every 4 s', async () => {
    const p = await env.open({ viewport: EXPANDED, clock: true });
    const requests = async () => (await p.actions('artwork')).map((m) => m.value);
    const send = (m) => p.send(packet({ app: { expanded: true }, music: m }));

    await send({});
    assert.deepEqual(await requests(), [{ index: 1, key: TRACK_KEY, revision: 3 }], 'the image element wins');
    await send({});
    await p.page.clock.runFor(2000);
    await send({});
    assert.equal((await requests()).length, 1, 'no repeat within 4 s');

    // Pending and held artwork for the current track need no request.
    await p.page.clock.runFor(3000);
    await send({ artworkBusy: true, artworkTrackKey: TRACK_KEY });
    await send({ artwork: ARTWORK, artworkTrackKey: TRACK_KEY });
    assert.equal((await requests()).length, 1);

    // A request the native side dropped is asked again once the interval has passed.
    await send({ artworkTrackKey: '' });
    assert.equal((await requests()).length, 2);

    // A new track right after a request waits for the interval.
    const next = presentation({ revision: 9, metadata: { title: 'B', artist: 'C', album: 'D', trackKey: 'B | C | D' } });
    await send({ presentation: next, artwork: ARTWORK, artworkTrackKey: TRACK_KEY });
    assert.equal((await requests()).length, 2);
    await p.page.clock.runFor(4500);
    await send({ presentation: next, artwork: ARTWORK, artworkTrackKey: TRACK_KEY });
    assert.deepEqual((await requests()).at(-1), { index: 1, key: 'B | C | D', revision: 9 });
    await p.page.close();
  });

  const noRequestCases = [
    { name: 'inspection not ready', music: { presentation: presentation({ state: 'minimized' }) } },
    { name: 'no track key', music: { presentation: presentation({ metadata: {} }) } },
    { name: 'no candidates', music: { presentation: presentation({ images: [], nodes: [] }) } },
    { name: 'no revision', music: { presentation: presentation({ revision: 'x' }) } },
    { name: 'another capture is busy', music: { artworkBusy: true, artworkTrackKey: 'Old | Track | Key' } },
  ];

  test('does not ask for artwork when the inspection gives nothing to capture', async () => {
    for (const c of noRequestCases) {
      const p = await env.open({ viewport: EXPANDED });
      await p.send(packet({ app: { expanded: true }, music: c.music }));
      assert.deepEqual(await p.actions('artwork'), [], c.name);
      await p.page.close();
    }
  });
});
