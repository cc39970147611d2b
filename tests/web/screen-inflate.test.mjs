// Encoding 5 on the viewer: the rectangles of the program's one deflate stream inflated one by one with a
// DecompressionStream kept between them, expanded to pixels, and the stream's rules in the viewer's
// binding: inflated in the order they came, started anew by each whole update, and lost with an update
// missing from the sequence or one that fails, until the next whole update, which is asked for.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { constants, createDeflate } from 'node:zlib';
import { ScreenInflater, contentSize, expandRect } from '../../web/screen-inflate.mjs';
import { bindScreenStream } from '../../web/screen-stream.mjs';
import { cutPieces, encoding } from '../../web/screen-wire.mjs';
import { updateMessage, zlibContent } from '../support/screen-stream.mjs';
import { waitFor } from '../support/process.mjs';

// The program's side: one deflate stream, each piece ended by a sync flush.
class Deflater {
  constructor() { this.restart(); }
  restart() {
    this.stream = createDeflate({ level: 6 });
    this.out = [];
    this.stream.on('data', (chunk) => this.out.push(chunk));
  }
  piece(bytes) {
    return new Promise((resolve) => {
      this.stream.write(bytes);
      this.stream.flush(constants.Z_SYNC_FLUSH, () => resolve(Buffer.concat(this.out.splice(0))));
    });
  }
  // A rectangle of encoding 5 (its data and what the viewer must draw) of R, G, B pixels.
  async rect(x, y, width, height, rgb) {
    const { depth, colours, content } = zlibContent(rgb, width, height);
    const deflated = await this.piece(content);
    const data = Uint8Array.from([depth, depth === 24 ? 0 : colours - 1, ...deflated]);
    return { x, y, width, height, encoding: encoding.zlib, data, rgb };
  }
}

// R, G, B pixels of `colours` distinct colours.
const pixels = (width, height, colours, seed = 1) => {
  const rgb = new Uint8Array(width * height * 3);
  for (let i = 0; i < width * height; i++) {
    const c = ((i * 7 + seed * 13) % colours) * 2654435761 >>> 8;
    rgb.set([c & 0xff, (c >> 8) & 0xff, (c >> 16) & 0xff], i * 3);
  }
  return rgb;
};
const rgba = (rgb) => Uint8ClampedArray.from({ length: (rgb.length / 3) * 4 }, (_, i) => (i % 4 === 3 ? 255 : rgb[(i >> 2) * 3 + (i % 4)]));

describe('the inflater', () => {
  test('rectangles of every depth come out one by one from one stream, each at once', async () => {
    const program = new Deflater();
    const viewer = new ScreenInflater();
    viewer.restart();
    const sizes = [[1, 1, 1], [13, 5, 2], [7, 9, 3], [33, 4, 16], [20, 20, 200], [16, 16, 256], [30, 30, 900], [13, 5, 2]];
    const bytes = [];
    for (const [width, height, colours] of sizes) {
      const rect = await program.rect(0, 0, width, height, pixels(width, height, colours));
      const depth = rect.data[0];
      const info = { width, height, depth, colours: depth === 24 ? 0 : rect.data[1] + 1 };
      const content = await viewer.take(rect.data.subarray(2), contentSize(info));
      assert.deepEqual(expandRect(info, content), rgba(rect.rgb), `${width} × ${height}, ${colours} colours`);
      bytes.push(rect.data.length);
    }
    assert.ok(bytes.at(-1) < bytes[1], `a rectangle seen before is smaller: ${bytes}`);
    // A new stream on both sides.
    program.restart();
    viewer.restart();
    const again = await program.rect(0, 0, 13, 5, pixels(13, 5, 2));
    const info = { width: 13, height: 5, depth: 1, colours: 2 };
    assert.deepEqual(expandRect(info, await viewer.take(again.data.subarray(2), contentSize(info))), rgba(again.rgb));
    viewer.close();
  });

  test('bytes that are no deflate stream, or inflate to more than the rectangle, are refused', async () => {
    const viewer = new ScreenInflater();
    await assert.rejects(viewer.take(Uint8Array.of(1, 2, 3), 10), /not started/);
    viewer.restart();
    await assert.rejects(viewer.take(Uint8Array.of(0x78, 0x9c, 0xff, 0xff, 0xff, 0xff, 0, 0), 10));
    const program = new Deflater();
    const rect = await program.rect(0, 0, 20, 20, pixels(20, 20, 900));
    viewer.restart();
    await assert.rejects(viewer.take(rect.data.subarray(2), 100), /more than/);
  });

  test('indices past a short palette are black, not garbage', () => {
    const info = { width: 4, height: 1, depth: 2, colours: 2 };
    const content = Uint8Array.of(10, 20, 30, 40, 50, 60, 0b00011011);
    assert.deepEqual([...expandRect(info, content)], [10, 20, 30, 255, 40, 50, 60, 255, 0, 0, 0, 255, 0, 0, 0, 255]);
  });
});

