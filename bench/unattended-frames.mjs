// Unattended frames: the native-frame video path at 1920 × 1080, the host page's own frame pump
// (captureCanvas and pumpFrames of the host page module, one "frame" request in flight) feeding a canvas
// whose stream goes through a real video encoder to a second peer connection in the same page, with the
// unattended encoder caps (24 fps, 10 Mbit/s). The desktop program is the real korvelin-desktop on a
// 1920 × 1080 Xvfb showing dense moving text; its unattended session is set up through the native bridge
// the way a trusted device's would be. Prints figures; not a test.
//
//   tests/support/netns.sh node bench/unattended-frames.mjs [seconds, default 20] [warm-up seconds, default 2]
//
// Reported: frames pumped per second, frames the encoder produced and the receiver decoded per second,
// the bridge's share of each frame's time (the next request overlaps the last frame's decode, so the
// shares of bridge and decode can add up to more than the period), and for each frame the native bridge's time (request to last byte of the JPEG, from the page's resource
// timing), the JPEG decode (createImageBitmap) and the draw, against the 1000 / 24 ms budget of a frame.
import { launch } from '../tests/support/browser.mjs';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { desktopPath, startDesktop } from '../tests/support/desktop.mjs';
import { ms, percentile, screen, startXbench } from './desktop-session.mjs';

const seconds = Number(process.argv[2] || 20);
const warmup = Number(process.argv[3] || 2);
const sleep = (t) => new Promise((resolve) => setTimeout(resolve, t));
const token = (n) => Buffer.from(crypto.getRandomValues(new Uint8Array(n))).toString('base64url');

async function call(desktop, operation, body) {
  const response = await desktop.native(operation, body);
  if (!response.ok) throw new Error(`native ${operation}: ${response.status}`);
  return response.status === 200 && operation !== 'frame' ? response.json() : null;
}

// Runs in the host page: the page's own frame pump on a canvas, encoded and received in the page.
async function pump({ id, seconds, warmup }) {
  const connect = await import('/desktop/host-connect.mjs');
  const { quality } = await import('/desktop/host-share.mjs');
  const abort = new AbortController();
  const session = { id, unattended: true, quality: quality.smooth, abort };
  const stream = connect.captureCanvas(session);
  const track = stream.getVideoTracks()[0];
  track.contentHint = 'detail';  // as the host sets it on every shared track

  // Time every decode of a frame's JPEG.
  const decodes = [];
  const original = window.createImageBitmap;
  window.createImageBitmap = async (...args) => {
    const t0 = performance.now();
    const bitmap = await original.apply(window, args);
    decodes.push(performance.now() - t0);
    return bitmap;
  };
  const bridge = [];
  const observer = new PerformanceObserver((list) => {
    for (const e of list.getEntries()) {
      if (e.name.endsWith('/native/frame')) bridge.push({ start: e.startTime, ms: e.responseEnd - e.startTime, bytes: e.encodedBodySize, status: e.responseStatus });
    }
  });
  observer.observe({ type: 'resource', buffered: false });
  performance.setResourceTimingBufferSize(100000);

  // Sender and receiver in this page, the sender capped as the host caps an unattended session.
  const a = new RTCPeerConnection();
  const b = new RTCPeerConnection();
  const gathered = (pc) => new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') resolve();
    pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && resolve());
  });
  const sender = a.addTrack(track, stream);
  await a.setLocalDescription();
  await gathered(a);
  await b.setRemoteDescription(a.localDescription);
  await b.setLocalDescription();
  await gathered(b);
  await a.setRemoteDescription(b.localDescription);
  await new Promise((resolve, reject) => {
    const check = () => {
      if (b.connectionState === 'connected') resolve();
      if (b.connectionState === 'failed') reject(new Error('the in-page connection failed'));
    };
    b.addEventListener('connectionstatechange', check);
    check();
  });
  const parameters = sender.getParameters();
  parameters.encodings[0].maxFramerate = session.captureFPS;
  parameters.encodings[0].maxBitrate = Math.min(session.quality.bitrate, 10000000);
  parameters.degradationPreference = 'balanced';
  await sender.setParameters(parameters);

  connect.renewInput(session);
  connect.pumpFrames(session, track);
  const stats = async () => {
    let sent = null, received = null, estimate = 0;
    for (const s of (await a.getStats()).values()) {
      if (s.type === 'outbound-rtp' && s.kind === 'video') sent = s;
      if (s.type === 'candidate-pair' && s.nominated && s.availableOutgoingBitrate) estimate = s.availableOutgoingBitrate;
    }
    for (const s of (await b.getStats()).values()) if (s.type === 'inbound-rtp' && s.kind === 'video') received = s;
    return { sent, received, estimate };
  };
  // Until the receiver has decoded frames for two seconds, then the measured stretch.
  let from = await stats();
  for (let waited = 0; !(from.received?.framesDecoded > 0) && waited < 60000; waited += 250) {
    await new Promise((r) => setTimeout(r, 250));
    from = await stats();
  }
  await new Promise((r) => setTimeout(r, warmup * 1000));
  from = await stats();
  if (!from.received) throw new Error(`no video received; ${bridge.length} frames fetched: ${JSON.stringify(bridge)} ${decodes.length} decoded`);
  const cpu0 = await window.desktopCpu();
  const t0 = performance.now();
  const firstBridge = bridge.length, firstDecode = decodes.length;
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const to = await stats();
  const cpu1 = await window.desktopCpu();
  const elapsed = (performance.now() - t0) / 1000;
  const frames = bridge.slice(firstBridge);
  abort.abort();
  observer.disconnect();
  a.close();
  b.close();
  return {
    elapsed,
    width: session.captureWidth,
    height: session.captureHeight,
    fps: session.captureFPS,
    pumped: frames.length / elapsed,
    desktopCpuMs: (cpu1 - cpu0) / frames.length,
    bridgeMs: frames.map((f) => f.ms),
    starts: frames.map((f) => f.start),
    jpegBytes: frames.map((f) => f.bytes),
    decodeMs: decodes.slice(firstDecode),
    encoded: (to.sent.framesEncoded - from.sent.framesEncoded) / elapsed,
    decoded: (to.received.framesDecoded - from.received.framesDecoded) / elapsed,
    encodeMs: (1000 * (to.sent.totalEncodeTime - from.sent.totalEncodeTime)) / (to.sent.framesEncoded - from.sent.framesEncoded),
    encoder: to.sent.encoderImplementation,
    limitation: to.sent.qualityLimitationReason,
    frameSize: `${to.received.frameWidth}x${to.received.frameHeight}`,
    estimateKbits: to.estimate / 1000,
    kbits: (8 * (to.received.bytesReceived - from.received.bytesReceived)) / elapsed / 1000,
  };
}

