// Korvelin's picture against a good VNC on the same machine, interleaved in the same run. The same 1920 × 1080
// Xvfb, the same viewer Chromium (headless, 1600 × 900), the same scenes drawn by korvelin-xbench:
//
//   korvelin   the real korvelin-desktop window sharing the entire screen (attended, the default preset) to a
//              viewer page connected by the invitation link. The viewer gets whatever path the two pages
//              agree on: the screen channel where both speak it, else the video. The run says which.
//   video      the same, with the host page's "screen-channel" native call answered 404 (as by a program
//              without the stream), so the session takes the video path; only run when the channel exists
//   unattended the same screen reached the way a trusted device reaches it: a second real korvelin-desktop
//              (its window's control view is the viewer, 1600 × 900 as the other viewers) paired long-term
//              with the host and registered as trusted once, then connecting to the host waiting unattended
//              (its requests signed, no approval). Again the screen channel where both pages speak it
//   unattended-video  the same with "screen-channel" answered 404 in the host page: the canvas-track path;
//              only run when the channel exists
//   vnc        the baseline: TigerVNC's x0vncserver on the same display, websockify, noVNC's vnc.html in a
//              page of the same viewer browser (noVNC's default settings, scaled to the window)
//
// Scenes (each tick shows its number in two corner markers, read back from the viewer's picture):
//   typing     a character typed at the caret 30 times a second, a band of six lines scrolling every eighth
//   full       the whole screen a different page of text 30 times a second
//   scroll     dense text 1380 px wide scrolling 60 times a second
//   fullscroll dense text over the whole screen scrolling 30 times a second
//   still      a still screen where a 400 × 300 area changes colour every 0.7–1.7 s
// Measures: changes the viewer shows per second (distinct marker values seen at its animation frames), the
// delay from the X server's drawing to the first viewer animation frame showing it (p50, p95), the bytes the
// viewer received (Mbit/s: WebRTC transport bytes; noVNC's WebSocket message bytes), the host's CPU in cores
// (ours: the desktop program and its window's browser, read with the bench's DevTools client detached from the window;
// vnc: x0vncserver and websockify; both split by process role on the line below) idle and during the
// scene, and the viewer's picture against the X screen 0.5 s, 1 s and 4 s after the scene's last change
// (PSNR over the whole screen, and the pixels that differ; the pointer's corner left out).
//
//   tests/support/netns.sh node bench/peers/peers.mjs [seconds per scene, default 8] [rounds, default 2]
//                                                     [scenes, default typing,full,scroll,fullscroll,still]
//                                                     [systems, default korvelin,video,vnc]
//                                                     (or unattended,unattended-video,vnc)
//   taskset -c 2,3 tests/support/netns.sh node bench/peers/peers.mjs …    everything pinned to two cores
//   KORVELIN_PEERS_LINK=loss2-rtt80 …   the viewer behind the link emulator with that impaired-link scene of
//                                 tests/network/impaired-scenes.mjs (loss2-rtt80, rtt300, rate4m-queue50):
//                                 every system's traffic (relay, WebRTC, websockify) crosses the link; the
//                                 unattended systems' second program and its window run on the viewer's side
//   KORVELIN_PEERS_ATTACHED=1 …   the bench's DevTools client stays attached to the host window while measuring
//   KORVELIN_PEERS_PLAYOUT=0 …    the viewer's video receivers with playoutDelayHint and jitterBufferTarget 0
//                                 (set by the bench, to compare the receiver's own choice with none)
//
// Prints every run, the load, and ends with `result picture.<scene>.<measure>` lines (ours = korvelin; for
// the unattended session `result picture.unattended.<scene>.<measure>`; baseline = vnc). Not a test.
import { spawn } from 'node:child_process';
import { chromium } from 'playwright-core';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { availableParallelism, loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromiumPath } from '../../tests/support/browser.mjs';
import { forward } from '../../tests/support/forward.mjs';
import { keepPeers } from '../../tests/support/browser.mjs';
import { freePort, startSignal } from '../../tests/support/signal.mjs';
import { addresses, createTopology } from '../../tests/support/topology.mjs';
import { scenes as linkScenes } from '../../tests/network/impaired-scenes.mjs';
import { startDesktop, waitFor } from '../../tests/support/desktop.mjs';
import { killAtExit, killGroup, sleep } from '../../tests/support/process.mjs';
import { movePointer, waitForPicture } from '../../tests/support/x11.mjs';
import {
  approve, connected, connectViewer, copiedLink, endShare, pairedConnects, startPairing, startShare, textOf, viewerRequests, waitShown,
  waitText,
} from '../../tests/e2e/desktop-support.mjs';
import { describeRoles, mediaStats, pageOffset, percentile, screen, startSession, startXbench, treeCpuByRole, treeCpuSeconds, xbenchPath } from '../desktop/desktop-session.mjs';
import { paint } from '../desktop/glass-measure.mjs';

