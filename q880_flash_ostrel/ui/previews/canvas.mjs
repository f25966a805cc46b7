// A small RGB raster with the few shapes the preview scenes need, and a PNG writer (8-bit RGB,
// no alpha) on Node's zlib. Everything is integer and deterministic, so a picture's bytes (and
// with them its content-hashed file name) only change when its drawing does.
import { deflateSync } from 'node:zlib';

export const WIDTH = 800;
export const HEIGHT = 480;

// 5 × 7 glyphs, one row per number, bit 4 the leftmost pixel.
const GLYPHS = {
  A: [14, 17, 17, 31, 17, 17, 17], B: [30, 17, 17, 30, 17, 17, 30], C: [14, 17, 16, 16, 16, 17, 14],
  D: [28, 18, 17, 17, 17, 18, 28], E: [31, 16, 16, 30, 16, 16, 31], F: [31, 16, 16, 30, 16, 16, 16],
  G: [14, 17, 16, 23, 17, 17, 15], H: [17, 17, 17, 31, 17, 17, 17], I: [14, 4, 4, 4, 4, 4, 14],
  J: [7, 2, 2, 2, 2, 18, 12], K: [17, 18, 20, 24, 20, 18, 17], L: [16, 16, 16, 16, 16, 16, 31],
  M: [17, 27, 21, 21, 17, 17, 17], N: [17, 17, 25, 21, 19, 17, 17], O: [14, 17, 17, 17, 17, 17, 14],
  P: [30, 17, 17, 30, 16, 16, 16], Q: [14, 17, 17, 17, 21, 18, 13], R: [30, 17, 17, 30, 20, 18, 17],
  S: [15, 16, 16, 14, 1, 1, 30], T: [31, 4, 4, 4, 4, 4, 4], U: [17, 17, 17, 17, 17, 17, 14],
  V: [17, 17, 17, 17, 17, 10, 4], W: [17, 17, 17, 21, 21, 21, 10], X: [17, 17, 10, 4, 10, 17, 17],
  Y: [17, 17, 17, 10, 4, 4, 4], Z: [31, 1, 2, 4, 8, 16, 31],
  0: [14, 17, 19, 21, 25, 17, 14], 1: [4, 12, 4, 4, 4, 4, 14], 2: [14, 17, 1, 2, 4, 8, 31],
  3: [31, 2, 4, 2, 1, 17, 14], 4: [2, 6, 10, 18, 31, 2, 2], 5: [31, 16, 30, 1, 1, 17, 14],
  6: [6, 8, 16, 30, 17, 17, 14], 7: [31, 1, 2, 4, 8, 8, 8], 8: [14, 17, 17, 14, 17, 17, 14],
  9: [14, 17, 17, 15, 1, 2, 12],
  ' ': [0, 0, 0, 0, 0, 0, 0], ':': [0, 12, 12, 0, 12, 12, 0], '.': [0, 0, 0, 0, 0, 12, 12],
  ',': [0, 0, 0, 0, 12, 4, 8], '%': [24, 25, 2, 4, 8, 19, 3], '-': [0, 0, 0, 31, 0, 0, 0],
  '/': [0, 1, 2, 4, 8, 16, 0], '+': [0, 4, 4, 31, 4, 4, 0], '°': [12, 18, 18, 12, 0, 0, 0],
  '!': [4, 4, 4, 4, 4, 0, 4], '>': [8, 4, 2, 1, 2, 4, 8], '<': [2, 4, 8, 16, 8, 4, 2],
  '#': [10, 10, 31, 10, 31, 10, 10], '[': [14, 8, 8, 8, 8, 8, 14], ']': [14, 2, 2, 2, 2, 2, 14],
  '_': [0, 0, 0, 0, 0, 0, 31], '=': [0, 0, 31, 0, 31, 0, 0], '?': [14, 17, 1, 2, 4, 0, 4],
};

