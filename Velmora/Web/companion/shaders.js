// GLSL ES 1.00 throughout, so that one source serves WebGL 2 and the WebGL 1
// fallback alike. Each sculpture is its own program (no per-pixel branching on
// the shape); a cross-fade draws two of them additively.
//
// Software WebGL runs every line below once per pixel, so whatever depends only
// on the frame (the view rotation, blob centres, face offsets, the bounding
// radius) is worked out once in uniformsFor() and passed in; the shaders keep
// only what varies from pixel to pixel. It also runs both sides of a branch
// for every pixel, so the march and the shading cost as much where every ray
// misses as on the form: each sculpture is built twice, whole for the pixels
// whose rays can meet its bounding sphere (formBox) and as BACKGROUND, the
// halo alone, for the rest.

export const SHAPES = Object.freeze([
  { id: 0, name: 'Fluid' },
  { id: 1, name: 'Fusion' },
  { id: 2, name: 'Fold' },
  { id: 4, name: 'Black Hole' },
  { id: 5, name: 'Möbius Strip' },
]);

// Where the camera sits, how far the view spreads (the ray of the pixel at uv
// is (uv * spread / uZoom, -1)) and by how many pixels' footprints the
// bounding sphere grows, for the marched forms and for the black hole. The
// shaders are written from these and formBox() reads them.
const FORM_CAMERA = { distance: 3.2, spread: 0.8, margin: 8 };
const HOLE_CAMERA = { distance: 3.9, spread: 0.82, margin: 0 };
const glsl = (v) => (Number.isInteger(v) ? v.toFixed(1) : String(v));

// The shaders take the time only as the phase of waves whose rates are whole
// tenths, so they repeat after 20 pi and are given the time modulo that: after
// an hour a phase of thousands kept three decimals in single precision, and
// normals taken from taps a thousandth apart turned to grain.
export const SHADER_PERIOD = 20 * Math.PI;

export const VERTEX = `
attribute vec2 aPos;
void main() { gl_Position = vec4(aPos, 0.0, 1.0); }
`;

const HEADER = `
precision highp float;
uniform vec2 uRes;
// The sculpture's time modulo SHADER_PERIOD.
uniform float uTime;
uniform float uLevel;
uniform float uPeak;
uniform float uLow;
uniform float uMid;
uniform float uHigh;
uniform float uCentroid;
uniform float uFlat;
uniform float uFlux;
uniform float uRough;
uniform float uLight;
uniform float uFade;
uniform float uSteps;
uniform float uFrame;
uniform float uZoom;
uniform vec3 uAccent;
// The 20 bands as a 20 x 1 texture, read with linear filtering.
uniform sampler2D uSpectrum;
// World to object rotation, bounding radius and half height of a bounding slab.
uniform mat3 uView;
uniform float uBound;
uniform float uSlab;
// Per-sculpture values of this frame (see uniformsFor).
uniform vec4 uShapeA;
uniform vec4 uShapeB;

const float PI = 3.14159265;

// The spectrum as a smooth curve over 0..1 through the band centres. Linear
// filtering alone bends the curve at every centre, and the forms built on it
// showed each bend as a hard line in their shading; easing the coordinate
// between centres keeps the slope continuous and the texture's filter still
// does the one fetch.
float band(float x) {
  float u = clamp(x, 0.0, 1.0) * 19.0;
  float i = floor(u);
  float f = u - i;
  return texture2D(uSpectrum, vec2((i + f * f * (3.0 - 2.0 * f) + 0.5) / 20.0, 0.5)).r;
}
mat2 rot(float a) { float c = cos(a), s = sin(a); return mat2(c, s, -s, c); }
vec3 tone(vec3 c) { return pow(1.0 - exp(-c * 1.35), vec3(0.92)); }
float smin(float a, float b, float k) {
  float h = clamp(0.5 + 0.5 * (b - a) / k, 0.0, 1.0);
  return mix(b, a, h) - k * h * (1.0 - h);
}
// Fine, cheap surface grain: flatness (noisy music) roughens every form.
float grain(vec3 p) {
  return sin(p.x * 11.0 + uTime * 3.1) * sin(p.y * 9.0 - uTime * 2.3) * sin(p.z * 10.0 + uTime * 1.7);
}
`;

