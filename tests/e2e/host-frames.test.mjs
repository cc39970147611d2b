// The unattended frame source in the real host page against a real korvelin-desktop: frames fitted to the
// screen reach the canvas with never more than one frame request in flight, even though the next request
// goes out while the last frame is still being decoded, and a refused frame ends the session. Frames come
// by change ("frame-changes"): the whole screen first, then only what was painted, at its place, and
// nothing at all while the screen is still; a page whose program lacks the operation uses "frame".
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch } from '../support/browser.mjs';
import { startDesktop, unattendedSession, waitFor } from '../support/desktop.mjs';
import { quadrants, startProbe } from '../support/x11.mjs';

const screen = { width: 1280, height: 800 };
const probeRect = { x: 320, y: 192, width: 256, height: 160 };
let desktop, browser;

before(async () => {
  desktop = await startDesktop({ window: 'launcher', screen });
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await desktop?.stop();
});

async function call(operation, body) {
  const response = await desktop.native(operation, body);
  assert.ok(response.ok, `native ${operation}: ${response.status}`);
  return response.status === 200 ? response.json() : null;
}

test('frame pump: fitted frames on the canvas, one request in flight, a refused frame ends the session', async (t) => {
  // Renewed from here, so that the only way the page can end the session is the frame pump's.
  const renewing = await unattendedSession(desktop);
  after(() => renewing.stop());
  const { id } = renewing;
  const page = await desktop.openIn(browser);
  await page.waitForFunction(() => document.body.dataset.desktop === 'true');
  await page.evaluate(async ({ id }) => {
    const frames = await import('/desktop/host-frames.mjs');
    const { HostSession } = await import('/desktop/host-session.mjs');
    const { quality } = await import('/desktop/host-share.mjs');
    // Every frame request ("frame" or "frame-changes"), counted from its start until its answer has been
    // read or it failed.
    const seen = { inFlight: 0, most: 0, done: 0, statuses: [], operations: new Set(), hold: null, held: 0 };
    window.frames$ = seen;
    const original = window.fetch;
    window.fetch = async (url, init) => {
      const operation = String(url).match(/\/native\/(frame(?:-changes)?)$/)?.[1];
      if (!operation) return original(url, init);
      seen.operations.add(operation);
      seen.most = Math.max(seen.most, ++seen.inFlight);
      if (seen.hold) {  // the test holds the next request back while it ends the session
        seen.held++;
        await seen.hold;
      }
      let response;
      try {
        response = await original(url, init);
      } catch (error) {
        seen.inFlight--;
        throw error;
      }
      seen.statuses.push(response.status);
      if (response.status !== 200) {
        seen.inFlight--;
        if (response.ok) seen.done++;
        return response;
      }
      for (const read of ['blob', 'arrayBuffer']) {
        const original = response[read].bind(response);
        response[read] = () => original().finally(() => { seen.inFlight--; seen.done++; });
      }
      return response;
    };
    // The current cycle of a share, connected unattended to the native session `id`.
    const session = HostSession.begin({ quality: quality.max });
    session.id = id;
    session.unattended = true;
    const track = frames.captureCanvas(session).getVideoTracks()[0];
    window.session$ = session;
    frames.pumpFrames(session, track);
  }, { id });

  await page.waitForFunction(() => window.frames$.done >= 8, null, { timeout: 60000 });
  const running = await page.evaluate(() => ({
    box: [window.session$.captureWidth, window.session$.captureHeight, window.session$.captureFPS],
    canvas: [window.session$.canvas.width, window.session$.canvas.height],
    most: window.frames$.most,
    aborted: window.session$.ended,
  }));
  assert.deepEqual(running.box, [1920, 1080, 24], 'the max preset, capped');
  assert.deepEqual(running.canvas, [screen.width, screen.height], 'resized to the fitted frame');
  assert.equal(running.most, 1, 'one frame request at a time');
  assert.equal(running.aborted, false, 'the session runs on');

  // Frames by change: the still screen costs 204s, and a picture painted on it reaches the canvas at its
  // place.
  assert.deepEqual([...await page.evaluate(() => [...window.frames$.operations])], ['frame-changes']);
  await page.waitForFunction(() => window.frames$.statuses.includes(204), null, { timeout: 30000 });
  const probe = await startProbe(desktop.xDisplay, probeRect);
  t.after(() => probe.stop());
  await page.waitForFunction(([rect, colours]) => {
    const context = window.session$.canvas.getContext('2d');
    const at = (fx, fy) => [...context.getImageData(rect.x + rect.width * fx, rect.y + rect.height * fy, 1, 1).data];
    const near = (a, b) => b.every((v, i) => Math.abs(a[i] - v) <= 40);
    return [[0.25, 0.25], [0.75, 0.25], [0.25, 0.75], [0.75, 0.75]].every(([fx, fy], i) => near(at(fx, fy), colours[i]));
  }, [probeRect, quadrants], { timeout: 30000 });
  assert.equal(await page.evaluate(() => window.frames$.most), 1);
  // The probe goes; the stop below comes once the screen is still again, between captures.
  const answered = await page.evaluate(() => window.frames$.statuses.length);
  await probe.stop();
  await page.waitForFunction((n) => {
    const since = window.frames$.statuses.slice(n);
    return since.includes(200) && since.slice(since.indexOf(200)).includes(204);  // its removal, then still
  }, answered, { timeout: 30000 });

  // The desktop ends the session: the next frame is refused and the pump ends it in the page too. (It
  // ends between two requests: one that a capture under way sees end is answered 410.)
  await renewing.stop();
  await page.evaluate(() => { window.frames$.hold = new Promise((resolve) => { window.frames$.release = resolve; }); });
  await page.waitForFunction(() => window.frames$.held === 1, null, { timeout: 30000 });
  await call('stop', { id });
  await page.evaluate(() => window.frames$.release());
  await page.waitForFunction(() => window.session$.ended, null, { timeout: 30000 });
  const ended = await page.evaluate(() => ({
    status: document.getElementById('share-status').textContent,
    error: document.getElementById('share-status').dataset.error,
    refused: window.frames$.statuses.filter((s) => s < 200 || s > 299),  // 204: nothing changed
    most: window.frames$.most,
  }));
  assert.equal(ended.status, '本机桌面不可共享，免确认会话已停止。');
  assert.equal(ended.error, 'true');
  assert.ok(ended.refused.length >= 1 && ended.refused.every((s) => s === 403), `refusals: ${ended.refused}`);
  assert.equal(ended.most, 1);
  await page.close();
});

