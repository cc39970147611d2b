// The desktop program's screen stream (the WebSocket /native/screen-v1) against the real korvelin-desktop on
// Xvfb, read by a WebSocket client in Node: who may open it, the first whole update, a drawn line of text
// as a small lossless update equal to the X screen pixel for pixel, scrolled text as copies (the picture
// still equal to the screen), silence on a still screen, no backlog
// for a page that stops acknowledging, no updates while the screen is locked or shared with a second
// monitor, the close when the session ends, and the cursor's shape and position. Run under
// tests/support/netns.sh.
import { after, afterEach, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { startDesktop, unattendedSession, waitFor, x } from '../support/desktop.mjs';
import { sleep } from '../support/process.mjs';
import { openWebSocket } from '../support/websocket.mjs';
import { decodePNG, parse, reader, settle } from '../support/screen-stream.mjs';
import { addMonitor, movePointer, pressKeys, removeMonitor, startProbe } from '../support/x11.mjs';

const screen = { width: 1280, height: 800 };
const probeRect = { x: 200, y: 160, width: 480, height: 320 };
let desktop;
let probe;
const sessions = new Set();
const sockets = new Set();
const renewals = new Map();   // session id → its renewal timer

before(async () => {
  desktop = await startDesktop({ window: 'launcher', screen });
  probe = await startProbe(desktop.xDisplay, probeRect);
});

afterEach(async () => {
  assert.equal(desktop.exitCode, null, `the program still runs: ${desktop.log}`);
  for (const ws of sockets) ws.socket.destroy();
  sockets.clear();
  for (const timer of renewals.values()) clearInterval(timer);
  renewals.clear();
  for (const id of sessions) await desktop.native('stop', { id });
  sessions.clear();
});

after(async () => {
  await probe?.stop();
  await desktop?.stop();
});

const newId = () => randomBytes(16).toString('base64url');

// An attended session, renewed as the host page renews it (unless told not to) until the test ends, so a
// slow machine does not see it expire.
async function startSession(control = true, { renew = true } = {}) {
  const id = newId();
  assert.equal((await desktop.native('start', { id, control })).status, 204, 'start');
  sessions.add(id);
  if (renew) renewals.set(id, setInterval(() => desktop.native('renew', { id }).catch(() => {}), 1000));
  return id;
}

function stopRenewing(id) {
  clearInterval(renewals.get(id));
  renewals.delete(id);
}

async function open({ host = `127.0.0.1:${desktop.port}`, origin = desktop.origin } = {}) {
  const ws = await openWebSocket({ port: desktop.port, path: '/native/screen-v1', host, origin });
  if (!ws.refused) sockets.add(ws);
  return ws;
}

// Opens a channel and says hello; answers the channel and the status of its answer.
async function channel(hello) {
  const ws = await open();
  ws.send(typeof hello === 'string' ? hello : JSON.stringify(hello));
  const [answer] = await ws.received(1);
  return { ws, status: JSON.parse(answer).status };
}

const hello = (id, box = { width: 1920, height: 1080 }) => ({ key: desktop.key, id, ...box });

test('the offer, the handshake and the hello\'s refusals', async () => {
  const offer = await desktop.native('screen-channel', {});
  assert.equal(offer.status, 200);
  assert.deepEqual(await offer.json(), { path: '/native/screen-v1', version: 1, encodings: [5] });

  const local = `127.0.0.1:${desktop.port}`;
  for (const c of [{ host: `localhost:${desktop.port}`, origin: desktop.origin }, { host: local, origin: 'http://localhost:1' },
    { host: local, origin: null }]) {
    const got = await open(c);
    assert.equal(got.refused, 403, JSON.stringify(c));
  }

  const ended = await startSession(false);
  await desktop.native('stop', { id: ended });
  sessions.delete(ended);
  const id = await startSession(true);
  const cases = [
    { name: 'no key', first: { id, width: 1920, height: 1080 }, status: 403, code: 1008 },
    { name: 'another key', first: { ...hello(id), key: (desktop.key[0] === 'A' ? 'B' : 'A') + desktop.key.slice(1) }, status: 403, code: 1008 },
    { name: 'not JSON', first: '{"key":', status: 400, code: 1000 },
    { name: 'an id of no session', first: hello(newId()), status: 409, code: 1000 },
    { name: 'a session that ended', first: hello(ended), status: 409, code: 1000 },
    { name: 'a box too small', first: hello(id, { width: 319, height: 240 }), status: 400, code: 1000 },
    { name: 'a box too large', first: hello(id, { width: 1920, height: 1081 }), status: 400, code: 1000 },
    { name: 'no box', first: { key: desktop.key, id }, status: 400, code: 1000 },
  ];
  for (const c of cases) {
    const { ws, status } = await channel(c.first);
    assert.equal(status, c.status, c.name);
    assert.equal(await ws.closed, c.code, c.name);
    assert.equal(ws.binary.length, 0, `${c.name}: no picture`);
  }
  // Accepted for every kind of session; the first update is the whole picture fitted into the box.
  await desktop.native('stop', { id });
  sessions.delete(id);
  const kinds = [
    { name: 'attended control', start: () => startSession(true) },
    { name: 'attended view-only', start: () => startSession(false) },
    { name: 'unattended', start: async () => (unattended = await unattendedSession(desktop)).id },
  ];
  let unattended = null;
  for (const k of kinds) {
    for (const [box, size] of [[{ width: 1920, height: 1080 }, [1280, 800]], [{ width: 640, height: 480 }, [640, 400]]]) {
      const sid = await k.start();
      const { ws, status } = await channel(hello(sid, box));
      assert.equal(status, 204, k.name);
      const first = await waitFor(() => ws.binary.map(parse).find((m) => m.kind === 1), { what: `${k.name}: the first update` });
      assert.equal(first.whole, true, k.name);
      assert.equal(first.sequence, 1);
      assert.deepEqual([first.width, first.height], size, `${k.name} in ${JSON.stringify(box)}`);
      // The rectangles cover the picture.
      const covered = first.rects.reduce((n, r) => n + r.width * r.height, 0);
      assert.ok(covered >= size[0] * size[1], `${k.name}: covered ${covered}`);
      // A message naming another session: 409 and the close (as the input channel closes for one).
      ws.send(JSON.stringify({ id: newId(), ack: 1 }));
      assert.equal(await ws.closed, 1008, k.name);
      assert.ok(ws.messages.includes('{"status":409}'), `${k.name}: ${ws.messages}`);
      if (unattended) {
        await unattended.stop();
        await desktop.native('stop', { id: sid });
        unattended = null;
      } else {
        await desktop.native('stop', { id: sid });
        sessions.delete(sid);
      }
    }
  }
});

// The first version's hello gets PNG and fills; one naming encoding 5 (and numbers this program does not
// know) gets the deflate stream for the same drawing, in fewer bytes.
test('a drawn line of text arrives as a small lossless update equal to the screen; a still screen sends nothing', async () => {
  // Another text each time: the same one a line lower would come as a copy of the first.
  const ways = [
    { name: 'the first version\'s hello', encodings: undefined, lossless: [1, 3], text: 'The quick brown fox jumps over the lazy dog 0123456789' },
    { name: 'a hello asking for the deflate stream', encodings: [9, 5], lossless: [5, 3], text: 'Pack my box with five dozen liquor jugs 9876543210 and' },
  ];
  const bytes = [];
  for (const [i, way] of ways.entries()) {
    const id = await startSession(true);
    const { ws, status } = await channel(way.encodings ? { ...hello(id), encodings: way.encodings } : hello(id));
    assert.equal(status, 204, way.name);
    const r = reader(ws);
    await settle(r);
    const before = r.updates.length;
    await sleep(1000);
    r.take();
    assert.equal(r.updates.length, before, `${way.name}: nothing while the screen is still`);
    // The probe's white quadrant: the text goes there, a line further down each time.
    const at = { x: probeRect.width / 2 + 10, y: probeRect.height / 2 + 40 + 30 * i };
    await probe.ask(`text ${at.x} ${at.y} ${way.text}`);
    await r.until((s) => s.updates.length > before, `${way.name}: the text update`);
    await settle(r, 300);
    const sent = r.updates.slice(before);
    assert.equal(sent.length, 1, `${way.name}: one update for one drawing`);
    const [u] = sent;
    assert.equal(u.whole, false);
    assert.ok(u.bytes < 6000, `${way.name}: ${u.bytes} bytes`);
    bytes.push(u.bytes);
    // Only tiles around the text: a band of one or two tile rows, inside the white quadrant.
    const left = probeRect.x + at.x, top = probeRect.y + at.y;
    for (const rect of u.rects) {
      assert.ok(way.lossless.includes(rect.encoding), `${way.name}: encoding ${rect.encoding}`);
      assert.ok(rect.y >= Math.floor((top - 16) / 32) * 32 && rect.y + rect.height <= Math.ceil((top + 8) / 32) * 32,
        `${JSON.stringify({ ...rect, data: undefined })} around the text's line at ${top}`);
      assert.ok(rect.x >= Math.floor(left / 32) * 32 - 64, `${rect.x} from ${left}`);
    }
    assert.ok(u.rects.some((rect) => rect.encoding === way.lossless[0]), `${way.name}: ${u.rects.map((rect) => rect.encoding)}`);
    // Pixel for pixel what the X server has, over the whole probe and around it.
    const box = { x: probeRect.x - 40, y: probeRect.y - 40, width: probeRect.width + 80, height: probeRect.height + 80 };
    const screenPixels = await probe.pixels(box.x, box.y, box.width, box.height);
    assert.equal(r.picture.lossy, 0, 'no lossy rectangle on this screen');
    assert.ok(r.picture.area(box.x, box.y, box.width, box.height).equals(screenPixels), `${way.name}: the picture equals the screen`);
    ws.socket.destroy();
    await desktop.native('stop', { id });
    sessions.delete(id);
  }
  assert.ok(bytes[1] < bytes[0], `the deflate stream's update is smaller: ${bytes}`);
});

test('scrolled text comes as copies of what the page has, only the new line encoded, and the picture equals the screen', async () => {
  const id = await startSession(true);
  const { ws, status } = await channel(hello(id));
  assert.equal(status, 204);
  const r = reader(ws);
  // Lines of text in the probe's white quadrant (window pixels), then scrolled a line at a time as a
  // terminal does, a new line at the foot each time.
  const area = { x: probeRect.width / 2, y: probeRect.height / 2 + 2, width: probeRect.width / 2, height: probeRect.height / 2 - 4 };
  const lineHeight = 13, foot = area.y + area.height - 3;
  for (let k = 0; k * lineHeight < area.height - lineHeight; k++) {
    await probe.ask(`text ${area.x + 6} ${area.y + lineHeight * (k + 1) - 3} line ${k} the quick brown fox`);
  }
  await settle(r);
  const before = r.updates.length;
  const steps = 6;
  for (let i = 0; i < steps; i++) {
    await probe.ask(`scroll ${area.x} ${area.y} ${area.width} ${area.height} ${lineHeight}`);
    await probe.ask(`text ${area.x + 6} ${foot} new line ${i} jumps over the lazy dog`);
    await settle(r, 300);
  }
  const sent = r.updates.slice(before);
  const copies = sent.flatMap((u) => u.rects.filter((rect) => rect.encoding === 4));
  assert.ok(copies.length >= steps, `${copies.length} copies in ${sent.length} updates`);
  // Encoded: the new lines' tiles, not the scrolled area again (its 5 tile rows each time).
  const encoded = sent.flatMap((u) => u.rects).filter((rect) => rect.encoding !== 4)
    .reduce((sum, rect) => sum + rect.width * rect.height, 0);
  assert.ok(encoded <= steps * 2 * 32 * (area.width + 64), `${encoded} pixels encoded`);
  const box = { x: probeRect.x - 40, y: probeRect.y - 40, width: probeRect.width + 80, height: probeRect.height + 80 };
  const screenPixels = await probe.pixels(box.x, box.y, box.width, box.height);
  assert.equal(r.picture.lossy, 0, 'no lossy rectangle on this screen');
  assert.ok(r.picture.area(box.x, box.y, box.width, box.height).equals(screenPixels), 'the picture equals the screen');
});

test('a page that stops acknowledging gets no backlog: the updates merge, and the next one brings the final state', async () => {
  const id = await startSession(true);
  const { ws, status } = await channel(hello(id));
  assert.equal(status, 204);
  const r = reader(ws);
  await settle(r);
  r.acknowledge = false;
  const before = r.updates.length;
  const colour = (i) => ((i * 40) % 256).toString(16).padStart(2, '0') + '80' + (255 - i).toString(16).padStart(2, '0');
  const n = 30;
  for (let i = 0; i < n; i++) await probe.ask(`fill 20 20 200 100 ${colour(i)}`);
  await sleep(500);
  r.take();
  const held = r.updates.length - before;
  assert.ok(held >= 1 && held <= 2, `${held} updates unacknowledged`);
  // Acknowledging the last one lets the next through at once: everything since in one update.
  r.acknowledge = true;
  r.ack(r.updates.at(-1).sequence);
  await r.until((s) => s.updates.length > before + held, 'the update after the acknowledgement');
  await settle(r, 300);
  assert.equal(r.updates.length, before + held + 1, 'one update for what changed meanwhile');
  const want = Buffer.from(colour(n - 1), 'hex');
  const got = r.picture.area(probeRect.x + 100, probeRect.y + 60, 1, 1);
  assert.deepEqual([...got], [...want], 'the final colour');
});

test('locked or with a second monitor the stream stops; it resumes with a whole update', async () => {
  const id = await startSession(false);   // view-only: a second monitor does not end it
  const { ws, status } = await channel(hello(id));
  assert.equal(status, 204);
  const r = reader(ws);
  await settle(r);
  const cases = [
    { name: 'screen saver', stop: () => x(desktop.xDisplay, 'xset', ['s', 'activate']), resume: () => x(desktop.xDisplay, 'xset', ['s', 'reset']) },
    { name: 'second monitor', stop: () => addMonitor(desktop.xDisplay, screen), resume: () => removeMonitor(desktop.xDisplay) },
  ];
  for (const [i, c] of cases.entries()) {
    c.stop();
    await sleep(400);   // the program has seen it (the stream asks every round)
    r.take();
    const before = r.updates.length;
    await probe.ask(`fill 40 40 100 100 ${i ? '00ff80' : 'ff0080'}`);
    await sleep(800);
    r.take();
    assert.equal(r.updates.length, before, `${c.name}: nothing while it lasts`);
    c.resume();
    await r.until((s) => s.updates.length > before, `${c.name}: the update after`);
    assert.equal(r.updates[before].whole, true, `${c.name}: resumed whole`);
    await settle(r, 300);
  }
  // Locked at the hello: 410.
  x(desktop.xDisplay, 'xset', ['s', 'activate']);
  try {
    await waitFor(async () => (await channel(hello(id))).status === 410, { what: 'a hello while locked: 410' });
  } finally {
    x(desktop.xDisplay, 'xset', ['s', 'reset']);
  }
});

test('the channel closes when its session ends: bridge stop, emergency hotkey, renewal lapse', async () => {
  const cases = [
    { name: 'stop', end: (id) => desktop.native('stop', { id }), within: 1000 },
    { name: 'hotkey', end: async () => pressKeys(desktop.xDisplay, 'ctrl+alt+shift+F12'), within: 1500 },
    { name: 'expiry', end: (id) => stopRenewing(id), within: 8000 },   // nobody renews: over after 5 s
  ];
  for (const c of cases) {
    const id = await startSession(true);
    const { ws, status } = await channel(hello(id));
    assert.equal(status, 204, c.name);
    await ws.receivedBinary(1);
    const started = Date.now();
    await c.end(id);
    assert.equal(await ws.closed, 1000, c.name);
    assert.ok(Date.now() - started <= c.within + 2000, `${c.name}: closed after ${Date.now() - started} ms`);
    sessions.delete(id);
  }
});

test('the cursor: its shape when it changes, its position when the pointer moves', async () => {
  const id = await startSession(true);
  const { ws, status } = await channel(hello(id, { width: 640, height: 480 }));   // the picture is 640 × 400
  assert.equal(status, 204);
  const r = reader(ws);
  await settle(r);
  // The pointer over the probe, whose cursor then shows.
  movePointer(desktop.xDisplay, 400, 300);
  await r.until((s) => s.cursor.some((m) => m.kind === 3 && m.x === 200 && m.y === 150), 'the position, halved');
  const shapes = () => r.cursor.filter((m) => m.kind === 2);
  for (const glyph of [60 /* hand2 */, 152 /* xterm */]) {
    const before = shapes().length;
    await probe.ask(`cursor ${glyph}`);
    await r.until(() => shapes().length > before, `the shape of cursor glyph ${glyph}`);
    const shape = shapes().at(-1);
    assert.ok(shape.width > 0 && shape.height > 0 && shape.width <= 64, JSON.stringify({ ...shape, png: undefined }));
    const png = decodePNG(shape.png);
    assert.deepEqual([png.width, png.height, png.channels], [shape.width, shape.height, 4]);
    assert.ok(shape.hotX < shape.width && shape.hotY < shape.height);
    let opaque = 0;
    for (let i = 3; i < png.pixels.length; i += 4) opaque += png.pixels[i] === 255;
    assert.ok(opaque > 0, 'a visible cursor');
  }
});