// Signed distance of each sculpture in its own frame, where the form fits a
// unit sphere. The grain is left out of sdf(): it is far finer than a pixel's
// footprint at the surface, so the march ignores it and only the shading
// (normal and occlusion) sees it, through GRAIN.
const FORMS = {
  0: `
float sdf(vec3 p) {
  float t = uTime;
  float body = sin(p.x * 1.6 + t * 0.9) * sin(p.y * 1.8 - t * 0.7) * sin(p.z * 1.5 + t * 0.6);
  float d = body * uShapeA.x;
  d += sin(p.y * 3.2 + t * 1.7 + 1.5 * sin(p.x * 2.1 + t)) * uShapeA.y;
  float len = length(p);
  float lat = 0.5 + 0.5 * p.y / max(len, 0.001);
  // The five lobes around the axis all meet at the poles, where their angle
  // has no value: they fade out before, or the surface pinches into a dimple.
  float ring = smoothstep(0.1, 0.9, length(p.xz) / max(len, 0.001));
  d += band(lat) * uShapeA.z * ring * sin(atan(p.z, p.x) * 5.0 + lat * 7.0 - t * 2.2);
  return (len - uShapeA.w - d) * 0.72;
}
const float GRAIN = -0.018 * 0.72;
`,
  1: `
uniform vec4 uBlob[4];
float sdf(vec3 p) {
  float k = uShapeA.x;
  // Written out: a uniform array indexed in a loop is read from memory each time.
  float d = length(p - uBlob[0].xyz) - uBlob[0].w;
  d = smin(d, length(p - uBlob[1].xyz) - uBlob[1].w, k);
  d = smin(d, length(p - uBlob[2].xyz) - uBlob[2].w, k);
  d = smin(d, length(p - uBlob[3].xyz) - uBlob[3].w, k);
  d = smin(d, length(p) - uShapeA.y, k);
  return d * 0.85;
}
const float GRAIN = 0.015 * 0.85;
`,
  2: `
float sdf(vec3 p) {
  p.xz = rot(p.y * uShapeB.z) * p.xz;
  const float PHI = 1.618034;
  const float N = 0.5257311; // 1 / sqrt(1 + PHI * PHI)
  float d = abs(dot(p, vec3(0.0, N, N * PHI))) - uShapeA.x;
  d = max(d, abs(dot(p, vec3(0.0, N, -N * PHI))) - uShapeA.y);
  d = max(d, abs(dot(p, vec3(N, N * PHI, 0.0))) - uShapeA.z);
  d = max(d, abs(dot(p, vec3(N, -N * PHI, 0.0))) - uShapeA.w);
  d = max(d, abs(dot(p, vec3(N * PHI, 0.0, N))) - uShapeB.x);
  d = max(d, abs(dot(p, vec3(-N * PHI, 0.0, N))) - uShapeB.y);
  float c = uShapeB.w;
  d = max(d, abs(dot(p, vec3(0.57735))) - c);
  d = max(d, abs(dot(p, vec3(-0.57735, 0.57735, 0.57735))) - c);
  d = max(d, abs(dot(p, vec3(0.57735, -0.57735, 0.57735))) - c);
  d = max(d, abs(dot(p, vec3(0.57735, 0.57735, -0.57735))) - c);
  return d * 0.8;
}
const float GRAIN = 0.012 * 0.8;
`,
  5: `
float sdf(vec3 p) {
  float a = atan(p.z, p.x);
  vec2 q = vec2(length(p.xz) - uShapeA.x, p.y);
  q = rot(a * 0.5 + uShapeA.w) * q;
  vec2 e = abs(q) - vec2(uShapeA.y + 0.06 * band(abs(a) / PI), uShapeA.z);
  float d = length(max(e, 0.0)) + min(max(e.x, e.y), 0.0) - 0.018;
  return d * 0.6;
}
const float GRAIN = 0.01 * 0.6;
`,
};

