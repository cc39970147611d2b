// The floor under the host's CPU of the screen stream: what Chromium itself costs to take messages from a
// loopback WebSocket and pass them on over a WebRTC data channel, with nothing else on the page. A bare host
// page in a headed Chromium window (the flags of the desktop program's window, on an Xvfb of its own)
// receives binary messages of SIZE bytes RATE times a second from this script's WebSocket, sends each with
// the one-byte piece flag on an ordered, reliable data channel to a viewer page (headless Chromium), which
// answers each with a small text acknowledgement that the host page passes back to the WebSocket — the
// screen stream's traffic during typing, without the program, the presence line, the renewals, the clipboard
// and the bench's own DevTools client.
//
//   tests/support/netns.sh node bench/peers/bare-channel.mjs [seconds, default 10] [rounds, default 2]
//                                                             [size, default 1500] [rate, default 30]
//
// Each round measures the host window's processes (by role, in cores) idle with the channel open, idle with
// a keep-alive POST to this script every 500 ms (as the host page renews its native session), then while the
// messages flow, and once more with a DevTools client attached to the host page through
// Playwright (as bench/peers is to the real window), to tell the bench's own cost. Ends with
// `result bare.<measure>` lines (ours = the flow, baseline = idle). Not a test.
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { baseFlags, chromiumPath, launch } from '../../tests/support/browser.mjs';
import { startXvfb } from '../../tests/support/desktop.mjs';
import { freePort } from '../../tests/support/signal.mjs';
import { killAtExit, killGroup, sleep, waitFor } from '../../tests/support/process.mjs';
import { describeRoles, treeCpuByRole, treeCpuSeconds } from '../desktop/desktop-session.mjs';

const seconds = Number(process.argv[2] || 10);
const rounds = Number(process.argv[3] || 2);
const size = Number(process.argv[4] || 1500);
const rate = Number(process.argv[5] || 30);
const load = () => loadavg().map((l) => l.toFixed(2)).join(' ');

// The host page: the WebSocket's binary messages go to the channel, the viewer's texts back to the socket;
// the offer and the answer travel over the same socket as text.
const hostPage = `<!doctype html><meta charset="utf-8"><title>bare</title><script type="module">
const socket = new WebSocket('ws://' + location.host + '/stream');
socket.binaryType = 'arraybuffer';
const peer = new RTCPeerConnection();
const channel = peer.createDataChannel('screen-v1', { ordered: true });
channel.binaryType = 'arraybuffer';
channel.onmessage = ({ data }) => socket.send(data);
socket.onmessage = async ({ data }) => {
  if (typeof data === 'string') {
    if (data === 'renew' || data === 'still') window.renewing = data === 'renew';
    else await peer.setRemoteDescription(JSON.parse(data));
    return;
  }
  if (channel.readyState !== 'open') return;
  const piece = new Uint8Array(data.byteLength + 1);
  piece.set(new Uint8Array(data), 1);
  channel.send(piece);
};
channel.onopen = () => socket.send('open');
// As the host page renews its native session: a keep-alive POST every 500 ms, while window.renewing.
setInterval(() => { if (window.renewing) fetch('/renew', { method: 'POST', body: '{}', keepalive: true }).catch(() => {}); }, 500);
socket.onopen = async () => {
  await peer.setLocalDescription();
  await new Promise((resolve) => { if (peer.iceGatheringState === 'complete') resolve(); else peer.onicegatheringstatechange = () => peer.iceGatheringState === 'complete' && resolve(); });
  socket.send(JSON.stringify(peer.localDescription));
};
</script>`;

// A server-side WebSocket: the handshake, unmasked frames out, masked frames in (short ones: texts only).
function serve() {
  const sockets = [];
  const server = createServer((req, res) => {
    if (req.method === 'POST') {
      req.resume();
      req.on('end', () => { res.writeHead(204); res.end(); });
      return;
    }
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end(hostPage);
  });
  server.on('upgrade', (req, socket) => {
    const accept = createHash('sha1').update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
    socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    const ws = { socket, texts: [], waiters: [], buffer: Buffer.alloc(0) };
    socket.on('data', (d) => {
      ws.buffer = Buffer.concat([ws.buffer, d]);
      for (;;) {
        const b = ws.buffer;
        if (b.length < 2) return;
        let length = b[1] & 0x7f, at = 2;
        if (length === 126) { if (b.length < 4) return; length = b.readUInt16BE(2); at = 4; }
        else if (length === 127) { if (b.length < 10) return; length = Number(b.readBigUInt64BE(2)); at = 10; }
        if (b.length < at + 4 + length) return;
        const mask = b.subarray(at, at + 4), payload = Buffer.from(b.subarray(at + 4, at + 4 + length));
        for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i & 3];
        ws.buffer = b.subarray(at + 4 + length);
        if ((b[0] & 0x0f) === 1) { ws.texts.push(payload.toString()); ws.waiters.splice(0).forEach((w) => w()); }
      }
    });
    socket.on('error', () => {});
    sockets.push(ws);
  });
  const frame = (opcode, payload) => {
    const head = payload.length < 126 ? Buffer.from([0x80 | opcode, payload.length])
      : Buffer.from([0x80 | opcode, 126, payload.length >> 8, payload.length & 0xff]);
    return Buffer.concat([head, payload]);
  };
  return { server, sockets, frame };
}

