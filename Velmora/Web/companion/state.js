// Reading the native packets defensively: every value comes from another
// process, so each is checked for its type before it is used, and anything
// unexpected reads as absent.

export const finite = (v, fallback) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);
export const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
export const text = (v) => (typeof v === 'string' ? v : '');
export const object = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : null);

export const SHAPE_IDS = [0, 1, 2, 4, 5];
export const validShape = (v) => (Number.isInteger(v) && SHAPE_IDS.includes(v) ? v : 0);

// The visual preferences, with the same defaults and ranges as the native store.
export function readSettings(settings) {
  const s = object(settings) || {};
  return {
    shape: validShape(s.shape),
    capsuleOpacity: clamp(finite(s.capsuleOpacity, 0.1), 0, 1),
    sensitivity: clamp(finite(s.sensitivity, 2), 0.25, 8),
    intensity: clamp(finite(s.intensity, 0.85), 0, 1),
    baseMotion: s.baseMotion === true,
    musicEnabled: s.musicEnabled === true,
    quality: s.quality === 'compact' ? 'compact' : 'detail',
    roughness: clamp(finite(s.roughness, 0.06), 0.02, 0.25),
    light: clamp(finite(s.light, 1), 0.25, 2),
  };
}

// Alpha of the collapsed capsule and of the expanded panel. The expanded
// panel carries text, so it never falls below a readable floor, but it still
// follows the user's opacity.
export function surfaceAlpha(app, opacity) {
  const a = object(app) || {};
  if (a.reduceTransparency === true || a.increaseContrast === true) {
    return { capsule: 1, panel: 1, opaque: true };
  }
  return { capsule: opacity, panel: 0.84 + 0.16 * opacity, opaque: false };
}

// The track as the Music packet states it.
export function readTrack(music) {
  const m = object(music) || {};
  const meta = object(object(m.presentation)?.metadata) || {};
  const title = text(m.title) || text(meta.title);
  const artist = text(m.artist) || text(meta.artist);
  const album = text(m.album) || text(meta.album);
  const key = text(m.trackKey) || text(meta.trackKey) || (title ? `${title} | ${artist} | ${album}` : '');
  return { title, artist, album, key };
}

const DATA_URI = /^data:image\/(jpeg|png);base64,[A-Za-z0-9+/]+={0,2}$/;

// The artwork to show: only a well-formed image data URI, and only when it
// belongs to the track on display.
export function artworkFor(music, trackKey) {
  const m = object(music) || {};
  const uri = text(m.artwork);
  if (!uri || !trackKey || text(m.artworkTrackKey) !== trackKey) return '';
  return DATA_URI.test(uri) ? uri : '';
}

const rect = (r) => Array.isArray(r) && r.length === 4 && r.every((v) => finite(v, NaN) === v) ? r : null;

// The most likely artwork thumbnail among the inspector's candidates: an image
// element beats an anonymous one, then the larger and squarer region wins.
export function bestArtworkCandidate(presentation) {
  const p = object(presentation) || {};
  const images = Array.isArray(p.images) ? p.images : [];
  const imageNodes = new Set();
  for (const node of Array.isArray(p.nodes) ? p.nodes : []) {
    const n = object(node);
    if (n && Number.isInteger(n.imageIndex) && (n.role === 'AXImage' || /artwork|cover/i.test(text(n.description)))) {
      imageNodes.add(n.imageIndex);
    }
  }
  let best = -1;
  let bestScore = -Infinity;
  images.forEach((r, index) => {
    const box = rect(r);
    if (!box || box[2] <= 0 || box[3] <= 0) return;
    const area = box[2] * box[3];
    const squareness = Math.min(box[2], box[3]) / Math.max(box[2], box[3]);
    const score = (imageNodes.has(index) ? 1e6 : 0) + area * squareness;
    if (score > bestScore) {
      bestScore = score;
      best = index;
    }
  });
  return best;
}

// Decides when to ask for the artwork thumbnail. The native side accepts one
// capture every 4 seconds; asking no faster than that (and backing off while
// captures for the same track keep failing) keeps requests from being dropped
// or repeated without end.
export class ArtworkRequester {
  constructor(intervalMs = 4100) {
    this.intervalMs = intervalMs;
    this.lastAt = -Infinity;
    this.key = '';
    this.attempts = 0;
  }

  // Returns the request value to post, or null.
  consider(music, nowMs) {
    const m = object(music) || {};
    const p = object(m.presentation);
    if (!p || p.state !== 'ready' || !Number.isInteger(p.revision)) return null;
    const key = text(object(p.metadata)?.trackKey);
    if (!key) return null;
    if (text(m.artworkTrackKey) === key && (text(m.artwork) || m.artworkBusy === true)) return null;
    if (m.artworkBusy === true) return null;
    const index = bestArtworkCandidate(p);
    if (index < 0) return null;
    if (key !== this.key) {
      this.key = key;
      this.attempts = 0;
    }
    const wait = this.intervalMs * 2 ** Math.min(Math.max(this.attempts - 1, 0), 4);
    if (nowMs - this.lastAt < wait) return null;
    this.lastAt = nowMs;
    this.attempts += 1;
    return { index, key, revision: p.revision };
  }
}

// A word or label written for Music, naming the source the packet names
// instead (a media player's own name), as the native sentences do.
export function forSource(words, name) {
  const source = text(name);
  if (!source || source === 'Music') return words;
  return words.replace(/\bMusic\b/g, () => source);
}

// Words for the user, from the state words of the packets.
export const MUSIC_WORDS = {
  playing: 'Playing',
  paused: 'Paused',
  notRequested: 'Not connected',
  permissionMissing: 'Needs Accessibility',
  notRunning: 'Music is closed',
  unavailable: 'Unavailable',
  commandError: 'Not confirmed',
  launching: 'Opening Music',
};

export const CAPTURE_WORDS = {
  stopped: ['Not listening', 'idle'],
  starting: ['Starting', 'wait'],
  waiting: ['Waiting for audio', 'wait'],
  noBuffer: ['Waiting for audio', 'wait'],
  signal: ['Listening', 'live'],
  silence: ['Listening · silence', 'wait'],
  permissionMissing: ['Permission needed', 'problem'],
  sourceUnavailable: ['Music unavailable', 'problem'],
  captureError: ['Capture failed', 'problem'],
};

// States in which the capture runs or is starting, so the button stops it.
export const CAPTURE_RUNNING = new Set(['starting', 'waiting', 'noBuffer', 'signal', 'silence']);

// States in which the capture has started: listening has run.
export const CAPTURE_STARTED = new Set(['waiting', 'noBuffer', 'signal', 'silence']);

// The first run's line, by whether Music has been connected and listening has
// run ("connected/listened"); none once both have happened.
export const FIRST_RUN_WORDS = {
  'false/false': 'Connect Music to control what plays; Listen to move the sculpture to it.',
  'false/true': 'Connect Music to see what plays and control it from here.',
  'true/false': 'Listen to move the sculpture to what Music plays.',
};
