// Simulated device screens, one per app key: the app's name in a status bar over a few shapes and
// figures in the app's manner. Known keys get a scene of their kind; any other key still gets a
// picture, chosen and coloured from a hash of the key.
import { Canvas, HEIGHT, WIDTH, hexColor, mix } from './canvas.mjs';

const BAR_H = 40;

function palette(bg0, bg1, accent, accent2, fg = '#f4f6fb', dim = '#8d96a8', panel = null) {
  const b0 = hexColor(bg0);
  const b1 = hexColor(bg1);
  return {
    bg0: b0,
    bg1: b1,
    accent: hexColor(accent),
    accent2: hexColor(accent2),
    fg: hexColor(fg),
    dim: hexColor(dim),
    panel: panel ? hexColor(panel) : mix(b0, hexColor(fg), 0.08),
  };
}

const PALETTES = {
  night: palette('#0b1020', '#1a2340', '#4fa3ff', '#ffb648'),
  ember: palette('#1b0f0a', '#2b1710', '#ff7a1a', '#ffd166'),
  mint: palette('#07201b', '#0f3a31', '#34d399', '#a7f3d0'),
  violet: palette('#150d26', '#2a1850', '#a78bfa', '#f472b6'),
  ocean: palette('#04202c', '#0a3d55', '#38bdf8', '#5eead4'),
  paper: palette('#f5f1e8', '#e9e2d2', '#d9480f', '#1c7ed6', '#222222', '#7a7365', '#ffffff'),
  sky: palette('#1d6fd6', '#7cc0ff', '#ffd43b', '#ffffff', '#ffffff', '#dbeafe', '#2f7fe0'),
  slate: palette('#111418', '#1d232b', '#22c55e', '#eab308'),
  rose: palette('#2a0c16', '#4a1628', '#fb7185', '#fcd34d'),
  terminal: palette('#050805', '#0a120a', '#4ade80', '#facc15', '#b7f7c4', '#4c7a55'),
};

// Deterministic pseudo-random numbers from a key.
function rng(seedText) {
  let h = 2166136261;
  for (const ch of seedText) h = Math.imul(h ^ ch.charCodeAt(0), 16777619);
  let s = h >>> 0;
  return () => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s / 4294967296;
  };
}

export function displayName(key) {
  return key.replace(/_/g, ' ').toUpperCase();
}

function frame(cv, p, name) {
  cv.vgradient(0, 0, WIDTH, HEIGHT, p.bg0, p.bg1);
  cv.rect(0, 0, WIDTH, BAR_H, mix(p.bg0, [0, 0, 0], 0.35));
  cv.text(name, 20, 13, 2, p.fg);
  cv.text('10:24', WIDTH - 20, 13, 2, p.dim, 'right');
  for (let i = 0; i < 4; i += 1) {
    cv.rect(WIDTH - 108 + i * 7, 27 - i * 4, 5, 4 + i * 4, i < 3 ? p.fg : p.dim);
  }
}

function panel(cv, p, x, y, w, h) {
  cv.roundRect(x, y, w, h, 16, p.panel);
}

function digitalClock(cv, p, { time, date, tiles }) {
  if (tiles) {
    const chars = Array.from(time);
    const tw = 130;
    const gap = 14;
    const colonW = 30;
    const total = chars.reduce((s, c) => s + (c === ':' ? colonW : tw), 0) + gap * (chars.length - 1);
    let x = (WIDTH - total) / 2;
    for (const c of chars) {
      if (c === ':') {
        cv.circle(x + colonW / 2, 190, 8, p.accent);
        cv.circle(x + colonW / 2, 260, 8, p.accent);
        x += colonW + gap;
        continue;
      }
      cv.roundRect(x, 120, tw, 210, 18, p.panel);
      cv.rect(x, 224, tw, 3, p.bg0);
      cv.text(c, x + tw / 2, 155, 20, p.fg, 'center');
      x += tw + gap;
    }
  } else {
    cv.text(time, WIDTH / 2, 130, 22, p.fg, 'center');
  }
  cv.text(date, WIDTH / 2, 380, 4, p.accent, 'center');
}