const seconds = Number(process.argv[2] || 8);
const rounds = Number(process.argv[3] || 2);
const sceneNames = (process.argv[4] || 'typing,full,scroll,fullscroll,still').split(',');
const systemNames = (process.argv[5] || 'korvelin,video,vnc').split(',');
const load = () => loadavg().map((v) => v.toFixed(2)).join(' ');
const viewport = { width: 1600, height: 900 };
const stillArea = { x: 1400, y: 120, width: 400, height: 300 };
const pointerAt = [screen.width - 8, screen.height - 8];
const checkpoints = [500, 1000, 4000];
// Each system without the screen channel, and the system it is the video path of.
const videoOf = { video: 'korvelin', 'unattended-video': 'unattended' };
const unattendedSystem = (system) => system === 'unattended' || system === 'unattended-video';

const scenes = {
  typing: { args: ['typing', 0, 0, screen.width, screen.height, 30], width: screen.width },
  full: { args: ['text', 0, 0, screen.width, screen.height, 30, 541, 'marked'], width: screen.width },
  scroll: { args: ['text', 0, 0, 1380, screen.height, 60, 3, 'marked'], width: 1380 },
  fullscroll: { args: ['text', 0, 0, screen.width, screen.height, 30, 3, 'marked'], width: screen.width },
  still: { still: true },
};

// Runs in the viewer page before its scripts: counts the bytes of every WebSocket message (noVNC's link).
function countSocketBytes() {
  window.peersSocketBytes = 0;
  // A proxy, not a subclass: noVNC does not get along with a WebSocket subclass.
  window.WebSocket = new Proxy(window.WebSocket, {
    construct(Target, args) {
      const socket = new Target(...args);
      socket.addEventListener('message', ({ data }) => {
        window.peersSocketBytes += typeof data === 'string' ? data.length : (data.byteLength ?? data.size ?? 0);
      });
      return socket;
    },
  });
}

// Runs in the viewer page before its scripts: each video receiver with the given playout delay hint and
// jitter buffer target (seconds and milliseconds).
function setPlayout(value) {
  const Original = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Original {
    constructor(...args) {
      super(...args);
      this.addEventListener('track', ({ receiver }) => {
        if ('playoutDelayHint' in receiver) receiver.playoutDelayHint = value;
        if ('jitterBufferTarget' in receiver) receiver.jitterBufferTarget = value * 1000;
      });
    }
  };
}

// Runs in the host page: the native "screen-channel" call answered 404 while window.peersForceVideo is set,
// as a program without the stream answers it.
function hideScreenChannel() {
  if (window.peersFetch) return;
  window.peersFetch = window.fetch;
  window.fetch = function (input, init) {
    const url = typeof input === 'string' ? input : input?.url ?? '';
    if (window.peersForceVideo && /\/native\/screen-channel$/.test(url)) return Promise.resolve(new Response(null, { status: 404 }));
    return window.peersFetch.call(this, input, init);
  };
}