const xvfb = await startXvfb({ width: 1280, height: 1024 });
const viewers = await launch();
const { server, sockets, frame } = serve();
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const address = `http://127.0.0.1:${server.address().port}/`;
const cdpPort = await freePort();
const profile = mkdtempSync(join(tmpdir(), 'kv-bare-'));
const window = spawn(chromiumPath, [...baseFlags, `--remote-debugging-port=${cdpPort}`, '--remote-debugging-address=127.0.0.1',
  `--app=${address}`, `--user-data-dir=${profile}`, '--window-size=1130,890', '--no-default-browser-check'],
{ detached: true, stdio: 'ignore', env: { ...process.env, DISPLAY: xvfb.display } });
const stopWindow = () => killGroup(window.pid, 'SIGKILL');
killAtExit(stopWindow);

let timer = null;
try {
  await waitFor(() => sockets.length > 0, { limitMs: 60000, what: 'the host page\'s WebSocket' });
  const ws = sockets[0];
  const text = async (n) => { while (ws.texts.length < n) await new Promise((resolve) => ws.waiters.push(resolve)); return ws.texts[n - 1]; };
  const offer = JSON.parse(await text(1));
  const viewer = await viewers.newPage();
  const answer = await viewer.evaluate(async (offer) => {
    const peer = new RTCPeerConnection();
    window.acks = 0;
    peer.ondatachannel = ({ channel }) => {
      channel.binaryType = 'arraybuffer';
      channel.onmessage = ({ data }) => { window.acks++; channel.send(JSON.stringify({ ack: new DataView(data).getUint32(3, true) })); };
    };
    await peer.setRemoteDescription(offer);
    await peer.setLocalDescription();
    await new Promise((resolve) => { if (peer.iceGatheringState === 'complete') resolve(); else peer.onicegatheringstatechange = () => peer.iceGatheringState === 'complete' && resolve(); });
    window.peer = peer;
    return JSON.parse(JSON.stringify(peer.localDescription));
  }, offer);
  ws.socket.write(frame(1, Buffer.from(JSON.stringify(answer))));
  if (await text(2) !== 'open') throw new Error('the channel did not open');

  let sequence = 0;
  const flow = (on) => {
    clearInterval(timer);
    if (!on) return;
    timer = setInterval(() => {
      const message = Buffer.alloc(size, 0x55);
      message[0] = 1;
      message.writeUInt32LE(++sequence, 2);
      ws.socket.write(frame(2, message));
    }, 1000 / rate);
  };
  const measure = async (what) => {
    const roles0 = treeCpuByRole([window.pid]), cpu0 = treeCpuSeconds([window.pid]), acks0 = await viewer.evaluate(() => window.acks), t0 = Date.now();
    await sleep(seconds * 1000);
    const t = (Date.now() - t0) / 1000, cpu = (treeCpuSeconds([window.pid]) - cpu0) / t;
    const acks = (await viewer.evaluate(() => window.acks) - acks0) / t;
    console.log(`${what.padEnd(14)} host ${cpu.toFixed(3)} cores, ${acks.toFixed(1)} messages/s acknowledged  load ${load()}\n` +
      `${' '.repeat(15)}host: ${describeRoles(roles0, treeCpuByRole([window.pid]), t)}`);
    return cpu;
  };
  console.log(`bare channel: ${size}-byte messages ${rate} a second, ${seconds} s each, ${rounds} rounds; load ${load()}`);
  const figures = { idle: [], renew: [], flow: [], devtools: [] };
  for (let round = 0; round < rounds; round++) {
    flow(false);
    await sleep(1000);
    figures.idle.push(await measure('idle'));
    ws.socket.write(frame(1, Buffer.from('renew')));
    await sleep(1000);
    figures.renew.push(await measure('idle+renewal'));
    ws.socket.write(frame(1, Buffer.from('still')));
    flow(true);
    await sleep(1000);
    figures.flow.push(await measure('flow'));
    // As bench/peers sees the real window: Playwright attached to the page over DevTools.
    const attached = await chromium.connectOverCDP(`http://127.0.0.1:${cdpPort}`);
    try {
      await sleep(1000);
      figures.devtools.push(await measure('flow+devtools'));
    } finally {
      await attached.close().catch(() => {});
    }
  }
  flow(false);
  const mean = (v) => v.reduce((a, b) => a + b, 0) / v.length;
  console.log(`load at the end ${load()}`);
  console.log(`result bare.flow.cpu ours=${mean(figures.flow).toFixed(3)} baseline=${mean(figures.idle).toFixed(3)} ratio=${(mean(figures.flow) / mean(figures.idle)).toFixed(2)} target=-`);
  console.log(`result bare.renewal.cpu ours=${mean(figures.renew).toFixed(3)} baseline=${mean(figures.idle).toFixed(3)} ratio=${(mean(figures.renew) / mean(figures.idle)).toFixed(2)} target=-`);
  console.log(`result bare.devtools.cpu ours=${mean(figures.devtools).toFixed(3)} baseline=${mean(figures.flow).toFixed(3)} ratio=${(mean(figures.devtools) / mean(figures.flow)).toFixed(2)} target=-`);
} finally {
  clearInterval(timer);
  stopWindow();
  await viewers.close();
  server.close();
  for (const ws of sockets) ws.socket.destroy();
  await xvfb.stop();
  rmSync(profile, { recursive: true, force: true });
}
process.exit(0);
