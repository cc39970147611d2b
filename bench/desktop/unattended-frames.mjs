// Unattended frames at 1920 × 1080, three scenes, each against a bare baseline in the same run,
// interleaved. The desktop program is the real korvelin-desktop on a 1920 × 1080 Xvfb; its unattended
// session is set up through the native bridge the way a trusted device's would be. In the host page:
//
//   ours      the host page's own frame source (captureCanvas and pumpFrames of the host page module:
//             frames by change, one request in flight, the page's pacing)
//   baseline  the bare loop: fetch a whole JPEG ("frame") → createImageBitmap → draw → the canvas's
//             capture stream, nothing of ours, at the same 24 fps cap
//
// Either canvas track goes through a real video encoder (the unattended caps: 24 fps, 10 Mbit/s) to a
// second peer connection in the same page, whose decoded frames a track processor reads: that is the viewer.
//
//   typing   an editor being typed into (korvelin-xbench typing: a character and two corner markers each
//            tick at 24 a second, a six-line band scrolling every eighth): changes that reach the viewer
//            per second, and p50 / p95 from the X server's drawing to the viewer's frame that shows it
//   idle     a still screen: the desktop program's and the host page's (renderer and GPU processes)
//            share of one core
//   full     dense text scrolling over the whole screen at 30 fps: frames per second the viewer decodes
//   lone     a still screen where one 400 × 300 area changes colour now and then (every 1.5–3 s): the delay
//            from the X server's drawing to the viewer's first frame showing it (p50, p95), and how many
//            changes never reached the viewer within 5 s (the last picture before a pause lost)
//
// Prints both, the ratio and the load average, and ends with `result` lines. Not a test.
//
//   tests/support/netns.sh node bench/desktop/unattended-frames.mjs [seconds per run, default 10] [rounds, default 2]
//                                                           [scenes, default typing,idle,full,lone]
import { launch } from '../../tests/support/browser.mjs';
import { readdirSync, readFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import { startDesktop, unattendedSession } from '../../tests/support/desktop.mjs';
import { ms, pageOffset, percentile, screen, startXbench } from './desktop-session.mjs';
import { colours, paint, rgb } from './glass-measure.mjs';
import { sleep } from '../../tests/support/process.mjs';

const seconds = Number(process.argv[2] || 10);
const rounds = Number(process.argv[3] || 2);
const scenes = (process.argv[4] || 'typing,idle,full,lone').split(',');
const load = () => loadavg().map((v) => v.toFixed(2)).join(' ');
const median = (xs) => percentile(xs, 50);

// Runs in the host page: the viewer (a peer connection pair, its decoded frames read as they come) and the two sources.
async function installBench({ key }) {
  const frames = await import('/desktop/host-frames.mjs');
  const { HostSession } = await import('/desktop/host-session.mjs');
  const { quality } = await import('/desktop/host-share.mjs');
  const a = new RTCPeerConnection();
  const b = new RTCPeerConnection();
  const gathered = (pc) => new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') resolve();
    pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && resolve());
  });
  const placeholder = document.createElement('canvas').captureStream(1).getVideoTracks()[0];
  const sender = a.addTrack(placeholder);
  // The viewer's frames, read as they are decoded: each one's time and the typing markers' code.
  const marker = new OffscreenCanvas(4, 4);
  const markerContext = marker.getContext('2d', { willReadFrequently: true });
  const seen = [];
  const read = (frame) => {
    const w = frame.displayWidth, h = frame.displayHeight;
    // The two markers of korvelin-xbench typing: the tick number modulo 64, three bits each.
    const bits = (left) => {
      markerContext.drawImage(frame, (left / 1920) * w, (12 / 1080) * h, (24 / 1920) * w, (24 / 1080) * h, 0, 0, 4, 4);
      const d = markerContext.getImageData(0, 0, 4, 4).data;
      let r = 0, g = 0, bl = 0;
      for (let i = 0; i < d.length; i += 4) r += d[i], g += d[i + 1], bl += d[i + 2];
      return (r / 16 > 128 ? 1 : 0) | (g / 16 > 128 ? 2 : 0) | (bl / 16 > 128 ? 4 : 0);
    };
    // The lone-change scene's area (its middle), by colour.
    markerContext.drawImage(frame, (1500 / 1920) * w, (195 / 1080) * h, (200 / 1920) * w, (150 / 1080) * h, 0, 0, 4, 4);
    const d = markerContext.getImageData(0, 0, 4, 4).data;
    const colour = [0, 0, 0];
    for (let i = 0; i < d.length; i += 4) for (let k = 0; k < 3; k++) colour[k] += d[i + k] / 16;
    seen.push({ at: performance.now(), code: bits(1884) | (bits(1844) << 3), colour });
  };
  b.addEventListener('track', async ({ track }) => {
    const reader = new MediaStreamTrackProcessor({ track }).readable.getReader();
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      read(value);
      value.close();
    }
  });
  await a.setLocalDescription();
  await gathered(a);
  await b.setRemoteDescription(a.localDescription);
  await b.setLocalDescription();
  await gathered(b);
  await a.setRemoteDescription(b.localDescription);
  const parameters = sender.getParameters();
  parameters.encodings[0].maxFramerate = 24;
  parameters.encodings[0].maxBitrate = 10000000;
  parameters.degradationPreference = 'balanced';
  await sender.setParameters(parameters);

  // Frame requests by operation and status, to print beside the figures.
  const asked = {};
  const originalFetch = window.fetch;
  window.fetch = async (url, init) => {
    const response = await originalFetch(url, init);
    const name = String(url).split('/native/')[1];
    if (name?.startsWith('frame')) asked[`${name} ${response.status}`] = (asked[`${name} ${response.status}`] || 0) + 1;
    return response;
  };
  let running = null;
  const bare = (session) => {
    const canvas = document.createElement('canvas');
    canvas.width = 1920;
    canvas.height = 1080;
    const context = canvas.getContext('2d', { alpha: false });
    const period = 1000 / 24;
    (async () => {
      while (!session.ended) {
        const started = performance.now();
        try {
          const response = await fetch('/native/frame', {
            method: 'POST',
            headers: { 'Content-Type': 'application/json', 'X-Desktop-Key': key },
            body: JSON.stringify({ id: session.id, width: 1920, height: 1080 }),
            signal: session.abortSignal,
          });
          const bitmap = await createImageBitmap(await response.blob());
          if (bitmap.width !== canvas.width || bitmap.height !== canvas.height) {
            canvas.width = bitmap.width;
            canvas.height = bitmap.height;
          }
          context.drawImage(bitmap, 0, 0);
          bitmap.close();
        } catch {
          return;
        }
        await new Promise((r) => setTimeout(r, Math.max(0, period - (performance.now() - started))));
      }
    })();
    return canvas.captureStream(24);
  };
  const stats = async () => {
    for (const s of (await b.getStats()).values()) if (s.type === 'inbound-rtp' && s.kind === 'video') return s;
    return null;
  };
  window.bench = {
    async start(kind, id) {
      const session = new HostSession({ quality: quality.smooth });
      session.id = id;
      session.unattended = true;
      const stream = kind === 'ours' ? frames.captureCanvas(session) : bare(session);
      const track = stream.getVideoTracks()[0];
      track.contentHint = 'detail';
      await sender.replaceTrack(track);
      if (kind === 'ours') frames.pumpFrames(session, track);
      running = { session, track };
    },
    stop() {
      running?.session.end();
      running?.track.stop();
      running = null;
    },
    async from() {
      const s = await stats();
      for (const k of Object.keys(asked)) delete asked[k];
      return { seen: seen.length, decoded: s?.framesDecoded ?? 0, t: performance.now() };
    },
    async since(start) {
      const s = await stats();
      return { frames: seen.slice(start.seen), decoded: (s?.framesDecoded ?? 0) - start.decoded, seconds: (performance.now() - start.t) / 1000,
               asked: { ...asked }, peer: b.connectionState };
    },
  };
}

