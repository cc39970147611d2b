// Where the unattended picture comes from: the desktop program's frames by change ("frame-changes": only
// the tiles that changed since the frame this page drew last, as JPEG rectangles, and 204 when nothing
// did within the wait), or whole JPEG frames ("frame") from a program that does not offer them (it answers 404).
import { native, nativeResponse, refusal } from './host-native.mjs';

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