function analogFace(cv, p, cx, cy, r, h, m) {
  cv.ring(cx, cy, r - 6, r, p.accent);
  cv.circle(cx, cy, r - 6, p.panel);
  for (let i = 0; i < 12; i += 1) {
    const a = (i / 12) * Math.PI * 2;
    cv.line(cx + Math.sin(a) * (r - 18), cy - Math.cos(a) * (r - 18),
      cx + Math.sin(a) * (r - 12), cy - Math.cos(a) * (r - 12), 3, p.dim);
  }
  const ha = ((h % 12) + m / 60) / 12 * Math.PI * 2;
  const ma = (m / 60) * Math.PI * 2;
  cv.line(cx, cy, cx + Math.sin(ha) * r * 0.5, cy - Math.cos(ha) * r * 0.5, 6, p.fg);
  cv.line(cx, cy, cx + Math.sin(ma) * r * 0.75, cy - Math.cos(ma) * r * 0.75, 4, p.accent2);
  cv.circle(cx, cy, 6, p.accent2);
}

function worldClock(cv, p) {
  const cities = [['BJS', 10, 24, '+8'], ['LON', 2, 24, '+0'], ['NYC', 21, 24, '-5']];
  cities.forEach(([code, h, m, off], i) => {
    const cx = 150 + i * 250;
    analogFace(cv, p, cx, 220, 95, h, m);
    cv.text(code, cx, 340, 4, p.fg, 'center');
    cv.text(`UTC${off}  ${String(h).padStart(2, '0')}:${String(m).padStart(2, '0')}`, cx, 384, 2, p.dim, 'center');
  });
}

function dial(cv, p, { value, max, unit, label, side }) {
  const cx = 270;
  const cy = 270;
  const r = 170;
  const start = Math.PI * 1.25;
  const sweep = Math.PI * 1.5;
  const arc = (a0, a1, c, r0, r1) => {
    // Split the arc at twelve o'clock, where the angle wraps.
    const s = (start + a0) % (Math.PI * 2);
    const e = (start + a1) % (Math.PI * 2);
    if (s <= e) cv.ring(cx, cy, r0, r1, c, s, e);
    else {
      cv.ring(cx, cy, r0, r1, c, s, Math.PI * 2);
      cv.ring(cx, cy, r0, r1, c, 0, e);
    }
  };
  arc(0, sweep, p.panel, r - 26, r);
  arc(0, sweep * (value / max), p.accent, r - 26, r);
  for (let i = 0; i <= 10; i += 1) {
    const a = start + (sweep * i) / 10;
    cv.line(cx + Math.sin(a) * (r - 40), cy - Math.cos(a) * (r - 40),
      cx + Math.sin(a) * (r - 52), cy - Math.cos(a) * (r - 52), 3, p.dim);
  }
  const na = start + sweep * (value / max);
  cv.line(cx, cy, cx + Math.sin(na) * (r - 60), cy - Math.cos(na) * (r - 60), 6, p.accent2);
  cv.circle(cx, cy, 14, p.accent2);
  cv.text(String(value), cx, cy + 50, 8, p.fg, 'center');
  cv.text(unit, cx, cy + 118, 3, p.dim, 'center');
  cv.text(label, 610, 80, 3, p.dim, 'center');
  side.forEach(([k, v], i) => {
    panel(cv, p, 480, 120 + i * 110, 260, 92);
    cv.text(k, 500, 138 + i * 110, 2, p.dim);
    cv.text(v, 500, 162 + i * 110, 5, i === 0 ? p.accent : p.fg);
  });
}

function bars(cv, p, { labels, values, spectrum, title }) {
  if (spectrum) {
    const n = 32;
    const r = rng(title);
    for (let i = 0; i < n; i += 1) {
      const h = 40 + Math.round(r() * 260 * Math.sin((i / n) * Math.PI) + 40);
      cv.vgradient(40 + i * 23, 420 - h, 17, h, p.accent2, p.accent);
    }
    cv.text(title, WIDTH / 2, 80, 4, p.fg, 'center');
    cv.rect(40, 432, 720, 4, p.panel);
    cv.rect(40, 432, 300, 4, p.accent);
    return;
  }
  labels.forEach((label, i) => {
    const y = 76 + i * 96;
    panel(cv, p, 30, y, 740, 80);
    cv.text(label, 56, y + 18, 3, p.dim);
    cv.text(`${values[i]}%`, 744, y + 18, 3, p.fg, 'right');
    cv.roundRect(56, y + 52, 688, 12, 6, p.bg0);
    cv.roundRect(56, y + 52, Math.max(12, (688 * values[i]) / 100), 12, 6, i % 2 ? p.accent2 : p.accent);
  });
}

