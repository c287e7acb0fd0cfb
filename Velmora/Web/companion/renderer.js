// WebGL drawing of the sculptures. Knows nothing of packets: main.js hands it
// a frame description and decides when frames are drawn.

import { VERTEX, fragmentSource, uniformsFor, formBox, SHAPES, SHADER_PERIOD } from './shaders.js';
import { BANDS } from './audio.js';

// How each uniform is set; the frame's per-sculpture values come from uniformsFor().
const SETTERS = {
  uRes: (gl, l, v) => gl.uniform2f(l, v[0], v[1]),
  uAccent: (gl, l, v) => gl.uniform3f(l, v[0], v[1], v[2]),
  uSpectrum: (gl, l, v) => gl.uniform1i(l, v),
  uShapeA: (gl, l, v) => gl.uniform4fv(l, v),
  uShapeB: (gl, l, v) => gl.uniform4fv(l, v),
  uBlob: (gl, l, v) => gl.uniform4fv(l, v),
  uView: (gl, l, v) => gl.uniformMatrix3fv(l, false, v),
};
const UNIFORMS = ['uTime', 'uLevel', 'uPeak', 'uLow', 'uMid', 'uHigh', 'uCentroid', 'uFlat', 'uFlux', 'uRough',
  'uLight', 'uFade', 'uSteps', 'uFrame', 'uZoom', 'uBound', 'uSlab', ...Object.keys(SETTERS)];

// Clip-space triangles (x, y pairs) into out: those of the pixel rectangle box,
// then those of the bands of the canvas around it. Their edges lie on whole
// pixels and the shared ones are the same numbers, so every pixel's centre
// falls in exactly one triangle. Returns how many vertices each part has.
export function stageTriangles(out, box, width, height) {
  let n = 0;
  const quad = (x0, y0, x1, y1) => {
    if (x0 >= x1 || y0 >= y1) return;
    const a = (2 * x0) / width - 1;
    const b = (2 * y0) / height - 1;
    const c = (2 * x1) / width - 1;
    const d = (2 * y1) / height - 1;
    out.set([a, b, c, b, a, d, a, d, c, b, c, d], n);
    n += 12;
  };
  quad(box.x0, box.y0, box.x1, box.y1);
  const inside = n / 2;
  quad(0, 0, width, box.y0);
  quad(0, box.y1, width, height);
  quad(0, box.y0, box.x0, box.y1);
  quad(box.x1, box.y0, width, box.y1);
  return { inside, outside: n / 2 - inside };
}

// One triangle that covers the whole viewport.
const WHOLE = new Float32Array([-1, -1, 3, -1, -1, 3]);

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
    this.spectrumBytes = new Uint8Array(BANDS);
    this.vertices = new Float32Array(5 * 12);
    // Off, each sculpture's whole program covers the whole canvas: the picture
    // the split into form and background must reproduce.
    this.splitStage = true;
    this.failed = new Set();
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
    gl.bufferData(gl.ARRAY_BUFFER, this.vertices.byteLength, gl.DYNAMIC_DRAW);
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

  // One linked program with its uniform locations, or null.
  link(source) {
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
      return null;
    }
    const uniforms = {};
    for (const name of UNIFORMS) uniforms[name] = gl.getUniformLocation(program, name);
    return { program, uniforms };
  }

  // Compiles the shape's programs (the whole sculpture and its background) on
  // first use; false when they cannot be built.
  prepare(shape) {
    if (this.programs.has(shape)) return true;
    if (this.failed.has(shape) || this.lost) return false;
    const source = fragmentSource(shape);
    const form = source ? this.link(source) : null;
    const background = form ? this.link(fragmentSource(shape, true)) : null;
    if (!background) {
      if (form) this.gl.deleteProgram(form.program);
      this.failed.add(shape);
      return false;
    }
    this.programs.set(shape, { form, background });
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
      const { form, background } = this.programs.get(layer.shape);
      const values = {
        ...uniformsFor(layer.shape, field, look.time),
        uRes: [w, h],
        uTime: look.time % SHADER_PERIOD,
        uLevel: field.level,
        uPeak: field.peak,
        uLow: field.low,
        uMid: field.mid,
        uHigh: field.high,
        uCentroid: field.centroid,
        uFlat: field.flatness,
        uFlux: field.flux,
        uRough: look.roughness,
        uLight: look.light,
        uFade: layer.fade,
        uSteps: look.steps,
        uFrame: this.frame,
        uZoom: look.zoom,
        uAccent: look.accent,
        uSpectrum: 0,
      };
      const box = this.splitStage ? formBox(layer.shape, values.uBound, w, h, look.zoom) : null;
      if (!box) {
        this.vertices.set(WHOLE);
        gl.bufferSubData(gl.ARRAY_BUFFER, 0, this.vertices.subarray(0, WHOLE.length));
        this.run(form, values, 0, 3);
      } else {
        const parts = stageTriangles(this.vertices, box, w, h);
        const used = 2 * (parts.inside + parts.outside);
        gl.bufferSubData(gl.ARRAY_BUFFER, 0, this.vertices.subarray(0, used));
        this.run(form, values, 0, parts.inside);
        this.run(background, values, parts.inside, parts.outside);
      }
      drawn = true;
    }
    return drawn;
  }

  // Draws count vertices from first with one of a sculpture's programs.
  run({ program, uniforms }, values, first, count) {
    if (count === 0) return;
    const gl = this.gl;
    gl.useProgram(program);
    for (const [name, value] of Object.entries(values)) {
      const location = uniforms[name];
      if (!location) continue;
      const set = SETTERS[name];
      if (set) set(gl, location, value);
      else gl.uniform1f(location, value);
    }
    gl.drawArrays(gl.TRIANGLES, first, count);
  }
}
