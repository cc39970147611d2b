// The desktop program's input channel (a WebSocket at /native/input-v1) against the real korvelin-desktop
// on Xvfb: who may open it, what its first message must carry, the answers and limits of its batches,
// a stop that cuts a long batch short, its close when the session ends, and the host page's use of it
// (and of "input" over fetch when the program does not offer it). Run under tests/support/netns.sh.
import { after, afterEach, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { request } from 'node:http';
import { waitFor } from '../support/desktop.mjs';
import { pointer, pressKeys, startProbe } from '../support/x11.mjs';
import { connectShare, startHostHarness, waitText } from './host-harness.mjs';

const screen = { width: 1280, height: 800 };
let harness;
let desktop;
let page;   // a plain page of the window's origin
const sessions = new Set();

before(async () => {
  harness = await startHostHarness({ screen });
  desktop = harness.desktop;
});

afterEach(async () => {
  for (const id of sessions) await desktop.native('stop', { id });
  sessions.clear();
  await harness.closePages();
  page = null;
});

after(async () => {
  await harness?.stop();
});

const newId = () => randomBytes(16).toString('base64url');

async function startSession(control = true) {
  const id = newId();
  const res = await desktop.native('start', { id, control });
  assert.equal(res.status, 204, 'start');
  sessions.add(id);
  return id;
}

async function plainPage() {
  page = await harness.context.newPage();
  await page.goto(desktop.origin + '/');
  return page;
}

// Opens a channel from the page (as window.ch) and sends the messages once it is open.
async function openChannel(messages = [], path = '/native/input-v1') {
  await page.evaluate(async ([path, messages]) => {
    const ws = new WebSocket(`ws://${location.host}${path}`);
    const ch = { ws, answers: [], closed: null };
    window.ch = ch;
    ws.addEventListener('message', (e) => ch.answers.push(JSON.parse(e.data).status));
    ws.addEventListener('close', (e) => { ch.closed = { code: e.code, at: performance.now() }; });
    await new Promise((resolve, reject) => {
      ws.addEventListener('open', resolve, { once: true });
      ws.addEventListener('close', () => reject(new Error('not opened')), { once: true });
    });
    for (const m of messages) ws.send(m);
  }, [path, messages]);
}

const answers = (n, timeout = 10000) =>
  page.waitForFunction((n) => window.ch.answers.length >= n, n, { timeout }).then(() => page.evaluate(() => window.ch.answers));
const closed = (timeout = 10000) =>
  page.waitForFunction(() => window.ch.closed, null, { timeout }).then(() => page.evaluate(() => window.ch.closed));
const send = (messages) => page.evaluate((messages) => { for (const m of messages) window.ch.ws.send(m); }, messages);
const hello = (id, key = desktop.key) => JSON.stringify({ key, id });

// The upgrade request a browser sends, with the given Host and Origin (null leaves the header out).
function handshake({ host, origin, upgrade = true }) {
  return new Promise((resolve, reject) => {
    const headers = { Host: host };
    if (origin !== null) headers.Origin = origin;
    if (upgrade) {
      Object.assign(headers, { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
        'Sec-WebSocket-Key': randomBytes(16).toString('base64') });
    }
    const req = request({ host: '127.0.0.1', port: desktop.port, path: '/native/input-v1', headers });
    req.on('upgrade', (res, socket) => { socket.destroy(); resolve({ status: res.statusCode, headers: res.headers }); });
    req.on('response', (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

test('the handshake: the Host and the Origin as the bridge checks them; no upgrade is the site\'s answer', async () => {
  const local = `127.0.0.1:${desktop.port}`;
  const cases = [
    { host: `localhost:${desktop.port}`, origin: desktop.origin, status: 403 },
    { host: local, origin: `http://localhost:${desktop.port}`, status: 403 },
    { host: local, origin: null, status: 403 },
    { host: local, origin: 'null', status: 403 },
    { host: local, origin: desktop.origin, status: 101 },
  ];
  for (const c of cases) {
    const got = await handshake(c);
    assert.equal(got.status, c.status, JSON.stringify(c));
    if (c.status === 403) assert.equal(got.body, '', 'a refusal has no body');
    else assert.equal(got.headers.server, 'Korvelin', 'no library banner');
  }
  // Without an upgrade the path is what it was before the channel existed: the site's, like /native/info.
  const plain = await handshake({ host: local, origin: desktop.origin, upgrade: false });
  const site = await fetch(`${desktop.origin}/native/info`);
  assert.equal(plain.status, site.status);
});

test('the first message carries the desktop key and names the current control session', async () => {
  await plainPage();
  const control = await startSession(true);
  const cases = [
    { name: 'no key', first: JSON.stringify({ id: control }), status: 403, code: 1008 },
    { name: 'key one character short', first: hello(control, desktop.key.slice(0, -1)), status: 403, code: 1008 },
    { name: 'key one character long', first: hello(control, desktop.key + 'A'), status: 403, code: 1008 },
    { name: 'another key', first: hello(control, (desktop.key[0] === 'A' ? 'B' : 'A') + desktop.key.slice(1)), status: 403, code: 1008 },
    { name: 'not JSON', first: '{"key":', status: 400, code: 1000 },
    { name: 'an id of no session', first: hello(newId()), status: 409, code: 1000 },
    { name: 'no id', first: JSON.stringify({ key: desktop.key }), status: 409, code: 1000 },
  ];
  for (const c of cases) {
    await openChannel([c.first]);
    assert.deepEqual(await answers(1), [c.status], c.name);
    assert.equal((await closed()).code, c.code, c.name);
  }
  // The key in the address counts for nothing: only the first message's key does.
  await openChannel([JSON.stringify({ id: control })], `/native/input-v1?key=${desktop.key}`);
  assert.deepEqual(await answers(1), [403], 'key in the address');
  // A session without control has no channel.
  await desktop.native('stop', { id: control });
  const view = await startSession(false);
  await openChannel([hello(view)]);
  assert.deepEqual(await answers(1), [409], 'session without control');
  await desktop.native('stop', { id: view });
  // The current control session: accepted and kept open.
  const id = await startSession(true);
  await openChannel([hello(id)]);
  assert.deepEqual(await answers(1), [204]);
  assert.equal(await page.evaluate(() => window.ch.closed), null);
  // A channel that says nothing is cut off after a few seconds.
  await openChannel([]);
  assert.notEqual((await closed(8000)).code, 1000);
  assert.deepEqual(await page.evaluate(() => window.ch.answers), []);
});

test('batches: the limits and answers of "input", in order, one at a time', async () => {
  await plainPage();
  const id = await startSession(true);
  const move = (x, y) => ({ kind: 'move', x, y });
  const batch = (events, extra = {}) => JSON.stringify({ id, events, ...extra });
  const many = (n) => Array.from({ length: n }, (_, i) => move(0.1 + i / 1000, 0.1));
  const cases = [
    [batch([move(0.25, 0.25)]), 204],
    [batch([]), 409],
    [batch(many(49)), 409],
    [batch(many(48)), 204],
    ['{"id":', 400],
    [JSON.stringify({ id, events: [{ kind: 'move', x: 'left' }] }), 400],
    [batch([move(0.5, 0.5), move(1.0000001, 0.5), move(0.75, 0.75)]), 409],   // stops at the bad event
    // The body limit of "input": 98304 bytes, anything after the first JSON value ignored.
    [batch([move(0.4, 0.6)]).padEnd(98304, ' '), 204],
  ];
  await openChannel([hello(id), ...cases.map(([m]) => m)]);
  assert.deepEqual(await answers(1 + cases.length), [204, ...cases.map(([, s]) => s)]);
  const p = pointer(desktop.xDisplay);
  assert.ok(Math.abs(p.x - 0.4 * screen.width) <= 2 && Math.abs(p.y - 0.6 * screen.height) <= 2, JSON.stringify(p));
  // Before that: the bad batch's first event landed, the events after the bad one did not.
  // One byte over the limit closes the channel without an answer. (The program's close frame says 1009, but
  // it closes before reading the rest of the message, so the browser may see the connection cut: 1006.)
  await send([batch([move(0.3, 0.3)]).padEnd(98305, ' ')]);
  assert.ok([1009, 1006].includes((await closed()).code));
  assert.equal((await page.evaluate(() => window.ch.answers)).length, 1 + cases.length);
  // A channel serves only the session it was opened for: a batch naming any other id answers 409, moves
  // nothing, and closes the channel (1008); what follows it is not read.
  await openChannel([hello(id), JSON.stringify({ id: newId(), events: [move(0.9, 0.9)] }), batch([move(0.2, 0.2)])]);
  assert.deepEqual(await answers(2), [204, 409]);
  assert.equal((await closed()).code, 1008);
  assert.deepEqual(await page.evaluate(() => window.ch.answers), [204, 409]);
  assert.deepEqual(pointer(desktop.xDisplay), p, 'the pointer stays where the last batch put it');
});

test('a stop ends a long batch between two records: the batch is answered 409, then the channel closes', async (t) => {
  // Only while this test runs: the headless browser's screen capture of a later test fails beside it.
  const probe = await startProbe(desktop.xDisplay, { x: 880, y: 450, width: 360, height: 300 });
  t.after(() => probe.stop());
  await plainPage();
  const id = await startSession(true);
  // The probe takes the focus with a click.
  await openChannel([hello(id), JSON.stringify({ id, events: [
    { kind: 'button', x: 1000 / screen.width, y: 550 / screen.height, button: 0, down: true },
    { kind: 'button', x: 1000 / screen.width, y: 550 / screen.height, button: 0, down: false }] })]);
  assert.deepEqual(await answers(2), [204, 204]);
  await waitFor(() => probe.buttons().length > 0, { what: 'the click on the probe' });
  // More distinct characters than the X server has spare keycodes: each remaps one, and a reused one
  // waits to settle first, so the batch takes seconds.
  let text = '';
  for (let c = 0x4E00; text.length < Math.floor(4096 / 3); c++) text += String.fromCharCode(c);   // 4095 bytes
  const before = probe.texts().length;
  await send([JSON.stringify({ id, events: [{ kind: 'text', text }] })]);
  let seen = [];
  await waitFor(async () => {
    seen = await page.evaluate(() => window.ch.answers);
    return probe.texts().length - before >= 20;
  }, { limitMs: 20000, what: () => `the first characters at the probe (answers ${seen}, probe ${probe.events.slice(-5)})` });
  const stopped = await desktop.native('stop', { id });
  assert.equal(stopped.status, 204);
  assert.deepEqual(await answers(3, 10000), [204, 204, 409]);
  assert.equal((await closed(5000)).code, 1000);
  const typed = probe.texts().slice(before);
  await new Promise((resolve) => setTimeout(resolve, 500));
  assert.equal(probe.texts().slice(before), typed, 'nothing typed after the answer');
  // Cut short; what arrived is the text's own characters (under load the X server may see a remapped keycode
  // late, so their order is the injector's concern, not the channel's).
  assert.ok(typed.length < text.length, `typed ${typed.length} of ${text.length}`);
  assert.ok([...typed].every((c) => text.includes(c)), `only the text's characters: ${typed.slice(0, 40)}`);
});

test('the channel closes when its session ends: bridge stop, emergency hotkey, expiry', async () => {
  await plainPage();
  const cases = [
    { name: 'stop', end: (id) => desktop.native('stop', { id }), within: 2000 },
    { name: 'hotkey', end: async () => pressKeys(desktop.xDisplay, 'ctrl+alt+shift+F12'), within: 2000 },
    { name: 'expiry', end: async () => {}, within: 8000 },   // nobody renews: over after 5 s
  ];
  for (const c of cases) {
    const id = await startSession(true);
    await openChannel([hello(id)]);
    assert.deepEqual(await answers(1), [204], c.name);
    const started = await page.evaluate(() => performance.now());
    await c.end(id);
    const end = await closed(c.within + 2000);
    assert.equal(end.code, 1000, c.name);
    assert.ok(end.at - started <= c.within, `${c.name}: closed after ${end.at - started} ms`);
    // The session is gone for "input" too.
    const input = await desktop.native('input', { id, events: [{ kind: 'move', x: 0.5, y: 0.5 }] });
    assert.equal(input.status, 409, c.name);
    sessions.delete(id);
  }
});

// Runs in the host page before it starts: keeps every WebSocket it opens (with what it sends and gets)
// and the paths of its native calls.
function recordTransport() {
  window.sockets = [];
  window.nativeCalls = [];
  const Original = window.WebSocket;
  window.WebSocket = class extends Original {
    constructor(url, ...rest) {
      super(url, ...rest);
      const record = { url: String(url), sent: [], received: 0, closed: false };
      window.sockets.push(record);
      this.addEventListener('message', () => { record.received++; });
      this.addEventListener('close', () => { record.closed = true; });
      const send = this.send.bind(this);
      this.send = (data) => { record.sent.push(data); send(data); };
    }
  };
  const fetch = window.fetch;
  window.fetch = (url, ...rest) => {
    window.nativeCalls.push(new URL(url, location.href).pathname);
    return fetch(url, ...rest);
  };
}

test('the host page sends input over the channel when offered, over "input" when not', async () => {
  await harness.context.addInitScript(recordTransport);
  for (const offered of [true, false]) {
    // As a program without the channel answers: 404 for an unknown operation.
    const older = (route) => route.fulfill({ status: 404, body: '' });
    if (!offered) await harness.context.route('**/native/input-channel', older);
    const { host, viewer } = await connectShare(harness, { control: true });
    await waitText(host, 'share-status', '会话已连接 · 正在共享屏幕', 60000).catch(async (error) => {
      throw new Error(`${error.message}; status ${JSON.stringify(await host.evaluate(() => document.getElementById('share-status').textContent))}`);
    });
    const moveTo = async (fx, fy) => {
      await viewer.evaluate((m) => window.viewer.send('input-v1', [m]), JSON.stringify({ kind: 'move', x: fx, y: fy }));
      await waitFor(() => {
        const p = pointer(desktop.xDisplay);
        return Math.abs(p.x - fx * screen.width) <= 2 && Math.abs(p.y - fy * screen.height) <= 2;
      }, { what: `the pointer at ${fx},${fy}` });
    };
    await moveTo(0.2, 0.3);
    const inputCalls = () => host.evaluate(() => window.nativeCalls.filter((p) => p === '/native/input').length);
    if (offered) {
      // The channel opens with the first input and answers its hello; from then on batches take it.
      await host.waitForFunction(() => window.sockets[0]?.received >= 1);
      const before = await inputCalls();
      await moveTo(0.6, 0.4);
      await moveTo(0.3, 0.7);
      assert.equal(await inputCalls(), before, 'no "input" calls once the channel is open');
      const [socket] = await host.evaluate(() => window.sockets);
      assert.equal(socket.url, `ws://127.0.0.1:${desktop.port}/native/input-v1`, 'no key in the address');
      assert.equal(JSON.parse(socket.sent[0]).key, desktop.key, 'the key in the first message');
      assert.equal(socket.sent.length, 3);
      assert.equal(socket.received, 3);
    } else {
      await moveTo(0.6, 0.4);
      assert.deepEqual(await host.evaluate(() => window.sockets), [], 'no channel opened');
      assert.equal(await inputCalls(), 2);
    }
    // Ending the share stops its session, and the program closes the channel.
    await host.click('#end-share');
    await waitText(host, 'share-status', '共享已停止。');
    if (offered) await host.waitForFunction(() => window.sockets[0].closed, null, { timeout: 5000 });
    await harness.closePages();
    if (!offered) await harness.context.unroute('**/native/input-channel', older);
  }
});
