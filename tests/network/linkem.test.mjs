// The link emulator between the router and the viewer side, measured with UDP echoes from the host side:
// delay, jitter without reordering, loss, the rate limit and its queue bound, a cut link, and the
// router-side cut that the topology already offered. Run under tests/support/netns.sh (as root).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import dgram from 'node:dgram';
import { performance } from 'node:perf_hooks';
import { waitFor } from '../support/desktop.mjs';
import { addresses, createTopology } from '../support/topology.mjs';
import { sleep } from '../support/process.mjs';

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];

// Answers each datagram with its first 16 bytes (sequence number and send time), so that the way back
// carries little whatever size went out.
const echoScript = `
const s = require('node:dgram').createSocket('udp4');
s.on('message', (m, r) => s.send(m.subarray(0, 16), r.port, r.address));
s.bind(0, () => console.log('ready ' + s.address().port));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();`;

let topology, echo, echoPort, socket;
const replies = new Map();  // sequence number -> { rtt, at (arrival), order }
let received = 0, sequence = 0;

before(async () => {
  topology = createTopology({ impaired: ['viewer'] });
  await topology.impair('viewer', null);
  echo = spawn('ip', ['netns', 'exec', topology.ns.viewer, process.execPath, '-e', echoScript], { stdio: ['pipe', 'pipe', 'inherit'] });
  echo.stdin.on('error', () => {});
  echoPort = await new Promise((resolve, reject) => {
    echo.stdout.once('data', (d) => resolve(Number(String(d).match(/ready (\d+)/)[1])));
    echo.once('exit', reject);
  });
  socket = dgram.createSocket('udp4');
  socket.on('message', (m) => {
    const seq = m.readUInt32BE(0);
    const at = performance.now();
    replies.set(seq, { rtt: at - m.readDoubleBE(8), at, order: received++ });
  });
  await new Promise((resolve) => socket.bind(0, addresses.host, resolve));
});

after(async () => {
  socket?.close();
  echo?.stdin.end();
  topology?.close();
});

// Sends `count` datagrams of `size` bytes, `burst` at a time every `everyMs`; returns their sequence numbers
// once the last reply is in or `settleMs` after the last send.
async function send(count, { size = 16, burst = 1, everyMs = 10, settleMs = 1500 } = {}) {
  const sent = [];
  while (sent.length < count) {
    for (let i = 0; i < burst && sent.length < count; i++) {
      const message = Buffer.alloc(size);
      const seq = sequence++;
      message.writeUInt32BE(seq, 0);
      message.writeDoubleBE(performance.now(), 8);
      socket.send(message, echoPort, addresses.viewer);
      sent.push(seq);
    }
    await sleep(everyMs);
  }
  await waitFor(() => replies.has(sent.at(-1)), { limitMs: settleMs, everyMs: 20 }).catch(() => {});
  await sleep(200);
  return sent.map((seq) => replies.get(seq));
}

