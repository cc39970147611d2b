// The viewer's side of the screen stream ("screen-v1"): the host's program sends its screen changes as
// updates of encoded rectangles, which are put together from their pieces, decoded (createImageBitmap
// decodes away from the page's thread) and drawn into the picture canvas strictly in order and only
// whole, each acknowledged once drawn. The acknowledgements are the flow control: the program sends the
// next update only for a viewer that keeps up. The remote cursor is drawn on a canvas of its own above the
// picture, so it moves without waiting for an update. Rectangles of encoding 5 come from the channel's one
// deflate stream (screen-inflate.mjs): inflated in the order they arrived, the stream restarted by every
// whole update; one lost (an update missing from the sequence) or failed ends its use until the next
// whole update, which the viewer asks for.
import { Reassembler, encoding, kind, mimeType, parseMessage } from './screen-wire.mjs';
import { ScreenInflater, contentSize, expandRect } from './screen-inflate.mjs';

// True when a copy of `rects` reads from where a rectangle before it in the same update draws.
function copyReadsDrawn(rects) {
  return rects.some((rect, i) => rect.encoding === encoding.copy && rects.slice(0, i).some((o) =>
    o.x < rect.srcX + rect.width && rect.srcX < o.x + o.width && o.y < rect.srcY + rect.height && rect.srcY < o.y + o.height));
}