// CPU time (ms) of a process from /proc, user + system.
function cpuMs(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / 100;
}

// CPU time (ms) of this process's Chromium renderer and GPU processes (only the host page is open).
function pageCpuMs() {
  const parent = new Map(), page = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      parent.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
      const cmdline = readFileSync(`/proc/${name}/cmdline`, 'utf8');
      if (cmdline.includes('--type=renderer') || cmdline.includes('--type=gpu-process')) page.push(Number(name));
    } catch { /* gone */ }
  }
  const ours = (pid) => {
    for (let p = parent.get(pid); p; p = parent.get(p)) if (p === process.pid) return true;
    return false;
  };
  return page.filter(ours).reduce((sum, pid) => { try { return sum + cpuMs(pid); } catch { return sum; } }, 0);
}

// The typing scene's latency: each change of the marker at the viewer matched to the tick the X client
// drew with that code last before it was shown.
function typingFigures(frames, typed, offset, elapsed) {
  const latencies = [];
  let last = -1;
  for (const f of frames) {
    if (f.code === last) continue;
    last = f.code;
    const wall = f.at + offset;
    const tick = typed.filter((t) => t.n % 64 === f.code && t.at <= wall).at(-1);
    if (tick && wall - tick.at < 2600) latencies.push(wall - tick.at);  // 64 ticks at 24 a second
  }
  return { changes: latencies.length / elapsed, p50: median(latencies), p95: percentile(latencies, 95),
           shown: new Set(frames.map((f) => f.code)).size };
}

