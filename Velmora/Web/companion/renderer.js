// WebGL drawing of the sculptures. Knows nothing of packets: main.js hands it
// a frame description and decides when frames are drawn.

import { VERTEX, fragmentSource, SHAPES } from './shaders.js';
import { BANDS } from './audio.js';

const UNIFORMS = ['uRes', 'uTime', 'uLevel', 'uPeak', 'uLow', 'uMid', 'uHigh', 'uCentroid', 'uFlat', 'uFlux',
  'uRough', 'uLight', 'uFade', 'uSteps', 'uFrame', 'uZoom', 'uAccent', 'uSpectrum'];

const CONTEXT_OPTIONS = {
  alpha: true,
  premultipliedAlpha: true,
  antialias: false,
  depth: false,
  stencil: false,
  preserveDrawingBuffer: false,
  powerPreference: 'low-power',
};

export class Renderer {
  // Returns null when the browser offers no WebGL at all.
  static create(canvas) {
    let gl = null;
    let api = '';
    try {
      gl = canvas.getContext('webgl2', CONTEXT_OPTIONS);
      api = 'webgl2';
      if (!gl) {
        gl = canvas.getContext('webgl', CONTEXT_OPTIONS) || canvas.getContext('experimental-webgl', CONTEXT_OPTIONS);
        api = 'webgl';
      }
    } catch {
      gl = null;
    }
    return gl ? new Renderer(canvas, gl, api) : null;
  }

  constructor(canvas, gl, api) {
    this.canvas = canvas;
    this.gl = gl;
    this.api = api;
    this.programs = new Map();
    this.failed = new Set();
    this.spectrumBytes = new Uint8Array(BANDS);
    this.frame = 0;
    this.lost = false;
    canvas.addEventListener('webglcontextlost', (e) => {
      e.preventDefault();
      this.lost = true;
    });
    canvas.addEventListener('webglcontextrestored', () => {
      this.lost = false;
      this.programs.clear();
      this.failed.clear();
      this.setup();
    });
    this.setup();
  }

  setup() {
    const gl = this.gl;
    this.buffer = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, this.buffer);
    // One triangle that covers the whole viewport.
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 3, -1, -1, 3]), gl.STATIC_DRAW);
    this.texture = gl.createTexture();
    gl.bindTexture(gl.TEXTURE_2D, this.texture);
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.LUMINANCE, BANDS, 1, 0, gl.LUMINANCE, gl.UNSIGNED_BYTE, this.spectrumBytes);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    gl.disable(gl.DEPTH_TEST);
    gl.clearColor(0, 0, 0, 0);
  }

  compile(type, source) {
    const gl = this.gl;
    const shader = gl.createShader(type);
    gl.shaderSource(shader, source);
    gl.compileShader(shader);
    return shader;
  }

  // Compiles the shape's program on first use; false when it cannot be built.
  prepare(shape) {
    if (this.programs.has(shape)) return true;
    if (this.failed.has(shape) || this.lost) return false;
    const source = fragmentSource(shape);
    if (!source) {
      this.failed.add(shape);
      return false;
    }
    const gl = this.gl;
    const vs = this.compile(gl.VERTEX_SHADER, VERTEX);
    const fs = this.compile(gl.FRAGMENT_SHADER, source);
    const program = gl.createProgram();
    gl.attachShader(program, vs);
    gl.attachShader(program, fs);
    gl.bindAttribLocation(program, 0, 'aPos');
    gl.linkProgram(program);
    gl.deleteShader(vs);
    gl.deleteShader(fs);
    if (!gl.getProgramParameter(program, gl.LINK_STATUS)) {
      gl.deleteProgram(program);
      this.failed.add(shape);
      return false;
    }
    const uniforms = {};
    for (const name of UNIFORMS) uniforms[name] = gl.getUniformLocation(program, name);
    this.programs.set(shape, { program, uniforms });
    return true;
  }

  available(shape) {
    return !this.lost && this.prepare(shape);
  }

  // Builds the other sculptures' programs one at a time while the page is
  // quiet, so that a later change of shape does not stall.
  warmUp(schedule) {
    const queue = SHAPES.map((s) => s.id).filter((id) => !this.programs.has(id));
    const next = () => {
      const id = queue.shift();
      if (id === undefined) return;
      this.prepare(id);
      schedule(next);
    };
    schedule(next);
  }

  // Matches the drawing buffer to the canvas's layout size times the scale.
  resize(scale) {
    const c = this.canvas;
    const w = Math.max(1, Math.round(c.clientWidth * scale));
    const h = Math.max(1, Math.round(c.clientHeight * scale));
    if (c.width !== w || c.height !== h) {
      c.width = w;
      c.height = h;
      return true;
    }
    return false;
  }

  // layers: [{shape, fade}], drawn additively (a cross-fade sums to one).
  draw(layers, field, look) {
    if (this.lost) return false;
    const gl = this.gl;
    const w = this.canvas.width;
    const h = this.canvas.height;
    gl.viewport(0, 0, w, h);
    gl.clear(gl.COLOR_BUFFER_BIT);
    for (let j = 0; j < BANDS; j++) this.spectrumBytes[j] = Math.round(Math.min(1, field.spectrum[j]) * 255);
    gl.activeTexture(gl.TEXTURE0);
    gl.bindTexture(gl.TEXTURE_2D, this.texture);
    gl.texSubImage2D(gl.TEXTURE_2D, 0, 0, 0, BANDS, 1, gl.LUMINANCE, gl.UNSIGNED_BYTE, this.spectrumBytes);
    gl.bindBuffer(gl.ARRAY_BUFFER, this.buffer);
    gl.enableVertexAttribArray(0);
    gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 0, 0);
    if (layers.length > 1) {
      gl.enable(gl.BLEND);
      gl.blendFunc(gl.ONE, gl.ONE);
    } else {
      gl.disable(gl.BLEND);
    }
    this.frame = (this.frame + 1) % 1024;
    let drawn = false;
    for (const layer of layers) {
      if (!this.prepare(layer.shape)) continue;
      const { program, uniforms: u } = this.programs.get(layer.shape);
      gl.useProgram(program);
      gl.uniform2f(u.uRes, w, h);
      gl.uniform1f(u.uTime, look.time);
      gl.uniform1f(u.uLevel, field.level);
      gl.uniform1f(u.uPeak, field.peak);
      gl.uniform1f(u.uLow, field.low);
      gl.uniform1f(u.uMid, field.mid);
      gl.uniform1f(u.uHigh, field.high);
      gl.uniform1f(u.uCentroid, field.centroid);
      gl.uniform1f(u.uFlat, field.flatness);
      gl.uniform1f(u.uFlux, field.flux);
      gl.uniform1f(u.uRough, look.roughness);
      gl.uniform1f(u.uLight, look.light);
      gl.uniform1f(u.uFade, layer.fade);
      gl.uniform1f(u.uSteps, look.steps);
      gl.uniform1f(u.uFrame, this.frame);
      gl.uniform1f(u.uZoom, look.zoom);
      gl.uniform3f(u.uAccent, look.accent[0], look.accent[1], look.accent[2]);
      gl.uniform1i(u.uSpectrum, 0);
      gl.drawArrays(gl.TRIANGLES, 0, 3);
      drawn = true;
    }
    return drawn;
  }
}