const desktop = await startDesktop({ window: 'launcher', screen });
let browser, text, renewing;
try {
  // One row short of the whole screen: a borderless window over all of it is what screen lockers show, and
  // the desktop program rightly counts the desktop as locked then.
  text = await startXbench(desktop.xDisplay, ['text', 0, 1, screen.width, screen.height - 1, 30]);
  // An unattended session of a trusted device, set up as the host page would after the device checks.
  await call(desktop, 'pair-reset', {});
  const challenge = { invitation: 'RD1.' + token(32), nonce: token(16), phase: 'answer', sdp: 'v=0\r\n' };
  challenge.proof = await call(desktop, 'device-sign', challenge);
  await call(desktop, 'device-trust', challenge);
  await call(desktop, 'device-arm', {});
  const id = token(16);
  await call(desktop, 'unattended-start', { ...challenge, id, control: false });
  // The session ends after 5 s without renewal; renew it from here until the page's own loop runs.
  renewing = setInterval(() => desktop.native('renew', { id }).catch(() => {}), 500);

  browser = await launch();
  const page = await desktop.openIn(browser);
  // The desktop program's processor time (user + system), for its cost per frame whatever the load.
  const pid = execFileSync('pgrep', ['-n', '-f', desktopPath]).toString().trim();
  await page.exposeFunction('desktopCpu', () => {
    const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return ((Number(fields[11]) + Number(fields[12])) * 1000) / 100;  // clock ticks of 1/100 s
  });
  await page.waitForFunction(() => document.body.dataset.desktop === 'true');
  const r = await page.evaluate(pump, { id, seconds, warmup });
  clearInterval(renewing);

  const budget = 1000 / r.fps;
  const mean = (xs) => xs.reduce((s, v) => s + v, 0) / xs.length;
  const gaps = r.starts.slice(1).map((s, i) => s - r.starts[i]);
  console.log(`unattended frames: ${r.width}x${r.height} box on a ${screen.width}x${screen.height} screen of moving text, cap ${r.fps} fps, ${r.elapsed.toFixed(1)} s`);
  console.log(`pumped   ${r.pumped.toFixed(1)} fps (one request in flight); frame period p50 ${ms(percentile(gaps, 50))}, p95 ${ms(percentile(gaps, 95))}`);
  console.log(`encoded  ${r.encoded.toFixed(1)} fps (${r.encoder}, ${ms(r.encodeMs)} per frame, limited by ${r.limitation}); ` +
    `decoded ${r.decoded.toFixed(1)} fps at ${r.frameSize}, ${r.kbits.toFixed(0)} kbit/s; send-side estimate at the end ${r.estimateKbits.toFixed(0)} kbit/s`);
  console.log(`native bridge per frame (capture + JPEG + HTTP): p50 ${ms(percentile(r.bridgeMs, 50))}, p95 ${ms(percentile(r.bridgeMs, 95))}, ` +
    `mean ${ms(mean(r.bridgeMs))}; JPEG ${(mean(r.jpegBytes) / 1024).toFixed(0)} KiB; desktop program CPU ${ms(r.desktopCpuMs)} per frame`);
  console.log(`JPEG decode in the page per frame: p50 ${ms(percentile(r.decodeMs, 50))}, mean ${ms(mean(r.decodeMs))}`);
  console.log(`bridge share of each frame's time (mean bridge / mean frame period): ${((100 * mean(r.bridgeMs)) / mean(gaps)).toFixed(0)} %`);
  console.log(`bridge share of the ${budget.toFixed(1)} ms frame budget: ${((100 * mean(r.bridgeMs)) / budget).toFixed(0)} % (mean), ` +
    `of the frame's busy time (bridge + decode): ${((100 * mean(r.bridgeMs)) / (mean(r.bridgeMs) + mean(r.decodeMs))).toFixed(0)} %`);
} finally {
  clearInterval(renewing);
  await browser?.close();
  await text?.stop();
  await desktop.stop();
}