// Runs in a page: a second reader of the "frame-changes" answer, written from its documented layout, that
// keeps the whole picture on a canvas of its own (window.picture) and draws each answer onto it.
async function pictureReader() {
  let canvas = new OffscreenCanvas(1, 1);
  window.picture = {
    async apply(base64) {
      const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
      const view = new DataView(bytes.buffer);
      const header = { sequence: view.getUint32(0, true), width: view.getUint16(4, true), height: view.getUint16(6, true) };
      const count = view.getUint16(8, true);
      let at = 10 + 12 * count;
      const rects = [];
      for (let i = 0; i < count; i++) {
        const o = 10 + 12 * i;
        const rect = { x: view.getUint16(o, true), y: view.getUint16(o + 2, true), width: view.getUint16(o + 4, true),
                       height: view.getUint16(o + 6, true) };
        const size = view.getUint32(o + 8, true);
        const bitmap = await createImageBitmap(new Blob([bytes.subarray(at, at + size)], { type: 'image/jpeg' }));
        rect.decoded = [bitmap.width, bitmap.height];
        if (canvas.width !== header.width || canvas.height !== header.height) canvas = new OffscreenCanvas(header.width, header.height);
        canvas.getContext('2d').drawImage(bitmap, rect.x, rect.y);
        rects.push(rect);
        at += size;
      }
      return { ...header, rects, rest: bytes.length - at };
    },
    pixel(x, y) {
      return [...canvas.getContext('2d').getImageData(x, y, 1, 1).data.slice(0, 3)];
    },
  };
}

