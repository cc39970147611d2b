// The screen stream's messages: pieces cut by the host page and joined by the viewer, updates, cursor
// shapes and positions read from the program's layout, and the viewer's messages the host passes on.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import {
  Reassembler, commonEncodings, cutPieces, encoding, parseMessage, pieceLimit, viewerEncodings, viewerMessage,
} from '../../web/screen-wire.mjs';
import { updateMessage as update } from '../support/screen-stream.mjs';

const filled = (n, seed = 7) => Uint8Array.from({ length: n }, (_, i) => (i * seed + 3) & 0xff);

describe('pieces', () => {
  test('every piece fits the limit, only the last says so, and joined they give the message back', () => {
    const room = pieceLimit - 1;
    for (const size of [0, 1, room - 1, room, room + 1, 3 * room, 3 * room + 17, 1 << 20]) {
      const message = filled(size);
      const pieces = cutPieces(message);
      assert.equal(pieces.length, Math.max(1, Math.ceil(size / room)), `pieces of ${size}`);
      assert.ok(pieces.every((p) => p.length <= pieceLimit && p.length >= 1), `sizes of ${size}`);
      assert.deepEqual(pieces.map((p) => p[0]), pieces.map((_, i) => (i < pieces.length - 1 ? 1 : 0)));
      const joiner = new Reassembler();
      const results = pieces.map((p) => joiner.add(p.buffer.slice(p.byteOffset, p.byteOffset + p.length)));
      assert.ok(results.slice(0, -1).every((r) => r === null));
      assert.deepEqual(results.at(-1), message, `message of ${size}`);
    }
  });

  test('a view into a larger buffer is cut from its own bytes', () => {
    const backing = filled(1000);
    const [piece] = cutPieces(new DataView(backing.buffer, 100, 50));
    assert.deepEqual(piece.subarray(1), backing.subarray(100, 150));
  });

  test('messages one after another are joined apart; malformed or endless ones are refused', () => {
    const joiner = new Reassembler(200000);
    const a = filled(150000, 3), b = filled(10, 5), c = filled(816, 9);
    // One-piece messages before and after one of several pieces, as cursor messages come between updates.
    const out = [c, b, a, b, a, c].flatMap((m) => cutPieces(m)).map((p) => joiner.add(p)).filter(Boolean);
    assert.deepEqual(out, [c, b, a, b, a, c]);
    assert.throws(() => new Reassembler().add(new Uint8Array([])), /malformed/);
    assert.throws(() => new Reassembler().add(new Uint8Array([2, 0])), /malformed/);
    const endless = new Reassembler(100000);
    assert.throws(() => { for (;;) endless.add(cutPieces(filled(70000))[0]); }, /too large/);
  });
});

