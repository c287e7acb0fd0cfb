// GLSL ES 1.00 throughout, so that one source serves WebGL 2 and the WebGL 1
// fallback alike. Each sculpture is its own program (no per-pixel branching on
// the shape); a cross-fade draws two of them additively.

export const SHAPES = Object.freeze([
  { id: 0, name: 'Fluid' },
  { id: 1, name: 'Fusion' },
  { id: 2, name: 'Fold' },
  { id: 4, name: 'Black Hole' },
  { id: 5, name: 'Möbius Strip' },
]);

export const VERTEX = `
attribute vec2 aPos;
void main() { gl_Position = vec4(aPos, 0.0, 1.0); }
`;

const HEADER = `
precision highp float;
uniform vec2 uRes;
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
uniform sampler2D uSpectrum;

const float PI = 3.14159265;

float band(float x) {
  return texture2D(uSpectrum, vec2(0.025 + 0.95 * clamp(x, 0.0, 1.0), 0.5)).r;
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

// Signed distance of each sculpture, in a frame where the form fits a unit sphere.
const FORMS = {
  0: `
float sdf(vec3 p) {
  float t = uTime;
  float r = 0.80 + 0.10 * uLevel + 0.05 * uPeak;
  float body = sin(p.x * 1.6 + t * 0.9) * sin(p.y * 1.8 - t * 0.7) * sin(p.z * 1.5 + t * 0.6);
  float d = body * (0.07 + 0.15 * uLow);
  d += sin(p.y * 3.2 + t * 1.7 + 1.5 * sin(p.x * 2.1 + t)) * (0.006 + 0.04 * uMid);
  float lat = 0.5 + 0.5 * p.y / max(length(p), 0.001);
  float s = band(lat);
  d += s * (0.05 + 0.08 * uHigh) * sin(atan(p.z, p.x) * 5.0 + lat * 7.0 - t * 2.2);
  d += uFlat * 0.018 * grain(p);
  return (length(p) - r - d) * 0.72;
}
const float BOUND = 1.32;
`,
  1: `
float sdf(vec3 p) {
  float t = uTime * 0.8;
  float spread = 0.34 + 0.16 * (0.5 + 0.5 * sin(t * 0.6)) + 0.20 * uMid + 0.08 * uFlux;
  float k = 0.30 + 0.16 * uLevel;
  float d = 10.0;
  for (int i = 0; i < 4; i++) {
    float fi = float(i);
    float a = t * (0.7 + 0.17 * fi) + fi * 1.7;
    vec3 c = vec3(cos(a), sin(a * 1.3 + fi) * 0.75, sin(a)) * spread;
    float r = 0.36 + 0.07 * band(fi / 3.0) + 0.05 * uLow;
    d = smin(d, length(p - c) - r, k);
  }
  d = smin(d, length(p) - (0.30 + 0.12 * uLevel), k);
  d += uFlat * 0.015 * grain(p);
  return d * 0.85;
}
const float BOUND = 1.38;
`,
  2: `
