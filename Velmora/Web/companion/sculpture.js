// When and how the sculpture is drawn: the frame budget (30 a second in the
// capsule, 60 in the panel), nothing at all while paused, hidden or at rest,
// cross-fades between shapes and the accent colour's drift.

import { Renderer } from './renderer.js';
import { AudioField } from './audio.js';

const FADE_MS = 750;
const DEFAULT_ACCENT = [157 / 255, 180 / 255, 255 / 255];

const LOOK_KEYS = new Set(['expanded', 'quality', 'roughness', 'light']);

const ease = (x) => x * x * (3 - 2 * x);

// Every pixel is shaded on every frame, and software WebGL is common, so the
// drawing buffer follows the display's density only up to 1.5 and a fixed
// pixel count; "compact" draws at half that and the browser scales it up.
const MAX_DENSITY = 1.5;
const MAX_PIXELS = 560 * 280 * 1.5;
export function renderScale(canvas, quality) {
  const area = Math.max(1, canvas.clientWidth * canvas.clientHeight);
  const scale = Math.min(window.devicePixelRatio || 1, MAX_DENSITY, Math.sqrt(MAX_PIXELS / area));
  return quality === 'compact' ? scale * 0.5 : scale;
}

export class Sculpture {
  constructor(canvas) {
    this.canvas = canvas;
    this.renderer = Renderer.create(canvas);
    this.field = new AudioField();
    this.shape = 0;
    this.from = null;
    this.fadeStart = 0;
    this.phase = 0;
    this.accent = DEFAULT_ACCENT.slice();
    this.accentTarget = DEFAULT_ACCENT.slice();
    this.opts = {
      expanded: false, paused: false, hidden: false, baseMotion: false, quality: 'detail',
      roughness: 0.06, light: 1, reduceMotion: false,
    };
    this.raf = 0;
    this.nextDue = -Infinity;
    this.lastStep = null;
    this.needStill = true;
    this.framesDrawn = 0;
    this.tick = this.tick.bind(this);
  }

  get hasRenderer() {
    return !!this.renderer && !this.renderer.lost;
  }

  get api() {
    return this.renderer ? this.renderer.api : 'none';
  }

  available(shape = this.shape) {
    return !!this.renderer && this.renderer.available(shape);
  }

  setShape(shape, now = performance.now()) {
    if (shape === this.shape) return;
    if (this.renderer) this.renderer.prepare(shape);
    const instant = this.opts.paused || this.opts.reduceMotion || this.opts.hidden;
    this.from = instant ? null : this.shape;
    this.fadeStart = now;
    this.shape = shape;
    this.needStill = true;
    this.wake();
  }

  setAccent(rgb) {
    const target = rgb || DEFAULT_ACCENT;
    if (target.every((v, i) => Math.abs(v - this.accentTarget[i]) < 1e-3)) return;
    this.accentTarget = target.slice();
    if (!this.moving()) this.accent = target.slice();
    this.needStill = true;
    this.wake();
  }

  setAudio(audio, sensitivity, intensity) {
    this.field.setPacket(audio, sensitivity, intensity);
    this.wake();
  }

  // opts: expanded, paused, hidden, baseMotion, quality, roughness, light, reduceMotion.
  configure(opts) {
    let still = false;
    for (const key of Object.keys(opts)) {
      if (this.opts[key] !== opts[key]) {
        this.opts[key] = opts[key];
        // The canvas keeps its last frame, so pausing, hiding or stopping idle
        // motion needs no new one; a new size or look does.
        if (LOOK_KEYS.has(key)) still = true;
      }
    }
    if (still) this.needStill = true;
    this.wake();
  }

  fading(now) {
    return this.from !== null && now - this.fadeStart < FADE_MS;
  }

  // Whether frames keep coming: the audio moves the form, idle motion is on,
  // or a cross-fade or colour change is under way.
  moving(now = performance.now()) {
    const o = this.opts;
    if (o.paused || o.hidden) return false;
    if (o.baseMotion || this.fading(now)) return true;
    if (this.field.live || this.field.energy() > 0.002) return true;
    return this.accent.some((v, i) => Math.abs(v - this.accentTarget[i]) > 0.004);
  }

  wake() {
    if (this.raf || !this.renderer || this.opts.hidden) return;
    if (this.needStill || this.moving()) this.raf = requestAnimationFrame(this.tick);
  }

  tick(now) {
    this.raf = 0;
    const o = this.opts;
    if (o.hidden) return;
    const moving = this.moving(now);
    if (!moving && !this.needStill) {
      this.lastStep = null;
      return;
    }
    const interval = 1000 / (o.expanded ? 60 : 30);
    // Frames are due on a fixed grid, so the long-run rate never exceeds the
    // budget whatever the display's refresh; the slack absorbs timer jitter.
    if (moving && !this.needStill && now < this.nextDue - 2) {
      this.raf = requestAnimationFrame(this.tick);
      return;
    }
    const dt = this.lastStep === null ? 0 : (now - this.lastStep) / 1000;
    this.lastStep = now;
    if (!o.paused) {
      this.field.step(dt);
      const speed = (o.baseMotion ? 0.32 : 0) + 1.1 * this.field.energy() + 0.6 * this.field.flux;
      this.phase = (this.phase + dt * speed) % 3600;
      const k = 1 - Math.exp(-dt / 0.6);
      for (let i = 0; i < 3; i++) this.accent[i] += (this.accentTarget[i] - this.accent[i]) * k;
    }
    this.render(now);
    this.needStill = false;
    if (this.moving(now)) this.raf = requestAnimationFrame(this.tick);
    else this.lastStep = null;
  }

  render(now) {
    const o = this.opts;
    this.renderer.resize(renderScale(this.canvas, o.quality));
    let layers = [{ shape: this.shape, fade: 1 }];
    if (this.fading(now)) {
      const e = ease(Math.min(1, (now - this.fadeStart) / FADE_MS));
      layers = [{ shape: this.from, fade: 1 - e }, { shape: this.shape, fade: e }];
    } else {
      this.from = null;
    }
    const look = {
      time: this.phase,
      roughness: o.roughness,
      light: o.light,
      accent: this.accent,
      steps: o.quality === 'compact' ? 40 : 72,
      zoom: o.expanded ? 1 : 1.12,
    };
    if (this.renderer.draw(layers, this.field, look)) {
      const interval = 1000 / (o.expanded ? 60 : 30);
      this.nextDue = Math.max(this.nextDue + interval, now + interval / 2);
      this.framesDrawn += 1;
    }
  }
}
