// The picture as the program's stream of screen changes ("screen-v1"): the real korvelin-desktop on Xvfb
// shares with a viewer in a real Chromium. Which path a session takes (the stream, or the video track for
// an older viewer, an older program and a share with system audio), the picture pixel for pixel against
// the X screen (drawn from the deflate stream where both ends speak it, from PNG where either is older),
// input positions on the canvas, the remote cursor, flow control by acknowledgement, the lock and the
// emergency stop. Run under tests/support/netns.sh.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launch } from '../support/browser.mjs';
import { skipUnlessReady, waitFor, x } from '../support/desktop.mjs';
import { movePointer, pressKeys, videoPicture, viewerPoint, waitForProbePicture } from '../support/x11.mjs';
import { connectViewer, endShare, startSharingDesktop, waitText } from './desktop-support.mjs';

const screen = { width: 1600, height: 1000 };
let desktop;
let host;
let viewers;
let probe;
let ready = false;

// Runs in every viewer page before its own scripts: records the tracks and channels its peer gets and
// the updates that arrive on "screen-v1" (and their rectangles by encoding, read from the first piece of
// each), and can hold back the page's acknowledgements (as a viewer that stops drawing would) and let
// them go later.
function watchScreen() {
  const seen = { tracks: [], channels: [], updates: 0, encodings: {}, held: null };
  window.screenSeen = seen;
  const Peer = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Peer {
    constructor(...args) {
      super(...args);
      this.addEventListener('track', ({ track }) => seen.tracks.push(track.kind));
      this.addEventListener('datachannel', ({ channel }) => {
        seen.channels.push(channel.label);
        if (channel.label !== 'screen-v1') return;
        let first = true;
        let kind = 0;
        channel.addEventListener('message', ({ data }) => {
          if (typeof data === 'string') return;
          const bytes = new Uint8Array(data);
          if (first) {
            kind = bytes[1];
            // The update's head (after the piece's `more` byte): its rectangle list from offset 12, 13 bytes each.
            const count = kind === 1 && bytes.length >= 13 ? bytes[11] | (bytes[12] << 8) : 0;
            for (let i = 0, at = 1 + 12 + 8; i < count && at < bytes.length; i++, at += 13) {
              seen.encodings[bytes[at]] = (seen.encodings[bytes[at]] ?? 0) + 1;
            }
          }
          first = bytes[0] === 0;
          if (first && kind === 1) seen.updates += 1;
        });
      });
    }
  };
  const send = RTCDataChannel.prototype.send;
  RTCDataChannel.prototype.send = function (data) {
    if (seen.held && this.label === 'screen-v1' && typeof data === 'string' && data.startsWith('{"ack"')) {
      seen.held.push([this, data]);
      return undefined;
    }
    return send.call(this, data);
  };
  seen.release = () => {
    const held = seen.held ?? [];
    seen.held = null;
    for (const [channel, data] of held) send.call(channel, data);
    return held.length;
  };
}

// Runs in an "older" viewer page: its request goes without the members `names` (the stream's, or only
// its further encodings).
function withoutRequestMembers(names) {
  const stringify = JSON.stringify;
  JSON.stringify = function (value, ...rest) {
    if (value?.type === 'request' && value.data && names.some((name) => name in value.data)) {
      const data = { ...value.data };
      for (const name of names) delete data[name];
      return stringify.call(this, { ...value, data }, ...rest);
    }
    return stringify.call(this, value, ...rest);
  };
}

before(async () => {
  ({ desktop, host, probe } = await startSharingDesktop(screen));
  viewers = await launch({ viewport: { width: 1400, height: 900 } });
  await viewers.addInitScript(watchScreen);
  // The window's start-up against the native bridge takes a while on a loaded machine.
  await host.waitForFunction(() => document.body.dataset.desktop === 'true', null, { timeout: 60000 });
  ready = true;
});

