// The companion page: receives the native state packets, shows them, and sends
// the user's actions back through the "native" message handler.

import {
  object, text, finite, readSettings, surfaceAlpha, readTrack, artworkFor, ArtworkRequester,
  MUSIC_WORDS, CAPTURE_WORDS, CAPTURE_RUNNING, CAPTURE_STARTED, FIRST_RUN_WORDS, validShape, forSource,
} from './state.js';
import { Sculpture } from './sculpture.js';
import { accentFromImage } from './accent.js';

const $ = (id) => document.getElementById(id);
const root = document.documentElement;

function post(action, value) {
  const handler = window.webkit?.messageHandlers?.native;
  if (!handler || typeof handler.postMessage !== 'function') return;
  try {
    handler.postMessage(value === undefined ? { action } : { action, value });
  } catch {
    // A bridge that refuses a message must not break the page.
  }
}

// ---------- small DOM helpers that touch the DOM only on change ----------

const shown = new WeakMap();
function setText(el, value) {
  if (shown.get(el) !== value) {
    shown.set(el, value);
    el.textContent = value;
  }
}
function setAttr(el, name, value) {
  if (el.getAttribute(name) !== value) el.setAttribute(name, value);
}
function setDisabled(el, disabled) {
  if (el.disabled !== disabled) el.disabled = disabled;
}
function setHidden(el, hidden) {
  if (el.hidden !== hidden) el.hidden = hidden;
}
function setData(el, name, value) {
  if (el.dataset[name] !== value) el.dataset[name] = value;
}
// Compared with the colour last written, not with the one read back: the
// engine serialises it in its own form (an alpha of 0.856 reads as 0.855, an
// alpha of 1 as rgb()), which never matches and would restyle every packet.
const painted = new WeakMap();
function setBackground(el, color) {
  if (painted.get(el) !== color) {
    painted.set(el, color);
    el.style.backgroundColor = color;
  }
}

// ---------- page state ----------

const canvas = document.querySelector('#sculpture canvas');
const sculpture = new Sculpture(canvas);
const artworkRequests = new ArtworkRequester();

const view = {
  ready: false,
  nativeTime: null,
  settings: readSettings(null),
  app: {},
  music: {},
  audio: {},
  // Choices the user just made, shown at once until the packets confirm them.
  overrides: new Map(),
  artworkShown: '',
  sliderHeld: false,
  // Set once this page has told the native side that listening ran.
  listenedTold: false,
};

const OVERRIDE_MS = 1500;

function effective(key) {
  const o = view.overrides.get(key);
  if (o && performance.now() < o.until) return o.value;
  view.overrides.delete(key);
  return view.settings[key];
}

function setPreference(key, value) {
  view.overrides.set(key, { value, until: performance.now() + OVERRIDE_MS });
  post('preference', { key, value });
  applySettings();
}

// ---------- layout ----------

function isExpanded() {
  const w = window.innerWidth;
  const h = window.innerHeight;
  if (w > 0 && h > 0) return w >= 360 && h >= 240;
  return view.app.expanded === true;
}

function applyLayout() {
  const expanded = isExpanded();
  root.classList.toggle('expanded', expanded);
  root.classList.toggle('collapsed', !expanded);
  return expanded;
}

// ---------- applying packets ----------

function applySurface() {
  const alpha = surfaceAlpha(view.app, view.settings.capsuleOpacity);
  setBackground($('open'), `rgba(11, 12, 16, ${alpha.capsule})`);
  setBackground($('panel'), `rgba(11, 12, 16, ${alpha.panel})`);
  root.classList.toggle('opaque', alpha.opaque);
  root.classList.toggle('contrast', view.app.increaseContrast === true);
  root.classList.toggle('reduce-motion', view.app.reduceMotion === true);
}

function applySettings() {
  const shape = validShape(effective('shape'));
  for (const b of $('shapes').querySelectorAll('button')) {
    setAttr(b, 'aria-checked', String(Number(b.dataset.shape) === shape));
  }
  const baseMotion = effective('baseMotion') === true;
  setAttr($('base-motion'), 'aria-pressed', String(baseMotion));
  if (!view.sliderHeld) {
    const intensity = String(finite(effective('intensity'), 0.85));
    if ($('intensity').value !== intensity) $('intensity').value = intensity;
  }
  const paused = view.app.visualPaused === true;
  const hidden = document.visibilityState === 'hidden' || view.app.visible === false;
  sculpture.configure({
    expanded: applyLayout(),
    paused,
    hidden,
    baseMotion,
    quality: view.settings.quality,
    roughness: view.settings.roughness,
    light: view.settings.light,
    reduceMotion: view.app.reduceMotion === true,
  });
  sculpture.setShape(shape);
  sculpture.setAudio(view.audio, view.settings.sensitivity, finite(effective('intensity'), 0.85));
}

