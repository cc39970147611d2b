// Shared set-up of the end-to-end desktop benchmarks: the real korvelin-desktop with its real Chromium
// window on a 1920 × 1080 Xvfb, sharing the entire screen with the default quality preset over its own
// relay, and a viewer in a second (headless) Chromium connected by the invitation link, with control.
// Also the X client of the benchmarks and the clock arithmetic that sets page times beside X times.
// Run inside tests/support/netns.sh (WebRTC needs an address other than loopback).
import { readdirSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { keepPeers, launch } from '../../tests/support/browser.mjs';
import { startDesktop, waitFor } from '../../tests/support/desktop.mjs';
import { startXClient } from '../../tests/support/x11.mjs';
import { connectViewer } from '../../tests/e2e/desktop-support.mjs';

export const screen = { width: 1920, height: 1080 };
export const xbenchPath = process.env.KORVELIN_XBENCH ||
    fileURLToPath(new URL('../../build/linux/bench/korvelin-xbench', import.meta.url));

// Wall clock (ms) minus the page's performance.now(), read at the moments Date.now() steps to the next
// millisecond: there the two clocks are side by side to within one loop pass. The median of a few steps.
export async function pageOffset(page) {
  return page.evaluate(() => {
    const offsets = [];
    for (let i = 0; i < 15; i++) {
      const start = Date.now();
      let now, perf;
      do {
        perf = performance.now();
        now = Date.now();
      } while (now === start);
      offsets.push(now - perf);
    }
    offsets.sort((a, b) => a - b);
    return offsets[7];
  });
}

export function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1))];
}

export const ms = (v) => (Number.isFinite(v) ? v.toFixed(1) + ' ms' : 'n/a');

// Runs korvelin-xbench in the given mode on the display. lines holds what it printed; next(prefix) waits
// for the next line starting with prefix that has not been taken yet.
export async function startXbench(display, args) {
  const client = await startXClient(xbenchPath, args, display,
    { name: 'korvelin-xbench', buildHint: 'build the target korvelin-xbench or set KORVELIN_XBENCH' });
  const { lines } = client;
  const taken = new Map();
  return {
    ...client,
    count(prefix) { return lines.filter((l) => l.startsWith(prefix + ' ')).length; },
    async next(prefix, limitMs = 10000) {
      const from = taken.get(prefix) ?? 0;
      const found = await waitFor(() => {
        for (let i = from; i < lines.length; i++) if (lines[i].startsWith(prefix + ' ')) return i + 1;
        return 0;
      }, { limitMs, everyMs: 2, what: `"${prefix}" from korvelin-xbench` });
      taken.set(prefix, found);
      return lines[found - 1].slice(prefix.length + 1);
    },
  };
}

// The whole session. Returns { desktop, host, viewer, viewers, stop() }. With connect false, no viewer is
// connected yet (viewer is undefined): the caller runs connectViewer itself, as often as it likes.
// viewerLaunch: more launch options for the viewers' browser (e.g. an executablePath in another namespace).
export async function startSession({ control = true, files = false, viewport = { width: 1600, height: 900 }, connect = true,
  viewerLaunch = {} } = {}) {
  // More flags for the window's browser, to compare (KORVELIN_BENCH_BROWSER_ARGS, split on spaces).
  const browserArgs = (process.env.KORVELIN_BENCH_BROWSER_ARGS || '').split(' ').filter(Boolean);
  const desktop = await startDesktop({ window: 'chromium', screen, browserArgs });
  let viewers;
  try {
    const host = desktop.page;
    // A loaded machine can take a while to start the window's page.
    await host.waitForFunction(() => document.body.dataset.desktop === 'true', null, { timeout: 90000 })
      .catch(() => { throw new Error(`the host page did not start: ${host.url()}`); });
    await desktop.browser.contexts()[0].grantPermissions(['clipboard-read', 'clipboard-write'], { origin: desktop.origin });
    await host.evaluate(keepPeers);
    viewers = await launch({ viewport, ...viewerLaunch });
    await viewers.addInitScript(keepPeers);
    // The default quality preset unless KORVELIN_BENCH_QUALITY names another one (for comparison).
    if (process.env.KORVELIN_BENCH_QUALITY) {
      await host.click('#mode-share');
      await host.selectOption('#quality', process.env.KORVELIN_BENCH_QUALITY);
    }
    const { viewer } = connect ? await connectViewer(host, viewers, desktop.origin, { control, files }) : {};
    return {
      desktop,
      host,
      viewer,
      viewers,
      async stop() {
        await viewers.close();
        await desktop.stop();
      },
    };
  } catch (error) {
    await viewers?.close();
    await desktop.stop();
    throw error;
  }
}