function weather(cv, p, { kind }) {
  if (kind === 'moon') {
    cv.circle(240, 250, 130, mix(p.fg, p.accent2, 0.2));
    cv.circle(300, 220, 125, p.bg1);
    cv.text('WAXING', 560, 170, 4, p.fg, 'center');
    cv.text('CRESCENT 23%', 560, 220, 3, p.accent, 'center');
    cv.text('NEXT FULL 9D', 560, 300, 3, p.dim, 'center');
    return;
  }
  if (kind === 'tide') {
    for (let x = 0; x < WIDTH; x += 1) {
      const y = 290 + Math.round(Math.sin(x / 95) * 90);
      cv.rect(x, y, 1, HEIGHT - y, mix(p.accent, p.bg1, 0.35));
      cv.rect(x, y, 1, 4, p.accent2);
    }
    cv.text('HIGH 06:12  2.4M', 40, 80, 3, p.fg);
    cv.text('LOW  12:30  0.6M', 40, 120, 3, p.dim);
    return;
  }
  if (kind === 'air') {
    cv.ring(220, 250, 120, 150, p.panel);
    cv.ring(220, 250, 120, 150, p.accent, 0, Math.PI * 1.1);
    cv.text('42', 220, 210, 10, p.fg, 'center');
    cv.text('AQI GOOD', 220, 300, 3, p.accent, 'center');
    [['PM2.5', '18'], ['CO2', '612'], ['HUM', '46%']].forEach(([k, v], i) => {
      panel(cv, p, 430, 80 + i * 120, 330, 100);
      cv.text(k, 456, 100 + i * 120, 3, p.dim);
      cv.text(v, 456, 132 + i * 120, 5, p.fg);
    });
    return;
  }
  cv.circle(170, 180, 80, p.accent);
  cv.circle(250, 220, 60, mix(p.fg, p.bg1, 0.1));
  cv.circle(320, 230, 50, mix(p.fg, p.bg1, 0.1));
  cv.roundRect(200, 220, 170, 60, 30, mix(p.fg, p.bg1, 0.1));
  cv.text('23°', 560, 110, 12, p.fg, 'center');
  cv.text('SUNNY 16-26°', 560, 210, 3, p.fg, 'center');
  ['MON', 'TUE', 'WED', 'THU', 'FRI'].forEach((d, i) => {
    panel(cv, p, 40 + i * 148, 330, 132, 120);
    cv.text(d, 106 + i * 148, 346, 3, p.fg, 'center');
    cv.circle(106 + i * 148, 398, 18, i % 2 ? p.accent2 : p.accent);
    cv.text(`${20 + i}°`, 106 + i * 148, 426, 2, p.fg, 'center');
  });
}