function applyMusic() {
  const m = view.music;
  const track = readTrack(m);
  const state = text(m.state);
  const authorized = m.authorized === true;
  const pending = m.commandPending === true;
  const caps = object(m.capabilities) || {};
  const named = (words) => forSource(words, m.sourceName);
  // Only Music is opened by Velmora; a player that does not run is started
  // by the user, and the button reads it again.
  const player = !['', 'Music'].includes(text(m.sourceName));

  const now = $('now');
  setAttr(now, 'data-empty', String(!track.title));
  setText($('title'), track.title || (authorized ? 'Nothing playing' : named('Music is not connected')));
  setText($('subtitle'), [track.artist, track.album].filter(Boolean).join(' — '));
  setText($('music-state'), pending ? 'Sending' : named(MUSIC_WORDS[state] || ''));
  setText($('music-description'), text(m.description));

  const transport = $('transport');
  setAttr(transport, 'aria-busy', String(pending));
  const playing = (text(m.playbackState) || state) === 'playing';
  setAttr(transport, 'data-playing', String(playing));
  const playpause = $('playpause');
  setAttr(playpause, 'aria-label', playing ? 'Pause' : 'Play');
  for (const id of ['previous', 'playpause', 'next']) {
    setDisabled($(id), !(authorized && !pending && caps[id] === true));
  }

  const connect = $('connect');
  let label = 'Connect Music';
  let action = 'connectMusic';
  if (state === 'launching') label = 'Opening Music…';
  else if (state === 'notRunning' && !player) {
    label = 'Open Music';
    action = 'openMusic';
  } else if (authorized && (state === 'playing' || state === 'paused' || state === 'commandError')) {
    label = 'Music connected';
  }
  setText(connect, named(label));
  setData(connect, 'action', action);
  setDisabled(connect, state === 'launching');
  connect.classList.toggle('primary', label === 'Connect Music' || label === 'Open Music');

  applyArtwork(track.key);
  const request = artworkRequests.consider(m, performance.now());
  if (request) post('artwork', request);
}

function applyArtwork(trackKey) {
  const uri = artworkFor(view.music, trackKey);
  if (uri === view.artworkShown) return;
  view.artworkShown = uri;
  const img = $('artwork');
  if (!uri) {
    img.classList.remove('shown');
    img.removeAttribute('src');
    setAccent(null);
    return;
  }
  img.onload = () => {
    if (view.artworkShown !== uri) return;
    img.classList.add('shown');
    setAccent(accentFromImage(img));
  };
  img.onerror = () => img.classList.remove('shown');
  img.src = uri;
}

function setAccent(rgb) {
  sculpture.setAccent(rgb);
  const css = rgb ? rgb.map((v) => Math.round(v * 255)).join(', ') : '';
  if (css) root.style.setProperty('--accent', css);
  else root.style.removeProperty('--accent');
}

function applyAudio() {
  const a = view.audio;
  const state = text(a.state) || 'stopped';
  const [word, tone] = CAPTURE_WORDS[state] || [state, 'idle'];
  // The capture follows the same source as the music packet.
  setText($('capture-state'), forSource(word, object(view.music)?.sourceName));
  setAttr($('capture-dot'), 'data-tone', tone);
  // Settings that cannot be saved, or reports that cannot be written, would
  // otherwise be lost in silence: the status line says so before any detail.
  setText($('capture-detail'),
    text(view.app.settingsProblem) || text(view.app.diagnosticsProblem) || text(a.detail));
  const running = a.active === true || CAPTURE_RUNNING.has(state);
  const capture = $('capture');
  setText(capture, running ? 'Stop listening' : 'Listen');
  setData(capture, 'action', running ? 'stop' : 'start');
  capture.classList.toggle('primary', !running);
  setDisabled(capture, view.app.captureBusy === true);

  const help = $('permission-help');
  if (state === 'permissionMissing') {
    // The desktop's sound settings (or a mixer): where the sound server's
    // devices and streams are seen; no permission is asked here.
    setData(help, 'action', 'audioSettings');
    setText(help, 'Open sound settings');
    setHidden(help, false);
  } else if (text(view.music.state) === 'permissionMissing') {
    setData(help, 'action', 'accessibilitySettings');
    setText(help, 'Open accessibility settings');
    setHidden(help, false);
  } else {
    setHidden(help, true);
  }

  // Listening has run once the capture has started, whoever started it.
  if (view.app.hasListened === false && CAPTURE_STARTED.has(state) && !view.listenedTold) {
    view.listenedTold = true;
    post('preference', { key: 'hasListened', value: true });
  }
  applyFirstRun();
}

// Until Music has been connected once and listening has run once, one line
// says what the two buttons are for. A native side that does not say
// whether listening ran shows no such line.
function applyFirstRun() {
  const connected = view.settings.musicEnabled || view.music.authorized === true;
  const listened = view.app.hasListened !== false || view.listenedTold;
  const told = typeof view.app.hasListened === 'boolean';
  const words = (told && FIRST_RUN_WORDS[`${connected}/${listened}`]) || '';
  setText($('first-run'), forSource(words, object(view.music)?.sourceName));
  setHidden($('first-run'), !words);
}

