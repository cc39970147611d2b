// The real Korvelin program under Wine, black box. The test build differs from Korvelin.exe only in its
// window host, which opens the window address the way a browser would and hands it over through a file.
// Everything else is driven over HTTP from Linux, through the program's own local server and native
// bridge; a small Win32 probe in the same Wine session reads the pointer, decodes frames and closes the
// window. Needs the windows build (KORVELIN_WINDOWS_BUILD, default build/windows) and tools/wine-run.sh.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openWebSocket } from '../support/websocket.mjs';
import { decodePNG, parse, reader, settle } from '../support/screen-stream.mjs';
import { build, DesktopRun, probe, probeExe, request, scriptedProgram as program, until, wineRun, winePrefix,
  windowsPath } from '../support/wine-desktop.mjs';
import { sleep, token } from '../support/process.mjs';

const korvelin = path.join(build, 'src/desktop/Korvelin.exe');
const fakeRuntime = path.join(build, 'tests/windows/EmbeddedBrowserWebView.dll');

// The error box text of a window that cannot be opened.
const windowFailureText = '无法打开窗口。请安装或更新 Microsoft Edge WebView2 Runtime 后重试。';

// The input records the system takes while it runs, as a probe's low-level hooks see them, one line each.
function recordInput() {
  const child = spawn(wineRun, [`--prefix=${winePrefix}`, probeExe, 'record', '600']);
  const recorder = { lines: [], child };
  let rest = '', stderr = '', waiters = [];
  recorder.ready = new Promise((resolve, reject) => {
    recorder.started = resolve;
    child.on('exit', (code) => reject(new Error(`probe record ended (${code}): ${stderr}`)));
  });
  recorder.ready.catch(() => {});
  child.on('exit', () => { for (const wake of waiters.splice(0)) wake(); });
  child.stderr.on('data', (d) => { stderr += d; });
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => {
    const lines = (rest + d).split(/\r?\n/);
    rest = lines.pop();
    for (const line of lines) {
      if (line === 'ready') recorder.started();
      else if (line) recorder.lines.push(line);
    }
    for (const wake of waiters.splice(0)) wake();
  });
  // Resolves as soon as there are n lines; records that never come fail after a generous limit.
  recorder.seen = async (n) => {
    const end = Date.now() + 30000;
    while (recorder.lines.length < n) {
      if (child.exitCode !== null) throw new Error(`probe record ended: ${stderr}`);
      if (Date.now() > end) throw new Error(`${recorder.lines.length} input records, expected at least ${n}`);
      await new Promise((resolve) => { waiters.push(resolve); setTimeout(resolve, 1000); });
    }
  };
  // Resolves once the lines have stopped coming for a second.
  recorder.quiet = async () => {
    for (let n = -1; n !== recorder.lines.length;) {
      n = recorder.lines.length;
      await sleep(1000);
    }
    return recorder.lines.slice();
  };
  recorder.stop = () => new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    child.on('exit', resolve);
    child.stdin.end();
  });
  return recorder;
}

