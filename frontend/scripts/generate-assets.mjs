// Writes the page's static assets: the broker marks (our own simple SVGs), the page icon, and
// the order tones as small WAV files (kept for the embedded file table; the page synthesises its
// sounds at run time). Run with `npm run assets`; the outputs are committed.
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { deflateSync } from 'node:zlib';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', 'public');

const brokers = [
  { key: 'zerodha', name: 'Zerodha', letter: 'Z', color: '#387ed1' },
  { key: 'kotak', name: 'Zirur Odi', letter: 'ZO', color: '#c0392b' },
  { key: 'dhan', name: 'Dhan', letter: 'D', color: '#1f9d74' },
  { key: 'fyers', name: 'Fyers', letter: 'F', color: '#6c4bd8' },
];

function brokerSvg({ name, letter, color }) {
  const size = letter.length > 1 ? 30 : 40;
  return `<svg xmlns="http://www.w3.org/2000/svg" width="80" height="80" viewBox="0 0 80 80" role="img" aria-label="${name}">
  <rect width="80" height="80" rx="16" fill="${color}"/>
  <text x="40" y="${letter.length > 1 ? 45 : 48}" text-anchor="middle" font-family="Inter, Arial, sans-serif" font-size="${size}" font-weight="700" fill="#ffffff">${letter}</text>
  <text x="40" y="68" text-anchor="middle" font-family="Inter, Arial, sans-serif" font-size="10" font-weight="600" fill="#ffffff" fill-opacity="0.9">${name}</text>
</svg>
`;
}

// --- PNG (truecolour with alpha), enough for a flat icon ---
const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}
function png(size, pixel) {
  const raw = Buffer.alloc((size * 4 + 1) * size);
  for (let y = 0; y < size; y++) {
    raw[y * (size * 4 + 1)] = 0;
    for (let x = 0; x < size; x++) {
      const [r, g, b, a] = pixel(x, y);
      const o = y * (size * 4 + 1) + 1 + x * 4;
      raw[o] = r;
      raw[o + 1] = g;
      raw[o + 2] = b;
      raw[o + 3] = a;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8;
  ihdr[9] = 6;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}
// A rounded square with a rising candle-like bar pattern.
function iconPixel(size) {
  const r = size * 0.2;
  return (x, y) => {
    const cx = Math.min(Math.max(x, r), size - r);
    const cy = Math.min(Math.max(y, r), size - r);
    if ((x - cx) ** 2 + (y - cy) ** 2 > r * r) return [0, 0, 0, 0];
    const bars = [0.3, 0.5, 0.7];
    for (const [i, h] of bars.entries()) {
      const x0 = size * (0.22 + i * 0.2);
      if (x >= x0 && x < x0 + size * 0.14 && y > size * (0.82 - h) && y < size * 0.82) return [255, 255, 255, 255];
    }
    return [0x2f, 0x6f, 0xec, 255];
  };
}

// --- WAV (16-bit mono) ---
function wav(samples, rate) {
  const data = Buffer.alloc(samples.length * 2);
  samples.forEach((s, i) => data.writeInt16LE(Math.round(Math.max(-1, Math.min(1, s)) * 32767), i * 2));
  const h = Buffer.alloc(44);
  h.write('RIFF', 0);
  h.writeUInt32LE(36 + data.length, 4);
  h.write('WAVE', 8);
  h.write('fmt ', 12);
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(1, 20);
  h.writeUInt16LE(1, 22);
  h.writeUInt32LE(rate, 24);
  h.writeUInt32LE(rate * 2, 28);
  h.writeUInt16LE(2, 32);
  h.writeUInt16LE(16, 34);
  h.write('data', 36);
  h.writeUInt32LE(data.length, 40);
  return Buffer.concat([h, data]);
}
const waves = {
  sine: (p) => Math.sin(2 * Math.PI * p),
  square: (p) => (p % 1 < 0.5 ? 1 : -1),
  sawtooth: (p) => 2 * (p % 1) - 1,
  triangle: (p) => 1 - 4 * Math.abs((p % 1) - 0.5),
};
// The same tones the page plays: waveform, frequency path, exponential fade from 0.2 to 0.001.
function tone({ wave, from, to, ramp, toAt, length }, rate = 22050) {
  const n = Math.round(length * rate);
  const out = new Array(n);
  let phase = 0;
  for (let i = 0; i < n; i++) {
    const t = i / rate;
    const f = ramp === 'step' ? (t < toAt ? from : to) : t < toAt ? from * (to / from) ** (t / toAt) : to;
    phase += f / rate;
    out[i] = waves[wave](phase) * 0.2 * (0.001 / 0.2) ** (t / length);
  }
  return wav(out, rate);
}
const sounds = {
  'order-filled': { wave: 'sine', from: 880, to: 1100, ramp: 'step', toAt: 0.1, length: 0.4 },
  'order-rejected': { wave: 'sawtooth', from: 300, to: 150, ramp: 'exp', toAt: 0.3, length: 0.3 },
  'order-cancelled': { wave: 'triangle', from: 440, to: 220, ramp: 'exp', toAt: 0.3, length: 0.3 },
  error: { wave: 'square', from: 200, to: 150, ramp: 'step', toAt: 0.1, length: 0.3 },
};

mkdirSync(join(root, 'brokers'), { recursive: true });
mkdirSync(join(root, 'sounds'), { recursive: true });
for (const b of brokers) writeFileSync(join(root, 'brokers', `${b.key}.svg`), brokerSvg(b));
writeFileSync(join(root, 'icon.png'), png(128, iconPixel(128)));
// The Linux desktop entry's icons: the same drawing at the sizes desktops look up in hicolor.
const hicolor = join(root, '..', '..', 'packaging', 'linux', 'icons', 'hicolor');
for (const size of [16, 22, 24, 32, 48, 64, 128, 256, 512]) {
  const apps = join(hicolor, `${size}x${size}`, 'apps');
  mkdirSync(apps, { recursive: true });
  writeFileSync(join(apps, 'com.halvex.quennovar.png'), png(size, iconPixel(size)));
}
for (const [name, shape] of Object.entries(sounds)) writeFileSync(join(root, 'sounds', `${name}.wav`), tone(shape));
console.log('assets written to', root);