test('frames by change: whole first, then a painted picture at its place, nothing while still, whole after a lost answer or a new size', async () => {
  const renewing = await unattendedSession(desktop);
  const { id } = renewing;
  const page = await desktop.openIn(browser);
  let probe;
  try {
    await page.evaluate(pictureReader);
    const box = { id, width: 1920, height: 1080 };
    // One answer: {status} for 204, else what the reader drew.
    const changes = async (since, size = {}) => {
      const response = await desktop.native('frame-changes', { ...box, ...size, since });
      if (response.status !== 200) return { status: response.status, body: (await response.arrayBuffer()).byteLength };
      assert.equal(response.headers.get('content-type'), 'application/octet-stream');
      const base64 = Buffer.from(await response.arrayBuffer()).toString('base64');
      return { status: 200, ...await page.evaluate((b) => window.picture.apply(b), base64) };
    };
    const whole = (answer, width, height) => {
      assert.equal(answer.status, 200);
      assert.deepEqual([answer.width, answer.height], [width, height]);
      assert.deepEqual(answer.rects.map((r) => [r.x, r.y, r.width, r.height, ...r.decoded]), [[0, 0, width, height, width, height]]);
      assert.equal(answer.rest, 0, 'nothing after the last JPEG');
    };

    const first = await changes(0);
    whole(first, screen.width, screen.height);
    assert.ok(first.sequence > 0);
    assert.deepEqual(await changes(first.sequence), { status: 204, body: 0 }, 'a still screen: nothing');

    // The probe paints four quadrants; each answer brings only tiles around it, until the picture is whole.
    probe = await startProbe(desktop.xDisplay, probeRect);
    const tile = 32, left = Math.floor(probeRect.x / tile) * tile, top = Math.floor(probeRect.y / tile) * tile;
    const right = Math.ceil((probeRect.x + probeRect.width) / tile) * tile;
    const bottom = Math.ceil((probeRect.y + probeRect.height) / tile) * tile;
    let sequence = first.sequence;
    const sent = [];
    const showsProbe = async () => {
      const answer = await changes(sequence);
      if (answer.status === 200) {
        assert.equal(answer.sequence, sequence + 1);
        sequence = answer.sequence;
        sent.push(...answer.rects);
        assert.equal(answer.rest, 0);
      } else {
        assert.equal(answer.status, 204);
      }
      const points = [[0.25, 0.25], [0.75, 0.25], [0.25, 0.75], [0.75, 0.75]];
      const colours = await Promise.all(points.map(([fx, fy]) =>
        page.evaluate(([x, y]) => window.picture.pixel(x, y), [probeRect.x + probeRect.width * fx, probeRect.y + probeRect.height * fy])));
      return colours.every((c, i) => c.every((v, k) => Math.abs(v - quadrants[i][k]) <= 40));
    };
    await waitFor(showsProbe, { limitMs: 20000, what: 'the probe in the picture' });
    assert.ok(sent.length >= 1);
    for (const r of sent) {
      assert.ok(r.x >= left && r.y >= top && r.x + r.width <= right && r.y + r.height <= bottom,
        `${JSON.stringify(r)} lies within the probe's tiles ${[left, top, right, bottom]}`);
      assert.deepEqual(r.decoded, [r.width, r.height]);
    }
    assert.deepEqual(await changes(sequence), { status: 204, body: 0 }, 'still again');

    // A page that missed an answer names an older frame and gets the whole screen, which looks like the
    // picture put together from the changes, in and around the probe.
    const grid = [];
    for (let x = probeRect.x - 48; x <= probeRect.x + probeRect.width + 48; x += 40)
      for (let y = probeRect.y - 48; y <= probeRect.y + probeRect.height + 48; y += 40) grid.push([x, y]);
    const sample = () => page.evaluate((points) => points.map(([x, y]) => window.picture.pixel(x, y)), grid);
    const composed = await sample();
    whole(await changes(sequence - 1), screen.width, screen.height);
    const fresh = await sample();
    grid.forEach((point, i) => assert.ok(composed[i].every((v, k) => Math.abs(v - fresh[i][k]) <= 48),
      `at ${point}: composed ${composed[i]}, whole ${fresh[i]}`));
    const small = await changes(sequence + 1, { width: 640, height: 480 });
    whole(small, 640, 400);
    const topLeft = await page.evaluate(([x, y]) => window.picture.pixel(x, y), [(probeRect.x + probeRect.width / 4) / 2, (probeRect.y + probeRect.height / 4) / 2]);
    assert.ok(topLeft.every((v, k) => Math.abs(v - quadrants[0][k]) <= 40), `the probe's red, halved: ${topLeft}`);
    assert.equal((await changes(small.sequence, { width: 640, height: 480 })).status, 204);
    assert.equal((await changes(small.sequence, { width: 1920, height: 1080 })).status, 200, 'back to the big box: whole');

    await desktop.native('stop', { id });
    assert.equal((await changes(0)).status, 403, 'no session');
  } finally {
    await renewing.stop();
    await probe?.stop();
    await page.close();
  }
});

