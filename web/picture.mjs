// The element that shows the host's picture inside the screen area (the video, or a canvas where a session
// draws one), where a point of the page falls on it, and the local zoom of a pinch: the picture is scaled
// and moved inside its box, and input positions follow, since they are read from the drawn picture.
import { $ } from './page.mjs?v=media4';

const screen = $('screen');

// Controls drawn over the picture (the full-screen bar and its handle, the special-keys menu, the play
// button): their pointer and key events belong to the page, not to the host.
export const onControl = (target) => target instanceof Element &&
  Boolean(target.closest('.screen-bar, .bar-handle, .special-keys, #play-video'));

export function picture() {
  let video = null;
  for (const element of screen.children) {
    if (element.hidden) continue;
    if (element.localName === 'canvas') return element;
    if (element.localName === 'video') video = element;
  }
  return video;
}

// The picture's own size in its pixels; 0 × 0 before the first frame.
export function pictureSize(element = picture()) {
  if (!element) return { width: 0, height: 0 };
  if (element.localName === 'video') return { width: element.videoWidth, height: element.videoHeight };
  return { width: element.width, height: element.height };
}

// The drawn picture in page coordinates: contain-fitted and centred in the element's box (the box already
// carries the zoom), or null without a picture.
export function drawnPicture(element = picture()) {
  const { width, height } = pictureSize(element);
  if (!width || !height) return null;
  const box = element.getBoundingClientRect();
  const scale = Math.min(box.width / width, box.height / height);
  if (!(scale > 0)) return null;
  const drawnWidth = width * scale;
  const drawnHeight = height * scale;
  return {
    left: box.left + (box.width - drawnWidth) / 2,
    top: box.top + (box.height - drawnHeight) / 2,
    width: drawnWidth,
    height: drawnHeight,
  };
}

// The point (clientX, clientY) as fractions of the picture. Without the clamp a point outside it has none.
export function pictureFraction(clientX, clientY, clamp) {
  const drawn = drawnPicture();
  if (!drawn) return null;
  let x = (clientX - drawn.left) / drawn.width;
  let y = (clientY - drawn.top) / drawn.height;
  if (clamp) {
    x = Math.min(1, Math.max(0, x));
    y = Math.min(1, Math.max(0, y));
  } else if (!(x >= 0 && x <= 1 && y >= 0 && y <= 1)) {
    return null;
  }
  return { x, y };
}

// Where a fraction of the picture sits inside the screen area (for the input method's text near the
// remote pointer), or null without a picture.
export function screenPoint(point) {
  const drawn = drawnPicture();
  if (!drawn || !point) return null;
  const area = screen.getBoundingClientRect();
  return {
    x: drawn.left + point.x * drawn.width - area.left + screen.scrollLeft,
    y: drawn.top + point.y * drawn.height - area.top + screen.scrollTop,
  };
}

// Local zoom: 1 shows the whole picture; up to 5 times, moved so that the box stays covered.
const view = { zoom: 1, x: 0, y: 0 };
export const maxZoom = 5;

export function zoom() {
  return view.zoom;
}

// Applies the zoom again to the picture's current box (after a resize, say), kept inside it.
export function applyView() {
  const element = picture();
  if (!element) return;
  const box = { width: element.offsetWidth, height: element.offsetHeight };
  view.x = Math.min(0, Math.max(box.width * (1 - view.zoom), view.x));
  view.y = Math.min(0, Math.max(box.height * (1 - view.zoom), view.y));
  for (const child of screen.children) {
    if (child.localName === 'video' || child.localName === 'canvas') {
      child.style.transformOrigin = '0 0';
      child.style.transform = view.zoom === 1 ? '' : `translate(${view.x}px, ${view.y}px) scale(${view.zoom})`;
    }
  }
  screen.dataset.zoomed = view.zoom > 1 ? 'true' : 'false';
}

// Scales by factor around the page point (cx, cy), which stays over the same spot of the picture.
export function zoomAround(factor, cx, cy) {
  const element = picture();
  if (!element) return;
  const next = Math.min(maxZoom, Math.max(1, view.zoom * factor));
  const base = element.getBoundingClientRect();
  // The point relative to the unzoomed box's corner.
  const left = base.left - view.x;
  const top = base.top - view.y;
  const px = cx - left;
  const py = cy - top;
  view.x = px - ((px - view.x) * next) / view.zoom;
  view.y = py - ((py - view.y) * next) / view.zoom;
  view.zoom = next;
  if (next === 1) view.x = view.y = 0;
  applyView();
}

export function panBy(dx, dy) {
  if (view.zoom === 1) return;
  view.x += dx;
  view.y += dy;
  applyView();
}

export function resetZoom() {
  view.zoom = 1;
  view.x = view.y = 0;
  applyView();
}