after(async () => {
  await viewers?.close();
  await probe?.stop();
  await desktop?.stop();
});

const seen = (viewer) => viewer.evaluate(() => {
  const { tracks, channels, updates, encodings } = window.screenSeen;
  return { tracks, channels, updates, encodings };
});

// The number of pixels in which the viewer's canvas differs from the X screen (a size mismatch counts all).
async function canvasDifference(viewer) {
  const shot = { ...screen, rgb: await probe.pixels(0, 0, screen.width, screen.height) };
  const canvas = await viewer.evaluate(() => {
    const picture = document.getElementById('screen-picture');
    const data = picture.getContext('2d').getImageData(0, 0, picture.width, picture.height).data;
    let text = '';
    for (let i = 0; i < data.length; i += 0x8000) text += String.fromCharCode(...data.subarray(i, i + 0x8000));
    return { width: picture.width, height: picture.height, rgba: btoa(text) };
  });
  if (canvas.width !== shot.width || canvas.height !== shot.height) return shot.width * shot.height;
  const rgba = Buffer.from(canvas.rgba, 'base64');
  let differing = 0;
  for (let p = 0, q = 0; p < shot.rgb.length; p += 3, q += 4) {
    if (shot.rgb[p] !== rgba[q] || shot.rgb[p + 1] !== rgba[q + 1] || shot.rgb[p + 2] !== rgba[q + 2]) differing += 1;
  }
  return differing;
}

async function waitCanvasExact(viewer, what) {
  let last = -1;
  await waitFor(async () => (last = await canvasDifference(viewer)) === 0,
    { limitMs: 30000, everyMs: 300, what: () => `${what}: the canvas equal to the X screen (${last} pixels differ)` });
}

// The bounding box and a digest of the remote cursor as the viewer draws it, or null while none is drawn.
const drawnCursor = (viewer) => viewer.evaluate(() => {
  const canvas = document.getElementById('screen-cursor');
  if (!canvas.width || canvas.hidden) return null;
  const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
  let left = Infinity, top = Infinity, right = -1, bottom = -1, digest = 0;
  for (let i = 3, p = 0; i < data.length; i += 4, p += 1) {
    if (!data[i]) continue;
    const cx = p % canvas.width, cy = Math.floor(p / canvas.width);
    left = Math.min(left, cx); right = Math.max(right, cx); top = Math.min(top, cy); bottom = Math.max(bottom, cy);
    digest = (digest * 31 + cx * 7 + cy * 13 + data[i - 3] + data[i - 1]) >>> 0;
  }
  return right < 0 ? null : { left, top, right, bottom, digest };
});

// Draws `line` on the probe as an editor shows what is typed: black text in one of three rows along the top
// of the red quadrant (well above the point where the quadrant's colour is read).
let row = 0;
const echo = (line) => probe.ask(`text 6 ${20 + 16 * (row % 3)} ${line}`);

let session = null;   // the stream session the scenes below share, until the emergency stop ends it

test('a viewer and a program that both speak the stream: the channel, no video track, the host says so', async (t) => {
  if (skipUnlessReady(t, ready)) return;
  const { viewer } = await connectViewer(host, viewers, desktop.origin, { control: true, files: false });
  session = viewer;
  await waitForProbePicture(viewer, probe, screen);
  const got = await seen(viewer);
  assert.deepEqual(got.tracks, []);
  assert.ok(got.channels.includes('screen-v1'), JSON.stringify(got.channels));
  assert.equal(await viewer.evaluate(() => document.getElementById('video').hidden), true);
  const picture = await videoPicture(viewer);
  assert.deepEqual([picture.videoWidth, picture.videoHeight], [screen.width, screen.height]);
  await waitText(viewer, 'stats', /^1600 × 1000 · \d+ 次更新\/秒 · \d+\.\d\d Mbit\/s · \d+ ms RTT · 直连$/);
  // No browser capture (and no sharing bar of the browser's) is involved: the window itself says that the
  // screen is controlled, in its title and under its status.
  await host.waitForFunction(() => /^对方正在控制本机 · 已 \d\d:\d\d$/.test(document.getElementById('share-presence').textContent));
  assert.match(await host.title(), /^【控制中 \d\d:\d\d】/);
  // That line counts the session's seconds on the X screen; the pixel comparisons below need a screen that
  // holds still, so from here on it is counted unseen.
  await host.evaluate(() => { document.getElementById('share-presence').style.visibility = 'hidden'; });
});