const SURFACE = `
float surface(vec3 p) { return sdf(p) + uFlat * GRAIN * grain(p); }
// Four taps on a tetrahedron rather than six on the axes, h apart.
vec3 normalAt(vec3 p, float h) {
  const vec2 k = vec2(1.0, -1.0);
  return normalize(k.xyy * surface(p + k.xyy * h) + k.yyx * surface(p + k.yyx * h) +
                   k.yxy * surface(p + k.yxy * h) + k.xxx * surface(p + k.xxx * h));
}
vec3 environment(vec3 r, float rough) {
  float sky = smoothstep(-0.3, 0.9, r.y);
  vec3 env = mix(vec3(0.012, 0.013, 0.018), vec3(0.34, 0.36, 0.42), sky * sky);
  float s = (r.y - 0.25) * (6.0 - 12.0 * rough);
  float strip = exp(-s * s);
  env += uAccent * strip * 0.45;
  float lamp = pow(max(dot(r, normalize(vec3(-0.55, 0.75, 0.5))), 0.0), 6.0 + 60.0 * (0.3 - rough));
  return env + vec3(1.0, 0.97, 0.92) * lamp * 1.4;
}
// p and its normal no in the object's frame, for the occlusion; n and rd in the world's, for the light.
vec3 shade(vec3 p, vec3 no, vec3 n, vec3 rd) {
  float rough = clamp(uRough + uFlat * 0.12, 0.02, 0.4);
  vec3 albedo = mix(vec3(0.32, 0.33, 0.36), uAccent, 0.42 + 0.2 * uCentroid);
  vec3 key = normalize(vec3(-0.55, 0.75, 0.5));
  vec3 fill = normalize(vec3(0.8, -0.25, 0.45));
  float ndl = max(dot(n, key), 0.0);
  float wrap = max((dot(n, fill) + 0.35) / 1.35, 0.0);
  vec3 h = normalize(key - rd);
  float shin = 2.0 / (rough * rough);
  float spec = pow(max(dot(n, h), 0.0), shin) * (shin + 8.0) / 40.0;
  float ndv = max(dot(n, -rd), 0.0);
  float m = 1.0 - ndv;
  float m2 = m * m;
  float fres = 0.04 + 0.96 * m2 * m2 * m;
  float ao = clamp(surface(p + no * 0.09) / 0.09, 0.0, 1.0);
  vec3 col = albedo * (ndl * 1.05 + wrap * 0.32 * (0.5 + uAccent) + 0.07) * (0.6 + 0.4 * ao);
  col += vec3(1.0, 0.97, 0.93) * spec * (0.25 + fres) * (1.0 - rough * 2.5) * ndl;
  col += environment(reflect(rd, n), rough) * mix(0.08 + fres, 0.05, rough * 2.0) * (0.6 + 0.4 * ao);
  float rim = m2 * m;
  col += uAccent * rim * (0.25 + 0.35 * uLevel + 1.4 * uFlux);
  return col * uLight;
}
// foot: the pixel's footprint at p; gap: how far p may lie off the surface.
vec3 lit(vec3 p, vec3 rdw, float foot, float gap) {
  // Taps much closer together than a pixel read differences smaller than
  // some drivers' sines and cosines are exact, and the surface came out
  // stippled: they are half a footprint apart at least. Taps closer together
  // than p is to the surface see only the face nearest to them, which beside
  // an edge is a face turned away as often as the one in view, so the
  // silhouette's rim came out dotted: they spread as far as the gap too, and
  // beside an edge take in both faces as the edge's pixels do.
  vec3 no = normalAt(p, max(0.0015, 0.5 * foot) + gap);
  // uView is a rotation: multiplying from the left undoes it.
  return tone(shade(p, no, no * uView, rdw));
}
void main() {
  vec2 uv = (gl_FragCoord.xy - 0.5 * uRes) / uRes.y;
  vec3 rdw = normalize(vec3(uv * ${glsl(FORM_CAMERA.spread)} / uZoom, -1.0));
  // The march runs in the object's frame: the camera turns instead of the form.
  vec3 ro = uView * vec3(0.0, 0.0, ${glsl(FORM_CAMERA.distance)});
  vec3 rd = uView * rdw;
  float pix = ${glsl(FORM_CAMERA.spread)} / uZoom / uRes.y;
  // Most of the stage is background: rays that miss the bounding sphere (and
  // slab) only get the soft halo.
  // The bounds grow by a few pixels' footprints to keep the soft edge whole.
  float bound = uBound + ${glsl(FORM_CAMERA.margin)} * pix;
  float b = dot(ro, rd);
  float disc = b * b - dot(ro, ro) + bound * bound;
  // The halo depends only on how far the ray passes from the centre, so it stays seamless.
  float glowDist = sqrt(max(dot(ro, ro) - b * b, 0.0)) - 0.82;
  vec3 col = vec3(0.0);
  float alpha = 0.0;
  float t = 0.0;
  float tEnd = -1.0;
#ifndef BACKGROUND
  if (disc > 0.0) {
    t = -b - sqrt(disc);
    tEnd = -b + sqrt(disc);
    vec2 slab = (vec2(-uSlab, uSlab) - ro.y + vec2(-8.0, 8.0) * pix) / (abs(rd.y) > 1e-5 ? rd.y : 1e-5);
    t = max(t, min(slab.x, slab.y));
    tEnd = min(tEnd, max(slab.x, slab.y));
  }
  if (t < tEnd) {
    // Over-relaxed sphere tracing: steps a third longer than the distance bound,
    // and back to a plain step where two bounding spheres fail to overlap. It
    // stops once the bound is under a pixel's footprint.
    float omega = 1.35;
    float stepLen = 0.0;
    float prevR = 0.0;
    float best = 1e3;
    float bestT = t;
    bool hit = false;
    for (int i = 0; i < 96; i++) {
      if (float(i) >= uSteps) break;
      float d = sdf(ro + rd * t);
      float r = abs(d);
      if (omega > 1.0 && r + prevR < stepLen) {
        stepLen -= omega * stepLen;
        omega = 1.0;
      } else {
        stepLen = d * omega;
        float err = d / t;
        if (err < best) { best = err; bestT = t; }
        // The last distance is taken as a plain step: the march stops up to
        // half a pixel's footprint short of the surface, a different depth
        // for every pixel, and normals taken there straddled Fold's edges
        // in a dotted line.
        if (err < 0.5 * pix) { hit = true; t += d; break; }
      }
      prevR = r;
      t += stepLen;
      if (t > tEnd) break;
    }
    // A ray that misses still covers part of its pixel when it came close, so
    // the silhouette stays smooth. One shading call serves both cases.
    alpha = hit ? 1.0 : 1.0 - smoothstep(0.5 * pix, 2.0 * pix, best);
    float at = hit ? t : bestT;
    if (alpha > 0.0) col = lit(ro + rd * at, rdw, pix * at, hit ? 0.0 : best * bestT) * alpha;
  }
#endif
  float halo = exp(-max(glowDist, 0.0) * 5.0) * (0.05 + 0.12 * uLevel + 0.4 * uFlux);
  vec2 edge = smoothstep(vec2(0.0), vec2(0.12), gl_FragCoord.xy / uRes) *
              smoothstep(vec2(0.0), vec2(0.12), 1.0 - gl_FragCoord.xy / uRes);
  halo = clamp(halo * edge.x * edge.y, 0.0, 1.0) * (1.0 - alpha);
  col += uAccent * halo;
  alpha += halo;
  float dither = (fract(sin(dot(gl_FragCoord.xy + uFrame, vec2(12.9898, 78.233))) * 43758.5453) - 0.5) / 255.0;
  gl_FragColor = vec4(clamp(col + dither * alpha, 0.0, 1.0), alpha) * uFade;
}
`;

