// The unattended picture: the canvas whose capture stream is shared, the pump that draws native frames
// onto it, and where those frames come from: the desktop program's frames by change ("frame-changes": only
// the tiles that changed since the frame this page drew last, as JPEG rectangles, and 204 when nothing
// did within the wait), or whole JPEG frames ("frame") from a program that does not offer them (it answers 404).
import { native, nativeResponse, refusal } from './host-native.mjs';
import { pace } from './host-pacer.mjs';

// The answer of "frame-changes", little-endian: u32 sequence, u16 width, u16 height, u16 count, then count
// rectangles {u16 x, y, width, height; u32 bytes}, then their JPEGs one after another.
export function parseChanges(buffer) {
  const view = new DataView(buffer);
  const count = view.getUint16(8, true);
  let at = 10 + 12 * count;
  const rects = [];
  for (let i = 0, o = 10; i < count; i++, o += 12) {
    const bytes = view.getUint32(o + 8, true);
    if (at + bytes > buffer.byteLength) throw new Error('frame answer cut short');
    rects.push({
      x: view.getUint16(o, true),
      y: view.getUint16(o + 2, true),
      width: view.getUint16(o + 4, true),
      height: view.getUint16(o + 6, true),
      jpeg: new Blob([new Uint8Array(buffer, at, bytes)], { type: 'image/jpeg' }),
    });
    at += bytes;
  }
  return { sequence: view.getUint32(0, true), width: view.getUint16(4, true), height: view.getUint16(6, true), rects };
}

// How long the program may hold back an answer while the screen stays unchanged: an idle screen costs a
// couple of requests a second instead of one per frame, and a change is answered as it happens.
const changeWait = 500;

// fetch() answers the next frame: {width, height, rects} to draw, or null when nothing changed. It names
// the frame it received last, which the pump draws before it asks again (frames are drawn in order).
export function frameSource(session, abort) {
  let since = 0;
  let byChange = true;
  const box = () => ({ id: session.id, width: session.captureWidth, height: session.captureHeight });
  return {
    async fetch() {
      if (byChange) {
        const response = await nativeResponse('frame-changes', { ...box(), since, wait: changeWait }, false, abort);
        if (response.status !== 404) {
          if (!response.ok) {
            await response.body?.cancel().catch(() => {});
            throw new Error(refusal('frame'));
          }
          if (response.status !== 200) return null;
          const changes = parseChanges(await response.arrayBuffer());
          since = changes.sequence;
          return changes;
        }
        await response.body?.cancel().catch(() => {});
        byChange = false;
      }
      const jpeg = await native('frame', box(), false, abort);
      return { rects: [{ x: 0, y: 0, jpeg }] };
    },
  };
}

// Decodes the rectangles together and draws them in place; a whole frame of another size resizes the
// canvas first. False when the session was aborted meanwhile (nothing drawn).
export async function drawFrame(frame, canvas, context, abort) {
  const decoded = await Promise.allSettled(frame.rects.map((rect) => createImageBitmap(rect.jpeg)));
  const bitmaps = decoded.filter((d) => d.status === 'fulfilled').map((d) => d.value);
  try {
    const failed = decoded.find((d) => d.status === 'rejected');
    if (failed) throw failed.reason;
    if (abort.aborted) return false;
    const width = frame.width ?? bitmaps[0].width, height = frame.height ?? bitmaps[0].height;
    if (width !== canvas.width || height !== canvas.height) {
      canvas.width = width;
      canvas.height = height;
    }
    frame.rects.forEach((rect, i) => context.drawImage(bitmaps[i], rect.x, rect.y));
    return true;
  } finally {
    for (const bitmap of bitmaps) bitmap.close();
  }
}

// The box the program fits its picture into: the preset's size, within what the program captures at most.
export const nativeBox = (quality) => ({ width: Math.min(quality.width, 1920), height: Math.min(quality.height, 1080) });

// The unattended picture: native JPEG frames drawn onto a canvas whose capture stream is shared.
export function captureCanvas(session) {
  const box = nativeBox(session.quality);
  session.captureWidth = box.width;
  session.captureHeight = box.height;
  session.captureFPS = Math.min(session.quality.fps, 24);
  const canvas = document.createElement('canvas');
  canvas.width = session.captureWidth;
  canvas.height = session.captureHeight;
  session.canvas = canvas;
  return canvas.captureStream(session.captureFPS);
}

// Chromium's canvas track sends a frame only when the canvas was drawn on (asking for one does nothing
// on an unchanged canvas): one frame per change. The encoder may drop that very frame (its rate control
// after a large one) or send it coarse, and with no frame after it the viewer keeps the old or coarse
// picture until the next change, seconds later on a still screen. So after each change the picture is sent
// again at the capture rate for a while: a dropped frame is made good, a coarse one sharpens. A transparent
// pixel marks the canvas drawn without changing it (no read back).
const settleMs = 1000;

function settleFrames(context, track, period, abort) {
  let until = 0, running = false;
  return () => {
    until = performance.now() + settleMs;
    if (running) return;
    running = true;
    (async () => {
      try {
        while (!abort.aborted && performance.now() < until) {
          await pace(period);
          if (abort.aborted) break;
          context.fillStyle = 'rgba(0, 0, 0, 0)';
          context.fillRect(0, 0, 1, 1);
          track.requestFrame?.();
        }
      } finally {
        running = false;
      }
    })();
  };
}

// One frame request is in flight at a time. The next one is asked for as soon as the pacing allows and
// the previous answer has fully arrived, while that answer is still being decoded and drawn, so the
// desktop's capture and the page's decode overlap instead of adding up. Frames come by change where the
// program offers it; an unchanged screen draws nothing.
export async function pumpFrames(session, track) {
  const abort = session.abortSignal;
  const canvas = session.canvas;
  const period = 1000 / session.captureFPS;
  const source = frameSource(session, abort);
  const request = () => {
    const started = performance.now();
    const answer = source.fetch();
    answer.catch(() => {});  // awaited below; this only keeps an early failure from counting as unhandled
    return { started, answer };
  };
  try {
    const context = canvas.getContext('2d', { alpha: false });
    const settle = settleFrames(context, track, period, abort);
    let frame = request();
    while (frame) {
      const answer = await frame.answer;
      const wait = Math.max(0, period - (performance.now() - frame.started));
      const next = pace(wait).then(() => (abort.aborted ? null : request()));
      if (answer) {
        if (!(await drawFrame(answer, canvas, context, abort))) return;
        track.requestFrame?.();
        settle();
      }
      frame = await next;
    }
  } catch {
    // fall through: an abort ends the loop just like a failure
  }
  session.close('本机桌面不可共享，免确认会话已停止。', true);
}