test('a program without frames by change: the pump uses "frame"', async () => {
  const renewing = await unattendedSession(desktop);
  const { id } = renewing;
  const page = await desktop.openIn(browser);
  try {
    await page.waitForFunction(() => document.body.dataset.desktop === 'true');
    const seen = await page.evaluate(async ({ id }) => {
      const frames = await import('/desktop/host-frames.mjs');
      const { HostSession } = await import('/desktop/host-session.mjs');
      const { quality } = await import('/desktop/host-share.mjs');
      // An older program answers the unknown operation with 404.
      const asked = [];
      const original = window.fetch;
      window.fetch = (url, init) => {
        const operation = String(url).split('/native/')[1];
        if (operation?.startsWith('frame')) asked.push(operation);
        return operation === 'frame-changes' ? Promise.resolve(new Response(null, { status: 404 })) : original(url, init);
      };
      // The current cycle of a share, connected unattended to the native session `id`.
    const session = HostSession.begin({ quality: quality.max });
    session.id = id;
    session.unattended = true;
      const track = frames.captureCanvas(session).getVideoTracks()[0];
      frames.pumpFrames(session, track);
      while (asked.filter((o) => o === 'frame').length < 4) await new Promise((r) => setTimeout(r, 50));
      session.end();
      return { asked, canvas: [session.canvas.width, session.canvas.height] };
    }, { id });
    assert.deepEqual(seen.asked.slice(0, 3), ['frame-changes', 'frame', 'frame'], 'asked once, then "frame" only');
    assert.ok(!seen.asked.slice(1).includes('frame-changes'));
    assert.deepEqual(seen.canvas, [screen.width, screen.height]);
  } finally {
    await renewing.stop();
    await desktop.native('stop', { id });
    await page.close();
  }
});

// The pump's waits run in a worker the program serves (a hidden page's own timers would hold the picture to
// a frame a second; bench/desktop/hidden-window.mjs measures that). Where the worker cannot run, the page's
// timers take over, and a wait that was in progress when the worker failed still ends.
test('the pump paces with a worker of the program, and with the page timers where the worker cannot run', async () => {
  const page = await desktop.openIn(browser);
  try {
    await page.waitForFunction(() => document.body.dataset.desktop === 'true');
    const seen = await page.evaluate(async () => {
      const waited = async (pace, ms) => {
        const started = performance.now();
        await pace(ms);
        return performance.now() - started;
      };
      // Every worker the module makes, and whether one failed.
      const real = window.Worker;
      const made = { count: 0, failed: false };
      window.Worker = class extends real {
        constructor(url, options) {
          super(url, options);
          made.count++;
          this.addEventListener('error', () => { made.failed = true; });
        }
      };
      const worker = await import('/desktop/host-pacer.mjs');
      const byWorker = await Promise.all([waited(worker.pace, 80), waited(worker.pace, 20), waited(worker.pace, 0)]);
      const served = performance.getEntriesByType('resource')
        .filter((e) => e.name.endsWith('/desktop/host-pacer-worker.mjs')).map((e) => e.responseStatus);

      // A fresh instance of the module each: one whose worker cannot be made, one whose worker fails to load.
      window.Worker = class { constructor() { throw new DOMException('no workers here', 'SecurityError'); } };
      const refused = await import('/desktop/host-pacer.mjs?refused');
      const withoutWorker = await waited(refused.pace, 40);
      window.Worker = class extends real { constructor(url, options) { super(new URL('./missing.mjs', url), options); } };
      const broken = await import('/desktop/host-pacer.mjs?broken');
      const duringFailure = await waited(broken.pace, 60000);
      const afterFailure = await waited(broken.pace, 40);
      window.Worker = real;
      return { byWorker, made, served, withoutWorker, duringFailure, afterFailure };
    });
    assert.deepEqual(seen.served, [200], 'the worker module, served once by the program');
    assert.deepEqual(seen.made, { count: 1, failed: false }, 'one worker, running');
    const [long, short, none] = seen.byWorker;
    assert.ok(long >= 79 && short >= 19 && none >= 0 && short < long, JSON.stringify(seen.byWorker));
    assert.ok(seen.withoutWorker >= 39, `page timer wait: ${seen.withoutWorker}`);
    assert.ok(seen.duringFailure < 60000, 'a wait in progress ended when the worker failed');
    assert.ok(seen.afterFailure >= 39, `wait after the failure: ${seen.afterFailure}`);
  } finally {
    await page.close();
  }
});