// `picture` and `cursor` are the two canvases (same size, laid over each other); `shown()` is called once
// the first update is on the canvas, `resized()` whenever a whole update changed the picture's size;
// `counters` gets `updates` and `bytes` added up for the statistics line.
export function bindScreenStream(channel, abort, { picture, cursor, shown, resized, counters }) {
  channel.binaryType = 'arraybuffer';
  const context = picture.getContext('2d', { alpha: false });
  const pointer = cursor.getContext('2d');
  const pieces = new Reassembler();
  let drawing = Promise.resolve();
  let sized = false;          // the canvas holds a whole picture to draw changes onto
  let refreshAsked = false;
  let first = true;
  const mouse = { image: null, hotX: 0, hotY: 0, x: -1, y: -1, drawn: null };
  let shapes = Promise.resolve();
  const inflater = new ScreenInflater();
  let inflating = Promise.resolve();
  let streamed = false;       // the inflater holds the program's deflate stream up to the last update
  let lastSequence = 0;

  const send = (message) => {
    try {
      if (channel.readyState === 'open') channel.send(JSON.stringify(message));
    } catch {
      // a closing channel takes nothing more
    }
  };
  const refresh = () => {
    if (refreshAsked) return;
    refreshAsked = true;
    send({ refresh: true });
  };

  const drawCursor = () => {
    if (mouse.drawn) pointer.clearRect(...mouse.drawn);
    mouse.drawn = null;
    if (!mouse.image || mouse.x < 0) return;
    const x = mouse.x - mouse.hotX, y = mouse.y - mouse.hotY;
    pointer.drawImage(mouse.image, x, y);
    mouse.drawn = [x, y, mouse.image.width, mouse.image.height];
  };

  const decode = (update) => Promise.all(update.rects.map((rect) => {
    const type = mimeType(rect.encoding);
    return type ? createImageBitmap(new Blob([rect.data], { type })) : null;
  }));

  // The rectangles of encoding 5 as R, G, B, A pixels (null for the others), one update after another in
  // the order they came: the stream's state runs through them all.
  const inflate = (update) => {
    const gap = update.sequence !== lastSequence + 1;
    lastSequence = update.sequence;
    const done = inflating.then(async () => {
      if (update.whole) {
        inflater.restart();
        streamed = true;
      } else if (gap) {
        streamed = false;  // an update the program wrote into the stream never came (the host dropped it)
      }
      if (!update.rects.some((rect) => rect.encoding === encoding.zlib)) return [];
      if (!streamed) throw new Error('screen stream lost');
      const pixels = [];
      try {
        for (const rect of update.rects) {
          pixels.push(rect.encoding === encoding.zlib
            ? expandRect(rect, await inflater.take(rect.deflated, contentSize(rect))) : null);
        }
      } catch (error) {
        streamed = false;
        throw error;
      }
      return pixels;
    });
    inflating = done.catch(() => {});
    return done;
  };

  const draw = async (update, bitmaps, pixels) => {
    if (update.whole) {
      if (picture.width !== update.width || picture.height !== update.height) {
        picture.width = update.width;
        picture.height = update.height;
        cursor.width = update.width;
        cursor.height = update.height;
        mouse.drawn = null;
        drawCursor();
        if (!first) resized();
      }
      sized = true;
      refreshAsked = false;
    } else if (!sized || picture.width !== update.width || picture.height !== update.height) {
      // Changes to a picture this canvas does not hold: only a whole update can mend it.
      refresh();
      return;
    }
    // Copies read the picture as it was before this update. A canvas drawn onto itself reads its pixels
    // before it draws, so a copy comes straight from the canvas, unless a rectangle drawn earlier in this
    // update lies where it reads: only then is the whole picture kept aside first (the program puts its
    // copies first, so a scrolled update needs no such copy of the screen).
    const before = copyReadsDrawn(update.rects) ? await createImageBitmap(picture) : null;
    try {
      update.rects.forEach((rect, i) => {
        if (bitmaps[i]) {
          context.drawImage(bitmaps[i], rect.x, rect.y);
        } else if (pixels[i]) {
          context.putImageData(new ImageData(pixels[i], rect.width, rect.height), rect.x, rect.y);
        } else if (rect.encoding === encoding.solid) {
          const [r, g, b] = rect.data;
          context.fillStyle = `rgb(${r}, ${g}, ${b})`;
          context.fillRect(rect.x, rect.y, rect.width, rect.height);
        } else if (rect.encoding === encoding.copy) {
          context.drawImage(before ?? picture, rect.srcX, rect.srcY, rect.width, rect.height, rect.x, rect.y, rect.width, rect.height);
        }
      });
    } finally {
      before?.close();
    }
    if (first) {
      first = false;
      shown();
    }
  };

  const onUpdate = (update) => {
    // Decoding starts at once, beside the drawing of the updates before; drawing keeps their order.
    const decoded = decode(update);
    decoded.catch(() => {});
    const inflated = inflate(update);
    inflated.catch(() => {});
    drawing = drawing.then(async () => {
      let bitmaps = [];
      try {
        bitmaps = await decoded;
        const pixels = await inflated;
        if (abort.aborted) return;
        await draw(update, bitmaps, pixels);
      } catch {
        // An update that cannot be decoded leaves the canvas as it was; the next whole one mends it.
        if (abort.aborted) return;
        sized = false;
        refresh();
      } finally {
        for (const bitmap of bitmaps) bitmap?.close();
      }
      counters.updates += 1;
      send({ ack: update.sequence });
    });
  };

  const onCursor = (shape) => {
    const image = shape.png ? createImageBitmap(new Blob([shape.png], { type: 'image/png' })) : Promise.resolve(null);
    image.catch(() => {});
    shapes = shapes.then(async () => {
      let bitmap = null;
      try {
        bitmap = await image;
      } catch {
        // an unreadable shape hides the cursor until the next one
      }
      if (abort.aborted) {
        bitmap?.close();
        return;
      }
      mouse.image?.close();
      Object.assign(mouse, { image: bitmap, hotX: shape.hotX, hotY: shape.hotY });
      drawCursor();
    });
  };

  const onMessage = ({ data }) => {
    if (abort.aborted || typeof data === 'string') return;
    counters.bytes += data.byteLength;
    let message;
    try {
      const bytes = pieces.add(data);
      if (!bytes) return;
      message = parseMessage(bytes);
    } catch {
      // Pieces that do not make a message: the stream cannot be read on; the session ends with the channel.
      channel.close();
      return;
    }
    if (message.kind === kind.update) onUpdate(message);
    else if (message.kind === kind.cursor) onCursor(message);
    else {
      mouse.x = message.x;
      mouse.y = message.y;
      drawCursor();
    }
  };

  channel.addEventListener('message', onMessage);
  abort.addEventListener('abort', () => {
    channel.removeEventListener('message', onMessage);
    inflater.close();
    mouse.image?.close();
    mouse.image = null;
  }, { once: true });
}