test('Korvelin under Wine: admission, a control session, a frame, and the profile across a restart', async (t) => {
  for (const f of [program, probeExe, wineRun]) assert.ok(fs.existsSync(f), `missing ${f}`);
  const run = new DesktopRun();
  t.after(() => run.kill());
  await run.ready();

  await t.test('only the window origin with the key of this run gets through', async () => {
    const host = run.host, origin = run.origin, key = run.key;
    const cases = [
      [{ Host: host, Origin: origin, 'X-Desktop-Key': key }, 200],
      [{ Host: host, Origin: origin, 'X-Desktop-Key': token(32) }, 403],
      [{ Host: host, Origin: origin }, 403],
      [{ Host: host, 'X-Desktop-Key': key }, 403],
      [{ Host: host, Origin: `http://localhost:${run.port}`, 'X-Desktop-Key': key }, 403],
      [{ Host: `localhost:${run.port}`, Origin: origin, 'X-Desktop-Key': key }, 403],
      [{ Host: '127.0.0.1', Origin: origin, 'X-Desktop-Key': key }, 403],
    ];
    for (const [headers, status] of cases) {
      const r = await request(run.port, 'POST', '/native/info', headers, '{}');
      assert.equal(r.status, status, JSON.stringify(headers));
      if (status === 403) assert.equal(r.body.length, 0);
    }
    const page = await request(run.port, 'GET', '/desktop/', { Host: `localhost:${run.port}` });
    assert.equal(page.status, 403);
    const info = await run.json('info');
    assert.equal(info.monitors, 1);
    assert.equal(info.armed, false);
    assert.equal(info.hotkey, true);
    // No platform name: the host page keeps every one of its Windows texts as written.
    assert.deepEqual(Object.keys(info).sort(), ['armed', 'hotkey', 'monitors']);
    // The window is asked for attention and told to stop, behind the same admission.
    for (const on of [true, false]) assert.equal((await run.native('attention', { on })).status, 204);
  });

  await t.test('a control session moves the pointer of the Wine desktop', async (c) => {
    const [w, h] = (await probe('screen')).split(' ').map(Number);
    const id = token(16);
    assert.equal((await run.native('start', { id, control: true })).status, 204);
    // A failure here must not leave the control session running for the next subtests.
    c.after(() => run.native('stop', { id }).catch(() => {}));
    // Absolute input spans 0..65535 over the screen; the system rounds the last step either way.
    for (const [x, y] of [[0, 0], [1, 1], [0.5, 0.25], [0.1, 0.9]]) {
      const events = [{ kind: 'move', x: 0.3, y: 0.3 }, { kind: 'move', x, y }];
      // A session ends 5 s after its last renewal, and a probe run under Wine can take that long: renew
      // right before each batch, as the page does every 500 ms.
      assert.equal((await run.native('renew', { id })).status, 204);
      assert.equal((await run.native('input', { id, events })).status, 204);
      // Wine's GetCursorPos answers wineserver's cached position for a while after a change, and the echo of
      // a warp can set that cache back for a moment: ask until the position is the one sent. A move that
      // was lost never gets there and fails at the limit.
      const ex = Math.floor(Math.round(x * 65535) * w / 65536), ey = Math.floor(Math.round(y * 65535) * h / 65536);
      let last = '';
      const end = Date.now() + 20000;
      for (;;) {
        last = await probe('cursor');
        const [px, py] = last.split(' ').map(Number);
        if (Math.abs(px - ex) <= 1 && Math.abs(py - ey) <= 1) break;
        assert.ok(Date.now() < end, `(${x}, ${y}) -> ${last}, expected ${ex},${ey}`);
        await sleep(100);
      }
    }
    // While the session has control, the notice is shown topmost without ever being the active window; it
    // goes with the session.
    const notice = async (want) => {
      const end = Date.now() + 20000;
      for (let last = ''; ; await sleep(100)) {
        assert.equal((await run.native('renew', { id })).status, want.startsWith('1') ? 204 : 410);
        last = await probe('shown', 'KorvelinControlNotice').catch((e) => String(e));
        if (last === want) return;
        assert.ok(Date.now() < end, `the notice reads ${last}, expected ${want}`);
      }
    };
    await notice('1 1 1 0');
    assert.equal((await run.native('stop', { id })).status, 204);
    await notice('0 1 1 0');
    assert.equal((await run.native('input', { id, events: [{ kind: 'move', x: 0, y: 0 }] })).status, 409);
  });

  await t.test('a trusted device gets a native frame that decodes', async () => {
    await run.json('pair-reset');
    const challenge = { invitation: 'RD1.' + token(32), nonce: token(16), phase: 'answer', sdp: 'v=0\r\n' };
    const proof = await run.json('device-sign', challenge);
    await run.json('device-trust', { ...challenge, proof });
    assert.equal((await run.native('device-arm')).status, 204);
    const id = token(16);
    assert.equal((await run.native('unattended-start', { ...challenge, proof, id, control: true })).status, 204);
    const frame = await run.native('frame', { id, width: 640, height: 480 });
    assert.equal(frame.status, 200);
    assert.equal(frame.headers['content-type'], 'image/jpeg');
    const file = path.join(run.dir, 'frame.jpg');
    fs.writeFileSync(file, frame.body);
    const [w, h] = (await probe('decode', windowsPath(file))).split(' ').map(Number);
    assert.ok(w <= 640 && h <= 480 && (w === 640 || h === 480), `frame ${w}x${h}`);
    assert.equal((await run.native('device-disarm')).status, 204);
    assert.equal((await run.native('frame', { id, width: 640, height: 480 })).status, 403);
  });

  // The profile written above (pair code and trusted device) is read back by the next start.
  const profile = await run.json('profile');
  assert.match(profile.hostKey, /^RD2\./);
  assert.equal(await run.close(), 0);

  await t.test('the profile survives a restart of the program', async () => {
    const again = new DesktopRun();
    t.after(() => again.kill());
    await again.ready();
    assert.notEqual(again.key, run.key);
    assert.deepEqual(await again.json('profile'), profile);
    assert.equal(await again.close(), 0);
  });
});

