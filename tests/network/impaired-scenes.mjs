// Sessions over impaired links, shared by the scenes test and bench/network/impaired-links.mjs. The host is the real
// korvelin-desktop with its real Chromium window on an Xvfb in this namespace (the host side), and the
// viewer is a Chromium in the viewer's own namespace, whose link to the router runs through the link
// emulator. A scene sets that link, connects by a copied invitation link, and then measures and checks what
// a person relies on: the picture (glass to glass on a still screen, the frame rate the viewer shows while
// dense text scrolls), input (every event reaches the X server in order), a file each way (byte for byte)
// and the emergency stop.
//
// The relay is a korvelin-signal on the host side. The pages accept plain HTTP only for a loopback relay (a
// real one is HTTPS), so both ends name it http://127.0.0.1:PORT: on the host side that is the program
// itself, on the viewer side a forwarder to the host's address, so the viewer's relay traffic crosses the
// impaired link as it would. The viewer opens the link's fragment on the viewer page the relay serves.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { loadavg } from 'node:os';
import { launch, chromiumPath } from '../support/browser.mjs';
import { waitFor } from '../support/desktop.mjs';
import { startSignal } from '../support/signal.mjs';
import { addresses, createTopology } from '../support/topology.mjs';
import { movePointer, pointer, pressKeys, videoPicture, viewerPoint } from '../support/x11.mjs';
import {
  connectViewer, endShare, recordStatus, sendFile, startSharingDesktop, statusOf, waitText,
} from '../e2e/desktop-support.mjs';
import { installColourCheck, percentile, startXbench } from '../../bench/desktop/desktop-session.mjs';
import { settle, timeChanges, watchFrames } from '../../bench/desktop/glass-measure.mjs';
import { sleep } from '../support/process.mjs';

// Each link as the viewer's side of the router sees it, each direction alike (delay one way).
export const scenes = [
  { name: 'loss2-rtt80', title: '2 % loss, 80 ms round trip', link: { delayMs: 40, lossPct: 2 } },
  { name: 'rtt300', title: '300 ms round trip', link: { delayMs: 150 } },
  { name: 'rate4m-queue50', title: '4 Mbit/s, 50 ms queue', link: { rateKbit: 4000, queueMs: 50 } },
  { name: 'outage3s', title: 'a 3-second outage', link: null, outageMs: 3000 },
];

export const screen = { width: 1600, height: 1000 };
// Right of the host window (1130 × 890 at the top left): the probe (1180, 100, 400 × 300, from
// startSharingDesktop) above the colour pattern; the scrolling text covers the host window.
const area = { x: 1180, y: 560, width: 400, height: 300 };
const textArea = [0, 0, 1130, screen.height];
const connectedText = '会话已连接 · 正在共享屏幕';
export const load = () => loadavg().map((v) => v.toFixed(2)).join(' ');

// Listens on 127.0.0.1:port in the side's namespace and forwards each connection to target:port.
async function loopbackForwarder(topology, side, port, target) {
  const script = `
const net = require('node:net');
const [port, target] = process.argv.slice(1);
net.createServer((c) => {
  const u = net.connect(Number(port), target);
  c.pipe(u).pipe(c);
  c.on('error', () => u.destroy());
  u.on('error', () => c.destroy());
}).listen(Number(port), '127.0.0.1', () => console.log('ready'));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();`;
  const command = [...topology.prefix(side), process.execPath, '-e', script, String(port), target];
  const child = spawn(command[0], command.slice(1), { stdio: ['pipe', 'pipe', 'inherit'] });
  child.stdin.on('error', () => {});
  await new Promise((resolve, reject) => {
    child.stdout.once('data', resolve);
    child.once('exit', (code) => reject(new Error(`the forwarder ended (${code})`)));
  });
  return { stop: async () => { child.stdin.end(); child.kill(); } };
}