// Runs in the viewer page: at every animation frame reads what the picture shows (the drawn canvas of the
// screen channel or of noVNC, else the video): the two tick markers of a scene window `width` wide at the
// screen's top left, or the average colour of `area`. Keeps each new value with the frame's time.
function watchPicture({ width, area, screenWidth, screenHeight }) {
  window.peersSeen = [];
  const probe = new OffscreenCanvas(2, 2);
  const context = probe.getContext('2d', { willReadFrequently: true });
  let last = null;
  const source = () => {
    // The screen channel's picture canvas (the cursor has a canvas of its own above it), noVNC's canvas.
    const picture = document.getElementById('screen-picture');
    const canvas = picture ? (picture.hidden ? null : picture) : [...document.querySelectorAll('canvas')].find((c) => c.width > 0 && c.offsetParent !== null);
    if (canvas?.width) return { element: canvas, w: canvas.width, h: canvas.height, kind: 'canvas' };
    const video = document.getElementById('video');
    if (video?.videoWidth) return { element: video, w: video.videoWidth, h: video.videoHeight, kind: 'video' };
    return null;
  };
  window.peersSource = source;
  // The average colour of a screen rectangle's middle part, in the source's own pixels.
  const colour = (s, x, y, w, h) => {
    const fx = s.w / screenWidth, fy = s.h / screenHeight;
    context.drawImage(s.element, x * fx, y * fy, w * fx, h * fy, 0, 0, 2, 2);
    const d = context.getImageData(0, 0, 2, 2).data;
    const sum = [0, 0, 0];
    for (let i = 0; i < d.length; i += 4) for (let k = 0; k < 3; k++) sum[k] += d[i + k] / 4;
    return sum;
  };
  const bits = (rgb) => {
    if (rgb.some((v) => v > 60 && v < 195)) return null;  // between two values: not settled
    return (rgb[0] > 127 ? 1 : 0) | (rgb[1] > 127 ? 2 : 0) | (rgb[2] > 127 ? 4 : 0);
  };
  const frame = (now) => {
    if (window.peersSeen === null) return;
    const s = source();
    if (s) {
      let value = null;
      if (area) {
        value = colour(s, area.x + area.width / 4, area.y + area.height / 4, area.width / 2, area.height / 2)
          .map((v) => Math.round(v / 32)).join(',');
      } else {
        const right = bits(colour(s, width - 32, 16, 16, 16));
        const left = bits(colour(s, width - 72, 16, 16, 16));
        if (right !== null && left !== null) value = right | (left << 3);
      }
      if (value !== null && value !== last) {
        last = value;
        window.peersSeen.push({ value, at: now });
      }
    }
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
}

// Runs in the viewer page: the picture at the screen's size as RGBA, base64.
function grabPicture({ screenWidth, screenHeight }) {
  const s = window.peersSource();
  const canvas = new OffscreenCanvas(screenWidth, screenHeight);
  const context = canvas.getContext('2d', { willReadFrequently: true });
  context.drawImage(s.element, 0, 0, s.w, s.h, 0, 0, screenWidth, screenHeight);
  const bytes = new Uint8Array(context.getImageData(0, 0, screenWidth, screenHeight).data.buffer);
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return { data: btoa(text), natural: `${s.w}x${s.h}`, kind: s.kind };
}

// The X screen as RGB (korvelin-xbench grab).
function grabScreen(display) {
  return new Promise((resolve, reject) => {
    const child = spawn(xbenchPath, ['grab'], { env: { ...process.env, DISPLAY: display } });
    const parts = [];
    child.stdout.on('data', (d) => parts.push(d));
    child.once('error', reject);
    child.once('exit', (code) => {
      if (code !== 0) return reject(new Error(`korvelin-xbench grab ended ${code}`));
      const all = Buffer.concat(parts);
      // "P6\n1920 1080\n255\n"
      let at = 0;
      for (let fields = 0; fields < 4; at++) if (all[at] === 0x0a || all[at] === 0x20) fields++;
      resolve(all.subarray(at));
    });
  });
}

// PSNR of the viewer's RGBA picture against the screen's RGB, and the pixels that differ, leaving out the
// pointer's corner (the browser's capture draws the pointer into the picture, VNC leaves it to the viewer).
function compare(screenRgb, viewerRgba) {
  let squared = 0, differ = 0, n = 0;
  for (let y = 0; y < screen.height; y++) {
    for (let x = 0; x < screen.width; x++) {
      if (x >= pointerAt[0] - 24 && y >= pointerAt[1] - 24) continue;
      const a = 3 * (y * screen.width + x), b = 4 * (y * screen.width + x);
      let any = false;
      for (let k = 0; k < 3; k++) {
        const d = screenRgb[a + k] - viewerRgba[b + k];
        squared += d * d;
        if (d) any = true;
      }
      if (any) differ++;
      n++;
    }
  }
  const mse = squared / (3 * n);
  return { psnr: mse === 0 ? Infinity : 10 * Math.log10((255 * 255) / mse), differ };
}

// The host-side processes' CPU seconds so far.
function hostRoots(system, env) {
  if (system === 'vnc') return env.vnc.pids;
  let browser = 0;
  try { browser = Number(readFileSync(`${env.session.desktop.dir}/launcher.pid`, 'utf8')) || 0; } catch {}
  return [env.session.desktop.pid, browser].filter(Boolean);
}
function hostCpu(system, env) {
  return treeCpuSeconds(hostRoots(system, env));
}
// Playwright's DevTools client on the host window has the page report each of its fetches and WebSocket
// frames to the bench (measured with bench/peers/bare-channel.mjs: about half as much again as the data
// channel's own cost at 30 messages a second), a cost the product never has and the VNC peer is not charged.
// So the host's CPU is read with that client detached; it is attached again afterwards.
async function detachHost(system, env) {
  if (system === 'vnc' || !env.session.desktop.cdpPort || process.env.KORVELIN_PEERS_ATTACHED) return;
  await env.session.desktop.browser.close().catch(() => {});
  env.session.desktop.browser = null;
  await sleep(500);
}
async function attachHost(system, env) {
  const { desktop } = env.session;
  if (system === 'vnc' || desktop.browser || !desktop.cdpPort) return;
  desktop.browser = await chromium.connectOverCDP(`http://127.0.0.1:${desktop.cdpPort}`, { isLocal: true });
  const page = await waitFor(() => desktop.browser.contexts().flatMap((c) => c.pages())
    .find((p) => p.url().startsWith(`${desktop.origin}/desktop/`)), { limitMs: 10000, what: 'the host page again' });
  // Permissions granted through DevTools end with the client that granted them.
  await desktop.browser.contexts()[0].grantPermissions(['clipboard-read', 'clipboard-write'], { origin: desktop.origin });
  desktop.page = env.session.host = page;
}
// Where the host's CPU goes: a reading per process role, and its per-second difference since `before`.
function hostSplit(system, env, before, seconds) {
  const now = treeCpuByRole(hostRoots(system, env));
  return before ? describeRoles(before, now, seconds) : now;
}

// x0vncserver on the display and websockify serving noVNC beside it.
async function startVnc(display, listen = '127.0.0.1') {
  const rfb = await freePort();
  const web = await freePort();
  const started = [];
  const start = (command, args) => {
    const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], detached: true, env: { ...process.env, DISPLAY: display } });
    let log = '';
    child.stdout.on('data', (d) => { log += d; });
    child.stderr.on('data', (d) => { log += d; });
    killAtExit(() => killGroup(child.pid, 'SIGKILL'));
    started.push(child);
    return () => log;
  };
  const serverLog = start('x0vncserver', ['-display', display, '-rfbport', String(rfb), '-localhost', 'yes', '-SecurityTypes', 'None', '-AlwaysShared']);
  await waitFor(() => serverLog().includes(`on port ${rfb}`), { limitMs: 20000, what: `x0vncserver (${serverLog()})` });
  const webLog = start('websockify', ['--web', '/usr/share/novnc', `${listen}:${web}`, `127.0.0.1:${rfb}`]);
  await waitFor(async () => (await fetch(`http://127.0.0.1:${web}/vnc.html`).then((r) => r.ok, () => false)),
    { limitMs: 20000, what: `websockify (${webLog()})` });
  // x0vncserver (a perl wrapper) forks X0tigervnc in a process group of its own and leaves: neither is a
  // descendant of the process started here, so they are found by their RFB port.
  const servers = () => readdirSync('/proc').filter((n) => /^\d+$/.test(n)).map(Number).filter((pid) => {
    try {
      const args = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
      return /vnc/i.test(args[0] + args[1]) && args.some((a, i) => a === '-rfbport' && args[i + 1] === String(rfb));
    } catch {
      return false;
    }
  });
  const found = await waitFor(() => { const p = servers(); return p.length ? p : null; }, { limitMs: 5000, what: 'the x0vncserver processes' });
  for (const pid of found) killAtExit(() => { try { process.kill(pid, 'SIGKILL'); } catch {} });
  return {
    port: web,
    pids: [...started.map((c) => c.pid), ...found],
    log: () => `x0vncserver: ${serverLog()}\nwebsockify: ${webLog()}`,
    url: `http://127.0.0.1:${web}/vnc.html?autoconnect=true&resize=scale&reconnect=false&show_dot=true`,
    stop() {
      for (const child of started) killGroup(child.pid, 'SIGKILL');
      for (const pid of found) try { process.kill(pid, 'SIGKILL'); } catch {}
    },
  };
}

