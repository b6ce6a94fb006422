// Draws the page's emblem (public/mascot.png, 512 x 512 RGBA): a tilted
// yellow tile with a hard black shadow holding a violet arrow onto a tray.
// Run: node scripts/make-mascot.mjs
import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';

const SIZE = 512;
const SAMPLES = 4; // per axis, for smooth edges

const YELLOW = [250, 204, 21];
const BLACK = [0, 0, 0];
const VIOLET = [124, 58, 237];
const WHITE = [255, 255, 255];

// Signed distance to a rounded box centred at (cx, cy).
function roundedBox(x, y, cx, cy, hw, hh, r) {
  const qx = Math.abs(x - cx) - hw + r;
  const qy = Math.abs(y - cy) - hh + r;
  return Math.hypot(Math.max(qx, 0), Math.max(qy, 0)) + Math.min(Math.max(qx, qy), 0) - r;
}

function segment(x, y, ax, ay, bx, by) {
  const px = x - ax, py = y - ay, dx = bx - ax, dy = by - ay;
  const t = Math.max(0, Math.min(1, (px * dx + py * dy) / (dx * dx + dy * dy)));
  return Math.hypot(px - dx * t, py - dy * t);
}

function rotate(x, y, angle) {
  const c = Math.cos(angle), s = Math.sin(angle);
  const dx = x - 256, dy = y - 256;
  return [256 + dx * c - dy * s, 256 + dx * s + dy * c];
}

function colourAt(x0, y0) {
  const [x, y] = rotate(x0, y0, (2 * Math.PI) / 180); // the tile leans 2 degrees anticlockwise
  const tile = roundedBox(x, y, 244, 244, 200, 200, 56);
  const shadow = roundedBox(x, y, 268, 268, 200, 200, 56);
  if (tile > 0) return shadow <= 0 ? BLACK : null;
  if (tile > -22) return BLACK;
  // Arrow: a shaft and a head, pointing down onto a tray.
  const stroke = 30;
  const shaft = segment(x, y, 244, 110, 244, 300);
  const headL = segment(x, y, 160, 222, 244, 306);
  const headR = segment(x, y, 328, 222, 244, 306);
  const tray = Math.min(segment(x, y, 120, 300, 120, 372), segment(x, y, 120, 372, 368, 372), segment(x, y, 368, 372, 368, 300));
  const arrow = Math.min(shaft, headL, headR) - stroke / 2;
  const trayD = tray - stroke / 2;
  if (arrow <= 0) return VIOLET;
  if (arrow <= 10) return BLACK;
  if (trayD <= 0) return BLACK;
  // Two small eyes make the tile a mascot.
  if (Math.hypot(x - 186, y - 178) < 14 || Math.hypot(x - 302, y - 178) < 14) return BLACK;
  if (Math.hypot(x - 186, y - 178) < 26 || Math.hypot(x - 302, y - 178) < 26) return WHITE;
  return YELLOW;
}

const raw = Buffer.alloc(SIZE * (SIZE * 4 + 1));
for (let y = 0; y < SIZE; y++) {
  raw[y * (SIZE * 4 + 1)] = 0; // filter: none
  for (let x = 0; x < SIZE; x++) {
    let r = 0, g = 0, b = 0, a = 0;
    for (let sy = 0; sy < SAMPLES; sy++) {
      for (let sx = 0; sx < SAMPLES; sx++) {
        const c = colourAt(x + (sx + 0.5) / SAMPLES, y + (sy + 0.5) / SAMPLES);
        if (c) {
          r += c[0]; g += c[1]; b += c[2]; a += 1;
        }
      }
    }
    const o = y * (SIZE * 4 + 1) + 1 + x * 4;
    if (a > 0) {
      raw[o] = Math.round(r / a);
      raw[o + 1] = Math.round(g / a);
      raw[o + 2] = Math.round(b / a);
    }
    raw[o + 3] = Math.round((255 * a) / (SAMPLES * SAMPLES));
  }
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const byte of buf) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

const header = Buffer.alloc(13);
header.writeUInt32BE(SIZE, 0);
header.writeUInt32BE(SIZE, 4);
header[8] = 8; // bit depth
header[9] = 6; // RGBA
header[10] = 0;
header[11] = 0;
header[12] = 0; // not interlaced

const png = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk('IHDR', header),
  chunk('IDAT', deflateSync(raw, { level: 9 })),
  chunk('IEND', Buffer.alloc(0)),
]);
writeFileSync(new URL('../public/mascot.png', import.meta.url), png);
console.log(`mascot.png: ${png.length} bytes`);
