// Input latency: a viewer's input event until the X server has it, over the real path: the viewer page's
// input module, the "input-v1" data channel, the host page in the korvelin-desktop window, the desktop
// program (its input channel, or the native "input" call where the channel is not open) and XTest. Beside
// it, on the same events, the bare baseline: a plain data channel between the same two pages that carries
// each event, as the viewer page sees it, one way to the host page, and nothing of ours. Prints
// percentiles of both, the machine's load, and one result line per figure; not a test.
//
//   tests/support/netns.sh node bench/desktop/input-latency.mjs [events per kind, default 100]
//
// KORVELIN_BENCH_RAW=file also writes every sample's wall-clock times (ms) to that file as JSON, to set
// beside time stamps taken elsewhere (the desktop program's, say).
//
// Clocks. The viewer's event time is its timeStamp (performance.now() clock of the viewer page). The
// arrival is the event time the X server stamps on the injected event (its own millisecond clock), as an
// XInput 2 raw-event listener on the root window (korvelin-xbench listen) reports it. Both are set on the
// machine's wall clock:
//   - page: at the moments Date.now() steps to the next millisecond, wall = performance.now() + offset
//     (to within the 0.1 ms that the page's timer resolution allows);
//   - X server: the listener changes a property and reads the server time of the PropertyNotify, between
//     two wall-clock readings; every such reading bounds wall − server time to an interval 1 ms wider than
//     the round trip, and the intersection of 40 of them pins the offset (its width is printed).
// X event times are whole milliseconds, so each figure carries up to 1 ms of rounding.
// The baseline's message is sent from a capture-phase listener, before the viewer page's own handler
// sees the event, so the two paths run side by side on every event and the baseline goes first.
import { loadavg } from 'node:os';
import { waitFor } from '../../tests/support/desktop.mjs';
import { ms, pageOffset, percentile, screen, startSession, startXbench } from './desktop-session.mjs';
import { videoPicture, viewerPoint } from '../../tests/support/x11.mjs';
import { sleep } from '../../tests/support/process.mjs';

const perKind = Number(process.argv[2] || 100);

// Wall clock minus X server time, as an interval [low, high].
async function serverOffset(listener, rounds = 40) {
  let low = -Infinity, high = Infinity;
  for (let i = 0; i < rounds; i++) {
    listener.send('sync');
    const [before, xtime, after] = (await listener.next('sync')).split(' ').map(Number);
    // The server stamped xtime (floored to the millisecond) at a moment between before and after.
    low = Math.max(low, before - xtime - 1);
    high = Math.min(high, after - xtime);
    await sleep(5);
  }
  if (!(low <= high)) throw new Error(`inconsistent clock readings: ${low} > ${high}`);
  return { low, high, mid: (low + high) / 2 };
}

// Runs in the viewer: keeps the time stamps of the input events that the page's own input module sees,
// and sends each one at once over the bare channel (window.bareChannel, once it is open).
function recordEvents() {
  window.benchEvents = { key: [], button: [], motion: [] };
  const keep = (kind) => (e) => {
    const n = window.benchEvents[kind].push(e.timeStamp) - 1;
    if (window.bareChannel?.readyState === 'open') window.bareChannel.send(JSON.stringify({ kind, n }));
  };
  addEventListener('keydown', keep('key'), true);
  addEventListener('keyup', keep('key'), true);
  addEventListener('pointerdown', keep('button'), true);
  addEventListener('pointerup', keep('button'), true);
  addEventListener('pointermove', keep('motion'), true);
}

// Runs in the host page: when each input message arrives, and when each batch to the desktop program
// starts and is answered (over the program's input channel, or the native "input" call over fetch).
function recordHost() {
  window.benchHost = { arrived: [], calls: [], socketCalls: 0, fetchCalls: 0 };
  const channel = window.kvChannels.find((c) => c.label === 'input-v1');
  // The page's own handler runs first and already starts the batch, so the arrival is the message
  // event's time stamp, not the time this listener runs.
  channel.addEventListener('message', (e) => window.benchHost.arrived.push({ at: e.timeStamp, kind: JSON.parse(e.data).kind }));
  const original = window.fetch;
  window.fetch = async (url, ...rest) => {
    if (!String(url).endsWith('/native/input')) return original(url, ...rest);
    const call = { start: performance.now() };
    window.benchHost.calls.push(call);
    window.benchHost.fetchCalls++;
    try {
      return await original(url, ...rest);
    } finally {
      call.end = performance.now();
    }
  };
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    if (typeof data === 'string' && data.includes('"events"')) {
      if (!this.benchCalls) {
        this.benchCalls = [];
        this.addEventListener('message', () => {
          const call = this.benchCalls.shift();
          if (call) call.end = performance.now();
        });
      }
      const call = { start: performance.now() };
      this.benchCalls.push(call);
      window.benchHost.calls.push(call);
      window.benchHost.socketCalls++;
    }
    return send.call(this, data);
  };
}