// Connects the system's viewer page; answers { page, bytes(), close() }.
async function connect(system, env) {
  const { viewers, host, desktop } = env.session;
  if (system === 'vnc') {
    const page = await viewers.newPage();
    const messages = [];
    page.on('console', (m) => messages.push(m.text()));
    page.on('pageerror', (e) => messages.push(String(e)));
    // noVNC tries once (reconnect=false); a first attempt that fails (the server just started, a loaded
    // machine) is retried by loading the page again.
    for (let attempt = 1; ; attempt++) {
      await page.goto(env.vnc.url);
      const up = await page.waitForFunction(() => [...document.querySelectorAll('canvas')].some((c) => c.width >= 1000), null, { timeout: 20000 })
        .then(() => true, () => false);
      if (up) break;
      if (attempt === 3) {
        const state = await page.evaluate(() => document.getElementById('noVNC_status')?.textContent).catch(() => '');
        throw new Error(`noVNC did not connect (${state})\n${messages.join('\n')}\n${env.vnc.log()}`);
      }
    }
    return {
      page,
      bytes: () => page.evaluate(() => window.peersSocketBytes),
      async close() { await page.close(); },
    };
  }
  await host.evaluate(hideScreenChannel);
  await host.evaluate((force) => { window.peersForceVideo = force; }, system in videoOf);
  if (unattendedSystem(system)) return connectTrusted(env);
  let viewer;
  if (env.relay) {
    // The viewer page as the relay serves it: the viewer's side reaches the host's only through the relay.
    await startShare(host, { kind: 'invite-mode', relay: env.relay });
    const link = new URL(await copiedLink(host));
    viewer = await viewers.newPage();
    await approve(host, await viewerRequests(viewer, `${env.relay}/${link.hash}`), { control: true, files: false });
    await connected(host, viewer);
  } else {
    ({ viewer } = await connectViewer(host, viewers, desktop.origin, { control: true, files: false }));
  }
  return {
    page: viewer,
    bytes: () => transportBytes(viewer),
    async close() {
      await attachHost(system, env);
      await endShare(env.session.host);
      await viewer.close();
    },
  };
}

