// Input latency: a viewer's input event until the X server has it, over the real path: the viewer page's
// input module, the "input-v1" data channel, the host page in the korvelin-desktop window, the native bridge
// and XTest. Prints percentiles; not a test.
//
//   tests/support/netns.sh node bench/input-latency.mjs [events per kind, default 100]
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
import { waitFor } from '../tests/support/desktop.mjs';
import { ms, pageOffset, percentile, startSession, startXbench, viewerPoint } from './desktop-session.mjs';

const perKind = Number(process.argv[2] || 100);
const sleep = (t) => new Promise((resolve) => setTimeout(resolve, t));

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

// Runs in the viewer: keeps the time stamps of the input events that the page's own input module sees.
function recordEvents() {
  window.benchEvents = { key: [], button: [], motion: [] };
  const keep = (kind) => (e) => window.benchEvents[kind].push(e.timeStamp);
  addEventListener('keydown', keep('key'), true);
  addEventListener('keyup', keep('key'), true);
  addEventListener('pointerdown', keep('button'), true);
  addEventListener('pointerup', keep('button'), true);
  addEventListener('pointermove', keep('motion'), true);
}

// Runs in the host page: when each input message arrives, and when each native "input" call starts and
// ends (the call covers the HTTP round trip to the desktop program and the XTest injection).
function recordHost() {
  window.benchHost = { arrived: [], calls: [] };
  const channel = window.benchChannels.find((c) => c.label === 'input-v1');
  // The page's own handler runs first and already starts the native call, so the arrival is the message
  // event's time stamp, not the time this listener runs.
  channel.addEventListener('message', (e) => window.benchHost.arrived.push({ at: e.timeStamp, kind: JSON.parse(e.data).kind }));
  const original = window.fetch;
  window.fetch = async (url, ...rest) => {
    if (!String(url).endsWith('/native/input')) return original(url, ...rest);
    const call = { start: performance.now() };
    window.benchHost.calls.push(call);
    try {
      return await original(url, ...rest);
    } finally {
      call.end = performance.now();
    }
  };
}

const session = await startSession({ control: true });
let listener;
try {
  const { viewer, host, desktop } = session;
  listener = await startXbench(desktop.xDisplay, ['listen']);
  await viewer.evaluate(recordEvents);
  await host.evaluate(recordHost);
  // A place on the bare root window, right of the host window, for the clicks; it must lie inside the
  // viewer's viewport.
  const [px, py] = await viewerPoint(viewer, 1700, 250);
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
      const hostTimes = await host.evaluate(([k, h, c]) => ({
        arrived: window.benchHost.arrived.slice(h).find((a) => a.kind === k)?.at,
        call: window.benchHost.calls.slice(c).find((x) => x.end !== undefined),
      }), [messageKind[kind], seenHost, seenCalls]);
      samples[kind].push({ xTime, pageTime, ...hostTimes });
      // Irregular pauses, so that events do not lock onto the viewer's frame or the host's timers.
      await sleep(20 + Math.random() * 40);
    }
    if (kind === 'button' && perKind % 2 === 1) await viewer.mouse.up();
    if (kind === 'key' && perKind % 2 === 1) await viewer.keyboard.up('ShiftLeft');
  }
  const page = await pageOffset(viewer);
  const hostClock = await pageOffset(host);
  const server = await serverOffset(listener);

  console.log(`input latency, viewer event -> X server, ${perKind} events per kind`);
  console.log(`clock offset wall - X server time known to within ${(server.high - server.low).toFixed(2)} ms; X event times are whole ms`);
  const row = (label, values) => {
    const v = values.filter(Number.isFinite);
    console.log(`  ${label.padEnd(36)} p50 ${ms(percentile(v, 50)).padStart(8)}  p99 ${ms(percentile(v, 99)).padStart(8)}  ` +
      `min ${ms(Math.min(...v)).padStart(8)}  max ${ms(Math.max(...v)).padStart(8)}`);
  };
  const raw = {};
  for (const kind of ['key', 'button', 'motion']) {
    const got = samples[kind].filter(Boolean);
    const note = kind === 'motion' ? ' (a move waits for the viewer\'s next animation frame: at most one per frame)' : '';
    console.log(`${kind}: ${got.length} of ${samples[kind].length} reached the X server${note}`);
    const w = got.map((s) => ({
      event: s.pageTime + page,
      arrived: s.arrived + hostClock,
      callStart: s.call ? s.call.start + hostClock : NaN,
      callEnd: s.call ? s.call.end + hostClock : NaN,
      x: s.xTime + server.mid,
    }));
    raw[kind] = w;
    row('viewer event -> X server (total)', w.map((s) => s.x - s.event));
    row('viewer event -> host page has it', w.map((s) => s.arrived - s.event));
    row('host page -> native call starts', w.map((s) => s.callStart - s.arrived));
    row('native call start -> X server', w.map((s) => s.x - s.callStart));
    row('native call (HTTP + injection)', w.map((s) => s.callEnd - s.callStart));
  }
  if (process.env.KORVELIN_BENCH_RAW) (await import('node:fs')).writeFileSync(process.env.KORVELIN_BENCH_RAW, JSON.stringify(raw));
} finally {
  await listener?.stop();
  await session.stop();
}
