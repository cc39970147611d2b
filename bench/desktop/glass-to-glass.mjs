// Glass to glass against a bare baseline, interleaved in the same run. A colour change painted on the host's
// X screen (1920 × 1080 Xvfb) is timed until the viewer's decoded video shows it:
//   ours:     the real korvelin-desktop window sharing the entire screen with the default quality preset,
//             WebRTC and the viewer page;
//   baseline: a plain page in the same Chromium started with the window's flags on the same screen,
//             getDisplayMedia with the same constraints, one RTCPeerConnection with the same encoder caps,
//             and a plain viewer page with a video element in the viewers' browser.
// Rounds alternate (ours then baseline, then baseline then ours, …); only one of the two captures at a
// time. Each round times changes on a still screen, then changes while dense text scrolls over most of the
// screen (where the frame rate the viewer shows is counted too). Prints both, the ratios and the load; not
// a test.
//
//   bench/desktop/glass-to-glass.sh [changes per phase and round, default 15] [rounds of each, default 2]
//   KORVELIN_BENCH_QUALITY=efficient …     another quality preset (both sides)
//   KORVELIN_BENCH_ADAPT=0 …               ours without the frame-rate adaptation (constraints never applied)
//   KORVELIN_BENCH_OURS="hint=none degradation=none caps=none" …   ours without one of its page settings
//   KORVELIN_BENCH_BASELINE="hint=detail degradation=balanced scale=1 caps=none" …  the baseline with one
//   KORVELIN_BENCH_BROWSER_ARGS="…"        more flags for both hosts' browsers
//   KORVELIN_BENCH_TRACE=/tmp/glass …      a Chrome trace of ours in the first round, split per change
//   KORVELIN_BENCH_HOST_WATCH=0 …          no track processor reading the capture in the host pages
//
// Timing: korvelin-xbench paints the pattern, waits for the server (XSync) and prints the wall clock. The
// viewer watches every decoded frame with requestVideoFrameCallback, draws the pattern's area of it to a
// canvas and samples its colour; a frame showing the new colour is timed by its expected display time
// (performance.now() clock), set on the wall clock by pageOffset. Both clocks are the same machine's.
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { baseFlags, chromiumPath } from '../../tests/support/browser.mjs';
import { waitFor } from '../../tests/support/desktop.mjs';
import { freePort } from '../../tests/support/signal.mjs';
import { connectViewer, endShare } from '../../tests/e2e/desktop-support.mjs';
import { installColourCheck, mediaStats, ms, percentile, screen, sessionCpuSeconds, startSession, startXbench } from './desktop-session.mjs';
import { settle, timeChanges as timeColourChanges, watchFrames } from './glass-measure.mjs';
import { sleep } from '../../tests/support/process.mjs';

const samples = Number(process.argv[2] || 15);
const rounds = Number(process.argv[3] || 2);
// Beside the host window (1130 × 890 at the top left); the scrolling text fills the screen left of it.
const area = { x: 1400, y: 120, width: 400, height: 300 };
const textArea = [0, 0, 1380, screen.height];
const options = (text) => Object.fromEntries((text || '').split(/[\s,]+/).filter(Boolean).map((kv) => kv.split('=')));
const oursSettings = options(process.env.KORVELIN_BENCH_OURS);
const baselineSettings = options(process.env.KORVELIN_BENCH_BASELINE);
const adapt = process.env.KORVELIN_BENCH_ADAPT !== '0';
const hostWatch = process.env.KORVELIN_BENCH_HOST_WATCH !== '0';
// What a Chrome trace of the host's browser records (KORVELIN_BENCH_TRACE=prefix: each phase of ours in the
// first round, written to prefix-ours-still.json and prefix-ours-scroll.json): capture, frame delivery,
// encoder and scheduling.
const traceCategories = ['toplevel', 'media', 'webrtc', 'video_and_image_capture', 'disabled-by-default-video_and_image_capture',
  'disabled-by-default-webrtc', 'renderer.scheduler', 'mojom'];