// The black hole bends its rays instead of marching to a surface. uShapeA:
// horizon radius, inner and outer disc radius, bending strength.
const BLACK_HOLE = `
float disc(vec3 hp, vec3 dir, float rin, float rout, out vec3 tint) {
  float hr = length(hp.xz);
  tint = vec3(0.0);
  if (hr < rin || hr > rout) return 0.0;
  float x = (hr - rin) / (rout - rin);
  float ang = atan(hp.z, hp.x);
  float swirl = ang * 3.0 + 9.0 / (0.4 + hr) - uTime * 1.6;
  float tex = 0.62 + 0.23 * sin(swirl) + 0.15 * sin(swirl * 2.3 + hr * 21.0);
  tex += uFlat * 0.25 * sin(ang * 17.0 + hr * 40.0 + uTime * 4.0);
  float dens = smoothstep(0.0, 0.08, x) * (1.0 - smoothstep(0.35, 1.0, x));
  dens *= clamp(tex, 0.0, 1.2) * (0.65 + 0.9 * band(x));
  vec3 orbit = normalize(vec3(-hp.z, 0.0, hp.x));
  float doppler = 1.0 + 0.55 * dot(orbit, -dir);
  vec3 hot = vec3(1.0, 0.9, 0.78);
  tint = mix(hot, uAccent, smoothstep(0.0, 0.35, x)) * doppler;
  return dens;
}
void main() {
  vec2 uv = (gl_FragCoord.xy - 0.5 * uRes) / uRes.y;
  vec3 rd = uView * normalize(vec3(uv * ${glsl(HOLE_CAMERA.spread)} / uZoom, -1.0));
  vec3 ro = uView * vec3(0.0, 0.0, ${glsl(HOLE_CAMERA.distance)});
  float rs = uShapeA.x;
  float rin = uShapeA.y;
  float rout = uShapeA.z;
  float bend = uShapeA.w;
  vec3 col = vec3(0.0);
  float alpha = 0.0;
  float b = dot(ro, rd);
  float nearest = sqrt(max(dot(ro, ro) - b * b, 0.0));
  float disc2 = uBound * uBound - nearest * nearest;
  float energy = (1.5 + 1.2 * uLevel + 2.6 * uFlux) * uLight;
  // Far from the hole the rays are nearly straight and there is nothing to
  // meet, so they are traced only inside the bounding sphere (around the disc).
  // The bending on the way in is small and has a closed form: add it up once.
#ifndef BACKGROUND
  if (disc2 > 0.0) {
    float t0 = -b - sqrt(disc2);
    vec3 pos = ro + rd * t0;
    vec3 perp = ro - rd * b;
    float q0 = b, q1 = b + t0;
    float s0 = sqrt(nearest * nearest + q0 * q0), s1 = sqrt(nearest * nearest + q1 * q1);
    vec3 pull = perp * ((q1 / s1 - q0 / s0) / max(nearest * nearest, 1e-4)) - rd * (1.0 / s1 - 1.0 / s0);
    vec3 dir = normalize(rd - bend * pull);
    nearest = uBound;
    for (int i = 0; i < 96; i++) {
      if (float(i) * 0.8 >= uSteps) break;
      float r = length(pos);
      nearest = min(nearest, r);
      if (r < rs) { alpha = 1.0; break; }
      float dt = clamp(0.09 * r, 0.02, 0.35);
      dir = normalize(dir - pos * (bend * dt / (r * r * r)));
      vec3 np = pos + dir * dt;
      if (pos.y * np.y < 0.0) {
        vec3 hp = mix(pos, np, pos.y / (pos.y - np.y));
        vec3 tint;
        float a = clamp(disc(hp, dir, rin, rout, tint) * 1.1, 0.0, 1.0);
        col += (1.0 - alpha) * a * tint * energy;
        alpha += (1.0 - alpha) * a;
      }
      pos = np;
      if (alpha > 0.98) break;
      if (r > uBound && dot(pos, dir) > 0.0) break;
    }
  }
#endif
  float ring = exp(-max(nearest - rs * 1.5, 0.0) * 14.0) * (0.5 + 0.5 * uHigh + 0.8 * uFlux);
  col += (1.0 - alpha) * uAccent * ring * uLight;
  alpha += (1.0 - alpha) * clamp(ring * 0.7, 0.0, 1.0);
  vec2 edge = smoothstep(vec2(0.0), vec2(0.08), gl_FragCoord.xy / uRes) *
              smoothstep(vec2(0.0), vec2(0.08), 1.0 - gl_FragCoord.xy / uRes);
  alpha *= edge.x * edge.y;
  col *= edge.x * edge.y;
  col = min(1.0 - exp(-col * 1.25), vec3(alpha));
  gl_FragColor = vec4(col, alpha) * uFade;
}
`;