function picture(cv, p, { overlay, seed }) {
  const r = rng(seed);
  cv.vgradient(0, BAR_H, WIDTH, 260, p.accent, mix(p.accent2, p.fg, 0.3));
  cv.circle(560 + Math.round(r() * 120), 140, 46, mix(p.accent2, [255, 255, 255], 0.5));
  cv.triangle(-60, 420, 220, 150, 480, 420, mix(p.bg1, p.fg, 0.15));
  cv.triangle(260, 420, 520, 190, 860, 420, mix(p.bg1, p.fg, 0.25));
  cv.vgradient(0, 300, WIDTH, HEIGHT - 300, mix(p.bg1, p.accent, 0.2), p.bg0);
  if (overlay === 'play') {
    cv.rect(0, 420, WIDTH, 60, mix(p.bg0, [0, 0, 0], 0.4));
    cv.triangle(30, 435, 30, 465, 56, 450, p.fg);
    cv.rect(80, 447, 600, 6, p.panel);
    cv.rect(80, 447, 250, 6, p.accent2);
    cv.text('01:12 / 03:40', 780, 443, 2, p.fg, 'right');
  } else if (overlay === 'rec') {
    cv.circle(40, 70, 10, hexColor('#ef4444'));
    cv.text('REC 00:42', 60, 63, 2, p.fg);
    cv.line(380, 240, 420, 240, 2, p.fg);
    cv.line(400, 220, 400, 260, 2, p.fg);
    for (const [x, y, dx, dy] of [[60, 100, 1, 1], [740, 100, -1, 1], [60, 440, 1, -1], [740, 440, -1, -1]]) {
      cv.rect(x - (dx < 0 ? 40 : 0), y - (dy < 0 ? 3 : 0), 40, 3, p.fg);
      cv.rect(x - (dx < 0 ? 3 : 0), y - (dy < 0 ? 40 : 0), 3, 40, p.fg);
    }
  } else if (overlay === 'bars') {
    const colours = ['#c0c0c0', '#c0c000', '#00c0c0', '#00c000', '#c000c0', '#c00000', '#0000c0'];
    colours.forEach((c, i) => cv.rect(i * 115, BAR_H, 115, 300, hexColor(c)));
    cv.rect(0, 340, WIDTH, 140, hexColor('#101010'));
    cv.text('CH 03  NO SIGNAL', WIDTH / 2, 390, 4, hexColor('#f0f0f0'), 'center');
  } else {
    cv.roundRect(300, 440, 200, 14, 7, mix(p.bg0, [0, 0, 0], 0.3));
    for (let i = 0; i < 5; i += 1) cv.circle(340 + i * 30, 447, 4, i === 1 ? p.fg : p.dim);
  }
}

function list(cv, p, { title, rows }) {
  cv.text(title, 40, 64, 4, p.accent);
  rows.forEach(([left, right, done], i) => {
    const y = 116 + i * 68;
    panel(cv, p, 30, y, 740, 56);
    if (done !== undefined) {
      cv.roundRect(50, y + 16, 24, 24, 6, done ? p.accent : p.bg0);
      if (done) {
        cv.line(56, y + 28, 62, y + 34, 3, p.fg);
        cv.line(62, y + 34, 70, y + 22, 3, p.fg);
      }
    }
    cv.text(left, done !== undefined ? 92 : 52, y + 18, 3, done ? p.dim : p.fg);
    cv.text(right, 750, y + 18, 3, p.accent2, 'right');
  });
}

