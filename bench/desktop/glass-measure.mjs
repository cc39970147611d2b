// The glass-to-glass measurement shared by the benches: a colour painted on the host's X screen, timed until
// a page's frames show it. The viewer: each decoded frame of its video; the host: its own captured track.
// pageOffset sets page times on the wall clock; korvelin-xbench prints the wall clock of each paint.
import { waitFor } from '../../tests/support/desktop.mjs';
import { pageOffset } from './desktop-session.mjs';
import { sleep } from '../../tests/support/process.mjs';

export const colours = ['ff0000', '0000ff', '00ff00', 'ffffff', '000000'];
export const rgb = (hex) => [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16));

// Fills korvelin-xbench's pattern with the colour and answers the wall-clock time of this very paint: a
// "filled" line of an earlier paint that nobody read (a settling one) is passed over, not taken for it.
export async function paint(pattern, colour) {
  const before = pattern.count('filled');
  pattern.send(`fill ${colour}`);
  await waitFor(() => pattern.count('filled') > before, { limitMs: 10000, everyMs: 2, what: '"filled" from korvelin-xbench' });
  return Number(pattern.lines.filter((l) => l.startsWith('filled '))[before].slice('filled '.length));
}

// Shows a first colour and waits until the viewer's frames (watchFrames) show it, before anything is timed.
export async function settle(pattern, viewer, colour = '808080', timeout = 30000) {
  await viewer.evaluate((c) => { window.want = { id: -1, rgb: c }; }, rgb(colour));
  await paint(pattern, colour);
  await viewer.waitForFunction(() => window.want === null, null, { timeout });
}

// Runs in a page: watches each frame for the colour in window.want and keeps the timings of the first frame
// that shows it. The viewer: each decoded frame of #video (requestVideoFrameCallback), or each animation frame
// of the screen stream's canvas where that shows the picture. The host: its own
// captured track, before any encoding, read frame by frame from a MediaStreamTrackProcessor on a clone
// (stopped again by window.stopWatch: a live clone keeps the capture running).
export function watchFrames(region) {
  window.want = null;
  window.seen = [];
  window.frameCount = 0;
  const check = (source, width, height, fields) => {
    if (window.showsColour(source, width, height, region, window.want.rgb)) {
      window.seen.push({ id: window.want.id, ...fields, checked: performance.now() });
      window.want = null;
    }
  };
  if (region.local) {
    const track = window.kvPeers.flatMap((p) => p.getSenders()).map((x) => x.track)
      .filter((t) => t?.kind === 'video' && t.readyState === 'live').pop();
    const clone = track.clone();
    window.stopWatch = () => clone.stop();
    const reader = new MediaStreamTrackProcessor({ track: clone }).readable.getReader();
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
  // The screen stream draws into a canvas instead of a video: each animation frame shows what has been drawn
  // by then, and a frame counts as shown when a small copy of the canvas differs from the frame before.
  const canvas = document.getElementById('screen-picture');
  if (canvas && !canvas.hidden) {
    const small = document.createElement('canvas');
    small.width = 64;
    small.height = 40;
    const context = small.getContext('2d', { willReadFrequently: true });
    let last = -1;
    const onPaint = (now) => {
      if (canvas.width) {
        context.drawImage(canvas, 0, 0, small.width, small.height);
        const { data } = context.getImageData(0, 0, small.width, small.height);
        let digest = 0;
        for (let i = 0; i < data.length; i += 4) digest = (digest * 31 + data[i] + data[i + 1] * 3 + data[i + 2] * 7) >>> 0;
        if (digest !== last) window.frameCount++;
        last = digest;
        if (window.want) check(canvas, canvas.width, canvas.height, { now, shown: now });
      }
      requestAnimationFrame(onPaint);
    };
    requestAnimationFrame(onPaint);
    return;
  }
  const video = document.getElementById('video');
  const onFrame = (now, meta) => {
    window.frameCount++;
    if (window.want) check(video, video.videoWidth, video.videoHeight, { now, shown: meta.expectedDisplayTime });
    video.requestVideoFrameCallback(onFrame);
  };
  video.requestVideoFrameCallback(onFrame);
}

// Times `count` colour changes painted by korvelin-xbench's pattern; returns the viewer's (glass) and, with
// hostWatch, the host page's delays in ms. Both pages run watchFrames first.
export async function timeChanges(pattern, viewer, host, count, firstId, { hostWatch = true } = {}) {
  const glass = [], captured = [], changes = [];
  let missed = 0;
  for (let i = firstId; i < firstId + count; i++) {
    const colour = colours[i % colours.length];
    for (const page of hostWatch ? [viewer, host] : [viewer]) {
      await page.evaluate(([id, c]) => { window.want = { id, rgb: c }; }, [i, rgb(colour)]);
    }
    const painted = await paint(pattern, colour);
    const ok = await viewer.waitForFunction(() => window.want === null, null, { timeout: 5000 }).then(() => true, () => false);
    if (!ok) {
      missed++;
      continue;
    }
    const noticed = Date.now();
    const local = hostWatch && await host.waitForFunction(() => window.want === null, null, { timeout: 2000 }).then(() => true, () => false);
    const hostOffset = await pageOffset(host);
    const hostSeen = local ? await host.evaluate((id) => window.seen.find((s) => s.id === id), i) : null;
    const offset = await pageOffset(viewer);
    const seen = await viewer.evaluate((id) => window.seen.find((s) => s.id === id), i);
    // The page's clock set on the wall clock can never put the check after this process learnt of it.
    if (seen.checked + offset > noticed + 1) console.log(`clock check failed: page ${seen.checked + offset}, noticed ${noticed}`);
    glass.push(seen.shown + offset - painted);
    if (hostSeen) {
      captured.push(hostSeen.now + hostOffset - painted);
      changes.push({ painted, hostSeen: hostSeen.now + hostOffset });
    }
    // Irregular pauses, so that changes do not lock onto the capture or display rhythm.
    await sleep(150 + Math.random() * 250);
  }
  return { glass, captured, changes, missed };
}