// The second program's window pairs with the host once, the host registering it as a trusted device
// (the host's approval of a signed request). Answers the pair code.
async function pairRemote({ session: { host }, remote: { control }, pairRelay }) {
  await startPairing(host, pairRelay);
  const code = await host.inputValue('#invite-key');
  await pairedConnects(control, pairRelay, code);
  await waitText(control, 'status', /^等待对方接入。首次连接请与对方核对确认码 \d{6}。$/, 60000);
  const confirmation = (await textOf(control, 'status')).match(/\d{6}/)[0];
  await waitShown(host, 'trust-row', 60000);
  await host.check('#trust-device');
  await approve(host, confirmation, { control: true, files: false });
  await waitText(host, 'share-status', '会话已连接 · 正在共享屏幕', 60000);
  await waitText(control, 'session-status', /^已连接/, 60000);
  await control.click('#disconnect');
  await waitText(host, 'share-status', '等待已配对的设备接入。');
  await endShare(host);
  return code;
}

// An unattended session: the host waits for its trusted device, which connects from its control view
// without anyone approving; the bytes are those of the control view's peer connections.
async function connectTrusted(env) {
  const { host } = env.session;
  const { control } = env.remote;
  env.remote.code ??= await pairRemote(env);
  await startPairing(host, env.pairRelay, { unattended: true });
  await control.evaluate(keepPeers);
  await pairedConnects(control, env.pairRelay, env.remote.code);
  await waitText(control, 'session-status', /^已连接/, 60000);
  await waitText(host, 'unattended-banner', '无人值守共享进行中 · 可在本机立即停止', 60000);
  await waitForPicture(control);
  return {
    page: control,
    bytes: () => transportBytes(control),
    async close() {
      await attachHost('unattended', env);
      if (!await control.evaluate(() => document.getElementById('disconnect').hidden || document.getElementById('session').hidden)) {
        await control.click('#disconnect');
        await waitText(env.session.host, 'share-status', '等待已配对的设备接入。');
      }
      await endShare(env.session.host);
    },
  };
}

// Bytes received so far by the page's peer connections (their transports).
function transportBytes(page) {
  return page.evaluate(async () => {
    let total = 0;
    for (const peer of window.kvPeers || []) {
      for (const s of (await peer.getStats()).values()) if (s.type === 'transport') total += s.bytesReceived || 0;
    }
    return total;
  });
}