// The input channel the program offers its host page ("input-channel"): a WebSocket admitted by the window's
// origin and, in its first message, this run's key and a control session; then batches answered as "input"
// answers them. A probe's low-level hooks see each record that reaches the system.
test('Korvelin under Wine: the input channel', async (t) => {
  for (const f of [program, probeExe, wineRun]) assert.ok(fs.existsSync(f), `missing ${f}`);
  const run = new DesktopRun();
  t.after(() => run.kill());
  await run.ready();
  const offer = await run.json('input-channel');
  assert.deepEqual(offer, { path: '/native/input-v1', version: 1 });
  const open = async ({ host = run.host, origin = run.origin } = {}) => {
    const ws = await openWebSocket({ port: run.port, path: offer.path, host, origin });
    if (ws.refused === undefined) t.after(() => ws.socket.destroy());
    return ws;
  };
  const hello = (id, key = run.key) => JSON.stringify({ key, id });
  const statuses = async (ws, n) => (await ws.received(n)).map((m) => JSON.parse(m).status);
  // A control session and a channel for it, the session stopped at the end of the case `c`.
  const session = async (c) => {
    const id = token(16);
    assert.equal((await run.native('start', { id, control: true })).status, 204);
    c.after(() => run.native('stop', { id }).catch(() => {}));  // gone with the program at the end
    const ws = await open();
    ws.send(hello(id));
    assert.deepEqual(await statuses(ws, 1), [204]);
    return { id, ws };
  };

  await t.test('the handshake and the first message are checked as the bridge checks a call', async () => {
    for (const [what, headers, status] of [
      ['the window origin', {}, 101],
      ['origin localhost', { origin: `http://localhost:${run.port}` }, 403],
      ['no origin', { origin: null }, 403],
      ['host localhost', { host: `localhost:${run.port}` }, 403],
    ]) {
      const ws = await open(headers);
      if (status === 101) {
        assert.equal(ws.refused, undefined, what);
        assert.equal(ws.headers.server, 'Korvelin', 'no library banner');
        ws.close();
        assert.equal(await ws.closed, 1000);
      } else {
        assert.deepEqual([ws.refused, ws.body], [status, ''], what);
      }
    }
    const control = token(16), view = token(16);
    assert.equal((await run.native('start', { id: control, control: true })).status, 204);
    const first = async (text) => {
      const ws = await open();
      ws.send(text);
      return [...(await statuses(ws, 1)), await ws.closed];
    };
    for (const [what, text, answer] of [
      ['no key', JSON.stringify({ id: control }), [403, 1008]],
      ['another key', hello(control, token(32)), [403, 1008]],
      ['the key one character short', hello(control, run.key.slice(0, -1)), [403, 1008]],
      ['an id of no session', hello(token(16)), [409, 1000]],
      ['not JSON', '{"key":', [400, 1000]],
    ]) assert.deepEqual(await first(text), answer, what);
    assert.equal((await run.native('stop', { id: control })).status, 204);
    assert.deepEqual(await first(hello(control)), [409, 1000], 'a stopped session');
    // A session without control has no channel.
    assert.equal((await run.native('start', { id: view, control: false })).status, 204);
    assert.deepEqual(await first(hello(view)), [409, 1000], 'a session without control');
    assert.equal((await run.native('stop', { id: view })).status, 204);
  });

  const recorder = recordInput();
  t.after(() => recorder.stop());
  await recorder.ready;
  const [w, h] = (await probe('screen')).split(' ').map(Number);
  // Where an absolute move to (x, y) puts the pointer; the system rounds the last step either way.
  const at = (x, y) => [Math.floor(Math.round(x * 65535) * w / 65536), Math.floor(Math.round(y * 65535) * h / 65536)];
  const sameRecord = (seen, want) => {
    const [a, b] = [seen.split(' '), want.split(' ')];
    if (a[0] !== 'move' || b[0] !== 'move') return seen === want;
    return Math.abs(a[1] - b[1]) <= 1 && Math.abs(a[2] - b[2]) <= 1;
  };
  const unit = (c) => `char ${c.charCodeAt(0).toString(16).padStart(4, '0')}`;

  await t.test('batches reach the system record by record, in order, each answered as "input" answers it', async (c) => {
    const { id, ws } = await session(c);
    const move = (x, y) => ({ kind: 'move', x, y });
    const key = (code, down) => ({ kind: 'key', code, down });
    // The middle button: a click that lands on a window does nothing there.
    const middle = (x, y, down) => ({ kind: 'button', x, y, button: 1, down });
    const batches = [
      [[move(0.25, 0.5), key('KeyA', true), key('KeyA', false), { kind: 'text', text: '中b' },
        key('ArrowLeft', true), key('ArrowLeft', false)], 204,
      ['move ' + at(0.25, 0.5).join(' '), 'key 41 down', 'key 41 up', `${unit('中')} down`, `${unit('中')} up`,
        `${unit('b')} down`, `${unit('b')} up`, 'key 25 down', 'key 25 up']],
      [[middle(0.75, 0.25, true), middle(0.7, 0.3, false), { kind: 'wheel', x: 0.5, y: 0.5, wheel: 120, pan: 0 }], 204,
        ['move ' + at(0.75, 0.25).join(' '), 'button middle down', 'move ' + at(0.7, 0.3).join(' '),
          'button middle up', 'move ' + at(0.5, 0.5).join(' '), 'wheel 120']],
      // A bad event ends its batch there: what came before it stays sent, nothing after it is.
      [[move(0.1, 0.9), move(1.0000001, 0.5), key('KeyB', true)], 409, ['move ' + at(0.1, 0.9).join(' ')]],
      [[key('KeyB', true), key('KeyB', false)], 204, ['key 42 down', 'key 42 up']],
    ];
    const before = recorder.lines.length;
    for (const [events] of batches) ws.send(JSON.stringify({ id, events }));
    assert.deepEqual(await statuses(ws, 1 + batches.length), [204, ...batches.map(([, status]) => status)]);
    const want = batches.flatMap(([, , records]) => records);
    // The hooks see the records a little after the answers: wait for all of them, then for any extra.
    await recorder.seen(before + want.length);
    const seen = (await recorder.quiet()).slice(before);
    assert.equal(seen.length, want.length, seen.join(', '));
    seen.forEach((record, i) => assert.ok(sameRecord(record, want[i]), `record ${i}: ${seen.join(', ')}`));
    assert.equal((await run.native('stop', { id })).status, 204);
    assert.equal(await ws.closed, 1000);
  });

  await t.test('a stop during a long batch ends it between two events: 409, then the channel closes', async (c) => {
    const { id, ws } = await session(c);
    // Each event's records go to the system in one call; a stop is let in between two calls. Every event
    // types its own character many times, so what arrived shows where the batch ended.
    const chars = 'abcdefghijklmnopqrstuvwxyz0123456789', n = 2000;
    const events = [...chars].map((c) => ({ kind: 'text', text: c.repeat(n) }));
    const before = recorder.lines.length;
    ws.send(JSON.stringify({ id, events }));
    await recorder.seen(before + 1);
    assert.equal((await run.native('stop', { id })).status, 204);
    assert.deepEqual(await statuses(ws, 2), [204, 409]);
    assert.equal(await ws.closed, 1000);
    const seen = (await recorder.quiet()).slice(before);
    const done = seen.length / (2 * n);
    c.diagnostic(`${done} of ${chars.length} events before the stop`);
    assert.ok(Number.isInteger(done) && done >= 1 && done < chars.length,
      `${seen.length} records: whole events only, and not all of them`);
    const want = [...chars.slice(0, done)].flatMap((c) => Array(n).fill([`${unit(c)} down`, `${unit(c)} up`]).flat());
    const first = seen.findIndex((record, i) => record !== want[i]);
    assert.equal(first, -1, `record ${first}: ${seen[first]}, expected ${want[first]}`);
    assert.equal((await run.native('input', { id, events: [{ kind: 'move', x: 0.5, y: 0.5 }] })).status, 409);
  });

  // Closing the window with a channel open: the program ends in order, and the channel with it.
  const { ws } = await session(t);
  assert.equal(await run.close(), 0);
  await ws.closed;
});

