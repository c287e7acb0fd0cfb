// State packets shaped like the native side's, with overrides merged in.

export const TRACK = { title: 'Night Drive', artist: 'Ada Lune', album: 'Low Orbit' };
export const TRACK_KEY = `${TRACK.title} | ${TRACK.artist} | ${TRACK.album}`;

// A 64 x 64 JPEG: an orange-to-violet gradient.
export const ARTWORK =
  'data:image/jpeg;base64,/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAQDAwQDAwQEBAQFBQQFBwsHBwYGBw4KCggLEA4RERAOEA8SFBoWEhMYEw8QFh8XGBsbHR0dERYgIh8cIhocHRz/2wBDAQUFBQcGBw0HBw0cEhASHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBz/wAARCABAAEADASIAAhEBAxEB/8QAFQABAQAAAAAAAAAAAAAAAAAAAAX/xAAWEAEBAQAAAAAAAAAAAAAAAAAAE2H/xAAXAQEBAQEAAAAAAAAAAAAAAAAABgQH/8QAFhEBAQEAAAAAAAAAAAAAAAAAABMU/9oADAMBAAIRAxEAPwCzbS2p9tLagsrr1FC2ltT7aW0ylFC2ltT7aW0ylFC2ltT7aW0ylE+2ltT7aW1RZWKihbS2p9tLaZSihbS2p9tLaZSihbS2p9tLaZSifYsn2LKLKw0ULFk+xYylFCxZPsWMpRQsWT7FjKUTqlU6+l9UWVioo1Kp19L6ZSijUqnX0vplKKNSqdfS+mUo/9k=';

function isObject(v) {
  return v && typeof v === 'object' && !Array.isArray(v);
}

// Nested objects merge, except that an empty object replaces what was there.
export function merge(base, extra) {
  const out = { ...base };
  for (const [k, v] of Object.entries(extra || {})) {
    out[k] = isObject(v) && isObject(base[k]) && Object.keys(v).length ? merge(base[k], v) : v;
  }
  return out;
}

export function settings(extra) {
  return merge({
    shape: 0, capsuleOpacity: 0.1, sensitivity: 2, intensity: 0.85, baseMotion: false, visualPaused: false,
    quality: 'detail', displayID: 0, autoCapture: false, musicEnabled: true, roughness: 0.06, light: 1,
  }, extra);
}

// A steady piece of music: a lively spectrum with a bass bump.
export function liveAudio(extra) {
  const spectrum = Array.from({ length: 20 }, (_, j) => 0.05 * Math.exp(-j / 7) + 0.01 * (j % 3));
  return merge({
    state: 'signal', detail: 'Capture started. Waiting for audio from Music.', active: true,
    source: 'PulseAudio · com.apple.Music ONLY · no microphone',
    rms: 0.18, peak: 0.62, db: -14.9, low: 0.21, mid: 0.09, high: 0.03, spectrum,
    spectrumCenters: Array.from({ length: 20 }, (_, j) => 50 * 320 ** (j / 19)),
    centroid: 1400, flatness: 0.22, flux: 0.12, spectralFrames: 900, analysisAgeMs: 8, sampleRate: 48000,
    buffers: 4000, frames: 1920000, bufferAgeMs: 9,
  }, extra);
}

export function idleAudio(extra) {
  return merge({
    state: 'stopped', detail: 'Capture is stopped.', active: false, source: '', rms: 0, peak: 0, db: -100,
    low: 0, mid: 0, high: 0, spectrum: Array(20).fill(0), spectrumCenters: [], centroid: 0, flatness: 0, flux: 0,
    spectralFrames: 0, analysisAgeMs: -1, sampleRate: 0, buffers: 0, frames: 0, bufferAgeMs: -1,
  }, extra);
}

export function presentation(extra) {
  return merge({
    state: 'ready', pid: 4242, windowFrame: [100, 100, 900, 600], revision: 3,
    metadata: { ...TRACK, trackKey: TRACK_KEY },
    nodes: [
      { role: 'AXButton', title: 'Play', description: '', depth: 1, frame: [120, 120, 30, 30], imageIndex: 0 },
      { role: 'AXImage', title: '', description: 'Artwork', depth: 2, frame: [300, 110, 48, 48], imageIndex: 1 },
    ],
    images: [[120, 120, 30, 30], [300, 110, 48, 48]],
  }, extra);
}

export function music(extra) {
  return merge({
    state: 'playing', playbackState: 'playing', authorized: true, backend: 'accessibility', metadataAvailable: true,
    commandPending: false, capabilities: { playpause: true, previous: true, next: true },
    description: 'Music is playing.', musicPID: 4242, ...TRACK, trackKey: TRACK_KEY,
    artworkTrackKey: '', presentation: presentation(), artwork: '', artworkSource: 'Music toolbar thumbnail',
    artworkBusy: false, artworkDetail: '',
  }, extra);
}

export function app(extra) {
  return merge({
    dragging: false, hasCustomPosition: false, expanded: false, visible: true, isKeyWindow: false,
    canBecomeKey: false, appActive: false, keyWindowNumber: -1, reduceMotion: false, reduceTransparency: false,
    increaseContrast: false, frame: [850, 980, 220, 80], display: 'Virtual', screenCount: 1, safeTop: 0,
    ignoresMouseEvents: false, settings: settings(), visualPaused: false, screenRecordingAuthorized: true,
    native: true, version: 'development', captureBusy: false,
  }, extra);
}

let clock = 1000;
export function packet({ app: a, audio, music: m, nativeTime } = {}) {
  clock += 1 / 60;
  return {
    app: app(a),
    audio: audio && audio.state === 'signal' ? liveAudio(audio) : idleAudio(audio),
    // "exact" sends a Music packet as given, like the native launching packet.
    music: m && m.exact ? m.exact : music(m),
    nativeTime: nativeTime ?? clock,
  };
}