// One scene on one connected system: answers its figures.
async function runScene(name, system, env, viewer) {
  const scene = scenes[name];
  const { page } = viewer;
  const display = env.session.desktop.xDisplay;
  movePointer(display, ...pointerAt);
  const figures = { system, scene: name };
  if (scene.still) {
    const pattern = await startXbench(display, ['pattern', stillArea.x, stillArea.y, stillArea.width, stillArea.height]);
    try {
      await paint(pattern, '808080');
      await sleep(1500);
      await page.evaluate(watchPicture, { area: stillArea, screenWidth: screen.width, screenHeight: screen.height });
      await detachHost(system, env);
      const split0 = hostSplit(system, env), cpu0 = hostCpu(system, env), t0 = Date.now(), bytes0 = await viewer.bytes();
      const delays = [];
      const colours = ['ff0000', '0000ff', '00ff00', 'ffffff', '000000'];
      const painted = [];
      for (let i = 0; Date.now() - t0 < seconds * 1000; i++) {
        painted.push(await paint(pattern, colours[i % colours.length]));
        await sleep(700 + Math.random() * 1000);
      }
      const cpu1 = hostCpu(system, env), t1 = Date.now(), bytes1 = await viewer.bytes();
      figures.split = hostSplit(system, env, split0, (t1 - t0) / 1000);
      await attachHost(system, env);
      const offset = await pageOffset(page);
      const seen = await page.evaluate(() => window.peersSeen);
      for (const p of painted) {
        const first = seen.map((s) => s.at + offset).find((at) => at >= p - 1 && at - p < 5000);
        if (first !== undefined) delays.push(first - p);
      }
      Object.assign(figures, {
        shown: delays.length / painted.length, p50: percentile(delays, 50), p95: percentile(delays, 95),
        mbit: ((bytes1 - bytes0) * 8) / ((t1 - t0) * 1000), cpu: (cpu1 - cpu0) / ((t1 - t0) / 1000), changes: painted.length,
      });
    } finally {
      await pattern.stop();
    }
    return figures;
  }
  const x = await startXbench(display, scene.args);
  try {
    await page.evaluate(watchPicture, { width: scene.width, screenWidth: screen.width, screenHeight: screen.height });
    await detachHost(system, env);
    await sleep(1000);
    const split0 = hostSplit(system, env);
    const cpu0 = hostCpu(system, env), t0 = Date.now(), bytes0 = await viewer.bytes(), from = x.count('typed');
    await sleep(seconds * 1000);
    const cpu1 = hostCpu(system, env), t1 = Date.now(), bytes1 = await viewer.bytes();
    figures.split = hostSplit(system, env, split0, (t1 - t0) / 1000);
    await attachHost(system, env);
    x.send('stop');
    const stopped = Number(await x.next('stopped'));
    const offset = await pageOffset(page);
    const seen = (await page.evaluate(() => window.peersSeen)).map((s) => ({ value: s.value, at: s.at + offset }));
    const ticks = x.lines.filter((l) => l.startsWith('typed ')).map((l) => l.split(' ').map(Number)).map(([, n, at]) => ({ n, at }));
    const drawn = ticks.slice(from);
    // Each new marker value seen while measured: the latest tick with that value drawn before it was seen,
    // counted only when it is newer than the last one counted (a picture caught between two ticks, as a
    // viewer that draws an update rectangle by rectangle can show, names no newer tick).
    const delays = [];
    let shown = 0, newest = -1;
    for (const s of seen) {
      if (s.at < t0 || s.at > t1) continue;
      let tick = null;
      for (const t of drawn) if (t.at <= s.at + 1 && t.n % 64 === s.value) tick = t;
      if (!tick || tick.n <= newest || s.at - tick.at > 2000) continue;
      newest = tick.n;
      shown++;
      delays.push(s.at - tick.at);
    }
    Object.assign(figures, {
      shown: shown / ((t1 - t0) / 1000), drawn: drawn.filter((t) => t.at <= t1).length / ((t1 - t0) / 1000),
      p50: percentile(delays, 50), p95: percentile(delays, 95),
      mbit: ((bytes1 - bytes0) * 8) / ((t1 - t0) * 1000), cpu: (cpu1 - cpu0) / ((t1 - t0) / 1000),
    });
    // Where a video's time goes: the encoder's and decoder's time per frame and the receiver's jitter buffer.
    if (system !== 'vnc') {
      const media = await mediaStats({ host: env.session.host, viewer: page }).catch(() => null);
      if (media?.received) {
        figures.media = `encode ${fmt(media.sent?.encodeMs)} ms, decode ${fmt(media.received.decodeMs)} ms, ` +
          `jitter buffer ${fmt(media.received.jitterBufferMs)} ms per frame`;
      }
    }
    // The picture after the last change, against the screen.
    const truth = await grabScreen(display);
    for (const after of checkpoints) {
      const wait = stopped + after - Date.now();
      if (wait > 0) await sleep(wait);
      const picture = await page.evaluate(grabPicture, { screenWidth: screen.width, screenHeight: screen.height });
      const result = compare(truth, Buffer.from(picture.data, 'base64'));
      figures[`psnr${after}`] = result.psnr;
      figures[`differ${after}`] = result.differ;
      figures.natural = picture.natural;
      figures.kind = picture.kind;
    }
  } finally {
    await x.stop();
  }
  return figures;
}

// The host's CPU with the viewer connected and nothing changing on the screen.
async function idleCpu(system, env) {
  await detachHost(system, env);
  await sleep(1500);
  const split0 = hostSplit(system, env), cpu0 = hostCpu(system, env), t0 = Date.now();
  await sleep(5000);
  const cpu = (hostCpu(system, env) - cpu0) / ((Date.now() - t0) / 1000);
  const split = hostSplit(system, env, split0, (Date.now() - t0) / 1000);
  await attachHost(system, env);
  return { cpu, split };
}