const load = () => loadavg().map((v) => v.toFixed(2)).join(' ');

// Runs in the baseline host page: the capture and one peer connection with the encoder caps; returns the
// offer once gathering is complete.
async function baselineOffer({ constraints, preset, settings }) {
  const stream = await navigator.mediaDevices.getDisplayMedia({
    video: { displaySurface: 'monitor', ...constraints },
    audio: false, systemAudio: 'exclude', surfaceSwitching: 'exclude', selfBrowserSurface: 'exclude',
  });
  const [track] = stream.getVideoTracks();
  if (settings.hint) track.contentHint = settings.hint;
  const peer = new RTCPeerConnection();
  window.kvPeers = [peer];
  window.baseline = { stream, peer };
  peer.addTrack(track, stream);
  await peer.setLocalDescription();
  await new Promise((resolve) => {
    if (peer.iceGatheringState === 'complete') resolve();
    peer.addEventListener('icegatheringstatechange', () => peer.iceGatheringState === 'complete' && resolve());
    setTimeout(resolve, 5000);
  });
  if (settings.caps !== 'none') {
    const parameters = peer.getSenders()[0].getParameters();
    parameters.encodings[0].maxFramerate = preset.fps;
    parameters.encodings[0].maxBitrate = preset.bitrate;
    if (settings.scale) parameters.encodings[0].scaleResolutionDownBy = Number(settings.scale);
    if (settings.degradation) parameters.degradationPreference = settings.degradation;
    await peer.getSenders()[0].setParameters(parameters);
  }
  return peer.localDescription.sdp;
}

// Runs in the plain viewer page: answers the offer and shows the picture in #video.
async function baselineAnswer(sdp) {
  const video = document.getElementById('video');
  const peer = new RTCPeerConnection();
  peer.addEventListener('track', ({ track, streams }) => {
    video.srcObject = streams[0] || new MediaStream([track]);
    video.play().catch(() => {});
  });
  await peer.setRemoteDescription({ type: 'offer', sdp });
  await peer.setLocalDescription();
  await new Promise((resolve) => {
    if (peer.iceGatheringState === 'complete') resolve();
    peer.addEventListener('icegatheringstatechange', () => peer.iceGatheringState === 'complete' && resolve());
    setTimeout(resolve, 5000);
  });
  return peer.localDescription.sdp;
}

// Runs in the host page before it captures: switches off one of its page settings, to compare.
function patchOurs(settings) {
  if (settings.adapt === '0') MediaStreamTrack.prototype.applyConstraints = async function () {};
  if (settings.hint === 'none') {
    Object.defineProperty(MediaStreamTrack.prototype, 'contentHint', { set() {}, get() { return ''; }, configurable: true });
  }
  const setParameters = RTCRtpSender.prototype.setParameters;
  RTCRtpSender.prototype.setParameters = function (parameters, ...rest) {
    if (settings.caps === 'none') return Promise.resolve();
    if (settings.degradation === 'none') delete parameters.degradationPreference;
    return setParameters.call(this, parameters, ...rest);
  };
}

