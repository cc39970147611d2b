// Reading the desktop program's screen stream (/native/screen-v1) in Node, as a page would: its binary
// messages taken apart by their documented layout, its PNG and deflate-stream (encoding 5) rectangles
// decoded, and the picture they draw; and update messages built for the page tests.
import assert from 'node:assert/strict';
import { constants, inflateSync } from 'node:zlib';
import { waitFor } from './process.mjs';

// An update message as the program lays it out (rects: { x, y, width, height, encoding, data }).
export function updateMessage({ whole = false, sequence = 1, width = 640, height = 480, rects = [] }) {
  const head = 12 + 13 * rects.length;
  const size = head + rects.reduce((sum, r) => sum + r.data.length, 0);
  const bytes = new Uint8Array(size);
  const view = new DataView(bytes.buffer);
  bytes[0] = 1;
  bytes[1] = whole ? 1 : 0;
  view.setUint32(2, sequence, true);
  view.setUint16(6, width, true);
  view.setUint16(8, height, true);
  view.setUint16(10, rects.length, true);
  let at = head;
  rects.forEach((r, i) => {
    const o = 12 + 13 * i;
    view.setUint16(o, r.x, true);
    view.setUint16(o + 2, r.y, true);
    view.setUint16(o + 4, r.width, true);
    view.setUint16(o + 6, r.height, true);
    bytes[o + 8] = r.encoding;
    view.setUint32(o + 9, r.data.length, true);
    bytes.set(r.data, at);
    at += r.data.length;
  });
  return bytes;
}

// What a rectangle of encoding 5 inflates to, written from its documented layout for R, G, B pixels:
// { depth, colours, content } (the palette in the order met: the layout's sorting is the program's
// business, a reader must not depend on it).
export function zlibContent(rgb, width, height) {
  const colours = new Map();
  for (let i = 0; i < rgb.length && colours.size <= 256; i += 3) {
    const key = (rgb[i] << 16) | (rgb[i + 1] << 8) | rgb[i + 2];
    if (!colours.has(key)) colours.set(key, colours.size);
  }
  if (colours.size > 256) return { depth: 24, colours: 0, content: Uint8Array.from(rgb) };
  const n = colours.size, depth = n <= 2 ? 1 : n <= 4 ? 2 : n <= 16 ? 4 : 8;
  const rowBytes = Math.ceil((width * depth) / 8);
  const content = new Uint8Array(n * 3 + rowBytes * height);
  for (const [key, index] of colours) content.set([key >> 16, (key >> 8) & 0xff, key & 0xff], index * 3);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const i = (y * width + x) * 3, index = colours.get((rgb[i] << 16) | (rgb[i + 1] << 8) | rgb[i + 2]);
      const bit = x * depth;
      content[n * 3 + y * rowBytes + (bit >> 3)] |= index << (8 - depth - (bit & 7));
    }
  }
  return { depth, colours: n, content };
}

// The inflated content of encoding 5 as R, G, B pixels.
export function zlibPixels({ width, height, depth, colours }, content) {
  if (depth === 24) return Buffer.from(content);
  const rowBytes = Math.ceil((width * depth) / 8), rgb = Buffer.alloc(width * height * 3);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const bit = x * depth;
      const index = (content[colours * 3 + y * rowBytes + (bit >> 3)] >> (8 - depth - (bit & 7))) & ((1 << depth) - 1);
      assert.ok(index < colours, `index ${index} of ${colours} colours`);
      rgb.set(content.subarray(index * 3, index * 3 + 3), (y * width + x) * 3);
    }
  }
  return rgb;
}

