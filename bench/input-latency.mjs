// Input latency: a viewer's input event until the X server has it, over the real path: the viewer page's
// input module, the "input-v1" data channel, the host page in the korvelin-desktop window, the native bridge
// and XTest. Prints percentiles; not a test.
//
//   tests/support/netns.sh node bench/input-latency.mjs [events per kind, default 100]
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

const session = await startSession({ control: true });
let listener;
try {
  const { viewer, desktop } = session;
  listener = await startXbench(desktop.xDisplay, ['listen']);
  await viewer.evaluate(recordEvents);
  // A place on the bare root window, away from the host window, for the clicks.
  const [px, py] = await viewerPoint(viewer, 1700, 980);
  // The first click gives the viewer's screen area the focus (keys and moves need it).
  await viewer.mouse.move(px, py);
  await viewer.mouse.down();
  await viewer.mouse.up();
  await listener.next('button', 20000);
  await listener.next('button', 20000);
  await sleep(500);
  for (const kind of ['key', 'button', 'motion']) {
    await viewer.evaluate((k) => { window.benchEvents[k].length = 0; }, kind);
  }
  const before = { key: listener.count('key'), button: listener.count('button'), motion: listener.count('motion') };

  const xTimes = { key: [], button: [], motion: [] };
  const act = {
    key: (i) => (i % 2 === 0 ? viewer.keyboard.down('ShiftLeft') : viewer.keyboard.up('ShiftLeft')),
    button: (i) => (i % 2 === 0 ? viewer.mouse.down() : viewer.mouse.up()),
    // Alternate between two nearby points; every move becomes exactly one X motion.
    motion: (i) => viewer.mouse.move(px - 40 * (i % 2), py - 30 * (i % 2)),
  };
  for (const kind of ['key', 'button', 'motion']) {
    // Skip what the listener saw before this kind's turn (the button's own pointer motion, say).
    while (listener.count(kind) > before[kind]) { await listener.next(kind); before[kind]++; }
    for (let i = 0; i < perKind; i++) {
      await act[kind](i);
      xTimes[kind].push(Number(await listener.next(kind)));
      // Irregular pauses, so that events do not lock onto the viewer's frame or the host's timers.
      await sleep(20 + Math.random() * 40);
    }
    if (kind === 'button' && perKind % 2 === 1) await viewer.mouse.up();
    if (kind === 'key' && perKind % 2 === 1) await viewer.keyboard.up('ShiftLeft');
  }
  const page = await pageOffset(viewer);
  const server = await serverOffset(listener);
  const pageTimes = await viewer.evaluate(() => window.benchEvents);

  console.log(`input latency, viewer event -> X server, ${perKind} events per kind`);
  console.log(`clock offset wall - X server time known to within ${(server.high - server.low).toFixed(2)} ms; X event times are whole ms`);
  for (const kind of ['key', 'button', 'motion']) {
    const sent = pageTimes[kind];
    const arrived = xTimes[kind];
    if (sent.length !== arrived.length) {
      console.log(`${kind}: ${sent.length} viewer events but ${arrived.length} X events; not matched`);
      continue;
    }
    const latency = arrived.map((x, i) => x + server.mid - (sent[i] + page));
    const note = kind === 'motion' ? ' (moves wait for the viewer\'s next animation frame, one per frame)' : '';
    console.log(`${kind.padEnd(7)} p50 ${ms(percentile(latency, 50)).padStart(8)}  p99 ${ms(percentile(latency, 99)).padStart(8)}  ` +
      `min ${ms(Math.min(...latency)).padStart(8)}  max ${ms(Math.max(...latency)).padStart(8)}${note}`);
  }
} finally {
  await listener?.stop();
  await session.stop();
}
