// Glass to glass: a colour change painted on the host's X screen (1920 × 1080 Xvfb) until the viewer's
// decoded video shows it, through the real korvelin-desktop window (Chromium capturing the entire screen
// with the default quality preset), WebRTC and the viewer page. Then the frame rate that dense moving
// text reaches at 1080p, and the codec and encoder actually used. Prints figures; not a test.
//
//   bench/glass-to-glass.sh [samples, default 60] [seconds of moving text, default 15]
//   KORVELIN_BENCH_QUALITY=efficient bench/glass-to-glass.sh …   (another quality preset, for comparison)
//   KORVELIN_BENCH_HOST_PREVIEW=1 bench/glass-to-glass.sh …      (the host shows its own capture on screen)
//
// Timing: korvelin-xbench paints the pattern, waits for the server (XSync) and prints the wall clock. The
// viewer watches every decoded frame with requestVideoFrameCallback, draws the pattern's area of it to a
// canvas and samples its colour; a frame showing the new colour is timed by its expected display time
// (performance.now() clock), set on the wall clock by pageOffset. Both clocks are the same machine's.
import { installColourCheck, mediaStats, ms, pageOffset, percentile, screen, sessionCpuSeconds, startSession, startXbench } from './desktop-session.mjs';

const samples = Number(process.argv[2] || 60);
const textSeconds = Number(process.argv[3] || 15);
// Beside the host window (1130 × 890 at the top left).
const area = { x: 1400, y: 120, width: 400, height: 300 };
const colours = ['ff0000', '0000ff', '00ff00', 'ffffff', '000000'];
const sleep = (t) => new Promise((resolve) => setTimeout(resolve, t));

// Runs in a page: watches each frame for the colour in window.want and keeps the timings of the first frame
// that shows it. The viewer: each decoded frame of #video (requestVideoFrameCallback). The host: its own
// captured track, before any encoding, read frame by frame from a MediaStreamTrackProcessor on a clone.
// The host must not show its capture in a video element: that element is on the captured screen, so every
// frame it shows is a change that makes the next frame (a mirror), and capture and encoder never rest.
// region.preview does exactly that, to compare (KORVELIN_BENCH_HOST_PREVIEW=1).
function watchFrames(region) {
  window.want = null;
  window.seen = [];
  window.frameCount = 0;
  const check = (source, width, height, fields) => {
    if (window.showsColour(source, width, height, region, window.want.rgb)) {
      window.seen.push({ id: window.want.id, ...fields, checked: performance.now() });
      window.want = null;
    }
  };
  const track = region.local
    ? window.benchPeers.flatMap((p) => p.getSenders()).map((x) => x.track).find((t) => t?.kind === 'video')
    : null;
  if (region.local && !region.preview) {
    const reader = new MediaStreamTrackProcessor({ track: track.clone() }).readable.getReader();
    (async () => {
      for (;;) {
        const { value: frame, done } = await reader.read();
        if (done) return;
        window.frameCount++;
        if (window.want) check(frame, frame.displayWidth, frame.displayHeight, { now: performance.now() });
        frame.close();
      }
    })();
    return;
  }
  let video = document.getElementById('video');
  if (region.local) {
    video = document.createElement('video');
    video.muted = true;
    video.style.cssText = 'position:fixed;right:0;bottom:0;width:192px;height:108px';
    video.srcObject = new MediaStream([track]);
    document.body.append(video);
    video.play();
  }
  const onFrame = (now, meta) => {
    window.frameCount++;
    if (window.want) {
      check(video, video.videoWidth, video.videoHeight, { now, shown: meta.expectedDisplayTime,
        presented: meta.presentationTime, captured: meta.captureTime, received: meta.receiveTime,
        decodeMs: meta.processingDuration !== undefined ? 1000 * meta.processingDuration : undefined });
    }
    video.requestVideoFrameCallback(onFrame);
  };
  video.requestVideoFrameCallback(onFrame);
}