float sdf(vec3 p) {
  float t = uTime;
  p.xz = rot(p.y * (0.18 + 0.14 * sin(t * 0.23)) * (1.0 + uLow)) * p.xz;
  const float PHI = 1.618034;
  float r = 0.66 + 0.07 * uLevel;
  float d = -1.0;
  vec3 n;
  n = normalize(vec3(0.0, 1.0, PHI));  d = max(d, abs(dot(p, n)) - r - 0.07 * band(0.05));
  n = normalize(vec3(0.0, 1.0, -PHI)); d = max(d, abs(dot(p, n)) - r - 0.07 * band(0.20));
  n = normalize(vec3(1.0, PHI, 0.0));  d = max(d, abs(dot(p, n)) - r - 0.07 * band(0.35));
  n = normalize(vec3(1.0, -PHI, 0.0)); d = max(d, abs(dot(p, n)) - r - 0.07 * band(0.50));
  n = normalize(vec3(PHI, 0.0, 1.0));  d = max(d, abs(dot(p, n)) - r - 0.07 * band(0.65));
  n = normalize(vec3(-PHI, 0.0, 1.0)); d = max(d, abs(dot(p, n)) - r - 0.07 * band(0.80));
  float c = 0.74 + 0.06 * uMid + 0.05 * sin(t * 0.5);
  n = vec3(0.57735); d = max(d, abs(dot(p, n)) - c);
  n = vec3(-0.57735, 0.57735, 0.57735); d = max(d, abs(dot(p, n)) - c);
  n = vec3(0.57735, -0.57735, 0.57735); d = max(d, abs(dot(p, n)) - c);
  n = vec3(0.57735, 0.57735, -0.57735); d = max(d, abs(dot(p, n)) - c);
  d += uFlat * 0.012 * grain(p);
  return d * 0.8;
}
const float BOUND = 1.30;
`,
  5: `