const fmt = (v, digits = 1) => (Number.isFinite(v) ? v.toFixed(digits) : v === Infinity ? 'exact' : 'n/a');
function describe(f) {
  const picture = checkpoints.filter((c) => f[`psnr${c}`] !== undefined)
    .map((c) => `${c / 1000}s ${f[`psnr${c}`] === Infinity ? 'exact' : `${fmt(f[`psnr${c}`])} dB/${f[`differ${c}`]} px`}`).join(', ');
  return `${f.system.padEnd(16)} ${f.scene.padEnd(10)} shown ${fmt(f.shown, 2)}/s` +
    (f.drawn ? ` of ${fmt(f.drawn)}` : ` (of ${f.changes} changes)`) +
    `  p50 ${fmt(f.p50)} ms p95 ${fmt(f.p95)} ms  ${fmt(f.mbit, 2)} Mbit/s  host ${fmt(f.cpu, 2)} cores` +
    (picture ? `  picture ${picture} (${f.kind} ${f.natural})` : '') + (f.media ? `  ${f.media}` : '') + `  load ${load()}` +
    (f.split ? `\n${' '.repeat(28)}host: ${f.split}` : '');
}

// With an impaired link: the viewer's browser in the viewer's namespace behind the link emulator; the relay
// and websockify listen on the host side, reached from the viewer's loopback through forwarders.
const linkName = process.env.KORVELIN_PEERS_LINK;
const link = linkName ? linkScenes.find((s) => s.name === linkName && s.link) : null;
if (linkName && !link) throw new Error(`no impaired-link scene ${linkName}: ${linkScenes.filter((s) => s.link).map((s) => s.name).join(', ')}`);
const ends = [];
let topology = null, relay = null;
if (link) {
  topology = createTopology({ impaired: ['viewer'] });
  ends.push(() => topology.close());
  await topology.impair('viewer', link.link);
  const signal = await startSignal({ host: '0.0.0.0' });
  ends.push(() => signal.stop());
  relay = `http://127.0.0.1:${signal.port}`;
  const relayForward = await forward({ port: signal.port, host: addresses.host, targetPort: signal.port, prefix: topology.prefix('viewer') });
  ends.push(() => relayForward.stop());
}
const session = await startSession({ connect: false, viewport,
  viewerLaunch: topology ? { executablePath: topology.wrapper('viewer', chromiumPath) } : {} });