test('a click on the canvas lands on its X pixel, and a typed line and scrolled text end pixel-exact on the canvas', async (t) => {
  if (skipUnlessReady(t, ready) || !session) return t.skip('no stream session');
  const picture = await videoPicture(session);
  // One X pixel is this many page pixels wide: the click may land at most that far off, plus rounding.
  const tolerance = Math.ceil(screen.width / picture.width) + 1;
  for (const [sx, sy] of [[1290, 330], [1501, 187], [1183, 398]]) {
    const from = probe.buttons().length;
    await session.mouse.click(...viewerPoint(picture, screen, sx, sy));
    await waitFor(() => probe.buttons().length > from, { what: `the click at ${sx},${sy}` });
    const [button, bx, by] = probe.buttons().at(-1);
    assert.equal(button, 1);
    assert.ok(Math.abs(bx - sx) <= tolerance && Math.abs(by - sy) <= tolerance, `clicked ${sx},${sy}, X got ${bx},${by}`);
  }
  // Each key the viewer types reaches X, and the probe's window shows the line so far: drawn from the
  // program's deflate stream, which both sides speak here.
  const line = 'the quick brown fox 0123';
  const start = probe.texts();
  const before = (await seen(session)).encodings[5] ?? 0;
  for (let i = 1; i <= line.length; i++) {
    await session.keyboard.type(line[i - 1]);
    await probe.waitText(start + line.slice(0, i));
    await echo(line.slice(0, i));
  }
  await waitCanvasExact(session, 'after the typed line');
  const { encodings } = await seen(session);
  assert.ok((encodings[5] ?? 0) - before >= line.length / 2, `rectangles of encoding 5 while typing: ${JSON.stringify(encodings)}`);
  // Text scrolled a line at a time in the white quadrant, as a terminal does: the program sends copies of
  // what the canvas has, the viewer draws them from its picture before the update, and the canvas ends
  // pixel-exact again. The quadrant is white again afterwards (the scenes below look for its colour).
  const area = { x: 200, y: 152, width: 200, height: 144 }, lineHeight = 13;
  for (let k = 0; k * lineHeight < area.height - lineHeight; k++) {
    await probe.ask(`text ${area.x + 6} ${area.y + lineHeight * (k + 1) - 3} line ${k} the quick brown fox`);
  }
  for (let i = 0; i < 6; i++) {
    await probe.ask(`scroll ${area.x} ${area.y} ${area.width} ${area.height} ${lineHeight}`);
    await probe.ask(`text ${area.x + 6} ${area.y + area.height - 3} new line ${i} over the lazy dog`);
  }
  await waitCanvasExact(session, 'after the scrolled text');
  await probe.ask(`fill ${area.x} ${area.y} ${area.width} ${area.height} ffffff`);
});