// A plain page for both baseline ends, served on loopback (a secure context).
async function startPlainServer() {
  const server = createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<!doctype html><title>baseline</title><style>body{margin:0;background:#000}' +
      'video{width:100vw;height:100vh}</style><video id="video" muted playsinline></video>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { origin: `http://127.0.0.1:${server.address().port}/`, close: () => server.close() };
}

// The baseline's host browser: Debian's Chromium on the same screen, started as the desktop program starts
// its window (no flags of Playwright's own: those switch off field trials and background throttling) with
// the window's flags, beside the pattern and clear of the host window; Playwright attaches over CDP.
async function startBaselineBrowser(display, origin) {
  const profile = mkdtempSync(join(tmpdir(), 'kv-glass-baseline-'));
  const extra = (process.env.KORVELIN_BENCH_BROWSER_ARGS || '').split(' ').filter(Boolean);
  const port = await freePort();
  const child = spawn(chromiumPath, [...baseFlags, `--remote-debugging-port=${port}`, '--remote-debugging-address=127.0.0.1',
    '--auto-select-desktop-capture-source=Entire screen', '--no-default-browser-check', '--password-store=basic',
    `--user-data-dir=${profile}`, '--window-position=1140,450', '--window-size=770,600', ...extra, origin],
  { env: { ...process.env, DISPLAY: display }, stdio: 'ignore', detached: true });
  const browser = await waitFor(() => chromium.connectOverCDP(`http://127.0.0.1:${port}`, { timeout: 2000 }).catch(() => null),
    { limitMs: 60000, what: 'the baseline browser' });
  const page = await waitFor(() => browser.contexts()[0]?.pages().find((p) => p.url().startsWith(origin)),
    { limitMs: 30000, what: 'the baseline page' });
  return {
    page,
    async close() {
      await browser.close().catch(() => {});
      const exited = new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
      try { process.kill(-child.pid, 'SIGTERM'); } catch { /* the group has ended */ }
      await exited;
      // Helpers of the browser may still write into the profile for a moment after it ended.
      rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    },
  };
}

// Splits each change's delay to the host page at the capture, from a trace of the host's browser: X paint →
// the capture that began the frame the page matched (the frame's capture begin time), → the page. Chromium's
// trace clock is CLOCK_MONOTONIC, as is process.hrtime.
function traceSplit(file, changes) {
  const wallMinusMono = Date.now() - Number(process.hrtime.bigint() / 1000n) / 1000;
  const parsed = JSON.parse(readFileSync(file, 'utf8'));
  const events = parsed.traceEvents ?? parsed;
  const frames = events.filter((e) => e.name === 'FrameQueueUnderlyingSource::MakeBlinkFrame' && e.args?.cbt)
    .map((e) => ({ made: e.ts / 1000, begun: e.args.cbt / 1000 })).sort((a, b) => a.made - b.made);
  const captures = events.filter((e) => e.name === 'VideoCaptureDeviceClient::OnIncomingCapturedData')
    .map((e) => e.ts / 1000).sort((a, b) => a - b);
  const toBegin = [], toPage = [], stale = [];
  for (const change of changes) {
    const painted = change.painted - wallMinusMono, seen = change.hostSeen - wallMinusMono;
    const frame = frames.filter((f) => f.made <= seen + 1).pop();
    if (!frame || frame.begun < painted - 100) continue;
    toBegin.push(frame.begun - painted);
    toPage.push(seen - frame.begun);
    // Captures delivered after the paint whose frames did not show it yet.
    stale.push(captures.filter((t) => t > painted && t < frame.begun).length);
  }
  console.log(`trace ${file}: ${toBegin.length} changes; X paint -> capture begin of the frame that shows it ` +
    `p50 ${ms(pct(toBegin, 50))} (each: ${toBegin.map((v) => v.toFixed(0)).join(' ')}); capture begin -> host page ` +
    `p50 ${ms(pct(toPage, 50))}; captures delivered after the paint that did not show it: ${stale.join(' ')}; ` +
    `capture interval p50 ${ms(pct(captures.slice(1).map((t, i) => t - captures[i]), 50))}`);
}

const timeChanges = (pattern, viewer, host, count, firstId) => timeColourChanges(pattern, viewer, host, count, firstId, { hostWatch });

// One round of one pipeline, connected: still screen, then scrolling text. Returns its figures.
async function measureRound(name, session, pattern, round) {
  const { viewer, host } = session;
  for (const page of [viewer, host]) await installColourCheck(page);
  await viewer.evaluate(watchFrames, { ...area, screenWidth: screen.width, screenHeight: screen.height });
  if (hostWatch) await host.evaluate(watchFrames, { ...area, screenWidth: screen.width, screenHeight: screen.height, local: true });
  // Settle: the first colour must arrive before anything is timed.
  await settle(pattern, viewer);

  const result = { name, round, loadStart: load() };
  const trace = process.env.KORVELIN_BENCH_TRACE && round === 0 ? session.traceBrowser : null;
  const traced = async (phase, run) => {
    const file = `${process.env.KORVELIN_BENCH_TRACE}-${name}-${phase}.json`;
    if (trace) await trace.startTracing(undefined, { path: file, categories: traceCategories });
    const figures = await run();
    if (trace) {
      await trace.stopTracing();
      traceSplit(file, figures.changes);
    }
    return figures;
  };
  const cpu0 = sessionCpuSeconds(), t0 = Date.now();
  result.still = await traced('still', () => timeChanges(pattern, viewer, host, samples, 1000 * round));
  result.stillCpu = (sessionCpuSeconds() - cpu0) / ((Date.now() - t0) / 1000);

  const text = await startXbench(session.desktop.xDisplay, ['text', ...textArea, 60]);
  await sleep(6000);  // the adaptation steps once a second
  const before = await mediaStats(session);
  const frames0 = await viewer.evaluate(() => window.frameCount);
  const cpu1 = sessionCpuSeconds(), t1 = Date.now();
  result.scroll = await traced('scroll', () => timeChanges(pattern, viewer, host, samples, 1000 * round + 500));
  const seconds = (Date.now() - t1) / 1000;
  result.scrollCpu = (sessionCpuSeconds() - cpu1) / seconds;
  result.shownFps = (await viewer.evaluate(() => window.frameCount) - frames0) / seconds;
  const after = await mediaStats(session);
  result.sent = after.sent;
  result.encodedFps = before.sent && after.sent ? (after.sent.frames - before.sent.frames) / ((after.sent.at - before.sent.at) / 1000) : NaN;
  result.captureFps = await host.evaluate(() => {
    const track = window.kvPeers.flatMap((p) => p.getSenders()).map((x) => x.track)
      .filter((t) => t?.kind === 'video' && t.readyState === 'live').pop();
    return track?.getSettings().frameRate;
  });
  await text.stop();
  result.loadEnd = load();
  await host.evaluate(() => window.stopWatch?.());
  return result;
}

const pct = (v, p) => percentile(v, p);
const pooled = (results, phase, key) => results.flatMap((r) => r[phase][key]);
function report(results) {
  for (const r of results) {
    console.log(`${r.name.padEnd(8)} round ${r.round}: load ${r.loadStart} → ${r.loadEnd}; ` +
      `still: glass p50 ${ms(pct(r.still.glass, 50))} p95 ${ms(pct(r.still.glass, 95))}, host page has it p50 ${ms(pct(r.still.captured, 50))}, ` +
      `CPU ${r.stillCpu.toFixed(2)} s/s, ${r.still.missed} missed; ` +
      `scrolling: glass p50 ${ms(pct(r.scroll.glass, 50))} p95 ${ms(pct(r.scroll.glass, 95))}, host page p50 ${ms(pct(r.scroll.captured, 50))}, ` +
      `shown ${r.shownFps.toFixed(1)} fps, encoded ${r.encodedFps.toFixed(1)} fps, capture ${r.captureFps} fps, ` +
      `CPU ${r.scrollCpu.toFixed(2)} s/s, ${r.scroll.missed} missed`);
    if (r.sent) console.log(`         sender: ${JSON.stringify(r.sent)}`);
  }
}

const quality = process.env.KORVELIN_BENCH_QUALITY || 'smooth';
const session = await startSession({ connect: false });
const plain = await startPlainServer();
let baselineBrowser, pattern;
try {
  const { host, viewers, desktop } = session;
  const preset = await host.evaluate(async (name) => (await import(new URL('host-share.mjs', location.href))).quality[name], quality);
  const { captureConstraints } = await import('../../web/desktop/host-framerate.mjs');
  const constraints = captureConstraints(preset);
  await host.evaluate(patchOurs, { ...oursSettings, ...(adapt ? {} : { adapt: '0' }) });
  baselineBrowser = await startBaselineBrowser(desktop.xDisplay, plain.origin);
  pattern = await startXbench(desktop.xDisplay, ['pattern', area.x, area.y, area.width, area.height]);
  console.log(`glass to glass, ${screen.width}x${screen.height} Xvfb, preset ${quality} ${JSON.stringify(preset)}, ` +
    `${samples} changes per phase, ${rounds} rounds each, adaptation ${adapt ? 'on' : 'off'}, ` +
    `ours ${JSON.stringify(oursSettings)}, baseline ${JSON.stringify(baselineSettings)}; load ${load()}`);

  const results = { ours: [], baseline: [] };
  // Ours: a fresh invitation, the viewer page connects, the host approves the entire screen.
  const runOurs = async (round) => {
    const { viewer } = await connectViewer(host, viewers, desktop.origin, { control: true, files: false });
    results.ours.push(await measureRound('ours', { ...session, viewer, traceBrowser: desktop.browser }, pattern, round));
    await viewer.close();
    await endShare(host);
  };
  // The baseline: the plain pages, then everything of theirs stopped.
  const runBaseline = async (round) => {
    const bare = await viewers.newPage();
    await bare.goto(plain.origin);
    const offer = await baselineBrowser.page.evaluate(baselineOffer, { constraints, preset, settings: baselineSettings });
    const answer = await bare.evaluate(baselineAnswer, offer);
    await baselineBrowser.page.evaluate((sdp) => window.baseline.peer.setRemoteDescription({ type: 'answer', sdp }), answer);
    await bare.waitForFunction(() => document.getElementById('video').videoWidth > 0, null, { timeout: 30000 });
    results.baseline.push(await measureRound('baseline', { desktop, host: baselineBrowser.page, viewer: bare }, pattern, round));
    await bare.close();
    await baselineBrowser.page.evaluate(() => {
      for (const track of window.baseline.stream.getTracks()) track.stop();
      window.baseline.peer.close();
    });
  };
  // Alternating which one goes first, so that a load that rises or falls during the run favours neither.
  for (let round = 0; round < rounds; round++) {
    for (const run of round % 2 ? [runBaseline, runOurs] : [runOurs, runBaseline]) await run(round);
  }

  report([...results.ours, ...results.baseline].sort((a, b) => a.round - b.round));
  const figure = (phase, key, p) => [pct(pooled(results.ours, phase, key), p), pct(pooled(results.baseline, phase, key), p)];
  const mean = (list, key) => list.reduce((sum, r) => sum + r[key], 0) / list.length;
  const lines = [
    ['glass.p50', ...figure('still', 'glass', 50), '≤1.1x baseline (still screen)'],
    ['glass.p95', ...figure('scroll', 'glass', 95), '≤250 ms while dense text scrolls'],
    ['glass.still.p95', ...figure('still', 'glass', 95), '-'],
    ['glass.scroll.p50', ...figure('scroll', 'glass', 50), '-'],
    ['glass.scroll.fps', mean(results.ours, 'shownFps'), mean(results.baseline, 'shownFps'), '≥15 fps shown'],
  ];
  console.log(`pooled over rounds (ms; fps shown by the viewer while text scrolls); host page has the change (still) p50: ` +
    `ours ${ms(pct(pooled(results.ours, 'still', 'captured'), 50))}, baseline ${ms(pct(pooled(results.baseline, 'still', 'captured'), 50))}; load ${load()}`);
  for (const [name, ours, baseline, target] of lines) {
    console.log(`result ${name} ours=${ours.toFixed(1)} baseline=${baseline.toFixed(1)} ratio=${(ours / baseline).toFixed(2)} target=${target}`);
  }
} finally {
  // Every part is ended even when another one fails to end.
  await pattern?.stop().catch(() => {});
  await baselineBrowser?.close().catch((error) => console.log(`baseline browser: ${error.message}`));
  plain.close();
  await session.stop();
}