// The viewer's one inflater of encoding 5, in Node: everything since the stream's start inflated again
// each time (node:zlib keeps no stream between synchronous calls), and the new part taken.
export class StreamInflater {
  constructor() { this.restart(); }
  restart() { this.pieces = []; this.size = 0; }
  take(deflated, size) {
    this.pieces.push(Buffer.from(deflated));
    const all = inflateSync(Buffer.concat(this.pieces), { finishFlush: constants.Z_SYNC_FLUSH });
    assert.equal(all.length, this.size + size, 'the rectangle inflates to its size at once');
    this.size += size;
    return all.subarray(all.length - size);
  }
}

// The program's binary messages, read from their documented layout.
export function parse(b) {
  const kind = b[0];
  if (kind === 1) {
    const count = b.readUInt16LE(10);
    let at = 12 + 13 * count;
    const rects = [];
    for (let i = 0; i < count; i++) {
      const o = 12 + 13 * i;
      const bytes = b.readUInt32LE(o + 9);
      rects.push({ x: b.readUInt16LE(o), y: b.readUInt16LE(o + 2), width: b.readUInt16LE(o + 4),
        height: b.readUInt16LE(o + 6), encoding: b[o + 8], data: b.subarray(at, at + bytes) });
      at += bytes;
    }
    assert.equal(at, b.length, 'nothing after the last rectangle');
    return { kind, whole: (b[1] & 1) === 1, sequence: b.readUInt32LE(2), width: b.readUInt16LE(6),
      height: b.readUInt16LE(8), rects, bytes: b.length };
  }
  if (kind === 2) {
    return { kind, width: b.readUInt16LE(1), height: b.readUInt16LE(3), hotX: b.readUInt16LE(5),
      hotY: b.readUInt16LE(7), png: b.subarray(9) };
  }
  assert.equal(kind, 3, 'a known message kind');
  assert.equal(b.length, 5);
  return { kind, x: b.readUInt16LE(1), y: b.readUInt16LE(3) };
}

// A PNG decoder for 8-bit RGB, RGBA and indexed colour, every filter: { width, height, channels, pixels }
// (indexed colour comes out as RGB).
export function decodePNG(png) {
  assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  let at = 8, width = 0, height = 0, channels = 0, palette = null;
  const idat = [];
  while (at < png.length) {
    const n = png.readUInt32BE(at), type = png.toString('latin1', at + 4, at + 8), data = png.subarray(at + 8, at + 8 + n);
    if (type === 'IHDR') {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      assert.equal(data[8], 8, 'bit depth');
      channels = { 2: 3, 3: 1, 6: 4 }[data[9]];
      assert.ok(channels, `colour type ${data[9]}`);
    } else if (type === 'PLTE') {
      palette = Buffer.from(data);
    } else if (type === 'IDAT') {
      idat.push(data);
    }
    at += 12 + n;
  }
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * channels, pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)], line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let i = 0; i < stride; i++) {
      const left = i >= channels ? pixels[y * stride + i - channels] : 0;
      const up = y > 0 ? pixels[(y - 1) * stride + i] : 0;
      const corner = y > 0 && i >= channels ? pixels[(y - 1) * stride + i - channels] : 0;
      const p = left + up - corner, pa = Math.abs(p - left), pb = Math.abs(p - up), pc = Math.abs(p - corner);
      const predictor = [0, left, up, (left + up) >> 1, pa <= pb && pa <= pc ? left : pb <= pc ? up : corner][filter];
      pixels[y * stride + i] = (line[i] + predictor) & 0xff;
    }
  }
  if (channels === 1) {
    assert.ok(palette, 'indexed colour has a palette');
    const rgb = Buffer.alloc(width * height * 3);
    for (let i = 0; i < width * height; i++) palette.copy(rgb, i * 3, pixels[i] * 3, pixels[i] * 3 + 3);
    return { width, height, channels: 3, pixels: rgb };
  }
  return { width, height, channels, pixels };
}