test('the remote cursor is drawn where the X pointer is, and follows its shape', async (t) => {
  if (skipUnlessReady(t, ready) || !session) return t.skip('no stream session');
  const at = { x: 1400, y: 300 };   // on the probe, whose window cursor it sets
  // The drawn cursor covers the pointer's pixel and lies within a cursor's size of it.
  const near = (c) => c && c.left <= at.x && c.right >= at.x - 40 && c.top <= at.y && c.bottom >= at.y - 40 &&
    c.left >= at.x - 40 && c.top >= at.y - 40;
  await probe.ask('cursor 68');   // left_ptr
  movePointer(desktop.xDisplay, at.x, at.y);
  let first = null;
  await waitFor(async () => near(first = await drawnCursor(session)), { what: () => `the cursor near ${JSON.stringify(at)} (drawn ${JSON.stringify(first)})` });
  await probe.ask('cursor 150');   // watch
  let second = null;
  await waitFor(async () => {
    second = await drawnCursor(session);
    return near(second) && second.digest !== first.digest;
  }, { what: () => `another shape drawn (first ${JSON.stringify(first)}, now ${JSON.stringify(second)})` });
  await probe.ask('cursor 68');
  await waitFor(async () => (await drawnCursor(session))?.digest === first.digest, { what: 'the first shape again' });
  // The pointer moves: the cursor is drawn at its new place without any change of the screen.
  at.x = 1250;
  at.y = 180;
  movePointer(desktop.xDisplay, at.x, at.y);
  await waitFor(async () => near(await drawnCursor(session)), { what: 'the cursor at its new place' });
});

test('a viewer that stops acknowledging gets no backlog and catches up at once when it acknowledges again', async (t) => {
  if (skipUnlessReady(t, ready) || !session) return t.skip('no stream session');
  await session.evaluate(() => { window.screenSeen.held = []; });
  const before = (await seen(session)).updates;
  // Twenty separate changes of the X screen, each one on the screen before the next.
  const typed = 'abcdefghijklmnopqrst';
  row += 1;
  for (let i = 1; i <= typed.length; i++) await echo(typed.slice(0, i));
  // Time for a program without the window to show itself; the one under test holds everything back.
  await new Promise((resolve) => setTimeout(resolve, 1000));
  const during = (await seen(session)).updates - before;
  assert.ok(during <= 2, `${during} updates arrived while none was acknowledged`);
  assert.ok(await canvasDifference(session) > 0, 'the canvas cannot show the last change yet');
  assert.ok(await session.evaluate(() => window.screenSeen.release()) >= during, 'each update drawn was acknowledged');
  await waitCanvasExact(session, 'after the acknowledgements');
  const after = (await seen(session)).updates - before - during;
  assert.ok(after <= 3, `${after} updates to catch up with ${typed.length} changes (a backlog)`);
});

test('while the screen is locked no updates arrive; they resume with the unlocked screen', async (t) => {
  if (skipUnlessReady(t, ready) || !session) return t.skip('no stream session');
  await waitCanvasExact(session, 'before the lock');
  // The screen saver counts as a locked screen; it blanks the screen, which the viewer must not see, and
  // the probe draws beneath it.
  x(desktop.xDisplay, 'xset', ['s', 'activate']);
  try {
    const before = (await seen(session)).updates;
    row += 1;
    await echo('while locked');
    await new Promise((resolve) => setTimeout(resolve, 2000));
    assert.equal((await seen(session)).updates, before, 'updates while locked');
    await waitForProbePicture(session, probe, screen, 1000);
  } finally {
    x(desktop.xDisplay, 'xset', ['s', 'reset']);
  }
  row += 1;
  await echo('unlocked');
  await waitCanvasExact(session, 'after the unlock');
});

test('an older viewer (no announcement) gets the video track and no channel', async (t) => {
  if (skipUnlessReady(t, ready)) return;
  const page = await viewers.newPage();
  await page.addInitScript(withoutRequestMembers, ['screen', 'screenEncodings']);
  const { viewer } = await connectViewer(host, viewers, desktop.origin, { control: true, files: false, viewer: page });
  await waitForProbePicture(viewer, probe, screen);
  const got = await seen(viewer);
  assert.deepEqual(got.tracks, ['video']);
  assert.equal(got.channels.includes('screen-v1'), false);
  assert.equal(await viewer.evaluate(() => document.getElementById('screen-picture').hidden), true);
  await viewer.close();
  await endShare(host);
});