function grid(cv, p, { kind, seed }) {
  const r = rng(seed);
  if (kind === 'matrix') {
    for (let col = 0; col < 40; col += 1) {
      const len = 4 + Math.floor(r() * 14);
      const start = Math.floor(r() * 20);
      for (let i = 0; i < len; i += 1) {
        const ch = String.fromCharCode(48 + Math.floor(r() * 10));
        const t = i / len;
        cv.text(ch, 8 + col * 20, BAR_H + 6 + (start + i) * 18, 2, mix(p.bg1, p.accent, 0.2 + t * 0.8));
      }
    }
    return;
  }
  if (kind === 'dice') {
    const faces = [5, 3];
    faces.forEach((n, i) => {
      const x = 150 + i * 280;
      cv.roundRect(x, 130, 220, 220, 36, p.fg);
      const pips = {
        3: [[0.25, 0.25], [0.5, 0.5], [0.75, 0.75]],
        5: [[0.25, 0.25], [0.75, 0.25], [0.5, 0.5], [0.25, 0.75], [0.75, 0.75]],
      }[n];
      for (const [fx, fy] of pips) cv.circle(x + fx * 220, 130 + fy * 220, 20, i ? p.accent2 : p.accent);
    });
    cv.text('TOTAL 8', WIDTH / 2, 400, 4, p.fg, 'center');
    return;
  }
  const cols = kind === 'habit' ? 14 : 20;
  const rowsN = kind === 'habit' ? 7 : 11;
  const size = kind === 'habit' ? 40 : 32;
  const gx = (WIDTH - cols * size) / 2;
  const gy = BAR_H + 40;
  for (let y = 0; y < rowsN; y += 1) {
    for (let x = 0; x < cols; x += 1) {
      let c = p.panel;
      if (kind === 'habit') c = r() < 0.6 ? mix(p.panel, p.accent, 0.4 + r() * 0.6) : p.panel;
      cv.roundRect(gx + x * size + 3, gy + y * size + 3, size - 6, size - 6, 5, c);
    }
  }
  if (kind === 'snake') {
    const body = [[4, 5], [5, 5], [6, 5], [7, 5], [7, 6], [7, 7], [8, 7], [9, 7], [10, 7]];
    body.forEach(([x, y], i) => cv.roundRect(gx + x * size + 2, gy + y * size + 2, size - 4, size - 4, 6,
      i === body.length - 1 ? p.accent2 : p.accent));
    cv.circle(gx + 15 * size + size / 2, gy + 3 * size + size / 2, 11, hexColor('#ef4444'));
    cv.text('SCORE 090', WIDTH - 40, 64 + rowsN * size + 10, 3, p.fg, 'right');
  } else if (kind === 'pet') {
    const px = WIDTH / 2 - 80;
    const py = gy + 60;
    cv.roundRect(px, py, 160, 140, 40, p.accent2);
    cv.rect(px + 40, py + 40, 18, 18, p.bg0);
    cv.rect(px + 102, py + 40, 18, 18, p.bg0);
    cv.rect(px + 60, py + 90, 40, 8, p.bg0);
    cv.text('HAPPY  LV 7', WIDTH / 2, 430, 3, p.fg, 'center');
  } else if (kind === 'habit') {
    cv.text('STREAK 12 DAYS', WIDTH / 2, 400, 3, p.fg, 'center');
  }
}

function bigFigure(cv, p, { figure, caption, progress, ring }) {
  if (ring) {
    cv.ring(WIDTH / 2, 250, 150, 176, p.panel);
    cv.ring(WIDTH / 2, 250, 150, 176, p.accent, 0, Math.PI * 2 * progress);
    cv.text(figure, WIDTH / 2, 210, 9, p.fg, 'center');
    cv.text(caption, WIDTH / 2, 296, 3, p.dim, 'center');
    return;
  }
  cv.text(figure, WIDTH / 2, 120, 14, p.fg, 'center');
  cv.text(caption, WIDTH / 2, 260, 4, p.accent2, 'center');
  if (progress !== null) {
    cv.roundRect(100, 340, 600, 26, 13, p.panel);
    cv.roundRect(100, 340, Math.max(26, 600 * progress), 26, 13, p.accent);
    cv.text(`${Math.round(progress * 100)}%`, WIDTH / 2, 390, 3, p.fg, 'center');
  }
}

function night(cv, p, { kind, seed }) {
  const r = rng(seed);
  if (kind === 'stars') {
    for (let i = 0; i < 220; i += 1) {
      const x = Math.floor(r() * WIDTH);
      const y = BAR_H + Math.floor(r() * (HEIGHT - BAR_H));
      cv.circle(x, y, 0.6 + r() * 1.8, mix(p.bg1, p.fg, 0.4 + r() * 0.6));
    }
    cv.circle(650, 120, 36, mix(p.fg, p.accent2, 0.3));
    cv.triangle(0, 480, 260, 360, 520, 480, mix(p.bg0, [0, 0, 0], 0.4));
    cv.triangle(300, 480, 620, 380, 900, 480, mix(p.bg0, [0, 0, 0], 0.5));
    return;
  }
  if (kind === 'lava') {
    cv.roundRect(300, 60, 200, 400, 90, mix(p.bg1, p.accent, 0.15));
    for (let i = 0; i < 7; i += 1) {
      cv.circle(340 + r() * 120, 110 + r() * 300, 22 + r() * 30, i % 2 ? p.accent : p.accent2);
    }
    return;
  }
  // fish tank
  for (let i = 0; i < 6; i += 1) {
    const x = 80 + r() * 600;
    const y = 100 + r() * 260;
    const c = i % 2 ? p.accent2 : p.accent;
    cv.roundRect(x, y, 70, 36, 18, c);
    cv.triangle(x + 64, y + 18, x + 96, y, x + 96, y + 36, c);
    cv.circle(x + 16, y + 14, 4, p.bg0);
  }
  for (let i = 0; i < 12; i += 1) cv.ring(100 + r() * 600, 60 + r() * 360, 4, 6, mix(p.fg, p.bg1, 0.5));
  for (let i = 0; i < 9; i += 1) cv.line(40 + i * 90, 480, 50 + i * 90 + r() * 30, 380 - r() * 60, 8, mix(p.accent, [30, 120, 60], 0.7));
}