// Returns the fragment shader of one sculpture, or with background set the
// halo it shows where no ray meets the form; null for an unknown shape.
export function fragmentSource(shape, background = false) {
  const head = (background ? '#define BACKGROUND\n' : '') + HEADER;
  if (shape === 4) return head + BLACK_HOLE;
  const form = FORMS[shape];
  if (!form) return null;
  return head + form + SURFACE;
}

// The rectangle of whole pixels ([x0, x1) x [y0, y1), from the lower left)
// outside which no pixel's ray meets the sculpture's bounding sphere of radius
// bound, so that the BACKGROUND program draws the same there; null when the
// sphere reaches the edges of the view.
export function formBox(shape, bound, width, height, zoom) {
  const camera = shape === 4 ? HOLE_CAMERA : FORM_CAMERA;
  const r = bound + (camera.margin * camera.spread) / zoom / height;
  const d = camera.distance;
  if (!(r > 0) || r >= 0.99 * d) return null;
  // A ray off the axis by tan(a) = |uv| * spread / zoom passes the centre at
  // d * sin(a); two pixels more on every side allow for rounding.
  const radius = (zoom / camera.spread) * (r / Math.sqrt(d * d - r * r)) * height + 2;
  const x0 = Math.max(0, Math.floor(width / 2 - radius));
  const y0 = Math.max(0, Math.floor(height / 2 - radius));
  const x1 = Math.min(width, Math.ceil(width / 2 + radius));
  const y1 = Math.min(height, Math.ceil(height / 2 + radius));
  if (x0 === 0 && y0 === 0 && x1 === width && y1 === height) return null;
  return { x0, y0, x1, y1 };
}