// The viewer's binding on stand-ins: a channel that records what the viewer sends, and canvases that
// record what is drawn.
function viewer() {
  globalThis.ImageData ??= class { constructor(data, width, height) { Object.assign(this, { data, width, height }); } };
  const sent = [], drawn = [];
  const channel = new EventTarget();
  Object.assign(channel, { readyState: 'open', send: (text) => sent.push(JSON.parse(text)), close() {} });
  const canvas = (record) => ({
    width: 0,
    height: 0,
    getContext: () => ({
      putImageData: (image, x, y) => record && drawn.push({ x, y, width: image.width, height: image.height, data: image.data }),
      clearRect() {}, drawImage() {}, fillRect() {},
    }),
  });
  const abort = new AbortController();
  bindScreenStream(channel, abort.signal, {
    picture: canvas(true), cursor: canvas(false), shown() {}, resized() {}, counters: { updates: 0, bytes: 0 },
  });
  const receive = (message) => {
    for (const piece of cutPieces(message)) channel.dispatchEvent(Object.assign(new Event('message'), { data: piece.buffer }));
  };
  return { sent, drawn, receive, stop: () => abort.abort() };
}

test('the viewer inflates in order, refuses the stream after a gap or a failure, and starts again with a whole update', async () => {
  const program = new Deflater();
  const page = viewer();
  const acked = (n) => waitFor(() => page.sent.some((m) => m.ack === n), { what: `the acknowledgement of ${n}` });
  const refreshes = () => page.sent.filter((m) => m.refresh).length;
  const send = async (sequence, whole, rects) => {
    page.receive(updateMessage({ whole, sequence, width: 64, height: 48, rects }));
    await acked(sequence);
  };
  const drew = (from, rects) => assert.deepEqual(page.drawn.slice(from).map(({ x, y, data }) => [x, y, data]),
    rects.map((r) => [r.x, r.y, rgba(r.rgb)]));

  // A whole update, then a change: both drawn, in order, several rectangles in one update.
  const first = [await program.rect(0, 0, 64, 48, pixels(64, 48, 3)), await program.rect(5, 6, 10, 4, pixels(10, 4, 40))];
  await send(1, true, first);
  const second = [await program.rect(1, 2, 13, 5, pixels(13, 5, 2, 3)), await program.rect(20, 20, 30, 10, pixels(30, 10, 500))];
  // The next update arrives before this one is drawn: the order holds still.
  const third = [await program.rect(3, 3, 13, 5, pixels(13, 5, 2, 3))];
  page.receive(updateMessage({ sequence: 2, width: 64, height: 48, rects: second }));
  await send(3, false, third);
  drew(0, [...first, ...second, ...third]);
  assert.equal(refreshes(), 0);

  // Update 4 was written into the stream but never came (a host that dropped it): 5 is not drawn and a
  // whole update is asked for once; nor is 6.
  await program.rect(0, 0, 8, 8, pixels(8, 8, 5));
  const count = page.drawn.length;
  await send(5, false, [await program.rect(0, 0, 8, 8, pixels(8, 8, 5))]);
  await send(6, false, [await program.rect(9, 9, 8, 8, pixels(8, 8, 6))]);
  assert.equal(page.drawn.length, count, 'nothing drawn from a stream with a gap');
  assert.equal(refreshes(), 1);

  // The whole update restarts both streams; then a rectangle the viewer cannot inflate.
  program.restart();
  const whole = [await program.rect(0, 0, 64, 48, pixels(64, 48, 2, 9))];
  await send(7, true, whole);
  drew(count, whole);
  const broken = await program.rect(0, 0, 8, 8, pixels(8, 8, 7));
  broken.data[5] ^= 0xff;
  await send(8, false, [broken]);
  await send(9, false, [await program.rect(0, 0, 8, 8, pixels(8, 8, 7))]);
  assert.equal(page.drawn.length, count + 1, 'nothing drawn after a failure');
  assert.equal(refreshes(), 2);
  program.restart();
  const mended = [await program.rect(0, 0, 64, 48, pixels(64, 48, 4))];
  await send(10, true, mended);
  drew(count + 1, mended);
  page.stop();
});