describe('the link emulator', () => {
  test('delays each direction and never reorders, even with jitter', async () => {
    await topology.impair('viewer', { delayMs: 40 });
    const got = (await send(40, { everyMs: 15 })).filter(Boolean);
    assert.equal(got.length, 40);
    const rtts = got.map((r) => r.rtt);
    console.log(`40 ms each way: round trip median ${median(rtts).toFixed(1)} ms, min ${Math.min(...rtts).toFixed(1)} ms`);
    assert.ok(Math.min(...rtts) >= 80, `a round trip shorter than 80 ms: ${Math.min(...rtts)}`);
    // A delay applied twice shows in the fastest round trip (160 ms or more). The fastest, not the median:
    // a loaded machine adds its share to many of the 40 (a median of 272 ms was seen beside a parallel
    // build), but some go through on time.
    assert.ok(Math.min(...rtts) < 80 + 70, `the fastest round trip ${Math.min(...rtts)} ms (median ${median(rtts)} ms)`);

    // Jitter larger than the spacing of the datagrams: every reply still comes back in order.
    await topology.impair('viewer', { delayMs: 30, jitterMs: 20 });
    const burst = await send(200, { burst: 5, everyMs: 5 });
    assert.ok(burst.every(Boolean), 'a datagram was lost on a link without loss');
    const orders = burst.map((r) => r.order);
    assert.deepEqual(orders, [...orders].sort((a, b) => a - b));
    const spread = burst.map((r) => r.rtt);
    console.log(`30 ± 20 ms each way: round trips from ${Math.min(...spread).toFixed(1)} to ${Math.max(...spread).toFixed(1)} ms`);
  });

  test('loses the given share of frames in each direction', async () => {
    await topology.impair('viewer', { lossPct: 20 });
    const before = await topology.linkStats('viewer');
    const got = await send(600, { burst: 3, everyMs: 5 });
    const share = got.filter(Boolean).length / got.length;
    const after = await topology.linkStats('viewer');
    console.log(`20 % loss each way: ${(100 * share).toFixed(1)} % of 600 echoes came back (expected 64 %)`);
    // 0.8 × 0.8 = 0.64; ±0.08 is more than four standard deviations at 600 samples.
    assert.ok(Math.abs(share - 0.64) < 0.08, `${share}`);
    assert.ok(after.up.lost > before.up.lost && after.down.lost > before.down.lost, JSON.stringify({ before, after }));
  });

  test('limits the rate and drops what would wait longer than the queue allows', async () => {
    await topology.impair('viewer', { rateKbit: 4000, queueMs: 50 });
    const before = await topology.linkStats('viewer');
    // About 12 Mbit/s of 1200-byte datagrams towards the viewer for 1.5 s (the replies are 16 bytes).
    const start = performance.now();
    const got = await send(1800, { size: 1200, burst: 12, everyMs: 10 });
    const after = await topology.linkStats('viewer');
    const back = got.filter(Boolean);
    const passed = after.down.passed - before.down.passed;
    const dropped = after.down.dropped - before.down.dropped;
    // From the first send to the last reply the link cannot have carried more than the limit allows, however
    // the machine delayed this process (a pause only lengthens the span).
    const span = Math.max(...back.map((r) => r.at)) - start;
    const carried = (passed * 1242 * 8) / span;
    // The replies' pace while the queue was full: the limited direction's rate as this process saw it.
    const arrivals = back.map((r) => r.at).sort((a, b) => a - b);
    const paced = ((arrivals.length - 51) * 1200 * 8) / (arrivals.at(-1) - arrivals[50]);
    const rtts = back.map((r) => r.rtt);
    console.log(`4000 kbit/s, 50 ms queue: ${passed} of 1800 through, ${dropped} dropped at the queue; on the wire ` +
      `${carried.toFixed(0)} kbit/s over the whole span, replies paced at ${paced.toFixed(0)} kbit/s of payload ` +
      `(3865 at the limit); round trip p50 ${median(rtts).toFixed(1)} ms, max ${Math.max(...rtts).toFixed(1)} ms`);
    assert.ok(carried <= 4000 * 1.03, `${carried} kbit/s passed a 4000 kbit/s link`);
    // A loaded machine may send in fits and starts, leaving the link idle at times; half the rate is certain.
    assert.ok(carried > 2000, `${carried} kbit/s`);
    assert.ok(dropped > 300, JSON.stringify(after));
    // A frame waits at most 50 ms plus its own sending time (2.5 ms); without the bound the queue would
    // grow to seconds and the median with it.
    assert.ok(median(rtts) < 150, `round trip median ${median(rtts)} ms`);
  });

  test('a cut link carries nothing until it is up again; the router-side cut still works', async () => {
    await topology.impair('viewer', { down: true });
    assert.equal((await send(10, { settleMs: 500 })).filter(Boolean).length, 0);
    await topology.impair('viewer', null);
    assert.equal((await send(10)).filter(Boolean).length, 10);

    topology.cut('viewer');
    assert.equal((await send(10, { settleMs: 500 })).filter(Boolean).length, 0);
    topology.restore('viewer');
    await waitFor(async () => (await send(3, { settleMs: 500 })).every(Boolean), { limitMs: 10000, what: 'echoes after restore' });
  });
});