// Everything a scene needs, started once; stop() ends it all.
export async function startScenes() {
  const parts = [];
  const stop = async () => {
    for (const end of parts.reverse()) await end().catch(() => {});
  };
  try {
    const topology = createTopology({ impaired: ['viewer'] });
    parts.push(async () => topology.close());
    await topology.impair('viewer', null);
    const signal = await startSignal({ host: '0.0.0.0' });
    parts.push(() => signal.stop());
    const relay = `http://127.0.0.1:${signal.port}`;
    const forwarder = await loopbackForwarder(topology, 'viewer', signal.port, addresses.host);
    parts.push(() => forwarder.stop());
    const { desktop, host, probe } = await startSharingDesktop(screen);
    parts.push(() => desktop.stop(), () => probe.stop());
    // A loaded machine can take a while to start the window's page.
    await host.waitForFunction(() => document.body.dataset.desktop === 'true', null, { timeout: 90000 }).catch(async (error) => {
      // Where the page stopped: its status line, its loading state and every file it fetched.
      const page = await host.evaluate(() => ({
        status: document.getElementById('status')?.textContent,
        desktop: document.body.dataset.desktop ?? null,
        keyInAddress: location.hash.length > 1,
        readyState: document.readyState,
        visibility: document.visibilityState,
        fetched: performance.getEntriesByType('resource')
          .map((e) => `${new URL(e.name).pathname} ${e.responseStatus ?? '?'} ${Math.round(e.duration)} ms`),
      })).catch((e) => `(page: ${e.message})`);
      const log = desktop.log.split('\n').filter((line) => !/:ERROR:dbus\//.test(line)).slice(-20).join('\n');
      error.message += ` (the window's page at ${new URL(host.url()).pathname}: ${JSON.stringify(page)}; the program's log: ${log})`;
      throw error;
    });
    const pattern = await startXbench(desktop.xDisplay, ['pattern', area.x, area.y, area.width, area.height]);
    parts.push(() => pattern.stop());
    // The viewer's browser, in the viewer's namespace.
    const viewers = await launch({ executablePath: topology.wrapper('viewer', chromiumPath), viewport: { width: 1280, height: 800 } });
    parts.push(() => viewers.close());
    return { topology, relay, desktop, host, probe, pattern, viewers, stop };
  } catch (error) {
    await stop();
    throw error;
  }
}

// File contents that differ at every position and between the two directions.
export function fileContent(bytes, seed) {
  const content = Buffer.alloc(bytes);
  for (let i = 0; i < bytes; i += 4) content.writeUInt32LE((Math.imul(i + 1, 2654435761) ^ seed) >>> 0, Math.min(i, bytes - 4));
  return content;
}

// The probe's input events since index `from`: texts and button presses, in the order the X server
// delivered them.
const probeEvents = (probe, from) => probe.events.slice(from).filter((e) => e.startsWith('text ') || e.startsWith('button '));

// A person's typing: about eight keys a second, each held a moment. On a lossy link the input channel's
// messages wait behind a lost packet until its retransmission and then arrive all at once, and the host
// ends the session when such a burst finds 48 events queued ("控制输入超出会话限制。"). Keys pressed as fast as
// the automation can (90 messages a second) brought bursts of 13 to 57 within 30 ms over 2 % loss, and
// the session ended in 2 of 20 runs; at this pace the bursts stay under 10, and even a retransmission
// delay of 2 s would hold back some 32.
const keyHoldMs = 40;
const keyGapMs = 85;

// Keys and clicks on the probe, interleaved; every one must reach the X server, in the order it was made.
async function inputInOrder(env, viewer, picture, tag) {
  const { probe, host } = env;
  const from = probe.events.length;
  const expected = [];
  const keys = `${tag}abcdefghijklmnopqrstuvwxyz0123456789`;
  for (let i = 0; i < keys.length; i++) {
    await viewer.keyboard.press(keys[i], { delay: keyHoldMs });
    await sleep(keyGapMs);
    expected.push(`text ${keys[i]}`);
    if (i % 6 === 5) {
      // Each click at its own place on the probe, so that a swapped pair shows.
      const sx = 1200 + 50 * Math.floor(i / 6);
      await viewer.mouse.click(...viewerPoint(picture, screen, sx, 250));
      expected.push(`button 1 ${sx}`);
    }
  }
  const tolerance = 2 * screen.width / picture.width + 2;
  const matches = (got) => got.length === expected.length && got.every((e, i) => {
    if (!expected[i].startsWith('button ')) return e === expected[i];
    const [, b, x] = e.split(' ').map(Number);
    return b === 1 && Math.abs(x - Number(expected[i].split(' ')[2])) <= tolerance;
  });
  await waitFor(() => probeEvents(probe, from).length >= expected.length, { limitMs: 30000,
    what: async () => `${expected.length} input events at the probe (got ${JSON.stringify(probeEvents(probe, from))}; ` +
      `the host's share status ${JSON.stringify(await statusOf(host, 'share-status').catch(() => null))}, ` +
      `the viewer's session status ${JSON.stringify(await statusOf(viewer, 'session-status').catch(() => null))})` });
  await sleep(500);  // anything extra would show
  const got = probeEvents(probe, from);
  assert.ok(matches(got), `input out of order or changed:\n got ${JSON.stringify(got)}\nwant ${JSON.stringify(expected)}`);
  return expected.length;
}

// Glass to glass on a still screen (the pattern changes colour), then the frame rate the viewer shows
// while dense text scrolls over the host window.
async function measurePicture(env, viewer, samples, fpsSeconds) {
  await installColourCheck(viewer);
  await viewer.evaluate(watchFrames, { ...area, screenWidth: screen.width, screenHeight: screen.height });
  await settle(env.pattern, viewer);
  const still = await timeChanges(env.pattern, viewer, env.host, samples, 0, { hostWatch: false });
  const text = await startXbench(env.desktop.xDisplay, ['text', ...textArea, 30]);
  try {
    await sleep(2000);
    const f0 = await viewer.evaluate(() => window.frameCount), t0 = Date.now();
    await sleep(fpsSeconds * 1000);
    const fps = (await viewer.evaluate(() => window.frameCount) - f0) / ((Date.now() - t0) / 1000);
    return { glassP50: percentile(still.glass, 50), glassP95: percentile(still.glass, 95), glassMissed: still.missed, fps };
  } finally {
    await text.stop();
  }
}

// The link is cut for `ms` while the viewer types; the session must carry on afterwards (the host's
// renewal runs on the host alone). Keys that reach the host while its peer is not connected are dropped by
// design, so of the keys typed during the cut any may be missing once the link is back, but those that
// arrive come in the order typed and once each.
async function outage(env, viewer, ms) {
  const { topology, probe, host } = env;
  await recordStatus(host, 'share-status');
  await recordStatus(viewer, 'session-status');
  const from = probe.events.length;
  await topology.impair('viewer', { down: true });
  const cutAt = Date.now();
  const typed = 'cutlink';  // no letter twice: a repeat or a swap shows
  await viewer.keyboard.type(typed);
  await sleep(ms - (Date.now() - cutAt));
  await topology.impair('viewer', null);
  const backAt = Date.now();
  await waitText(viewer, 'session-status', /^已连接/, 20000);
  await waitText(host, 'share-status', connectedText, 20000);
  const reconnectedMs = Date.now() - backAt;
  // What was sent during the cut comes with the data channel's next retransmission, whose timer has backed
  // off meanwhile: wait a while for all of it, and take what came.
  const typedBackMs = await waitFor(() => probeEvents(probe, from).length >= typed.length, { limitMs: 20000 })
    .then(() => Date.now() - backAt, () => NaN);
  const got = probeEvents(probe, from);
  let at = 0;
  for (const event of got) {
    at = typed.indexOf(event.slice('text '.length), at);
    assert.ok(event.startsWith('text ') && at >= 0, `keys typed during the cut, out of order or repeated: ${JSON.stringify(got)}`);
    at++;
  }
  const hostSaw = await host.evaluate(() => window.statusLog);
  const viewerSaw = await viewer.evaluate(() => window.statusLog);
  assert.ok(hostSaw.every((t) => t === connectedText || t.startsWith('连接中断')), `host status during the cut: ${hostSaw}`);
  return { reconnectedMs, typedArrived: `${got.length} of ${typed.length}`, typedBackMs, hostSaw, viewerSaw };
}

// The host presses Ctrl+Alt+Shift+F12: the host ends the session, and no further viewer input reaches X.
async function emergencyStop(env, viewer, picture) {
  const { desktop, host, probe } = env;
  const pressed = Date.now();
  pressKeys(desktop.xDisplay, 'ctrl+alt+shift+F12');
  await waitText(host, 'share-status', '本次共享已结束。', 10000);
  const hostEndedMs = Date.now() - pressed;
  movePointer(desktop.xDisplay, 50, 50);
  const from = probe.events.length;
  await viewer.mouse.move(...viewerPoint(picture, screen, 900, 600)).catch(() => {});
  await viewer.keyboard.type('zz').catch(() => {});
  const viewerEndedMs = await viewer.waitForFunction(() => !/^已连接/.test(document.getElementById('session-status').textContent) ||
    document.getElementById('session').hidden, null, { timeout: 30000 }).then(() => Date.now() - pressed, () => NaN);
  await sleep(1500);
  assert.deepEqual(pointer(desktop.xDisplay), { x: 50, y: 50 });
  assert.deepEqual(probeEvents(probe, from), []);
  return { hostEndedMs, viewerEndedMs };
}

// A failed step's error with what both people saw: the host's share status since the files began, the
// viewer's status lines.
const explained = (env, viewer) => async (error) => {
  const host = await env.host.evaluate(() => window.statusLog).catch(() => null);
  const renewals = await env.host.evaluate(() => {
    const r = window.renewals || [];
    const gaps = r.slice(1).map((x, i) => x.start - r[i].start);
    return { calls: r.length, longestGap: Math.max(0, ...gaps), longestCall: Math.max(0, ...r.map((x) => (x.end ?? performance.now()) - x.start)),
      last: r.slice(-3).map((x) => ({ ago: performance.now() - x.start, took: x.end && x.end - x.start, status: x.status })) };
  }).catch(() => null);
  const seen = await viewer.evaluate(() => ['status', 'session-status', 'file-status']
    .map((id) => document.getElementById(id).textContent)).catch(() => null);
  error.message += `\nhost share status: ${JSON.stringify(host)}; viewer status, session, files: ${JSON.stringify(seen)}; ` +
    `the host page's native renewals (ms): ${JSON.stringify(renewals)}`;
  throw error;
};

// A one-time share on the relay, the link's fragment opened by a new viewer page on the viewer page the relay
// serves, approved with control and files.
async function connectOverRelay(env) {
  const { host, viewers, relay } = env;
  const { viewer } = await connectViewer(host, viewers, relay, { control: true, files: true, opens: (link) => `${relay}/${new URL(link).hash}` });
  // Each native renewal of the host page, to tell a page that stalls from a call that hangs.
  await host.evaluate(() => {
    window.renewals = [];
    if (window.renewalsWatched) return;
    window.renewalsWatched = true;
    const original = window.fetch;
    window.fetch = async (url, ...rest) => {
      if (!String(url).endsWith('/native/renew')) return original(url, ...rest);
      const call = { start: performance.now() };
      window.renewals.push(call);
      try {
        const answer = await original(url, ...rest);
        call.status = answer.status;
        return answer;
      } finally {
        call.end = performance.now();
      }
    };
  });
  return viewer;
}

// One scene, start to end. impaired false runs the same steps on a plain link (the baseline). Answers the
// figures; throws on a correctness failure.
export async function runScene(env, scene, { impaired = true, fileBytes, glassSamples = 8, fpsSeconds = 4 } = {}) {
  const { topology, host } = env;
  await topology.impair('viewer', impaired ? scene.link : null);
  const figures = { scene: scene.name, impaired, loadStart: load() };
  const linkBefore = await topology.linkStats('viewer');
  const started = Date.now();
  const viewer = await connectOverRelay(env);
  figures.connectMs = Date.now() - started;
  try {
    const picture = await videoPicture(viewer);
    // A first click on the probe gives the viewer's screen area and the probe the focus.
    const from = env.probe.events.length;
    await viewer.mouse.click(...viewerPoint(picture, screen, 1200, 380));
    await waitFor(() => probeEvents(env.probe, from).some((e) => e.startsWith('button 1 ')), { limitMs: 30000, what: 'the first click at the probe' });
    if (impaired && scene.outageMs) figures.outage = await outage(env, viewer, scene.outageMs);
    Object.assign(figures, await measurePicture(env, viewer, glassSamples, fpsSeconds));
    figures.inputEvents = await inputInOrder(env, viewer, picture, impaired ? 'i' : 'b');
    // Large files may take long on a narrow or lossy link: at least 100 kB/s.
    const timeout = 60000 + fileBytes / 100;
    await recordStatus(host, 'share-status');
    figures.toHostMs = await sendFile(viewer, host, `${scene.name}-to-host.bin`, fileContent(fileBytes, 1), { timeout })
      .catch(explained(env, viewer));
    figures.toViewerMs = await sendFile(host, viewer, `${scene.name}-to-viewer.bin`, fileContent(fileBytes, 2), { timeout })
      .catch(explained(env, viewer));
    figures.fileBytes = fileBytes;
    Object.assign(figures, await emergencyStop(env, viewer, picture));
    const linkAfter = await topology.linkStats('viewer');
    figures.link = Object.fromEntries(['up', 'down'].map((dir) => [dir, Object.fromEntries(Object.entries(linkAfter[dir])
      .map(([k, v]) => [k, v - linkBefore[dir][k]]))]));
  } finally {
    await viewer.close().catch(() => {});
    await endShare(host).catch(() => {});
    await topology.impair('viewer', null);
  }
  figures.loadEnd = load();
  return figures;
}

const f1 = (v) => (Number.isFinite(v) ? v.toFixed(1) : 'n/a');
const rate = (bytes, ms) => bytes / 1e6 / (ms / 1000);

// One line of figures for a person to read.
export function describeFigures(figures, scene) {
  const link = figures.impaired ? scene.title : 'plain link';
  const lines = [`${scene.name} (${link}): connected in ${figures.connectMs} ms; glass to glass p50 ${f1(figures.glassP50)} ms, ` +
    `p95 ${f1(figures.glassP95)} ms (${figures.glassMissed} changes missed); ${f1(figures.fps)} fps shown while text scrolls; ` +
    `${figures.inputEvents} input events in order; ${figures.fileBytes} bytes to the host in ${figures.toHostMs} ms ` +
    `(${rate(figures.fileBytes, figures.toHostMs).toFixed(2)} MB/s), to the viewer in ${figures.toViewerMs} ms ` +
    `(${rate(figures.fileBytes, figures.toViewerMs).toFixed(2)} MB/s), identical; emergency stop: host ended after ` +
    `${figures.hostEndedMs} ms, viewer after ${figures.viewerEndedMs} ms; load ${figures.loadStart} → ${figures.loadEnd}`];
  if (figures.outage) {
    lines.push(`  outage: both ends connected again ${figures.outage.reconnectedMs} ms after the link was back; ` +
      `${figures.outage.typedArrived} keys typed during the cut reached X, in order, the last ${figures.outage.typedBackMs} ms ` +
      `after the link was back; ` +
      `viewer status ${JSON.stringify(figures.outage.viewerSaw)}, host status ${JSON.stringify(figures.outage.hostSaw)}`);
  }
  lines.push(`  frames through the emulator (up: viewer to router): ${JSON.stringify(figures.link)}`);
  return lines.join('\n');
}

export { rate };