await session.viewers.addInitScript(countSocketBytes);
if (process.env.KORVELIN_PEERS_PLAYOUT !== undefined) await session.viewers.addInitScript(setPlayout, Number(process.env.KORVELIN_PEERS_PLAYOUT));
const vnc = await startVnc(session.desktop.xDisplay, topology ? '0.0.0.0' : '127.0.0.1');
if (topology) {
  const vncForward = await forward({ port: vnc.port, host: addresses.host, targetPort: vnc.port, prefix: topology.prefix('viewer') });
  ends.push(() => vncForward.stop());
}
// The trusted device for the unattended systems: a second program, its window the viewer, on a relay of
// the bench's own (long-term pairing needs a relay that keeps pairing rooms). With an impaired link the
// program and its window run in the viewer's namespace; the bench reaches the window's debugging port
// through a Unix socket, so that its own traffic does not cross the link.
let remote = null, pairRelay = relay;
if (systemNames.some(unattendedSystem)) {
  let elsewhere = {};
  if (link) {
    const sockets = mkdtempSync(join(tmpdir(), 'kv-peers-'));
    ends.push(() => rmSync(sockets, { recursive: true, force: true }));
    elsewhere = {
      prefix: topology.prefix('viewer'),
      async reach(port) {
        const path = join(sockets, `debug-${port}`);
        const far = await forward({ port: path, host: '127.0.0.1', targetPort: port, prefix: topology.prefix('viewer') });
        const near = await forward({ port, host: path, targetPort: 0 });
        return { async stop() { await near.stop(); await far.stop(); } };
      },
    };
  } else {
    const signal = await startSignal();
    ends.push(() => signal.stop());
    pairRelay = signal.origin;
  }
  const program = await startDesktop({ window: 'chromium', screen: { width: viewport.width, height: viewport.height + 100 }, ...elsewhere });
  ends.push(() => program.stop());
  const control = program.page;
  await control.waitForFunction(() => document.body.dataset.desktop === 'true', null, { timeout: 90000 })
    .catch(() => { throw new Error(`the second program's window did not start: ${control.url()}`); });
  await control.setViewportSize(viewport);
  remote = { program, control, code: null };
}
const env = { session, vnc, relay, remote, pairRelay };
const all = [];
// Whether the viewer showed the screen channel, per system that can have it (korvelin, unattended).
const channel = {};
try {
  console.log(`peers: ${sceneNames.join(', ')}; ${seconds} s each, ${rounds} rounds; screen ${screen.width}x${screen.height}, ` +
    `viewer ${viewport.width}x${viewport.height}; ${availableParallelism()} cores usable; ` +
    `${link ? `link ${link.name} (${link.title})` : 'no link emulator'}; load ${load()} (1, 5, 15 min)`);
  for (let round = 0; round < rounds; round++) {
    const order = round % 2 ? [...systemNames].reverse() : systemNames;
    for (const system of order) {
      if (system in videoOf && channel[videoOf[system]] === false) continue;  // without the channel its peer is the video
      let viewer;
      try {
        viewer = await connect(system, env);
        if (!(system in videoOf) && system !== 'vnc') {
          const kind = await viewer.page.evaluate(() => { const c = document.getElementById('screen-picture'); return !!c && !c.hidden && c.width > 0; });
          channel[system] = kind;
          console.log(`${system}: the viewer shows the ${kind ? 'screen channel' : 'video'}`);
        }
        const idle = await idleCpu(system, env);
        console.log(`${system.padEnd(16)} idle       host ${fmt(idle.cpu, 3)} cores  load ${load()}\n${' '.repeat(28)}host: ${idle.split}`);
        all.push({ system, scene: 'idle', cpu: idle.cpu });
        for (const name of sceneNames) {
          const figures = await runScene(name, system, env, viewer);
          console.log(describe(figures));
          all.push(figures);
        }
      } catch (error) {
        console.log(`FAILED ${system} round ${round + 1}: ${error.stack}`);
      } finally {
        await viewer?.close().catch(() => {});
      }
    }
  }
  console.log(`load at the end ${load()}`);
  // The median of the rounds (of two: their mean).
  const median = (system, scene, key) => {
    const values = all.filter((f) => f.system === system && f.scene === scene).map((f) => f[key])
      .filter((v) => v !== undefined && !Number.isNaN(v)).sort((a, b) => a - b);
    if (values.length === 0) return NaN;
    const middle = values.length >> 1;
    return values.length % 2 ? values[middle] : values[middle - 1] === values[middle] ? values[middle] : (values[middle - 1] + values[middle]) / 2;
  };
  // Over an impaired link the names carry the link's (picture.<link>.<scene>.<measure>) and the target is
  // to do better than the baseline in changes shown and p95.
  const where = link ? `${link.name}.` : '';
  const line = (name, key, target, digits = 2, system = 'korvelin', scene = name.split('.')[0]) => {
    const o = median(system, scene, key), b = median('vnc', scene, key);
    const show = (v, d = digits) => (v === Infinity ? 'inf' : fmt(v, d));
    console.log(`result picture.${system === 'korvelin' ? '' : `${system}.`}${where}${name} ours=${show(o)} baseline=${show(b)} ` +
      `ratio=${show(o / b, 2)} target=${target}`);
  };
  const vncTyping = median('vnc', 'typing', 'p50');
  // The full set for each session kind in the run (korvelin: attended, unattended), the shown rate and p50
  // for its video path.
  for (const ours of ['korvelin', 'unattended'].filter((s) => systemNames.includes(s))) {
    for (const scene of sceneNames) {
      if (scene === 'still') {
        line('still.p50', 'p50', link ? '-' : `≤baseline+10ms (${fmt(median('vnc', 'still', 'p50') + 10)})`, 1, ours);
        line('still.p95', 'p95', link ? '<baseline' : '-', 1, ours);
        continue;
      }
      const rateTarget = link ? '>baseline' : scene === 'typing' ? '≥1.0x baseline' : '≥0.9x baseline';
      line(`${scene}.shown`, 'shown', rateTarget, 2, ours);
      line(`${scene}.p50`, 'p50', scene === 'typing' && !link ? `≤baseline+10ms (${fmt(vncTyping + 10)})` : '-', 1, ours);
      line(`${scene}.p95`, 'p95', link ? '<baseline' : '-', 1, ours);
      line(`${scene}.mbit`, 'mbit', scene === 'typing' ? '≤1.5x baseline' : '-', 3, ours);
      line(`${scene}.cpu`, 'cpu', '≤1.5x baseline', 3, ours);
      for (const c of checkpoints) line(`${scene}.psnr${c / 1000}s`, `psnr${c}`, c === 500 ? 'pixel-exact (inf)' : '-', 1, ours);
    }
    line('idle.cpu', 'cpu', '≤1.5x baseline', 3, ours, 'idle');
    if (availableParallelism() <= 2 && sceneNames.includes('typing')) {
      line('pinned.typing.shown', 'shown', '≥24/s', 2, ours, 'typing');
    }
  }
  // Without the channel in the run, its peer was the video path already.
  for (const [video, ours] of Object.entries(videoOf)) {
    if (!channel[ours] || !systemNames.includes(video)) continue;
    for (const scene of sceneNames.filter((s) => s !== 'still')) {
      line(`${scene}.shown`, 'shown', '-', 2, video);
      line(`${scene}.p50`, 'p50', '-', 1, video);
    }
  }
} finally {
  vnc.stop();
  await session.stop();
  for (const end of ends.reverse()) await end()?.catch?.(() => {});
}