float sdf(vec3 p) {
  float t = uTime;
  float R = 0.8 + 0.04 * uLevel;
  float a = atan(p.z, p.x);
  vec2 q = vec2(length(p.xz) - R, p.y);
  q = rot(a * 0.5 + t * 0.45) * q;
  float s = band(abs(a) / PI);
  float w = 0.19 + 0.05 * uLow + 0.06 * s;
  float th = 0.035 + 0.018 * uMid;
  vec2 e = abs(q) - vec2(w, th);
  float d = length(max(e, 0.0)) + min(max(e.x, e.y), 0.0) - 0.018;
  d += uFlat * 0.01 * grain(p);
  return d * 0.6;
}
const float BOUND = 1.16;
`,
};

const VIEW = {
  0: 'p.xz = rot(uTime * 0.21) * p.xz; p.yz = rot(0.2) * p.yz;',
  1: 'p.xz = rot(uTime * 0.15) * p.xz;',
  2: 'p.xz = rot(uTime * 0.18) * p.xz; p.yz = rot(0.35 + 0.1 * sin(uTime * 0.2)) * p.yz;',
  5: 'p.yz = rot(0.5) * p.yz; p.xy = rot(0.25) * p.xy; p.xz = rot(uTime * 0.12) * p.xz;',
};

const SURFACE = `
float scene(vec3 p) {
  VIEW_TRANSFORM
  return sdf(p);
}
vec3 normalAt(vec3 p) {
  const vec2 k = vec2(1.0, -1.0);
  const float h = 0.0015;
  return normalize(k.xyy * scene(p + k.xyy * h) + k.yyx * scene(p + k.yyx * h) +
                   k.yxy * scene(p + k.yxy * h) + k.xxx * scene(p + k.xxx * h));
}
vec3 environment(vec3 r, float rough) {
  float sky = smoothstep(-0.3, 0.9, r.y);
  vec3 env = mix(vec3(0.012, 0.013, 0.018), vec3(0.34, 0.36, 0.42), sky * sky);
  float strip = exp(-pow((r.y - 0.25) * (6.0 - 12.0 * rough), 2.0));
  env += uAccent * strip * 0.45;
  float lamp = pow(max(dot(r, normalize(vec3(-0.55, 0.75, 0.5))), 0.0), 6.0 + 60.0 * (0.3 - rough));
  return env + vec3(1.0, 0.97, 0.92) * lamp * 1.4;
}
vec3 shade(vec3 p, vec3 n, vec3 rd) {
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
  float fres = 0.04 + 0.96 * pow(1.0 - ndv, 5.0);
  float ao = clamp(scene(p + n * 0.09) / 0.09, 0.0, 1.0);
  vec3 col = albedo * (ndl * 1.05 + wrap * 0.32 * (0.5 + uAccent) + 0.07) * (0.6 + 0.4 * ao);
  col += vec3(1.0, 0.97, 0.93) * spec * (0.25 + fres) * (1.0 - rough * 2.5) * ndl;
  col += environment(reflect(rd, n), rough) * mix(0.08 + fres, 0.05, rough * 2.0) * (0.6 + 0.4 * ao);
  float rim = pow(1.0 - ndv, 3.0);
  col += uAccent * rim * (0.25 + 0.35 * uLevel + 1.4 * uFlux);
  return col * uLight;
}
void main() {
  vec2 uv = (gl_FragCoord.xy - 0.5 * uRes) / uRes.y;
  vec3 ro = vec3(0.0, 0.0, 3.2);
  vec3 rd = normalize(vec3(uv * 0.8 / uZoom, -1.0));
  float pix = 0.8 / uZoom / uRes.y;
  // Pixels whose ray misses the bounding sphere only get the soft halo.
  float b = dot(ro, rd);
  float disc = b * b - dot(ro, ro) + BOUND * BOUND;
  // The halo depends only on how far the ray passes from the centre, so it stays seamless.
  float glowDist = sqrt(max(dot(ro, ro) - b * b, 0.0)) - 0.82;
  vec3 col = vec3(0.0);
  float alpha = 0.0;
  if (disc > 0.0) {
    float t = -b - sqrt(disc);
    float tEnd = -b + sqrt(disc);
    float closest = 1e3;
    float closestT = t;
    bool hit = false;
    for (int i = 0; i < 96; i++) {
      if (float(i) >= uSteps) break;
      float d = scene(ro + rd * t);
      if (d < closest) { closest = d; closestT = t; }
      if (d < 0.0008 * t) { hit = true; break; }
      t += d;
      if (t > tEnd) break;
    }
    if (hit) {
      vec3 p = ro + rd * t;
      col = tone(shade(p, normalAt(p), rd));
      alpha = 1.0;
    } else {
      // Edge coverage from how close the ray came, so the silhouette stays smooth.
      float cover = 1.0 - smoothstep(0.0, pix * closestT * 1.5, closest);
      if (cover > 0.0) {
        vec3 p = ro + rd * closestT;
        col = tone(shade(p, normalAt(p), rd)) * cover;
        alpha = cover;
      }
    }
  }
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

// The black hole bends its rays instead of marching to a surface.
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
  vec3 ro = vec3(0.0, 0.0, 3.9);
  vec3 rd = normalize(vec3(uv * 0.82 / uZoom, -1.0));
  float tilt = 0.3 + 0.04 * sin(uTime * 0.2);
  ro.yz = rot(tilt) * ro.yz;
  rd.yz = rot(tilt) * rd.yz;
  float rs = 0.15 + 0.03 * uLevel + 0.01 * uPeak;
  float rin = rs * 2.6;
  float rout = 1.3 + 0.12 * uLow;
  vec3 pos = ro;
  vec3 dir = rd;
  vec3 col = vec3(0.0);
  float alpha = 0.0;
  float nearest = 1e3;
  float energy = (1.5 + 1.2 * uLevel + 2.6 * uFlux) * uLight;
  for (int i = 0; i < 96; i++) {
    if (float(i) * 0.8 >= uSteps) break;
    float r = length(pos);
    nearest = min(nearest, r);
    if (r < rs) { alpha += 1.0 - alpha; break; }
    float dt = clamp(0.09 * r, 0.02, 0.35);
    dir = normalize(dir - pos * (1.35 * rs * dt / (r * r * r)));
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
    if (r > 4.6 && dot(pos, dir) > 0.0) break;
  }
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

// Returns the fragment shader of one sculpture; null for an unknown shape.
export function fragmentSource(shape) {
  if (shape === 4) return HEADER + BLACK_HOLE;
  const form = FORMS[shape];
  if (!form) return null;
  return HEADER + form + SURFACE.replace('VIEW_TRANSFORM', VIEW[shape]);
}