function tiles(cv, p, { items }) {
  items.forEach(([label, value, on], i) => {
    const col = i % 3;
    const row = Math.floor(i / 3);
    const x = 30 + col * 250;
    const y = 70 + row * 200;
    cv.roundRect(x, y, 230, 180, 22, on ? mix(p.panel, p.accent, 0.35) : p.panel);
    cv.circle(x + 44, y + 48, 22, on ? p.accent : p.dim);
    cv.text(label, x + 24, y + 100, 3, p.fg);
    cv.text(value, x + 24, y + 136, 2, on ? p.accent2 : p.dim);
  });
}

function desktop(cv, p) {
  cv.vgradient(0, BAR_H, WIDTH, HEIGHT - BAR_H, p.accent, p.bg1);
  const windows = [[60, 80, 380, 250, 'EDITOR'], [330, 170, 420, 260, 'CHAT']];
  for (const [x, y, w, h, title] of windows) {
    cv.roundRect(x + 6, y + 8, w, h, 12, mix(p.bg0, [0, 0, 0], 0.5));
    cv.roundRect(x, y, w, h, 12, p.fg);
    cv.rect(x, y + 30, w, 2, p.dim);
    cv.text(title, x + 16, y + 9, 2, p.bg0);
    for (let i = 0; i < 3; i += 1) cv.circle(x + w - 20 - i * 22, y + 15, 6, i === 0 ? hexColor('#ef4444') : p.dim);
    for (let i = 0; i < 6; i += 1) cv.rect(x + 18, y + 50 + i * 26, (w - 60) * (0.5 + ((i * 37) % 50) / 100), 10, mix(p.fg, p.bg0, 0.25));
  }
  cv.rect(0, HEIGHT - 36, WIDTH, 36, mix(p.bg0, [0, 0, 0], 0.3));
  cv.text('EXTENDED DISPLAY 800X480', 20, HEIGHT - 25, 2, p.fg);
}

function terminal(cv, p, { lines }) {
  lines.forEach(([text, tone], i) => {
    cv.text(text, 28, 62 + i * 34, 3, tone === 'ok' ? p.accent : tone === 'warn' ? p.accent2 : p.fg);
  });
  cv.rect(28, 62 + lines.length * 34, 15, 21, p.fg);
}