// A top-most window of one colour drawn by a probe, kept until stop(); resolves once the screen shows it.
async function paintWindow(colour, [x, y, w, h]) {
  const child = spawn(wineRun, [`--prefix=${winePrefix}`, probeExe, 'paint', colour, String(x), String(y), String(w),
    String(h)]);
  let out = '', err = '';
  child.stderr.on('data', (d) => { err += d; });
  child.stdout.on('data', (d) => { out += d; });
  const stop = () => new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    child.on('exit', resolve);
    child.stdin.end();
  });
  try {
    await until(() => {
      if (child.exitCode !== null) throw new Error(`probe paint ended (${child.exitCode}): ${err}`);
      return out.includes('ready') ? true : undefined;
    }, `the ${colour} window`);
  } catch (e) {
    await stop();
    throw e;
  }
  return { stop };
}

// The screen stream the program offers its host page ("screen-channel"): under Wine the source takes its GDI
// path (Wine has no Desktop Duplication), so what is drawn with GDI arrives, found by the tile compare.
test('Korvelin under Wine: the screen channel', async (t) => {
  for (const f of [program, probeExe, wineRun]) assert.ok(fs.existsSync(f), `missing ${f}`);
  const run = new DesktopRun();
  t.after(() => run.kill());
  await run.ready();
  const offer = await run.json('screen-channel');
  assert.deepEqual(offer, { path: '/native/screen-v1', version: 1 });
  const [sw, sh] = (await probe('screen')).split(' ').map(Number);
  const open = async ({ host = run.host, origin = run.origin } = {}) => {
    const ws = await openWebSocket({ port: run.port, path: offer.path, host, origin });
    if (ws.refused === undefined) t.after(() => ws.socket.destroy());
    return ws;
  };
  const hello = (id, { key = run.key, width = 1920, height = 1080 } = {}) => JSON.stringify({ key, id, width, height });
  const session = async (c, control = true) => {
    const id = token(16);
    assert.equal((await run.native('start', { id, control })).status, 204);
    c.after(() => run.native('stop', { id }).catch(() => {}));
    return id;
  };
  // The answer to a first message, and how the channel then closed.
  const first = async (text) => {
    const ws = await open();
    ws.send(text);
    const [answer] = await ws.received(1);
    return [JSON.parse(answer).status, await ws.closed];
  };

  await t.test('the handshake and the hello are checked as the input channel checks them', async (c) => {
    for (const [what, headers] of [
      ['origin localhost', { origin: `http://localhost:${run.port}` }],
      ['no origin', { origin: null }],
      ['host localhost', { host: `localhost:${run.port}` }],
    ]) {
      const ws = await open(headers);
      assert.deepEqual([ws.refused, ws.body], [403, ''], what);
    }
    const id = await session(c, false);
    for (const [what, text, answer] of [
      ['no key', JSON.stringify({ id, width: 1920, height: 1080 }), [403, 1008]],
      ['another key', hello(id, { key: token(32) }), [403, 1008]],
      ['an id of no session', hello(token(16)), [409, 1000]],
      ['a box below the smallest capture size', hello(id, { width: 319, height: 240 }), [400, 1000]],
      ['a box above the largest', hello(id, { width: 1921, height: 1080 }), [400, 1000]],
      ['not JSON', '{"key":', [400, 1000]],
    ]) assert.deepEqual(await first(text), answer, what);
  });

  await t.test('a window drawn on the screen arrives pixel for pixel, then only what changed', async (c) => {
    const place = [96, 64, 160, 96];
    const blue = await paintWindow('2040c0', place);
    c.after(() => blue.stop());
    const id = await session(c, true);
    const ws = await open();
    ws.send(hello(id));
    assert.deepEqual((await ws.received(1)).map((m) => JSON.parse(m).status), [204]);
    const r = reader(ws);
    await r.until((x) => x.updates.length >= 1, 'the first update', 30000);
    const whole = r.updates[0];
    // The box is larger than the Wine screen: never enlarged.
    assert.deepEqual([whole.whole, whole.sequence, whole.width, whole.height], [true, 1, sw, sh]);
    const inside = ([x, y, w, h]) => [x + 2, y + 2, w - 4, h - 4];
    const filled = (area, rgb) => {
      const px = r.picture.area(...area);
      for (let i = 0; i < px.length; i += 3) if (px[i] !== rgb[0] || px[i + 1] !== rgb[1] || px[i + 2] !== rgb[2]) return false;
      return true;
    };
    await r.until(() => filled(inside(place), [0x20, 0x40, 0xc0]), 'the blue window in the picture');
    await settle(r);

    // A second window over part of the screen: an update of the tiles around it, not the whole screen.
    const before = r.updates.length;
    const second = [400, 200, 120, 80];
    const yellow = await paintWindow('e0c020', second);
    c.after(() => yellow.stop());
    await r.until(() => filled(inside(second), [0xe0, 0xc0, 0x20]), 'the yellow window in the picture');
    const later = r.updates.slice(before);
    assert.ok(later.every((u) => !u.whole), 'no whole update');
    for (const u of later) {
      for (const rect of u.rects) {
        assert.ok(rect.x >= Math.floor(second[0] / 32) * 32 - 64 && rect.x + rect.width <= second[0] + second[2] + 96 &&
          rect.y >= Math.floor(second[1] / 32) * 32 - 64 && rect.y + rect.height <= second[1] + second[3] + 96,
        `rectangle ${JSON.stringify({ ...rect, data: undefined })} far from the change`);
      }
    }
    assert.ok(filled(inside(place), [0x20, 0x40, 0xc0]), 'the blue window stays');

    // The pointer moved by the control session into the yellow window arrives as a cursor position in
    // picture pixels.
    const [fx, fy] = [(second[0] + second[2] / 2) / sw, (second[1] + second[3] / 2) / sh];
    assert.equal((await run.native('input', { id, events: [{ kind: 'move', x: fx, y: fy }] })).status, 204);
    const want = [Math.floor(Math.round(fx * 65535) * sw / 65536), Math.floor(Math.round(fy * 65535) * sh / 65536)];
    await r.until((x) => x.cursor.some((m) => m.kind === 3 && Math.abs(m.x - want[0]) <= 1 && Math.abs(m.y - want[1]) <= 1),
      `the pointer at ${want}`, 30000);
    // Under Wine the program's GetCursorInfo reports no cursor in this run, so the shape comes as hidden
    // here; the image itself is checked in platform_win_test, over a window of the test's own process.
    const shapes = r.cursor.filter((m) => m.kind === 2);
    assert.ok(shapes.length >= 1, 'a cursor shape');
    c.diagnostic(`cursor shapes ${shapes.map((m) => `${m.width}x${m.height}@${m.hotX},${m.hotY}`).join(' ')}; ` +
      `updates after the second window: ${later.map((u) => u.rects.map((x) => `${x.x},${x.y} ${x.width}x${x.height}:${x.encoding}`).join(' ')).join(' | ')}`);
    for (const s of shapes.filter((m) => m.width > 0)) {
      const png = decodePNG(s.png);
      assert.deepEqual([png.width, png.height, png.channels], [s.width, s.height, 4]);
      assert.ok(s.hotX < s.width && s.hotY < s.height, 'the hot spot inside the image');
    }

    // A message naming another session closes the channel (409, then 1008); the program serves on.
    ws.send(JSON.stringify({ id: token(16), ack: r.updates.at(-1).sequence }));
    assert.equal(await ws.closed, 1008);
    assert.equal(JSON.parse(ws.messages.at(-1)).status, 409);
    assert.equal((await run.native('renew', { id })).status, 204);
  });

  await t.test('the channel closes when its session stops', async (c) => {
    const id = await session(c, false);
    const ws = await open();
    ws.send(hello(id, { width: 640, height: 480 }));
    assert.deepEqual((await ws.received(1)).map((m) => JSON.parse(m).status), [204]);
    const r = reader(ws);
    await r.until((x) => x.updates.length >= 1, 'the first update', 30000);
    const u = r.updates[0];
    assert.ok(u.width <= 640 && u.height <= 480 && (u.width === 640 || u.height === 480), `fitted ${u.width}x${u.height}`);
    assert.equal((await run.native('stop', { id })).status, 204);
    assert.equal(await ws.closed, 1000);
  });

  assert.equal(await run.close(), 0);
});