// The bare baseline's two ends: a plain peer connection from the viewer page to the host page with one
// data channel (the input channel's defaults), the descriptions handed over by the bench.
async function connectBare(viewer, host) {
  const offer = await viewer.evaluate(async () => {
    const peer = new RTCPeerConnection();
    window.barePeer = peer;
    window.bareChannel = peer.createDataChannel('bare');
    await peer.setLocalDescription(await peer.createOffer());
    await new Promise((resolve) => {
      if (peer.iceGatheringState === 'complete') resolve();
      peer.addEventListener('icegatheringstatechange', () => peer.iceGatheringState === 'complete' && resolve());
    });
    return peer.localDescription.toJSON();
  });
  const answer = await host.evaluate(async (offer) => {
    window.benchHost.bare = { key: [], button: [], motion: [] };
    const peer = new RTCPeerConnection();
    window.barePeer = peer;
    peer.addEventListener('datachannel', ({ channel }) => {
      channel.addEventListener('message', (e) => {
        const { kind, n } = JSON.parse(e.data);
        window.benchHost.bare[kind][n] = e.timeStamp;
      });
    });
    await peer.setRemoteDescription(offer);
    await peer.setLocalDescription(await peer.createAnswer());
    await new Promise((resolve) => {
      if (peer.iceGatheringState === 'complete') resolve();
      peer.addEventListener('icegatheringstatechange', () => peer.iceGatheringState === 'complete' && resolve());
    });
    return peer.localDescription.toJSON();
  }, offer);
  await viewer.evaluate(async (answer) => {
    await window.barePeer.setRemoteDescription(answer);
    if (window.bareChannel.readyState !== 'open') {
      await new Promise((resolve) => window.bareChannel.addEventListener('open', resolve, { once: true }));
    }
  }, answer);
}

const loadText = () => loadavg().map((v) => v.toFixed(2)).join(' ');