// An older program answers "screen-channel" as every unknown operation: 404.
test('a program without the stream ("screen-channel" 404): today\'s video path', async (t) => {
  if (skipUnlessReady(t, ready)) return;
  await host.route('**/native/screen-channel', (route) => route.fulfill({ status: 404, body: '' }));
  try {
    const { viewer } = await connectViewer(host, viewers, desktop.origin, { control: true, files: false });
    await waitForProbePicture(viewer, probe, screen);
    const got = await seen(viewer);
    assert.deepEqual(got.tracks, ['video']);
    assert.equal(got.channels.includes('screen-v1'), false);
    await viewer.close();
    await endShare(host);
  } finally {
    await host.unroute('**/native/screen-channel');
  }
});

// The stream's first version on either side: an older viewer of the stream (no `screenEncodings`) or an
// older program (no `encodings` in its answer) gets PNG and fills, never the deflate stream, pixel-exact.
test('an older viewer or program of the stream: the first version\'s encodings, and the canvas exact', async (t) => {
  if (skipUnlessReady(t, ready)) return;
  const mixes = [
    { name: 'a viewer without screenEncodings', drop: ['screenEncodings'], answer: null },
    { name: 'a program whose answer names no encodings', drop: [], answer: { path: '/native/screen-v1', version: 1 } },
  ];
  for (const mix of mixes) {
    if (mix.answer) {
      await host.route('**/native/screen-channel', (route) =>
        route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(mix.answer) }));
    }
    try {
      const page = await viewers.newPage();
      if (mix.drop.length) await page.addInitScript(withoutRequestMembers, mix.drop);
      const { viewer } = await connectViewer(host, viewers, desktop.origin, { control: false, files: false, viewer: page });
      await waitForProbePicture(viewer, probe, screen);
      row += 1;
      await echo(`${mix.name} ${row}`);
      await waitCanvasExact(viewer, mix.name);
      const got = await seen(viewer);
      assert.ok(got.channels.includes('screen-v1'), `${mix.name}: ${JSON.stringify(got.channels)}`);
      assert.equal(got.encodings[5], undefined, `${mix.name}: ${JSON.stringify(got.encodings)}`);
      assert.ok(got.encodings[1] > 0, `${mix.name}: PNG rectangles ${JSON.stringify(got.encodings)}`);
      await viewer.close();
      await endShare(host);
    } finally {
      if (mix.answer) await host.unroute('**/native/screen-channel');
    }
  }
});

test('a share with system audio keeps the browser capture', async (t) => {
  if (skipUnlessReady(t, ready)) return;
  const { viewer } = await connectViewer(host, viewers, desktop.origin, { control: true, files: false, audio: true });
  await waitForProbePicture(viewer, probe, screen);
  const got = await seen(viewer);
  assert.ok(got.tracks.includes('video'), JSON.stringify(got.tracks));
  assert.equal(got.channels.includes('screen-v1'), false);
  await viewer.close();
  await endShare(host);
});

test('the emergency stop ends the stream session', async (t) => {
  if (skipUnlessReady(t, ready) || !session) return t.skip('no stream session');
  // A fresh stream session (the scenes above ended theirs).
  await session.close();
  const { viewer } = await connectViewer(host, viewers, desktop.origin, { control: true, files: false });
  assert.ok((await seen(viewer)).channels.includes('screen-v1'));
  pressKeys(desktop.xDisplay, 'ctrl+alt+shift+F12');
  await viewer.waitForFunction(() => document.getElementById('session').hidden, null, { timeout: 30000 });
  await host.waitForFunction(() => document.getElementById('share-presence').hidden);
  assert.doesNotMatch(await host.title(), /控制中/);
  const updates = (await seen(viewer)).updates;
  row += 1;
  await echo('after the stop');
  await new Promise((resolve) => setTimeout(resolve, 1000));
  assert.equal((await seen(viewer)).updates, updates);
});