// Codec and encoder/decoder figures from both ends' getStats.
export async function mediaStats(session) {
  const read = (page, kind) => page.evaluate(async (kind) => {
    for (const peer of window.kvPeers || []) {
      if (peer.connectionState !== 'connected') continue;
      const report = await peer.getStats();
      let available;
      for (const s of report.values()) {
        if (s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded') available = s.availableOutgoingBitrate;
      }
      const caps = peer.getSenders().find((x) => x.track?.kind === 'video')?.getParameters();
      for (const s of report.values()) {
        if (s.type !== kind || s.kind !== 'video') continue;
        const codec = s.codecId ? report.get(s.codecId) : null;
        return {
          codec: codec ? `${codec.mimeType} ${codec.sdpFmtpLine || ''}`.trim() : 'unknown',
          implementation: s.encoderImplementation || s.decoderImplementation || 'unknown',
          frames: s.framesEncoded ?? s.framesDecoded ?? 0,
          width: s.frameWidth,
          height: s.frameHeight,
          fps: s.framesPerSecond,
          limitation: s.qualityLimitationReason,
          targetBitrate: s.targetBitrate,
          availableOutgoingBitrate: available,
          maxBitrate: caps?.encodings?.[0]?.maxBitrate,
          maxFramerate: caps?.encodings?.[0]?.maxFramerate,
          degradation: caps?.degradationPreference,
          encodeMs: s.framesEncoded ? (1000 * s.totalEncodeTime) / s.framesEncoded : undefined,
          decodeMs: s.framesDecoded ? (1000 * s.totalDecodeTime) / s.framesDecoded : undefined,
          jitterBufferMs: s.jitterBufferEmittedCount ? (1000 * s.jitterBufferDelay) / s.jitterBufferEmittedCount : undefined,
          bytes: s.bytesSent ?? s.bytesReceived,
          at: s.timestamp,
        };
      }
    }
    return null;
  }, kind);
  return { sent: await read(session.host, 'outbound-rtp'), received: await read(session.viewer, 'inbound-rtp') };
}

// CPU seconds (user + system) used so far by this process's descendants that are still running: the
// desktop program, both browsers and their helpers, Xvfb. Compare two readings.
export function sessionCpuSeconds() {
  return treeCpuSeconds([process.pid], false);
}

// Every process now: its parent, its CPU ticks so far (user + system, USER_HZ: 100 a second on Linux) and
// its command name, from /proc.
function processes() {
  const parent = new Map(), cpu = new Map(), comm = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try { stat = readFileSync(`/proc/${name}/stat`, 'utf8'); } catch { continue; }
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    parent.set(Number(name), Number(fields[1]));
    cpu.set(Number(name), Number(fields[11]) + Number(fields[12]));
    comm.set(Number(name), stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')));
  }
  return { parent, cpu, comm };
}

// CPU seconds (user + system) used so far by the processes `roots` (with `self`, the roots' own too) and
// all their descendants that are still running. Read from /proc (in USER_HZ ticks, 100 a second on Linux).
export function treeCpuSeconds(roots, self = true) {
  const { parent, cpu } = processes();
  const wanted = new Set(roots);
  let ticks = 0;
  for (const [pid, used] of cpu) {
    for (let p = self ? pid : parent.get(pid); p; p = parent.get(p)) {
      if (wanted.has(p)) { ticks += used; break; }
    }
  }
  return ticks / 100;
}

// CPU seconds (user + system) so far of each process under `roots` (roots included) by role: a Chromium
// process by its --type (utility processes by their service), anything else by its command name. Compare
// two readings to see where a figure of treeCpuSeconds goes.
export function treeCpuByRole(roots) {
  const { parent, cpu, comm } = processes();
  const wanted = new Set(roots), roles = new Map();
  for (const [pid, ticks] of cpu) {
    let p = pid;
    while (p && !wanted.has(p)) p = parent.get(p);
    if (!p) continue;
    let role = comm.get(pid);
    try {
      const args = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split(/[\0 ]/);
      const type = args.find((a) => a.startsWith('--type='))?.slice(7);
      const service = args.find((a) => a.startsWith('--utility-sub-type='))?.slice(19).split('.')[0];
      if (type) role = service ? `${type}:${service}` : type;
      else if (/chrom/.test(args[0])) role = 'browser';
    } catch {}
    roles.set(role, (roles.get(role) || 0) + ticks / 100);
  }
  return roles;
}

// The per-second difference of two treeCpuByRole readings over `seconds`, as "role 0.012, …" (largest first).
export function describeRoles(before, after, seconds) {
  return [...after].map(([role, s]) => [role, (s - (before.get(role) || 0)) / seconds])
    .filter(([, c]) => c >= 0.0005).sort((a, b) => b[1] - a[1]).map(([role, c]) => `${role} ${c.toFixed(3)}`).join(', ');
}

// Runs in a page: whether the middle half of the screen area `region` (x, y, width, height on a screen of
// screenWidth × screenHeight) shows the colour `rgb` in `source` (a video element or VideoFrame of
// width × height). The edges may blur into the neighbourhood, hence the middle half.
function showsColour(source, width, height, region, rgb) {
  const canvas = (window.benchColourCanvas ||= new OffscreenCanvas(16, 16));
  const context = canvas.getContext('2d', { willReadFrequently: true });
  const sx = (region.x / region.screenWidth) * width;
  const sy = (region.y / region.screenHeight) * height;
  const sw = (region.width / region.screenWidth) * width;
  const sh = (region.height / region.screenHeight) * height;
  context.drawImage(source, sx + sw / 4, sy + sh / 4, sw / 2, sh / 2, 0, 0, 16, 16);
  const data = context.getImageData(0, 0, 16, 16).data;
  let r = 0, g = 0, b = 0;
  for (let i = 0; i < data.length; i += 4) { r += data[i]; g += data[i + 1]; b += data[i + 2]; }
  const n = data.length / 4;
  return Math.abs(r / n - rgb[0]) < 40 && Math.abs(g / n - rgb[1]) < 40 && Math.abs(b / n - rgb[2]) < 40;
}

// Makes showsColour available to the page's evaluated functions as window.showsColour.
export async function installColourCheck(page) {
  await page.evaluate(`window.showsColour = ${showsColour.toString()}`);
}