describe('program messages', () => {
  test('an update with each encoding', () => {
    const rects = [
      { x: 0, y: 0, width: 640, height: 480, encoding: encoding.png, data: filled(300) },
      { x: 10, y: 20, width: 30, height: 40, encoding: encoding.jpeg, data: filled(70, 11) },
      { x: 65535, y: 1, width: 2, height: 3, encoding: encoding.webp, data: filled(5) },
      { x: 4, y: 5, width: 6, height: 7, encoding: encoding.solid, data: Uint8Array.of(12, 34, 56, 255) },
      { x: 100, y: 200, width: 50, height: 60, encoding: encoding.copy, data: Uint8Array.of(0x34, 0x12, 0x01, 0x00) },
      { x: 7, y: 8, width: 9, height: 10, encoding: encoding.zlib, data: Uint8Array.of(4, 15, 0x78, 1, 2, 3) },
      { x: 7, y: 8, width: 9, height: 10, encoding: encoding.zlib, data: Uint8Array.of(24, 0, 9) },
    ];
    const parsed = parseMessage(update({ whole: true, sequence: 0xfffffffe, width: 1920, height: 1080, rects }));
    assert.equal(parsed.kind, 1);
    assert.equal(parsed.whole, true);
    assert.equal(parsed.sequence, 0xfffffffe);
    assert.deepEqual([parsed.width, parsed.height], [1920, 1080]);
    assert.deepEqual(parsed.rects.map(({ x, y, width, height, encoding: e }) => [x, y, width, height, e]),
      rects.map(({ x, y, width, height, encoding: e }) => [x, y, width, height, e]));
    parsed.rects.forEach((r, i) => assert.deepEqual(new Uint8Array(r.data), rects[i].data));
    assert.deepEqual([parsed.rects[4].srcX, parsed.rects[4].srcY], [0x1234, 1]);
    const [palette, rgb] = parsed.rects.slice(5);
    assert.deepEqual([palette.depth, palette.colours, [...palette.deflated]], [4, 16, [0x78, 1, 2, 3]]);
    assert.deepEqual([rgb.depth, rgb.colours, [...rgb.deflated]], [24, 0, [9]]);
    const empty = parseMessage(update({ sequence: 9 }));
    assert.deepEqual([empty.whole, empty.sequence, empty.rects], [false, 9, []]);
  });

  test('updates that do not hold what they say are refused', () => {
    const good = update({ rects: [{ x: 0, y: 0, width: 1, height: 1, encoding: encoding.png, data: filled(20) }] });
    const cases = [
      ['cut in the head', good.subarray(0, 11), /cut short/],
      ['cut in the rectangle list', good.subarray(0, 20), /cut short/],
      ['cut in the data', good.subarray(0, good.length - 1), /cut short/],
      ['trailing bytes', Uint8Array.from([...good, 0]), /trailing/],
      ['unknown encoding', update({ rects: [{ x: 0, y: 0, width: 1, height: 1, encoding: 6, data: filled(4) }] }), /unknown/],
      ...[['no depth', []], ['no colours', [1]], ['depth 3', [3, 0, 1]], ['R, G, B with a palette', [24, 1, 1]],
        ['three colours in one bit', [1, 2, 1]], ['seventeen colours in four bits', [4, 16, 1]],
      ].map(([name, data]) => [`encoding 5: ${name}`,
        update({ rects: [{ x: 0, y: 0, width: 1, height: 1, encoding: encoding.zlib, data: Uint8Array.from(data) }] }), /zlib/]),
      ['fill of 3 bytes', update({ rects: [{ x: 0, y: 0, width: 1, height: 1, encoding: encoding.solid, data: filled(3) }] }), /fill/],
      ['copy of 5 bytes', update({ rects: [{ x: 0, y: 0, width: 1, height: 1, encoding: encoding.copy, data: filled(5) }] }), /copy/],
      ['unknown kind', Uint8Array.of(9, 0, 0), /kind/],
      ['nothing', new Uint8Array(0), /cut short/],
    ];
    for (const [name, bytes, error] of cases) assert.throws(() => parseMessage(bytes), error, name);
  });

  test('cursor shapes and positions', () => {
    const png = filled(33);
    const shape = Uint8Array.from([2, 32, 0, 24, 0, 3, 0, 4, 0, ...png]);
    const parsed = parseMessage(shape);
    assert.deepEqual({ ...parsed, png: [...parsed.png] }, { kind: 2, width: 32, height: 24, hotX: 3, hotY: 4, png: [...png] });
    assert.equal(parseMessage(Uint8Array.of(2, 0, 0, 0, 0, 0, 0, 0, 0)).png, null);
    assert.deepEqual(parseMessage(Uint8Array.of(3, 0x80, 0x07, 0x37, 0x04)), { kind: 3, x: 1920, y: 1079 });
    assert.throws(() => parseMessage(Uint8Array.of(3, 1, 2, 3)), /cut short/);
    assert.throws(() => parseMessage(Uint8Array.of(2, 1, 0, 1, 0, 0, 0, 0)), /cut short/);
  });
});

test('the further encodings both sides speak', () => {
  assert.deepEqual(viewerEncodings, [encoding.zlib]);
  const cases = [
    ['both name 5', [5], [5], [5]],
    ['an older program', undefined, [5], []],
    ['an older viewer', [5], undefined, []],
    ['a newer program', [5, 6, 9], [5], [5]],
    ['a newer viewer', [5], [9, 5], [5]],
    ['the first version\'s are never asked for', [1, 3, 5], [1, 3, 5], [5]],
    ['nonsense from either side', ['5', 5.5, null, 5, 5, 300], { 0: 5 }, []],
    ['nonsense from either side, read on', ['5', 5.5, null, 5, 5, 300], [5, 300], [5]],
  ];
  for (const [name, program, viewer, both] of cases) assert.deepEqual(commonEncodings(program, viewer), both, name);
});

test('the viewer messages the host passes on, and the ones it drops', () => {
  const passed = ['{"ack":1}', '{"ack":4294967295}', '{"refresh":true}', '{ "ack": 0 }'];
  const dropped = ['{"ack":-1}', '{"ack":1.5}', '{"ack":"1"}', '{"ack":4294967296}', '{"refresh":false}',
    '{"ack":1,"refresh":true}', '{"key":"x"}', '[1]', 'null', '1', 'not json', `{"ack":1${' '.repeat(80)}}`, null, 5];
  for (const text of passed) assert.ok(viewerMessage(text), text);
  for (const text of dropped) assert.equal(viewerMessage(text), null, String(text));
});