// ---------- what each frame passes in ----------

// The spectrum read as one smooth curve over 0..1 through the band centres.
export function bandAt(spectrum, x) {
  const n = spectrum.length;
  const k = Math.min(Math.max(x, 0), 1) * (n - 1);
  const i = Math.min(Math.floor(k), n - 2);
  const at = (j) => Math.min(1, spectrum[j]);
  return at(i) + (at(i + 1) - at(i)) * (k - i);
}

// Rotations in the order the form's frame is reached from the world's; each
// [plane, angle] turns that plane like GLSL's rot(angle) * p.plane.
function viewMatrix(turns) {
  const m = new Float32Array(9);
  for (let col = 0; col < 3; col++) {
    const p = [0, 0, 0];
    p[col] = 1;
    for (const [[i, j], a] of turns) {
      const c = Math.cos(a);
      const s = Math.sin(a);
      const u = p[i];
      const v = p[j];
      p[i] = c * u - s * v;
      p[j] = s * u + c * v;
    }
    m.set(p, col * 3);
  }
  return m;
}
const XZ = [0, 2];
const YZ = [1, 2];
const XY = [0, 1];
const NO_SLAB = 1e3;
// Circumradius of a regular dodecahedron over its inradius.
const DODECAHEDRON = 1.2584;