const desktop = await startDesktop({ window: 'launcher', screen });
let browser, renewing, client;
try {
  renewing = await unattendedSession(desktop);
  const { id } = renewing;

  browser = await launch();
  const page = await desktop.openIn(browser);
  await page.waitForFunction(() => document.body.dataset.desktop === 'true');
  await page.evaluate(installBench, { key: desktop.key });
  const pid = desktop.pid;
  const offset = await pageOffset(page);

  // One run of one source in one scene.
  const run = async (kind) => {
    await page.evaluate(([k, i]) => window.bench.start(k, i), [kind, id]);
    await sleep(2000);  // warm-up: the first whole frame, the encoder's ramp
    const start = await page.evaluate(() => window.bench.from());
    const desktop0 = cpuMs(pid), page0 = pageCpuMs(), t0 = Date.now();
    await sleep(seconds * 1000);
    const out = await page.evaluate((s) => window.bench.since(s), start);
    const wall = (Date.now() - t0) / 1000;
    out.desktopCpu = (cpuMs(pid) - desktop0) / 10 / wall;  // % of one core
    out.pageCpu = (pageCpuMs() - page0) / 10 / wall;
    await page.evaluate(() => window.bench.stop());
    await sleep(500);
    return out;
  };
  const interleaved = async (scene, measure) => {
    const figures = { ours: [], baseline: [] };
    for (let r = 0; r < rounds; r++) {
      for (const kind of r % 2 ? ['bare', 'ours'] : ['ours', 'bare']) {
        const out = await run(kind);
        const f = measure(out);
        figures[kind === 'ours' ? 'ours' : 'baseline'].push(f);
        console.log(`${scene} ${kind.padEnd(4)} round ${r + 1}: ${JSON.stringify(f)}; requests ${JSON.stringify(out.asked)}, viewer ${out.peer} (load ${load()})`);
      }
    }
    return figures;
  };

  console.log(`unattended frames, ${screen.width}x${screen.height}, ${seconds} s per run, ${rounds} rounds, load ${load()}`);

  const none = { ours: [], baseline: [] };
  let typing = none, idle = none, full = none;
  // Typing.
  if (scenes.includes('typing')) {
  client = await startXbench(desktop.xDisplay, ['typing', 0, 0, screen.width, screen.height - 1, 24]);
  const typedTicks = () => client.lines.filter((l) => l.startsWith('typed ')).map((l) => {
    const [, n, at] = l.split(' ');
    return { n: Number(n), at: Number(at) };
  });
  typing = await interleaved('typing', (out) => {
    const f = typingFigures(out.frames, typedTicks(), offset, out.seconds);
    return { changes: +f.changes.toFixed(1), p50: +f.p50.toFixed(1), p95: +f.p95.toFixed(1), decodedFps: +(out.decoded / out.seconds).toFixed(1),
             markersShown: f.shown, viewerFrames: out.frames.length };
  });
  await client.stop();
  client = null;
  }

  // Idle.
  if (scenes.includes('idle')) {
  await sleep(1000);
  idle = await interleaved('idle', (out) => ({ desktop: +out.desktopCpu.toFixed(2), page: +out.pageCpu.toFixed(2) }));

  }

  // Full-screen change every frame.
  if (scenes.includes('full')) {
  client = await startXbench(desktop.xDisplay, ['text', 0, 0, screen.width, screen.height - 1, 30]);
  full = await interleaved('full', (out) => ({ fps: +(out.decoded / out.seconds).toFixed(1), desktop: +out.desktopCpu.toFixed(1), page: +out.pageCpu.toFixed(1) }));
  await client.stop();
  client = null;
  }

  // Lone changes on a still screen.
  let lone = none;
  if (scenes.includes('lone')) {
    client = await startXbench(desktop.xDisplay, ['pattern', 1400, 120, 400, 300]);
    await paint(client, '808080');
    lone = { ours: [], baseline: [] };
    for (let r = 0; r < rounds; r++) {
      for (const kind of r % 2 ? ['bare', 'ours'] : ['ours', 'bare']) {
        await page.evaluate(([k, i]) => window.bench.start(k, i), [kind, id]);
        await sleep(2000);
        const start = await page.evaluate(() => window.bench.from());
        const painted = [];
        for (let i = 0, t0 = Date.now(); Date.now() - t0 < seconds * 1000; i++) {
          const colour = colours[i % colours.length];
          painted.push({ at: await paint(client, colour), rgb: rgb(colour) });
          await sleep(1500 + Math.random() * 1500);
        }
        await sleep(5000);  // the last change's time to arrive
        const out = await page.evaluate((s) => window.bench.since(s), start);
        await page.evaluate(() => window.bench.stop());
        const delays = [];
        let lost = 0;
        for (const [i, p] of painted.entries()) {
          const until = painted[i + 1]?.at ?? Infinity;
          const shown = out.frames.find((f) => f.at + offset >= p.at - 1 && f.at + offset < until &&
            f.colour.every((v, k) => Math.abs(v - p.rgb[k]) < 40));
          if (shown) delays.push(shown.at + offset - p.at);
          else lost++;
        }
        const f = { changes: painted.length, lost, p50: +percentile(delays, 50).toFixed(1), p95: +percentile(delays, 95).toFixed(1),
                    viewerFps: +(out.frames.length / out.seconds).toFixed(2) };
        lone[kind === 'ours' ? 'ours' : 'baseline'].push(f);
        console.log(`lone ${kind.padEnd(4)} round ${r + 1}: ${JSON.stringify(f)}; requests ${JSON.stringify(out.asked)} (load ${load()})`);
        await sleep(500);
      }
    }
    await client.stop();
    client = null;
  }

  const med = (list, key) => median(list.map((f) => f[key]));
  const line = (name, ours, baseline, target) =>
    console.log(`result ${name} ours=${ours.toFixed(2)} baseline=${baseline.toFixed(2)} ratio=${(ours / baseline).toFixed(2)} target=${target}`);
  console.log(`typing: p50 change → viewer ours ${ms(med(typing.ours, 'p50'))}, baseline ${ms(med(typing.baseline, 'p50'))}; ` +
    `p95 ours ${ms(med(typing.ours, 'p95'))}, baseline ${ms(med(typing.baseline, 'p95'))}`);
  console.log(`idle: desktop program ours ${med(idle.ours, 'desktop').toFixed(2)} %, baseline ${med(idle.baseline, 'desktop').toFixed(2)} %; ` +
    `host page ours ${med(idle.ours, 'page').toFixed(2)} %, baseline ${med(idle.baseline, 'page').toFixed(2)} % of one core`);
  console.log(`load at the end ${load()}`);
  line('unattended.typing.fps', med(typing.ours, 'changes'), med(typing.baseline, 'changes'), '>=24');
  line('unattended.typing.p50', med(typing.ours, 'p50'), med(typing.baseline, 'p50'), '<=150ms');
  line('unattended.idle.cpu', med(idle.ours, 'desktop') + med(idle.ours, 'page'),
    med(idle.baseline, 'desktop') + med(idle.baseline, 'page'), 'desktop<=1%,page<=3%');
  line('unattended.idle.cpu.desktop', med(idle.ours, 'desktop'), med(idle.baseline, 'desktop'), '<=1%');
  line('unattended.idle.cpu.page', med(idle.ours, 'page'), med(idle.baseline, 'page'), '<=3%');
  line('unattended.full.fps', med(full.ours, 'fps'), med(full.baseline, 'fps'), 'ratio>=0.9');
  line('unattended.lone.p50', med(lone.ours, 'p50'), med(lone.baseline, 'p50'), '<=150ms');
  line('unattended.lone.lost', med(lone.ours, 'lost'), med(lone.baseline, 'lost'), '0');
} finally {
  await renewing?.stop();
  await client?.stop();
  await browser?.close();
  await desktop.stop();
}
