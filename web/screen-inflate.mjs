// Encoding 5 on the viewer: the program writes the lossless rectangles of a screen channel into one
// continuing deflate stream, each ended by a sync flush, and this page inflates them with one
// DecompressionStream kept from one whole update to the next (the program starts its stream anew with
// each whole update, and so does the viewer). The stream has a state: rectangles are inflated strictly in
// the order they came. Their bytes (after the two leading bytes, depth and colours less one):
//   depth 1, 2, 4, 8: the palette, colours × (R, G, B), then rows of ceil(width × depth / 8) bytes, each
//     pixel's index in `depth` bits, the leftmost pixel in the most significant ones;
//   depth 24: rows of width × (R, G, B).
// No DOM here, so node tests read it.

// How many bytes a rectangle of encoding 5 inflates to.
export function contentSize({ width, height, depth, colours }) {
  if (depth === 24) return width * height * 3;
  return colours * 3 + Math.ceil((width * depth) / 8) * height;
}

export class ScreenInflater {
  constructor() {
    this.writer = null;
    this.reader = null;
  }

  // A new stream: what came before is forgotten.
  restart() {
    this.close();
    const stream = new DecompressionStream('deflate');
    this.writer = stream.writable.getWriter();
    this.reader = stream.readable.getReader();
  }

  close() {
    this.writer?.abort().catch(() => {});
    this.reader?.cancel().catch(() => {});
    this.writer = null;
    this.reader = null;
  }

  // Inflates one rectangle's bytes; resolves to exactly `size` bytes, or rejects when the stream fails or
  // gives more. A sync-flushed piece comes out whole without waiting for the next (Chromium and Node alike).
  async take(bytes, size) {
    if (!this.writer) throw new Error('screen inflater not started');
    const { writer, reader } = this;
    writer.write(bytes).catch(() => {});  // a failure shows in the read as well
    const out = new Uint8Array(size);
    let have = 0;
    while (have < size) {
      const { value, done } = await reader.read();
      if (done) throw new Error('screen stream ended');
      if (value.length > size - have) throw new Error('screen rectangle inflates to more than its size');
      out.set(value, have);
      have += value.length;
    }
    return out;
  }
}

// A rectangle's inflated bytes as R, G, B, A pixels (an ImageData's). Indices past the palette are black.
export function expandRect({ width, height, depth, colours }, content) {
  const pixels = new Uint8ClampedArray(width * height * 4);
  if (depth === 24) {
    for (let i = 0, o = 0; i < content.length; i += 3, o += 4) {
      pixels[o] = content[i];
      pixels[o + 1] = content[i + 1];
      pixels[o + 2] = content[i + 2];
      pixels[o + 3] = 255;
    }
    return pixels;
  }
  const palette = new Uint8Array(256 * 3);
  palette.set(content.subarray(0, colours * 3));
  const rowBytes = Math.ceil((width * depth) / 8), mask = (1 << depth) - 1, perByte = 8 / depth;
  let o = 0;
  for (let y = 0, row = colours * 3; y < height; y++, row += rowBytes) {
    for (let x = 0; x < width; x++, o += 4) {
      const index = depth === 8 ? content[row + x]
        : (content[row + ((x / perByte) | 0)] >> (8 - depth * ((x % perByte) + 1))) & mask;
      pixels[o] = palette[index * 3];
      pixels[o + 1] = palette[index * 3 + 1];
      pixels[o + 2] = palette[index * 3 + 2];
      pixels[o + 3] = 255;
    }
  }
  return pixels;
}
