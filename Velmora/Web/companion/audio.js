// Turns the raw "audio" packet into the smoothed, 0..1 field that drives the
// sculpture. Rises are quick and falls are slow, so the form follows the beat
// without flicker and settles calmly when the music stops.

import { finite, clamp } from './state.js';

export const BANDS = 20;
const LIVE_STATES = new Set(['signal']);

function follow(current, target, dt, rise, fall) {
  const tau = target > current ? rise : fall;
  return current + (target - current) * (1 - Math.exp(-dt / tau));
}

// Level-like analyser values are linear amplitudes (full scale 1); this maps
// them onto 0..1 with a soft knee, scaled by the user's sensitivity.
function shape(raw, gain) {
  return 1 - Math.exp(-Math.max(0, raw) * gain);
}

export class AudioField {
  constructor() {
    this.level = 0;
    this.peak = 0;
    this.low = 0;
    this.mid = 0;
    this.high = 0;
    this.centroid = 0;
    this.flatness = 0;
    this.flux = 0;
    this.spectrum = new Float32Array(BANDS);
    this.target = {
      level: 0, peak: 0, low: 0, mid: 0, high: 0, centroid: 0, flatness: 0, flux: 0,
      spectrum: new Float32Array(BANDS),
    };
    this.live = false;
  }

  // Reads one packet; sensitivity scales how strongly the audio drives the form
  // and intensity how far the form may move.
  setPacket(audio, sensitivity, intensity) {
    const t = this.target;
    const live = !!audio && typeof audio === 'object' && LIVE_STATES.has(audio.state);
    this.live = live;
    if (!live) {
      t.level = t.peak = t.low = t.mid = t.high = t.flatness = t.flux = 0;
      t.spectrum.fill(0);
      return;
    }
    const s = clamp(finite(sensitivity, 2), 0.25, 8);
    const k = clamp(finite(intensity, 0.85), 0, 1);
    t.level = k * shape(finite(audio.rms, 0), 2.2 * s);
    t.peak = k * shape(finite(audio.peak, 0), 0.9 * s);
    t.low = k * shape(finite(audio.low, 0), 2.4 * s);
    t.mid = k * shape(finite(audio.mid, 0), 3.2 * s);
    t.high = k * shape(finite(audio.high, 0), 5.5 * s);
    const c = finite(audio.centroid, 0);
    t.centroid = c > 50 ? clamp(Math.log(c / 50) / Math.log(320), 0, 1) : 0;
    t.flatness = k * clamp(finite(audio.flatness, 0), 0, 1);
    t.flux = k * clamp(finite(audio.flux, 0) * 2.5, 0, 1);
    const spectrum = Array.isArray(audio.spectrum) ? audio.spectrum : [];
    for (let j = 0; j < BANDS; j++) {
      // Higher bands carry less energy in music; lift them so the whole
      // spectrum can ripple.
      t.spectrum[j] = k * shape(finite(spectrum[j], 0), s * (5 + j * 1.1));
    }
  }

  // Advances the smoothing by dt seconds; returns true while anything moves.
  step(dt) {
    const t = this.target;
    const d = Math.min(Math.max(dt, 0), 0.25);
    this.level = follow(this.level, t.level, d, 0.05, 0.45);
    this.peak = follow(this.peak, t.peak, d, 0.02, 0.3);
    this.low = follow(this.low, t.low, d, 0.05, 0.4);
    this.mid = follow(this.mid, t.mid, d, 0.04, 0.3);
    this.high = follow(this.high, t.high, d, 0.03, 0.25);
    this.centroid = follow(this.centroid, t.centroid, d, 0.2, 0.6);
    this.flatness = follow(this.flatness, t.flatness, d, 0.15, 0.5);
    this.flux = follow(this.flux, t.flux, d, 0.02, 0.22);
    let moving = false;
    for (let j = 0; j < BANDS; j++) {
      this.spectrum[j] = follow(this.spectrum[j], t.spectrum[j], d, 0.04, 0.3);
      if (Math.abs(this.spectrum[j] - t.spectrum[j]) > 0.002) moving = true;
    }
    return moving || this.live || this.energy() > 0.002;
  }

  energy() {
    return Math.max(this.level, this.peak, this.low, this.mid, this.high, this.flux, this.flatness * 0.5);
  }

  // Snaps to rest at once (used when nothing may move, e.g. a still frame).
  settle() {
    this.step(10);
  }

  // The field as reported to the native side ("audioField").
  report() {
    const r = (v) => Math.round(v * 1000) / 1000;
    return {
      live: this.live,
      level: r(this.level),
      peak: r(this.peak),
      low: r(this.low),
      mid: r(this.mid),
      high: r(this.high),
      centroid: r(this.centroid),
      flatness: r(this.flatness),
      flux: r(this.flux),
      spectrum: Array.from(this.spectrum, r),
    };
  }
}
