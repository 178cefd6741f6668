// A small anti-aliased rasterizer for the page's own artwork: filled polygons (even-odd rule),
// strokes built from quads, ellipses, and per-pixel shaders, composited source-over into RGBA.
const SUBROWS = 4;

export function createImage(width, height) {
  return { width, height, data: new Float32Array(width * height * 4) };
}

export function parseColor(hex, alpha = 1) {
  const v = hex.replace("#", "");
  const n = (i) => parseInt(v.slice(i, i + 2), 16) / 255;
  return [n(0), n(2), n(4), v.length === 8 ? n(6) * alpha : alpha];
}

function blend(image, index, [r, g, b, a], coverage) {
  const sa = a * coverage;
  if (sa <= 0) return;
  const d = image.data;
  const da = d[index + 3];
  const oa = sa + da * (1 - sa);
  for (let k = 0; k < 3; k++) {
    const src = [r, g, b][k];
    d[index + k] = oa > 0 ? (src * sa + d[index + k] * da * (1 - sa)) / oa : 0;
  }
  d[index + 3] = oa;
}

// polygons: array of rings, each an array of [x, y]; holes come from the even-odd rule.
export function fillPolygons(image, polygons, color) {
  const { width, height } = image;
  let minY = Infinity;
  let maxY = -Infinity;
  for (const ring of polygons) {
    for (const [, y] of ring) {
      minY = Math.min(minY, y);
      maxY = Math.max(maxY, y);
    }
  }
  const y0 = Math.max(0, Math.floor(minY));
  const y1 = Math.min(height - 1, Math.ceil(maxY));
  const coverage = new Float32Array(width + 1);
  for (let py = y0; py <= y1; py++) {
    coverage.fill(0);
    let touched = false;
    for (let s = 0; s < SUBROWS; s++) {
      const sy = py + (s + 0.5) / SUBROWS;
      const xs = [];
      for (const ring of polygons) {
        for (let i = 0; i < ring.length; i++) {
          const [ax, ay] = ring[i];
          const [bx, by] = ring[(i + 1) % ring.length];
          if (ay <= sy === by <= sy) continue;
          xs.push(ax + ((sy - ay) / (by - ay)) * (bx - ax));
        }
      }
      xs.sort((p, q) => p - q);
      for (let i = 0; i + 1 < xs.length; i += 2) {
        const a = Math.max(0, xs[i]);
        const b = Math.min(width, xs[i + 1]);
        if (b <= a) continue;
        touched = true;
        const ia = Math.floor(a);
        const ib = Math.floor(b);
        if (ia === ib) {
          coverage[ia] += (b - a) / SUBROWS;
        } else {
          coverage[ia] += (ia + 1 - a) / SUBROWS;
          for (let x = ia + 1; x < ib; x++) coverage[x] += 1 / SUBROWS;
          if (ib < width) coverage[ib] += (b - ib) / SUBROWS;
        }
      }
    }
    if (!touched) continue;
    for (let x = 0; x < width; x++) {
      if (coverage[x] > 0) blend(image, (py * width + x) * 4, color, Math.min(1, coverage[x]));
    }
  }
}

export function ellipse(cx, cy, rx, ry, steps = 96) {
  const ring = [];
  for (let i = 0; i < steps; i++) {
    const t = (i / steps) * Math.PI * 2;
    ring.push([cx + Math.cos(t) * rx, cy + Math.sin(t) * ry]);
  }
  return ring;
}

export function rect(x, y, w, h) {
  return [[x, y], [x + w, y], [x + w, y + h], [x, y + h]];
}

// One quad per segment of a polyline, extended by half the width at both ends (square caps),
// which also closes the corners of right-angled joins.
export function strokeQuads(points, strokeWidth) {
  const half = strokeWidth / 2;
  const quads = [];
  for (let i = 0; i + 1 < points.length; i++) {
    const [ax, ay] = points[i];
    const [bx, by] = points[i + 1];
    const len = Math.hypot(bx - ax, by - ay) || 1;
    const ux = (bx - ax) / len;
    const uy = (by - ay) / len;
    const nx = -uy * half;
    const ny = ux * half;
    const sx = ax - ux * half;
    const sy = ay - uy * half;
    const ex = bx + ux * half;
    const ey = by + uy * half;
    quads.push([[sx + nx, sy + ny], [ex + nx, ey + ny], [ex - nx, ey - ny], [sx - nx, sy - ny]]);
  }
  return quads;
}

export function stroke(image, points, strokeWidth, color) {
  for (const quad of strokeQuads(points, strokeWidth)) fillPolygons(image, [quad], color);
}

export function transform(ring, scale, dx, dy) {
  return ring.map(([x, y]) => [x * scale + dx, y * scale + dy]);
}

// shader(x, y) returns [r, g, b, a] in 0..1 for every pixel centre.
export function shade(image, shader) {
  for (let y = 0; y < image.height; y++) {
    for (let x = 0; x < image.width; x++) {
      blend(image, (y * image.width + x) * 4, shader(x + 0.5, y + 0.5), 1);
    }
  }
}

export function toBytes(image) {
  const out = new Uint8Array(image.data.length);
  for (let i = 0; i < out.length; i++) out[i] = Math.round(Math.min(1, Math.max(0, image.data[i])) * 255);
  return out;
}