function applyApp() {
  const paused = view.app.visualPaused === true;
  const button = $('visual-pause');
  setText(button, paused ? 'Resume visual' : 'Pause visual');
  setAttr(button, 'aria-pressed', String(paused));
}

function receiveNative(packet) {
  try {
    const p = object(packet);
    if (!p) return;
    if (typeof p.nativeTime === 'number' && Number.isFinite(p.nativeTime)) view.nativeTime = p.nativeTime;
    const app = object(p.app);
    if (app) {
      view.app = app;
      view.settings = readSettings(app.settings);
      for (const [key, o] of view.overrides) {
        if (view.settings[key] === o.value) view.overrides.delete(key);
      }
    }
    if (object(p.music)) view.music = p.music;
    if (object(p.audio)) view.audio = p.audio;
    applySurface();
    applyApp();
    applySettings();
    applyMusic();
    applyAudio();
  } catch (error) {
    // One malformed packet must not stop the next one; keep it visible for debugging.
    console.warn('Velmora: packet not applied', error);
  }
}

// ---------- the user's actions ----------

function wire() {
  $('open').addEventListener('click', () => post('expand'));
  $('collapse').addEventListener('click', () => post('collapse'));
  $('hide').addEventListener('click', () => post('hide'));
  $('settings').addEventListener('click', () => post('settings'));
  $('visual-pause').addEventListener('click', () => post('visualPause'));
  $('connect').addEventListener('click', (e) => post(e.currentTarget.dataset.action || 'connectMusic'));
  $('capture').addEventListener('click', (e) => post(e.currentTarget.dataset.action || 'start'));
  $('permission-help').addEventListener('click', (e) => {
    const action = e.currentTarget.dataset.action;
    if (action) post(action);
  });
  for (const id of ['previous', 'playpause', 'next']) {
    $(id).addEventListener('click', (e) => post('music', e.currentTarget.dataset.command));
  }
  $('shapes').addEventListener('click', (e) => {
    const b = e.target.closest('button[data-shape]');
    if (b) setPreference('shape', Number(b.dataset.shape));
  });
  $('base-motion').addEventListener('click', () => setPreference('baseMotion', !(effective('baseMotion') === true)));

  const slider = $('intensity');
  let lastSent = 0;
  let lastValue = NaN;
  let trailing = 0;
  const sendIntensity = () => {
    trailing = 0;
    const value = Number(slider.value);
    if (value === lastValue) return;
    lastSent = performance.now();
    lastValue = value;
    setPreference('intensity', value);
  };
  slider.addEventListener('pointerdown', () => { view.sliderHeld = true; });
  slider.addEventListener('pointerup', () => { view.sliderHeld = false; });
  slider.addEventListener('input', () => {
    // At most ten preference writes a second while dragging, and always the last value.
    if (performance.now() - lastSent > 100) sendIntensity();
    else if (!trailing) trailing = setTimeout(sendIntensity, 100);
  });
  slider.addEventListener('change', () => {
    view.sliderHeld = false;
    if (trailing) clearTimeout(trailing);
    sendIntensity();
  });

  document.addEventListener('contextmenu', (e) => e.preventDefault());
  document.addEventListener('visibilitychange', applySettings);
  window.addEventListener('resize', applySettings);
}

// ---------- what the native side reads back ----------

function companionState() {
  return {
    ready: view.ready,
    hasRenderer: sculpture.hasRenderer,
    visualPaused: view.app.visualPaused === true,
    effect: {
      shape: sculpture.shape,
      available: sculpture.available(),
      renderer: sculpture.api,
    },
    expanded: isExpanded(),
    framesDrawn: sculpture.framesDrawn,
  };
}

let statsFrames = 0;
let statsAt = performance.now();
function reportStats() {
  const now = performance.now();
  const seconds = (now - statsAt) / 1000;
  const frames = sculpture.framesDrawn - statsFrames;
  statsFrames = sculpture.framesDrawn;
  statsAt = now;
  const value = {
    audioField: sculpture.field.report(),
    fps: seconds > 0 ? Math.round((frames / seconds) * 10) / 10 : 0,
    shape: sculpture.shape,
    renderer: sculpture.api,
    quality: view.settings.quality,
    expanded: isExpanded(),
  };
  if (view.nativeTime !== null) value.nativeTime = view.nativeTime;
  post('visualStats', value);
}

window.receiveNative = receiveNative;
window.companionState = companionState;

wire();
applySurface();
applyApp();
applySettings();
applyMusic();
applyAudio();
view.ready = true;
post('ready');
setInterval(reportStats, 1000);
if (sculpture.renderer) sculpture.renderer.warmUp((fn) => setTimeout(fn, 400));
