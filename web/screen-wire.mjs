// The screen stream's messages as both pages handle them: the host page cuts each of the program's
// messages into data-channel pieces, the viewer puts the pieces together again and reads the update, cursor
// shape and cursor position messages. All numbers are little-endian. No DOM here, so node tests read it.

export const screenVersion = 1;

export const kind = Object.freeze({ update: 1, cursor: 2, position: 3 });
export const encoding = Object.freeze({ jpeg: 0, png: 1, webp: 2, solid: 3, copy: 4, zlib: 5 });

// The encodings beyond the first version's (0-4) this viewer decodes, announced in its request as
// `screenEncodings`: 5, the rectangles of the channel's one deflate stream (screen-inflate.mjs).
export const viewerEncodings = Object.freeze([encoding.zlib]);

// The encodings beyond the first version's in both lists (each from the other side, so anything may be
// in them): what the host page asks the program for in its hello.
export function commonEncodings(ours, theirs) {
  if (!Array.isArray(ours) || !Array.isArray(theirs)) return [];
  return [...new Set(ours)].filter((code) => Number.isInteger(code) && code > encoding.copy && code < 256 && theirs.includes(code));
}

// Encoding 5's two leading bytes: the palette index depth (1, 2, 4, 8) or 24 for R, G, B pixels, and the
// palette's colour count less one.
const zlibDepths = [1, 2, 4, 8, 24];

// Pieces of 4 KiB (one byte of them the `more` flag), though Chromium takes data-channel messages of up to
// 256 KiB: its SCTP sender puts at most four packets (about 4.6 KB) on the wire each time a message is handed
// to it or an acknowledgement comes back, so a 10 KB update in one message reached a viewer 300 ms away a
// whole round trip later than in pieces that each fit those four packets (measured: 450 against 150 ms one
// way). SCTP's congestion window still bounds what is in flight.
export const pieceLimit = 4096;

const updateHead = 12;
const rectHead = 13;
const mimeOf = ['image/jpeg', 'image/png', 'image/webp'];

// The data-channel messages that carry `message` (an ArrayBuffer or a view): each is one byte, 1 while
// further pieces of the same message follow and 0 on the last, then at most pieceLimit - 1 of its bytes.
export function cutPieces(message, limit = pieceLimit) {
  const bytes = message instanceof Uint8Array ? message
    : ArrayBuffer.isView(message) ? new Uint8Array(message.buffer, message.byteOffset, message.byteLength)
    : new Uint8Array(message);
  const room = limit - 1;
  const pieces = [];
  let at = 0;
  do {
    const size = Math.min(room, bytes.length - at);
    const piece = new Uint8Array(size + 1);
    piece[0] = at + size < bytes.length ? 1 : 0;
    piece.set(bytes.subarray(at, at + size), 1);
    pieces.push(piece);
    at += size;
  } while (at < bytes.length);
  return pieces;
}

// Collects pieces until a message is whole. add() answers the whole message as a Uint8Array once its last
// piece arrives, and null before. A message may not grow beyond `limit` bytes (a peer that never ends one
// would otherwise fill the memory).
export class Reassembler {
  constructor(limit = 64 * 1024 * 1024) {
    this.limit = limit;
    this.parts = [];
    this.size = 0;
  }

  add(piece) {
    const bytes = piece instanceof Uint8Array ? piece : new Uint8Array(piece);
    if (bytes.length < 1 || bytes[0] > 1) throw new Error('screen piece malformed');
    const body = bytes.subarray(1);
    this.size += body.length;
    if (this.size > this.limit) throw new Error('screen message too large');
    if (bytes[0] === 1) {
      this.parts.push(body);
      return null;
    }
    if (!this.parts.length) {
      this.size = 0;
      return body;
    }
    this.parts.push(body);
    const whole = new Uint8Array(this.size);
    let at = 0;
    for (const part of this.parts) {
      whole.set(part, at);
      at += part.length;
    }
    this.parts = [];
    this.size = 0;
    return whole;
  }
}