export function hexColor(text) {
  const n = Number.parseInt(text.replace('#', ''), 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

export function mix(a, b, t) {
  return [0, 1, 2].map((i) => Math.round(a[i] + (b[i] - a[i]) * t));
}

export class Canvas {
  constructor(width = WIDTH, height = HEIGHT) {
    this.width = width;
    this.height = height;
    this.data = new Uint8Array(width * height * 3);
  }

  set(x, y, c) {
    if (x < 0 || y < 0 || x >= this.width || y >= this.height) return;
    const i = (y * this.width + x) * 3;
    this.data[i] = c[0];
    this.data[i + 1] = c[1];
    this.data[i + 2] = c[2];
  }

  // Paints c over the pixel with coverage a (0..1): enough for soft edges without an alpha plane.
  blend(x, y, c, a) {
    if (x < 0 || y < 0 || x >= this.width || y >= this.height || a <= 0) return;
    const i = (y * this.width + x) * 3;
    const k = Math.min(1, a);
    this.data[i] = Math.round(this.data[i] + (c[0] - this.data[i]) * k);
    this.data[i + 1] = Math.round(this.data[i + 1] + (c[1] - this.data[i + 1]) * k);
    this.data[i + 2] = Math.round(this.data[i + 2] + (c[2] - this.data[i + 2]) * k);
  }

  rect(x, y, w, h, c) {
    const x0 = Math.max(0, Math.round(x));
    const y0 = Math.max(0, Math.round(y));
    const x1 = Math.min(this.width, Math.round(x + w));
    const y1 = Math.min(this.height, Math.round(y + h));
    for (let yy = y0; yy < y1; yy += 1) {
      for (let xx = x0; xx < x1; xx += 1) this.set(xx, yy, c);
    }
  }

  vgradient(x, y, w, h, top, bottom) {
    for (let i = 0; i < h; i += 1) this.rect(x, y + i, w, 1, mix(top, bottom, h > 1 ? i / (h - 1) : 0));
  }

  // Rounded rectangle with anti-aliased corners.
  roundRect(x, y, w, h, r, c) {
    const rr = Math.min(r, w / 2, h / 2);
    for (let yy = Math.floor(y); yy < Math.ceil(y + h); yy += 1) {
      for (let xx = Math.floor(x); xx < Math.ceil(x + w); xx += 1) {
        const px = xx + 0.5;
        const py = yy + 0.5;
        const cx = Math.min(Math.max(px, x + rr), x + w - rr);
        const cy = Math.min(Math.max(py, y + rr), y + h - rr);
        const d = Math.hypot(px - cx, py - cy);
        this.blend(xx, yy, c, rr + 0.5 - d);
      }
    }
  }

  circle(cx, cy, r, c) {
    this.ring(cx, cy, 0, r, c);
  }

  // Band between radii r0 and r1, optionally only between angles a0 and a1 (radians, clockwise
  // from twelve o'clock).
  ring(cx, cy, r0, r1, c, a0 = null, a1 = null) {
    const full = a0 === null;
    for (let yy = Math.floor(cy - r1 - 1); yy <= Math.ceil(cy + r1 + 1); yy += 1) {
      for (let xx = Math.floor(cx - r1 - 1); xx <= Math.ceil(cx + r1 + 1); xx += 1) {
        const dx = xx + 0.5 - cx;
        const dy = yy + 0.5 - cy;
        const d = Math.hypot(dx, dy);
        const cover = Math.min(r1 + 0.5 - d, r0 > 0 ? d - r0 + 0.5 : 1);
        if (cover <= 0) continue;
        if (!full) {
          let ang = Math.atan2(dx, -dy);
          if (ang < 0) ang += Math.PI * 2;
          if (ang < a0 || ang > a1) continue;
        }
        this.blend(xx, yy, c, cover);
      }
    }
  }

  line(x0, y0, x1, y1, thick, c) {
    const len = Math.hypot(x1 - x0, y1 - y0);
    const steps = Math.max(1, Math.ceil(len));
    for (let i = 0; i <= steps; i += 1) {
      const t = i / steps;
      this.circle(x0 + (x1 - x0) * t, y0 + (y1 - y0) * t, thick / 2, c);
    }
  }

  triangle(ax, ay, bx, by, cx, cy, c) {
    const minX = Math.floor(Math.min(ax, bx, cx));
    const maxX = Math.ceil(Math.max(ax, bx, cx));
    const minY = Math.floor(Math.min(ay, by, cy));
    const maxY = Math.ceil(Math.max(ay, by, cy));
    const area = (bx - ax) * (cy - ay) - (by - ay) * (cx - ax);
    if (area === 0) return;
    for (let y = minY; y <= maxY; y += 1) {
      for (let x = minX; x <= maxX; x += 1) {
        const px = x + 0.5;
        const py = y + 0.5;
        const w0 = ((bx - px) * (cy - py) - (by - py) * (cx - px)) / area;
        const w1 = ((cx - px) * (ay - py) - (cy - py) * (ax - px)) / area;
        const w2 = 1 - w0 - w1;
        if (w0 >= 0 && w1 >= 0 && w2 >= 0) this.set(x, y, c);
      }
    }
  }

  static textWidth(text, scale) {
    const n = Array.from(String(text)).length;
    return n > 0 ? n * 6 * scale - scale : 0;
  }

  // Bitmap text; align 'left', 'center' or 'right' around x.
  text(text, x, y, scale, c, align = 'left') {
    const chars = Array.from(String(text).toUpperCase());
    const w = Canvas.textWidth(text, scale);
    let left = x;
    if (align === 'center') left = x - w / 2;
    else if (align === 'right') left = x - w;
    left = Math.round(left);
    chars.forEach((ch, i) => {
      const rows = GLYPHS[ch] ?? GLYPHS['?'];
      const gx = left + i * 6 * scale;
      rows.forEach((bits, row) => {
        for (let col = 0; col < 5; col += 1) {
          if (bits & (16 >> col)) this.rect(gx + col * scale, y + row * scale, scale, scale, c);
        }
      });
    });
    return w;
  }
}

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n += 1) {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(bufs) {
  let c = 0xffffffff;
  for (const b of bufs) {
    for (let i = 0; i < b.length; i += 1) c = CRC_TABLE[(c ^ b[i]) & 255] ^ (c >>> 8);
  }
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, body) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(body.length, 0);
  head.write(type, 4, 'ascii');
  const tail = Buffer.alloc(4);
  tail.writeUInt32BE(crc32([head.subarray(4), body]), 0);
  return Buffer.concat([head, body, tail]);
}

// PNG with colour type 2 (RGB), bit depth 8; every row uses the Sub filter, which suits the flat
// fills and gradients of a simulated screen.
export function encodePng(canvas) {
  const { width, height, data } = canvas;
  const stride = width * 3;
  const raw = Buffer.alloc((stride + 1) * height);
  for (let y = 0; y < height; y += 1) {
    const o = y * (stride + 1);
    raw[o] = 1;
    for (let i = 0; i < stride; i += 1) {
      const cur = data[y * stride + i];
      const left = i >= 3 ? data[y * stride + i - 3] : 0;
      raw[o + 1 + i] = (cur - left) & 255;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // colour type: RGB
  ihdr[10] = 0;
  ihdr[11] = 0;
  ihdr[12] = 0;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}