const SCENES = {
  air_quality: ['mint', (cv, p) => weather(cv, p, { kind: 'air' })],
  bus_arrival: ['ember', (cv, p) => list(cv, p, { title: 'STOP 214', rows: [['LINE 12', '3 MIN'], ['LINE 7', '8 MIN'], ['LINE 45', '12 MIN'], ['NIGHT 2', '26 MIN'], ['LINE 3', '31 MIN']] })],
  calendar_day: ['paper', (cv, p) => list(cv, p, { title: 'MAY 21  TUESDAY', rows: [['09:00 STANDUP', 'ROOM A'], ['11:30 REVIEW', 'ONLINE'], ['14:00 LAB', 'B2'], ['16:30 CALL', '30 MIN'], ['19:00 GYM', '1 H']] })],
  cam_viewer: ['night', (cv, p, key) => picture(cv, p, { overlay: 'rec', seed: key })],
  car_dash: ['ember', (cv, p) => dial(cv, p, { value: 88, max: 200, unit: 'KM/H', label: 'DRIVE', side: [['RPM', '2450'], ['WATER', '86°'], ['FUEL', '64%']] })],
  countdown: ['violet', (cv, p) => bigFigure(cv, p, { figure: '12:04:36', caption: 'DAYS  HOURS  MIN', progress: 0.62, ring: false })],
  daily_quote: ['paper', (cv, p) => { cv.text('STAY CURIOUS,', WIDTH / 2, 150, 6, p.fg, 'center'); cv.text('KEEP BUILDING.', WIDTH / 2, 220, 6, p.fg, 'center'); cv.rect(300, 300, 200, 4, p.accent); cv.text('QUOTE 128 / 365', WIDTH / 2, 340, 3, p.dim, 'center'); }],
  desk_clock: ['night', (cv, p) => digitalClock(cv, p, { time: '10:24', date: '2024-05-21  TUE', tiles: false })],
  dice_game: ['rose', (cv, p, key) => grid(cv, p, { kind: 'dice', seed: key })],
  fish_tank: ['ocean', (cv, p, key) => night(cv, p, { kind: 'fish', seed: key })],
  flip_clock: ['slate', (cv, p) => digitalClock(cv, p, { time: '10:24', date: 'TUESDAY 21 MAY', tiles: true })],
  gauge_meter: ['slate', (cv, p) => dial(cv, p, { value: 63, max: 100, unit: 'PERCENT', label: 'SENSOR A', side: [['MIN', '12'], ['MAX', '97'], ['AVG', '58']] })],
  habit_grid: ['mint', (cv, p, key) => grid(cv, p, { kind: 'habit', seed: key })],
  home_panel: ['night', (cv, p) => tiles(cv, p, { items: [['LIVING', 'LIGHT ON', true], ['BEDROOM', 'OFF', false], ['FAN', '2 SPEED', true], ['DOOR', 'LOCKED', true], ['TEMP', '24.5°', false], ['SCENE', 'MOVIE', false]] })],
  hw_selftest: ['terminal', (cv, p) => terminal(cv, p, { lines: [['SELF TEST 1.2', ''], ['LCD 480X800 ....... PASS', 'ok'], ['TOUCH ............. PASS', 'ok'], ['PSRAM 16MB ........ PASS', 'ok'], ['TF CARD ........... WARN', 'warn'], ['WIFI .............. PASS', 'ok'], ['KEYS .............. PASS', 'ok'], ['RESULT 5/6 PASS', ''], ['> _', '']] })],
  lava_lamp: ['rose', (cv, p, key) => night(cv, p, { kind: 'lava', seed: key })],
  matrix_rain: ['terminal', (cv, p, key) => grid(cv, p, { kind: 'matrix', seed: key })],
  metronome: ['ember', (cv, p) => { cv.triangle(300, 420, 500, 420, 400, 90, p.panel); cv.line(400, 380, 470, 130, 8, p.accent); cv.circle(452, 195, 18, p.accent2); cv.text('120 BPM', 620, 200, 5, p.fg, 'center'); cv.text('4/4', 620, 270, 4, p.dim, 'center'); }],
  moon_phase: ['night', (cv, p) => weather(cv, p, { kind: 'moon' })],
  music_visual: ['violet', (cv, p, key) => bars(cv, p, { spectrum: true, title: 'NOW PLAYING  TRACK 04', seed: key })],
  net_radio: ['ember', (cv, p) => { cv.ring(220, 260, 90, 140, p.panel); cv.circle(220, 260, 40, p.accent); cv.text('FM 97.4', 540, 120, 6, p.fg, 'center'); cv.text('JAZZ LOUNGE', 540, 200, 3, p.accent2, 'center'); for (let i = 0; i < 10; i += 1) cv.roundRect(400 + i * 30, 300, 20, 80, 6, i < 6 ? p.accent : p.panel); cv.text('VOL 60', 540, 400, 3, p.dim, 'center'); }],
  photo_frame: ['sky', (cv, p, key) => picture(cv, p, { overlay: 'none', seed: key })],
  pixel_pet: ['mint', (cv, p, key) => grid(cv, p, { kind: 'pet', seed: key })],
  plant_care: ['mint', (cv, p) => tiles(cv, p, { items: [['SOIL', '42% OK', true], ['LIGHT', '12K LUX', true], ['TEMP', '23°', false], ['WATER', 'IN 2 DAYS', false], ['HUMID', '55%', true], ['POT', 'BASIL', false]] })],
  pomodoro: ['rose', (cv, p) => bigFigure(cv, p, { figure: '18:42', caption: 'FOCUS 2 / 4', progress: 0.25, ring: true })],
  print_watch: ['slate', (cv, p) => bars(cv, p, { labels: ['PROGRESS', 'NOZZLE 210°', 'BED 60°', 'FAN'], values: [68, 95, 60, 40] })],
  rescue_base: ['terminal', (cv, p) => terminal(cv, p, { lines: [['RESCUE BASE 1.0', ''], ['BOOT OK', 'ok'], ['NOR 16MB DETECTED', 'ok'], ['UDISK MOUNTED', 'ok'], ['WAITING FOR USB...', 'warn'], ['HOLD BOOT + RESET', ''], ['TO ENTER FEL MODE', ''], ['> _', '']] })],
  retro_tv: ['slate', (cv, p, key) => picture(cv, p, { overlay: 'bars', seed: key })],
  snake_game: ['slate', (cv, p, key) => grid(cv, p, { kind: 'snake', seed: key })],
  star_gazer: ['night', (cv, p, key) => night(cv, p, { kind: 'stars', seed: key })],
  sys_monitor: ['night', (cv, p) => bars(cv, p, { labels: ['CPU', 'MEMORY', 'GPU', 'NET'], values: [37, 64, 22, 81] })],
  tide_table: ['ocean', (cv, p) => weather(cv, p, { kind: 'tide' })],
  todo_board: ['paper', (cv, p) => list(cv, p, { title: 'TODAY', rows: [['ORDER PARTS', '', true], ['FLASH BOARD', '', true], ['TEST SCREEN', '', false], ['WRITE NOTES', '', false], ['SHIP BOX', '', false]] })],
  trip_guide: ['ocean', (cv, p) => { cv.triangle(200, 330, 260, 130, 320, 330, p.accent); cv.rect(240, 300, 40, 120, p.accent); cv.text('300 M', 560, 130, 7, p.fg, 'center'); cv.text('TURN RIGHT', 560, 220, 4, p.accent2, 'center'); cv.text('ETA 10:52  12 KM', 560, 300, 3, p.dim, 'center'); }],
  usb_screen: ['ocean', (cv, p) => desktop(cv, p)],
  video_loop: ['violet', (cv, p, key) => picture(cv, p, { overlay: 'play', seed: key })],
  weather_panel: ['sky', (cv, p) => weather(cv, p, { kind: 'sun' })],
  word_card: ['paper', (cv, p) => { cv.text('SERENDIPITY', WIDTH / 2, 130, 7, p.fg, 'center'); cv.text('/ SER-EN-DIP-I-TY /', WIDTH / 2, 210, 3, p.dim, 'center'); cv.rect(200, 260, 400, 3, p.accent); cv.text('CARD 12 OF 50', WIDTH / 2, 300, 3, p.accent2, 'center'); }],
  world_clock: ['night', (cv, p) => worldClock(cv, p)],
  year_progress: ['violet', (cv, p) => bigFigure(cv, p, { figure: '38.6%', caption: 'OF THE YEAR IS GONE', progress: 0.386, ring: false })],
};

const FALLBACKS = [
  (cv, p, key) => bigFigure(cv, p, { figure: '42', caption: displayName(key), progress: 0.42, ring: true }),
  (cv, p, key) => grid(cv, p, { kind: 'habit', seed: key }),
  (cv, p, key) => picture(cv, p, { overlay: 'none', seed: key }),
  (cv, p) => bars(cv, p, { labels: ['A', 'B', 'C', 'D'], values: [30, 55, 70, 45] }),
];

export function drawScene(key) {
  const cv = new Canvas();
  const known = SCENES[key];
  let paletteName;
  let draw;
  if (known) {
    [paletteName, draw] = known;
  } else {
    const r = rng(key);
    const names = Object.keys(PALETTES);
    paletteName = names[Math.floor(r() * names.length)];
    draw = FALLBACKS[Math.floor(r() * FALLBACKS.length)];
  }
  const p = PALETTES[paletteName];
  frame(cv, p, displayName(key));
  draw(cv, p, key);
  return cv;
}