// The picture as the page keeps it, drawn from lossless rectangles and copies (a JPEG one is only noted);
// encoding 5 through one inflater, started anew by each whole update.
export class Picture {
  constructor() { this.width = 0; this.height = 0; this.rgb = null; this.lossy = 0; this.stream = new StreamInflater(); }
  apply(u) {
    if (u.whole) {
      this.width = u.width;
      this.height = u.height;
      this.rgb = Buffer.alloc(u.width * u.height * 3);
      this.stream.restart();
    }
    // Copies read the picture as it was before this update.
    const before = u.rects.some((r) => r.encoding === 4) ? Buffer.from(this.rgb) : null;
    for (const r of u.rects) {
      if (r.encoding === 0 || r.encoding === 2) { this.lossy++; continue; }
      if (r.encoding === 4) {
        assert.equal(r.data.length, 4, 'a copy names its source');
        const sx = r.data.readUInt16LE(0), sy = r.data.readUInt16LE(2);
        assert.ok(sx + r.width <= this.width && sy + r.height <= this.height, 'a copy from inside the picture');
        for (let y = 0; y < r.height; y++) {
          before.copy(this.rgb, ((r.y + y) * this.width + r.x) * 3, ((sy + y) * this.width + sx) * 3,
            ((sy + y) * this.width + sx + r.width) * 3);
        }
        continue;
      }
      assert.ok(r.encoding === 1 || r.encoding === 3 || r.encoding === 5, `encoding ${r.encoding}`);
      let pixels = null;
      if (r.encoding === 1) {
        const png = decodePNG(r.data);
        assert.deepEqual([png.width, png.height], [r.width, r.height]);
        pixels = png.pixels;
      } else if (r.encoding === 5) {
        const depth = r.data[0], colours = depth === 24 ? 0 : r.data[1] + 1;
        const size = depth === 24 ? r.width * r.height * 3 : colours * 3 + Math.ceil((r.width * depth) / 8) * r.height;
        pixels = zlibPixels({ width: r.width, height: r.height, depth, colours }, this.stream.take(r.data.subarray(2), size));
      }
      for (let y = 0; y < r.height; y++) {
        for (let x = 0; x < r.width; x++) {
          const to = ((r.y + y) * this.width + r.x + x) * 3;
          if (pixels) pixels.copy(this.rgb, to, (y * r.width + x) * 3, (y * r.width + x) * 3 + 3);
          else r.data.copy(this.rgb, to, 0, 3);
        }
      }
    }
  }
  area(px, py, w, h) {
    const out = Buffer.alloc(w * h * 3);
    for (let y = 0; y < h; y++) this.rgb.copy(out, y * w * 3, ((py + y) * this.width + px) * 3, ((py + y) * this.width + px + w) * 3);
    return out;
  }
}

// Reads a channel's messages as they come: updates (acknowledged unless told otherwise) and cursor ones.
export function reader(ws, { acknowledge = true } = {}) {
  const r = { updates: [], cursor: [], picture: new Picture(), acknowledge, seen: 0 };
  r.take = () => {
    for (; r.seen < ws.binary.length; r.seen++) {
      const m = parse(ws.binary[r.seen]);
      if (m.kind !== 1) { r.cursor.push(m); continue; }
      r.updates.push(m);
      r.picture.apply(m);
      if (r.acknowledge) ws.send(JSON.stringify({ ack: m.sequence }));
    }
    return r;
  };
  r.ack = (sequence) => ws.send(JSON.stringify({ ack: sequence }));
  // Waits, reading as messages come, until check(r) holds.
  r.until = (check, what, limitMs = 15000) => waitFor(() => r.take() && check(r), { limitMs, everyMs: 10, what });
  return r;
}

// Lets the screen settle: waits until no update has come for `quietMs`.
export async function settle(r, quietMs = 600) {
  let count = -1, since = Date.now();
  await waitFor(() => {
    r.take();
    if (r.updates.length !== count) { count = r.updates.length; since = Date.now(); }
    return Date.now() - since >= quietMs;
  }, { limitMs: 30000, everyMs: 20, what: 'a quiet screen' });
}
