// Compares two PNG screenshots of the same size pixel by pixel (8-bit RGB or RGBA, as Chromium
// writes them) and prints how many pixels differ and where, by 40 x 20 pixel tile.
//
// Usage: node bench/browser/compare-screens.mjs before.png after.png
import { readFileSync } from 'node:fs';
import { inflateSync } from 'node:zlib';

function decode(file) {
  const b = readFileSync(file);
  let pos = 8;
  let header = null;
  const data = [];
  while (pos < b.length) {
    const len = b.readUInt32BE(pos);
    const type = b.toString('ascii', pos + 4, pos + 8);
    const body = b.subarray(pos + 8, pos + 8 + len);
    if (type === 'IHDR') header = { w: body.readUInt32BE(0), h: body.readUInt32BE(4), depth: body[8], color: body[9], interlace: body[12] };
    if (type === 'IDAT') data.push(body);
    pos += 12 + len;
  }
  if (!header || header.depth !== 8 || header.interlace !== 0 || ![2, 6].includes(header.color)) {
    throw new Error(`${file}: not an 8-bit, non-interlaced RGB or RGBA PNG`);
  }
  const { w, h } = header;
  const bpp = header.color === 6 ? 4 : 3;
  const raw = inflateSync(Buffer.concat(data));
  const stride = w * bpp;
  const px = Buffer.alloc(h * stride);
  for (let y = 0; y < h; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const left = x >= bpp ? px[y * stride + x - bpp] : 0;
      const up = y > 0 ? px[(y - 1) * stride + x] : 0;
      const corner = y > 0 && x >= bpp ? px[(y - 1) * stride + x - bpp] : 0;
      let v = line[x];
      if (filter === 1) v += left;
      else if (filter === 2) v += up;
      else if (filter === 3) v += (left + up) >> 1;
      else if (filter === 4) {
        const p = left + up - corner;
        const pa = Math.abs(p - left);
        const pb = Math.abs(p - up);
        const pc = Math.abs(p - corner);
        v += pa <= pb && pa <= pc ? left : pb <= pc ? up : corner;
      }
      px[y * stride + x] = v & 255;
    }
  }
  return { w, h, bpp, px };
}

const [a, b] = process.argv.slice(2).map(decode);
if (a.w !== b.w || a.h !== b.h) {
  console.log(`the sizes differ: ${a.w}x${a.h} and ${b.w}x${b.h}`);
  process.exit(1);
}
const tiles = new Map();
let differing = 0;
for (let y = 0; y < a.h; y++) {
  for (let x = 0; x < a.w; x++) {
    const i = (y * a.w + x) * a.bpp;
    const j = (y * b.w + x) * b.bpp;
    if (a.px[i] === b.px[j] && a.px[i + 1] === b.px[j + 1] && a.px[i + 2] === b.px[j + 2]) continue;
    differing++;
    const tile = `${Math.floor(x / 40) * 40},${Math.floor(y / 20) * 20}`;
    tiles.set(tile, (tiles.get(tile) ?? 0) + 1);
  }
}
if (differing === 0) console.log('identical');
else console.log(`${differing} pixels differ; by tile (x,y: pixels): ${[...tiles].map(([t, n]) => `${t}: ${n}`).join(', ')}`);