const PREPARE = {
  0: (f, t, loudest) => {
    const swell = 0.07 + 0.15 * f.low;
    const ripple = 0.006 + 0.04 * f.mid;
    const bands = 0.05 + 0.08 * f.high;
    const r = 0.8 + 0.1 * f.level + 0.05 * f.peak;
    return {
      uView: viewMatrix([[XZ, t * 0.21], [YZ, 0.2]]),
      uBound: r + swell + ripple + bands * loudest + 0.03,
      uSlab: NO_SLAB,
      uShapeA: [swell, ripple, bands, r],
      uShapeB: [0, 0, 0, 0],
    };
  },
  1: (f, t) => {
    const time = t * 0.8;
    const spread = 0.34 + 0.16 * (0.5 + 0.5 * Math.sin(time * 0.6)) + 0.2 * f.mid + 0.08 * f.flux;
    const k = 0.3 + 0.16 * f.level;
    const core = 0.3 + 0.12 * f.level;
    const blobs = new Float32Array(16);
    let reach = core;
    for (let i = 0; i < 4; i++) {
      const a = time * (0.7 + 0.17 * i) + i * 1.7;
      const c = [Math.cos(a) * spread, Math.sin(a * 1.3 + i) * 0.75 * spread, Math.sin(a) * spread];
      const r = 0.36 + 0.07 * bandAt(f.spectrum, i / 3) + 0.05 * f.low;
      blobs.set([...c, r], i * 4);
      reach = Math.max(reach, Math.hypot(...c) + r);
    }
    return {
      uView: viewMatrix([[XZ, t * 0.15]]),
      // Each smooth union can swell the surface by at most a quarter of k.
      uBound: reach + k + 0.03,
      uSlab: NO_SLAB,
      uShapeA: [k, core, 0, 0],
      uShapeB: [0, 0, 0, 0],
      uBlob: blobs,
    };
  },
  2: (f, t) => {
    const r = 0.66 + 0.07 * f.level;
    const faces = [0.05, 0.2, 0.35, 0.5, 0.65, 0.8].map((x) => r + 0.07 * Math.min(1, bandAt(f.spectrum, x)));
    return {
      uView: viewMatrix([[XZ, t * 0.18], [YZ, 0.35 + 0.1 * Math.sin(t * 0.2)]]),
      // The twist turns about the y axis, so it keeps every point's distance from the centre.
      uBound: Math.max(...faces) * DODECAHEDRON + 0.03,
      uSlab: NO_SLAB,
      uShapeA: faces.slice(0, 4),
      uShapeB: [faces[4], faces[5], (0.18 + 0.14 * Math.sin(t * 0.23)) * (1 + f.low),
        0.74 + 0.06 * f.mid + 0.05 * Math.sin(t * 0.5)],
    };
  },
  4: (f, t) => {
    const tilt = 0.3 + 0.04 * Math.sin(t * 0.2);
    const rs = 0.15 + 0.03 * f.level + 0.01 * f.peak;
    const rout = 1.3 + 0.12 * f.low;
    return {
      // The camera tilts down onto the disc.
      uView: viewMatrix([[YZ, tilt]]),
      uBound: rout + 0.4,
      uSlab: NO_SLAB,
      uShapeA: [rs, rs * 2.6, rout, 1.35 * rs],
      uShapeB: [0, 0, 0, 0],
    };
  },
  5: (f, t, loudest) => {
    const R = 0.8 + 0.04 * f.level;
    const w = 0.19 + 0.05 * f.low;
    const th = 0.035 + 0.018 * f.mid;
    const half = Math.hypot(w + 0.06 * loudest, th) + 0.018 + 0.02;
    return {
      uView: viewMatrix([[YZ, 0.5], [XY, 0.25], [XZ, t * 0.12]]),
      uBound: R + half,
      // The strip turns about its own centre line, so it never leaves |y| <= half.
      uSlab: half,
      uShapeA: [R, w, th, t * 0.45],
      uShapeB: [0, 0, 0, 0],
    };
  },
};

// Uniform values of one sculpture for this frame, from the audio field and the
// sculpture's time.
export function uniformsFor(shape, field, time) {
  let loudest = 0;
  for (const v of field.spectrum) loudest = Math.max(loudest, Math.min(1, v));
  return PREPARE[shape](field, time, loudest);
}