const session = await startSession();
let pattern;
try {
  const { viewer, host, desktop } = session;
  pattern = await startXbench(desktop.xDisplay, ['pattern', area.x, area.y, area.width, area.height]);
  for (const page of [viewer, host]) await installColourCheck(page);
  await viewer.evaluate(watchFrames, { ...area, screenWidth: screen.width, screenHeight: screen.height });
  await host.evaluate(watchFrames, { ...area, screenWidth: screen.width, screenHeight: screen.height, local: true,
    preview: process.env.KORVELIN_BENCH_HOST_PREVIEW === '1' });
  const rgb = (hex) => [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16));

  // Settle: the first colour must arrive before anything is timed.
  await viewer.evaluate((c) => { window.want = { id: -1, rgb: c }; }, rgb('808080'));
  pattern.send('fill 808080');
  await viewer.waitForFunction(() => window.want === null, null, { timeout: 30000 });

  const results = [];
  let missed = 0;
  const hostFrames0 = await host.evaluate(() => [window.frameCount, performance.now()]);
  const cpu0 = sessionCpuSeconds();
  for (let i = 0; i < samples; i++) {
    const colour = colours[i % colours.length];
    await viewer.evaluate(([id, c]) => { window.want = { id, rgb: c }; }, [i, rgb(colour)]);
    await host.evaluate(([id, c]) => { window.want = { id, rgb: c }; }, [i, rgb(colour)]);
    pattern.send(`fill ${colour}`);
    const painted = Number(await pattern.next('filled'));
    const ok = await viewer.waitForFunction(() => window.want === null, null, { timeout: 5000 }).then(() => true, () => false);
    if (!ok) {
      missed++;
      continue;
    }
    const noticed = Date.now();
    const local = await host.waitForFunction(() => window.want === null, null, { timeout: 2000 }).then(() => true, () => false);
    const hostOffset = await pageOffset(host);
    const hostSeen = local ? await host.evaluate((id) => window.seen.find((s) => s.id === id), i) : null;
    const offset = await pageOffset(viewer);
    const seen = await viewer.evaluate((id) => window.seen.find((s) => s.id === id), i);
    // The page's clock set on the wall clock can never put the check after this process learnt of it.
    if (seen.checked + offset > noticed + 1) console.log(`clock check failed: page ${seen.checked + offset}, noticed ${noticed}`);
    results.push({
      shown: seen.shown + offset - painted,
      presented: seen.presented + offset - painted,
      received: seen.received !== undefined ? seen.received + offset - painted : NaN,
      capturedAtViewer: seen.captured !== undefined ? seen.captured + offset - painted : NaN,
      hostShown: hostSeen ? hostSeen.now + hostOffset - painted : NaN,
      checked: seen.checked + offset - painted,
      decodeMs: seen.decodeMs,
    });
    // Irregular pauses, so that changes do not lock onto the capture or display rhythm.
    await sleep(150 + Math.random() * 250);
  }
  const hostFrames1 = await host.evaluate(() => [window.frameCount, performance.now()]);
  const cpu1 = sessionCpuSeconds();
  const stats = await mediaStats(session);

  const column = (key) => results.map((r) => r[key]).filter(Number.isFinite);
  const line = (label, key) => {
    const v = column(key);
    console.log(`${label.padEnd(44)} p50 ${ms(percentile(v, 50)).padStart(9)}  p95 ${ms(percentile(v, 95)).padStart(9)}  max ${ms(Math.max(...v)).padStart(9)}`);
  };
  console.log(`glass to glass, ${screen.width}x${screen.height} Xvfb, ${process.env.KORVELIN_BENCH_QUALITY || 'default'} preset` +
    `${process.env.KORVELIN_BENCH_HOST_PREVIEW === '1' ? ', host previews its capture on screen' : ''}; ${results.length} changes timed, ${missed} not seen within 5 s`);
  line('X paint -> captured frame in the host page', 'hostShown');
  console.log(`  captured frames in the host page meanwhile: ${((1000 * (hostFrames1[0] - hostFrames0[0])) / (hostFrames1[1] - hostFrames0[1])).toFixed(1)} per second; ` +
    `each change: ${column('hostShown').map((v) => v.toFixed(0)).join(' ')} ms`);
  console.log(`  CPU used meanwhile by the session's processes (desktop, both browsers, Xvfb): ` +
    `${((1000 * (cpu1 - cpu0)) / (hostFrames1[1] - hostFrames0[1])).toFixed(2)} s per s`);
  line('X paint -> capture time (as the viewer has it)', 'capturedAtViewer');
  line('X paint -> frame received by the viewer', 'received');
  line('X paint -> frame presented (decoded)', 'presented');
  line('X paint -> expected display (glass)', 'shown');
  line('X paint -> our pixel check done', 'checked');
  const decode = column('decodeMs');
  if (decode.length) console.log(`viewer decode time per frame: p50 ${ms(percentile(decode, 50))}`);
  console.log(`sender:   ${JSON.stringify(stats.sent)}`);
  console.log(`receiver: ${JSON.stringify(stats.received)}`);
  await pattern.stop();
  pattern = null;

  // Dense moving text over the whole screen: frames the viewer receives and shows per second.
  const text = await startXbench(desktop.xDisplay, ['text', 0, 0, screen.width, screen.height, 60]);
  await sleep(3000);
  const before = await mediaStats(session);
  const framesBefore = await viewer.evaluate(() => window.frameCount);
  const t0 = Date.now();
  await sleep(textSeconds * 1000);
  const after = await mediaStats(session);
  const framesAfter = await viewer.evaluate(() => window.frameCount);
  const seconds = (Date.now() - t0) / 1000;
  const painted = (await text.stop()).find((l) => l.startsWith('frames '));
  const rate = (a, b) => (a && b ? ((b.frames - a.frames) / ((b.at - a.at) / 1000)).toFixed(1) : 'n/a');
  console.log(`dense moving text, ${screen.width}x${screen.height}, ${textSeconds} s (X client: ${painted}):`);
  console.log(`  encoded ${rate(before.sent, after.sent)} fps (${after.sent?.width}x${after.sent?.height}, ` +
    `${after.sent?.implementation}, limited by ${after.sent?.limitation}, encode ${ms(after.sent?.encodeMs)} per frame)`);
  console.log(`  decoded ${rate(before.received, after.received)} fps, shown ${((framesAfter - framesBefore) / seconds).toFixed(1)} fps ` +
    `(${after.received?.codec}, ${after.received?.implementation})`);
  const kbits = (a, b) => (a && b ? ((8 * (b.bytes - a.bytes)) / (b.at - a.at)).toFixed(0) + ' kbit/s' : 'n/a');
  console.log(`  bitrate ${kbits(before.received, after.received)}`);
} finally {
  await pattern?.stop();
  await session.stop();
}