function need(bytes, length) {
  if (bytes.length < length) throw new Error('screen message cut short');
}

// Reads one whole message of the program. Answers
//   { kind: 1, whole, sequence, width, height, rects: [{ x, y, width, height, encoding, data }] }
//   (copy rectangles add srcX, srcY; encoding 5 adds depth, colours and deflated, its stream's bytes)
//   { kind: 2, width, height, hotX, hotY, png }   (width 0: the cursor is hidden, png null)
//   { kind: 3, x, y }
// where data and png are views into `bytes`. Throws on a message that does not hold what it says.
export function parseMessage(bytes) {
  need(bytes, 1);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  switch (bytes[0]) {
    case kind.update: {
      need(bytes, updateHead);
      const count = view.getUint16(10, true);
      need(bytes, updateHead + rectHead * count);
      let at = updateHead + rectHead * count;
      const rects = [];
      for (let i = 0, o = updateHead; i < count; i++, o += rectHead) {
        const rect = {
          x: view.getUint16(o, true),
          y: view.getUint16(o + 2, true),
          width: view.getUint16(o + 4, true),
          height: view.getUint16(o + 6, true),
          encoding: bytes[o + 8],
        };
        const size = view.getUint32(o + 9, true);
        need(bytes, at + size);
        if (rect.encoding > encoding.zlib) throw new Error('screen encoding unknown');
        if (rect.encoding === encoding.solid && size !== 4) throw new Error('screen fill malformed');
        if (rect.encoding === encoding.copy && size !== 4) throw new Error('screen copy malformed');
        rect.data = bytes.subarray(at, at + size);
        if (rect.encoding === encoding.copy) {
          rect.srcX = view.getUint16(at, true);
          rect.srcY = view.getUint16(at + 2, true);
        }
        if (rect.encoding === encoding.zlib) {
          const depth = bytes[at];
          const colours = bytes[at + 1] + 1;
          if (size < 2 || !zlibDepths.includes(depth) || (depth === 24 ? colours !== 1 : colours > 2 ** depth)) {
            throw new Error('screen zlib rectangle malformed');
          }
          rect.depth = depth;
          rect.colours = depth === 24 ? 0 : bytes[at + 1] + 1;
          rect.deflated = bytes.subarray(at + 2, at + size);
        }
        at += size;
        rects.push(rect);
      }
      if (at !== bytes.length) throw new Error('screen message has trailing bytes');
      return {
        kind: kind.update,
        whole: (bytes[1] & 1) === 1,
        sequence: view.getUint32(2, true),
        width: view.getUint16(6, true),
        height: view.getUint16(8, true),
        rects,
      };
    }
    case kind.cursor: {
      need(bytes, 9);
      const width = view.getUint16(1, true);
      return {
        kind: kind.cursor,
        width,
        height: view.getUint16(3, true),
        hotX: view.getUint16(5, true),
        hotY: view.getUint16(7, true),
        png: width && bytes.length > 9 ? bytes.subarray(9) : null,
      };
    }
    case kind.position:
      need(bytes, 5);
      return { kind: kind.position, x: view.getUint16(1, true), y: view.getUint16(3, true) };
    default:
      throw new Error('screen message kind unknown');
  }
}

// The media type of an encoded rectangle, or '' for the ones drawn without decoding.
export const mimeType = (code) => mimeOf[code] ?? '';

// The viewer's messages the host passes on to the program: `{"ack": n}` and `{"refresh": true}`, nothing
// else (the text goes on unchanged when it is one of them).
export function viewerMessage(text) {
  if (typeof text !== 'string' || text.length > 64) return null;
  let message;
  try {
    message = JSON.parse(text);
  } catch {
    return null;
  }
  if (!message || typeof message !== 'object' || Array.isArray(message)) return null;
  const keys = Object.keys(message);
  if (keys.length !== 1) return null;
  if (keys[0] === 'ack' && Number.isInteger(message.ack) && message.ack >= 0 && message.ack <= 0xffffffff) return message;
  if (keys[0] === 'refresh' && message.refresh === true) return message;
  return null;
}
