// The one accent colour, taken from the artwork: the average of its more
// colourful pixels, lifted to a calm but visible brightness.

export function accentFromImage(img) {
  try {
    const size = 24;
    const canvas = document.createElement('canvas');
    canvas.width = size;
    canvas.height = size;
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    if (!ctx) return null;
    ctx.drawImage(img, 0, 0, size, size);
    const data = ctx.getImageData(0, 0, size, size).data;
    let r = 0, g = 0, b = 0, weight = 0;
    for (let i = 0; i < data.length; i += 4) {
      const pr = data[i] / 255, pg = data[i + 1] / 255, pb = data[i + 2] / 255;
      const max = Math.max(pr, pg, pb), min = Math.min(pr, pg, pb);
      const sat = max > 0 ? (max - min) / max : 0;
      // Colourful, mid-bright pixels speak for the artwork; greys and blacks barely.
      const w = 0.02 + sat * sat * (0.2 + max) * (1 - Math.abs(max - 0.6));
      r += pr * w; g += pg * w; b += pb * w; weight += w;
    }
    if (weight <= 0) return null;
    return soften([r / weight, g / weight, b / weight]);
  } catch {
    return null;
  }
}

// Keeps the hue, brings lightness into a band that reads on near-black and
// tames saturation so the accent never shouts.
export function soften([r, g, b]) {
  const max = Math.max(r, g, b), min = Math.min(r, g, b);
  let h = 0;
  const d = max - min;
  if (d > 1e-6) {
    if (max === r) h = ((g - b) / d) % 6;
    else if (max === g) h = (b - r) / d + 2;
    else h = (r - g) / d + 4;
    h /= 6;
    if (h < 0) h += 1;
  }
  const l = (max + min) / 2;
  const s0 = d > 1e-6 ? d / (1 - Math.abs(2 * l - 1)) : 0;
  const s = Math.min(0.72, Math.max(0.28, s0));
  const light = Math.min(0.76, Math.max(0.64, l));
  return hslToRgb(h, d > 1e-6 ? s : 0.3, light);
}

function hslToRgb(h, s, l) {
  const q = l < 0.5 ? l * (1 + s) : l + s - l * s;
  const p = 2 * l - q;
  const f = (t) => {
    let x = t;
    if (x < 0) x += 1;
    if (x > 1) x -= 1;
    if (x < 1 / 6) return p + (q - p) * 6 * x;
    if (x < 1 / 2) return q;
    if (x < 2 / 3) return p + (q - p) * (2 / 3 - x) * 6;
    return p;
  };
  return [f(h + 1 / 3), f(h), f(h - 1 / 3)];
}