const session = await startSession({ control: true });
let listener;
try {
  const { viewer, host, desktop } = session;
  listener = await startXbench(desktop.xDisplay, ['listen']);
  const loadBefore = loadText();
  await viewer.evaluate(recordEvents);
  await host.evaluate(recordHost);
  await connectBare(viewer, host);
  // A place on the bare root window, right of the host window, for the clicks; it must lie inside the
  // viewer's viewport.
  const [px, py] = viewerPoint(await videoPicture(viewer), screen, 1700, 250);
  const viewport = viewer.viewportSize();
  if (px < 0 || py < 0 || px >= viewport.width || py >= viewport.height) throw new Error(`click point ${px},${py} outside the viewport`);
  // The first click gives the viewer's screen area the focus (keys and moves need it).
  await viewer.mouse.move(px, py);
  await viewer.mouse.down();
  await viewer.mouse.up();
  await waitFor(() => listener.count('button') >= 2, { limitMs: 30000, what: 'the first click at the X server' });
  await sleep(500);

  const samples = { key: [], button: [], motion: [] };
  const act = {
    key: (i) => (i % 2 === 0 ? viewer.keyboard.down('ShiftLeft') : viewer.keyboard.up('ShiftLeft')),
    button: (i) => (i % 2 === 0 ? viewer.mouse.down() : viewer.mouse.up()),
    // Alternate between two nearby points.
    motion: (i) => viewer.mouse.move(px - 40 * (i % 2), py - 30 * (i % 2)),
  };
  const messageKind = { key: 'key', button: 'button', motion: 'move' };
  for (const kind of ['key', 'button', 'motion']) {
    for (let i = 0; i < perKind; i++) {
      // Each event is paired with the first of its kind that follows it at every stage, so that an extra
      // event (the pointer motion that goes with a click, say) cannot shift the pairs.
      const seenX = listener.count(kind);
      const seenPage = await viewer.evaluate((k) => window.benchEvents[k].length, kind);
      const [seenHost, seenCalls] = await host.evaluate(() => [window.benchHost.arrived.length, window.benchHost.calls.length]);
      await act[kind](i);
      const arrived = await waitFor(() => listener.count(kind) > seenX, { limitMs: 10000, everyMs: 2, what: `an X ${kind} event` })
        .then(() => true, () => false);
      if (!arrived) {
        samples[kind].push(null);
        continue;
      }
      const xTime = Number(listener.lines.filter((l) => l.startsWith(kind + ' '))[seenX].split(' ')[1]);
      const pageTime = await viewer.evaluate(([k, n]) => window.benchEvents[k][n], [kind, seenPage]);
      // The bare message may still be on its way when the X server already has ours.
      const bareTime = await waitFor(() => host.evaluate(([k, n]) => window.benchHost.bare[k][n], [kind, seenPage]),
        { limitMs: 5000, everyMs: 2, what: `the bare ${kind} message` }).catch(() => undefined);
      const hostTimes = await host.evaluate(([k, h, c]) => ({
        arrived: window.benchHost.arrived.slice(h).find((a) => a.kind === k)?.at,
        call: window.benchHost.calls.slice(c).find((x) => x.end !== undefined),
      }), [messageKind[kind], seenHost, seenCalls]);
      samples[kind].push({ xTime, pageTime, bareTime, ...hostTimes });
      // Irregular pauses, so that events do not lock onto the viewer's frame or the host's timers.
      await sleep(20 + Math.random() * 40);
    }
    if (kind === 'button' && perKind % 2 === 1) await viewer.mouse.up();
    if (kind === 'key' && perKind % 2 === 1) await viewer.keyboard.up('ShiftLeft');
  }
  const page = await pageOffset(viewer);
  const hostClock = await pageOffset(host);
  const server = await serverOffset(listener);

  const transport = await host.evaluate(() => [window.benchHost.socketCalls, window.benchHost.fetchCalls]);
  console.log(`input latency, viewer event -> X server, ${perKind} events per kind`);
  console.log(`load average ${loadBefore} at the start, ${loadText()} at the end (1, 5, 15 min; 2 cores)`);
  console.log(`batches to the desktop program: ${transport[0]} over its input channel, ${transport[1]} over "input" (fetch)`);
  console.log(`clock offset wall - X server time known to within ${(server.high - server.low).toFixed(2)} ms; X event times are whole ms`);
  const row = (label, values) => {
    const v = values.filter(Number.isFinite);
    console.log(`  ${label.padEnd(38)} p50 ${ms(percentile(v, 50)).padStart(8)}  p99 ${ms(percentile(v, 99)).padStart(8)}  ` +
      `min ${ms(Math.min(...v)).padStart(8)}  max ${ms(Math.max(...v)).padStart(8)}`);
  };
  const raw = {};
  const results = [];
  for (const kind of ['key', 'button', 'motion']) {
    const got = samples[kind].filter(Boolean);
    const note = kind === 'motion' ? ' (a move waits for the viewer\'s next animation frame: at most one per frame)' : '';
    console.log(`${kind}: ${got.length} of ${samples[kind].length} reached the X server${note}`);
    const w = got.map((s) => ({
      event: s.pageTime + page,
      arrived: s.arrived + hostClock,
      bare: s.bareTime + hostClock,
      callStart: s.call ? s.call.start + hostClock : NaN,
      callEnd: s.call ? s.call.end + hostClock : NaN,
      x: s.xTime + server.mid,
    }));
    raw[kind] = w;
    const ours = w.map((s) => s.x - s.event);
    const bare = w.map((s) => s.bare - s.event);
    row('viewer event -> X server (ours)', ours);
    row('bare data channel, one way (baseline)', bare);
    row('viewer event -> host page has it', w.map((s) => s.arrived - s.event));
    row('host page -> batch sent', w.map((s) => s.callStart - s.arrived));
    row('batch sent -> X server', w.map((s) => s.x - s.callStart));
    row('batch sent -> answered', w.map((s) => s.callEnd - s.callStart));
    const name = kind === 'motion' ? 'move' : kind;
    for (const [p, margin] of [[50, 1], [99, 3]]) {
      const o = percentile(ours.filter(Number.isFinite), p);
      const b = percentile(bare.filter(Number.isFinite), p);
      results.push(`result input.${name}.p${p} ours=${o.toFixed(2)} baseline=${b.toFixed(2)} ratio=${(o / b).toFixed(2)} ` +
        `target=ours<=baseline+${margin.toFixed(1)}ms`);
    }
  }
  console.log(`load average at the end ${loadText()}`);
  for (const line of results) console.log(line);
  if (process.env.KORVELIN_BENCH_RAW) (await import('node:fs')).writeFileSync(process.env.KORVELIN_BENCH_RAW, JSON.stringify(raw));
} finally {
  await listener?.stop();
  await session.stop();
}