// Wine has no WebView2 runtime, so the real Korvelin.exe takes its failure path: it finds no runtime, shows
// the error box once, and ends with status 0 after the box is dismissed.
test('Korvelin.exe without a WebView2 runtime: one error box, then an orderly end', async (t) => {
  assert.ok(fs.existsSync(korvelin), `missing ${korvelin}`);
  const run = new DesktopRun(korvelin);
  t.after(() => run.kill());
  let text = null;
  for (let i = 0; i < 600 && text === null && run.child.exitCode === null; i++) {
    text = await probe('dialog').catch(() => null);
    if (text === null) await sleep(100);
  }
  assert.equal(text, windowFailureText);
  // A second box would keep the process alive; it ends once the one box is dismissed.
  assert.equal(await run.exited, 0);
});

// The WebView2 window host of the real Korvelin.exe, on a stand-in for the runtime's client DLL registered
// where the installed Evergreen runtime registers itself. The stand-in logs every call it receives.
test('Korvelin.exe window host on a stand-in WebView2 runtime', async (t) => {
  assert.ok(fs.existsSync(fakeRuntime), `missing ${fakeRuntime}`);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-runtime-'));
  // EdgeUpdate's client ids of the channels that carry the runtime.
  const channels = {
    stable: '{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}',
    beta: '{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}',
    dev: '{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}',
    canary: '{65C35B14-6C1D-4122-AC46-7148CC9D6497}',
  };
  const key = (channel) => `HKCU\\Software\\Microsoft\\EdgeUpdate\\ClientState\\${channels[channel]}`;
  const reg = (...args) => new Promise((resolve, reject) =>
    execFile(wineRun, [`--prefix=${winePrefix}`, 'reg', ...args], (err) => (err ? reject(err) : resolve())));
  // A runtime folder holding the stand-in.
  const folder = (name) => {
    const bin = path.join(dir, name, 'EBWebView', 'x64');
    fs.mkdirSync(bin, { recursive: true });
    fs.copyFileSync(fakeRuntime, path.join(bin, 'EmbeddedBrowserWebView.dll'));
    return windowsPath(path.join(dir, name));
  };
  // Registers a runtime folder of this version for the channel.
  const install = async (version, channel = 'stable') =>
    reg('add', key(channel), '/v', 'EBWebView', '/t', 'REG_SZ', '/d', folder(path.join(channel, version)), '/f');
  const uninstall = async () => {
    for (const channel of Object.keys(channels)) await reg('delete', key(channel), '/f').catch(() => {});
  };
  t.after(async () => {
    await uninstall();
    fs.rmSync(dir, { recursive: true, force: true });
  });
  const logFile = path.join(dir, 'calls.log');
  // The calls the stand-in received, and apart from them the DLL each environment creation ran in.
  const lines = () => (fs.existsSync(logFile) ? fs.readFileSync(logFile, 'utf8').split('\n').filter(Boolean) : []);
  const calls = () => lines().filter((l) => !l.startsWith('runtime '));
  const runtimes = () => lines().filter((l) => l.startsWith('runtime ')).map((l) => l.slice(8).toLowerCase());
  const dllIn = (name) => `${windowsPath(path.join(dir, name))}\\EBWebView\\x64\\EmbeddedBrowserWebView.dll`.toLowerCase();
  // The navigation, or the first sign that the start went wrong: a handler the runtime could not call.
  const navigation = async () => {
    const line = await until(() => calls().find((l) => l.startsWith('navigate ') || l.startsWith('handler ')),
      'navigation');
    assert.match(line, /^navigate /);
    return line.slice(9);
  };
  const start = (env = {}) => {
    fs.rmSync(logFile, { force: true });
    return new DesktopRun(korvelin, { KORVELIN_FAKE_WEBVIEW2_LOG: windowsPath(logFile), ...env });
  };
  const windowState = async () => {
    const [size, title] = (await probe('window', 'KorvelinWindow')).split('\n');
    const [ow, oh, cw, ch] = size.split(' ').map(Number);
    return { ow, oh, cw, ch, title };
  };

  await t.test('opens the page in the browser control and follows the window', async () => {
    await uninstall();
    await install('120.0.2210.91');
    const run = start();
    t.after(() => run.kill());
    const address = await navigation();
    const win = await windowState();
    assert.equal(win.title, '沃岚 · 远程控制');
    assert.equal(win.ow, 1130);
    // The height is 890 unless the screen is smaller; the system then limits it to the screen.
    assert.ok(win.oh === 890 || win.oh < 890, `height ${win.oh}`);
    const log = calls();
    assert.match(log[0], /^environment 1 0 no-options C:\\users\\[^\\]+\\AppData\\Roaming\\Korvelin\\WebView2$/);
    assert.deepEqual(log.slice(1, 5), [`controller ${win.title}`, 'devtools 0', 'contextmenus 0',
      `bounds 0 0 ${win.cw} ${win.ch}`]);
    // The address is this run's: its key opens the native bridge of the program behind the window.
    const m = /^http:\/\/127\.0\.0\.1:(\d+)\/desktop\/#([A-Za-z0-9_-]{43})$/.exec(address);
    assert.ok(m, address);
    const info = await request(Number(m[1]), 'POST', '/native/info',
      { Host: `127.0.0.1:${m[1]}`, Origin: `http://127.0.0.1:${m[1]}`, 'X-Desktop-Key': m[2] }, '{}');
    assert.equal(info.status, 200);

    // The content follows the window's size; the window keeps its minimum size.
    for (const [w, h] of [[800, 600], [100, 100]]) {
      const before = calls().length;
      await probe('resize', 'KorvelinWindow', String(w), String(h));
      // Wine hands the new size to the window through the X server: ask until it is there.
      const want = w === 100 ? [470, 480] : [w, h];
      let now;
      for (const end = Date.now() + 20000; ;) {
        now = await windowState();
        if (now.ow === want[0] && now.oh === want[1]) break;
        assert.ok(Date.now() < end, `window ${now.ow}x${now.oh}, expected ${want.join('x')}`);
        await sleep(100);
      }
      await until(() => (calls().slice(before).includes(`bounds 0 0 ${now.cw} ${now.ch}`) ? true : undefined),
        `bounds ${now.cw}x${now.ch}`);
    }
    // Activation hands the keyboard to the content.
    const before = calls().length;
    await probe('activate', 'KorvelinWindow');
    await until(() => (calls().slice(before).includes('focus 0') ? true : undefined), 'focus');

    // Activated while minimised, the window keeps the keyboard on its frame: the control is hidden. Restored,
    // the content takes it again.
    const mark = calls().length;
    await probe('minimize', 'KorvelinWindow');
    await probe('activate', 'KorvelinWindow');
    await probe('restore', 'KorvelinWindow');
    const after = await until(() => {
      const l = calls().slice(mark);
      const shown = l.indexOf('visible 1');
      return shown >= 0 && l.indexOf('focus 0', shown) > shown ? l : undefined;
    }, 'focus after restoring');
    const hidden = after.indexOf('visible 0');
    assert.ok(hidden >= 0 && hidden < after.indexOf('visible 1'), after.join(', '));
    assert.deepEqual(after.slice(hidden, after.indexOf('visible 1')).filter((l) => l.startsWith('focus')), [],
      'focus moved into the hidden control');

    await probe('close', 'KorvelinWindow');
    assert.equal(await run.exited, 0);
    assert.equal(calls().at(-1), 'close');
    assert.deepEqual(calls().filter((l) => l.startsWith('slot ')), [], 'calls through unexpected slots');
    assert.deepEqual(runtimes(), [dllIn('stable/120.0.2210.91')]);
  });

  // Without a usable stable runtime the Edge preview channels serve, most stable first; a folder named by
  // WEBVIEW2_BROWSER_EXECUTABLE_FOLDER replaces the search and is passed on as a fixed-version runtime.
  const fixedFolder = 'Microsoft.WebView2.FixedVersionRuntime.121.0.2277.83.x64';
  for (const [what, installs, env, loaded, kind] of [
    ['only Edge Beta', [['beta', '121.0.2277.4']], {}, 'beta/121.0.2277.4', 0],
    ['a stable runtime too old and Edge Dev', [['stable', '85.0.564.40'], ['dev', '122.0.2300.0']], {},
      'dev/122.0.2300.0', 0],
    ['Edge Canary and Edge Beta', [['canary', '123.0.2310.0'], ['beta', '121.0.2277.4']], {}, 'beta/121.0.2277.4', 0],
    ['a stable runtime and a folder named in the environment', [['stable', '120.0.2210.91']],
      { WEBVIEW2_BROWSER_EXECUTABLE_FOLDER: folder(fixedFolder) + '\\' }, fixedFolder, 1],
  ]) {
    await t.test(`${what}: the window opens on ${loaded.split('/')[0]}`, async () => {
      await uninstall();
      for (const [channel, version] of installs) await install(version, channel);
      const run = start(env);
      t.after(() => run.kill());
      await navigation();
      assert.match(calls()[0], new RegExp(`^environment 1 ${kind} `));
      assert.deepEqual(runtimes(), [dllIn(loaded)]);
      await probe('close', 'KorvelinWindow');
      assert.equal(await run.exited, 0);
    });
  }

  // A failed environment creation is tried once more; the window opens when the second one succeeds.
  await t.test('an environment creation that fails once: the window opens at the second try', async () => {
    await uninstall();
    await install('120.0.2210.91');
    const run = start({ KORVELIN_FAKE_WEBVIEW2_FAIL: 'environment-once' });
    t.after(() => run.kill());
    await navigation();
    assert.deepEqual(calls().slice(0, 3).map((l) => l.split(' ')[0]), ['environment', 'environment', 'controller']);
    await probe('close', 'KorvelinWindow');
    assert.equal(await run.exited, 0);
  });

  // A runtime older than the loader accepts is not loaded; a controller that cannot be created ends the
  // start. Both show the window error box once.
  for (const [what, version, env, expected] of [
    ['a runtime too old', '85.0.564.40', {}, []],
    ['a failing browser control', '120.0.2210.91', { KORVELIN_FAKE_WEBVIEW2_FAIL: 'controller' }, ['environment', 'controller']],
    ['an environment that cannot be created', '120.0.2210.91', { KORVELIN_FAKE_WEBVIEW2_FAIL: 'environment' },
      ['environment', 'environment']],
    ['a named runtime folder without a runtime', '120.0.2210.91',
      { WEBVIEW2_BROWSER_EXECUTABLE_FOLDER: windowsPath(path.join(dir, 'empty')) }, []],
  ]) {
    await t.test(`${what}: the error box, then an orderly end`, async () => {
      await uninstall();
      await install(version);
      const run = start(env);
      t.after(() => run.kill());
      const text = await until(() => probe('dialog').catch(() => undefined), 'the error box');
      assert.equal(text, windowFailureText);
      assert.equal(await run.exited, 0);
      assert.deepEqual(calls().map((l) => l.split(' ')[0]), expected);
    });
  }
});
