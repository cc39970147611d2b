// Touch on the screen area: a tap clicks where the finger is, a long press clicks the secondary button, a
// one-finger drag holds the main button (or moves a zoomed picture), two fingers scroll, and a pinch zooms
// the picture here (not on the host) with the fingers' midpoint staying put. Input goes through the
// handlers the input module installs while the host grants control; zoom works in every session.
import { $ } from './page.mjs?v=media4';
import { onControl, pictureFraction, zoomAround, panBy, zoom } from './picture.mjs?v=media4';

const screen = $('screen');
const longPressMs = 550;
const slop = 10;             // px a finger may wander and still tap
const pinchPx = 30;          // a change of the fingers' distance that makes two fingers a pinch

let input = null;
export function setTouchInput(handlers) {
  input = handlers;
}

const touches = new Map();   // pointerId → { x, y, startX, startY }
let gesture = null;          // { kind: 'pending' | 'press' | 'drag' | 'pan' | 'two' | 'pinch' | 'scroll' | 'done', ... }
let pressTimer = 0;


function two() {
  const [a, b] = [...touches.values()];
  return { cx: (a.x + b.x) / 2, cy: (a.y + b.y) / 2, distance: Math.hypot(a.x - b.x, a.y - b.y) || 1 };
}

function clearPress() {
  clearTimeout(pressTimer);
  pressTimer = 0;
}

function down(event) {
  if (event.pointerType !== 'touch' || onControl(event.target)) return;
  event.preventDefault();
  touches.set(event.pointerId, { x: event.clientX, y: event.clientY, startX: event.clientX, startY: event.clientY });
  try {
    screen.setPointerCapture(event.pointerId);
  } catch {
    // the touch already ended
  }
  if (touches.size === 1) {
    input?.focus();
    gesture = { kind: 'pending' };
    clearPress();
    pressTimer = setTimeout(() => {
      pressTimer = 0;
      if (gesture?.kind !== 'pending' || touches.size !== 1) return;
      const [touch] = touches.values();
      const point = pictureFraction(touch.x, touch.y, false);
      gesture = { kind: 'done' };
      if (point) input?.click(point, 2);
    }, longPressMs);
  } else if (touches.size === 2) {
    clearPress();
    if (gesture?.kind === 'drag') {
      const [touch] = touches.values();
      input?.button(pictureFraction(touch.x, touch.y, true), false);
    }
    gesture = { kind: 'two', ...two() };
  }
}

function move(event) {
  const touch = touches.get(event.pointerId);
  if (!touch) return;
  event.preventDefault();
  const dx = event.clientX - touch.x;
  const dy = event.clientY - touch.y;
  touch.x = event.clientX;
  touch.y = event.clientY;
  if (!gesture) return;
  if (touches.size === 1) {
    const wandered = Math.hypot(touch.x - touch.startX, touch.y - touch.startY) > slop;
    if (gesture.kind === 'pending' && wandered) {
      clearPress();
      if (zoom() > 1) {
        gesture = { kind: 'pan' };
      } else {
        const start = pictureFraction(touch.startX, touch.startY, false);
        gesture = start ? { kind: 'drag' } : { kind: 'done' };
        if (start) {
          input?.move(start);
          input?.button(start, true);
        }
      }
    }
    if (gesture.kind === 'pan') panBy(dx, dy);
    if (gesture.kind === 'drag') {
      const point = pictureFraction(touch.x, touch.y, true);
      if (point) input?.move(point);
    }
    return;
  }
  if (touches.size !== 2) return;
  const now = two();
  if (gesture.kind === 'two') {
    // Fingers report one at a time, so a scroll briefly looks like a change of distance too: the larger of
    // the two movements since the fingers landed decides.
    const spread = Math.abs(now.distance - gesture.distance);
    const travel = Math.hypot(now.cx - gesture.cx, now.cy - gesture.cy);
    if (spread > pinchPx && spread > travel) gesture = { kind: 'pinch', ...now };
    else if (travel > slop && travel >= spread) gesture = { kind: 'scroll', ...now };
    else return;
  }
  if (gesture.kind === 'pinch') {
    zoomAround(now.distance / gesture.distance, now.cx, now.cy);
    panBy(now.cx - gesture.cx, now.cy - gesture.cy);
  } else if (gesture.kind === 'scroll') {
    // Fingers moving up scroll the document down, as on the phone itself.
    const point = pictureFraction(now.cx, now.cy, true);
    if (point) input?.scroll(point, now.cy - gesture.cy, now.cx - gesture.cx);
  }
  Object.assign(gesture, now);
}

function up(event) {
  const touch = touches.get(event.pointerId);
  if (!touch) return;
  event.preventDefault();
  touches.delete(event.pointerId);
  if (touches.size > 0) {
    // One finger of two lifted: the gesture is over until all are up.
    gesture = { kind: 'done' };
    return;
  }
  clearPress();
  if (event.type === 'pointerup' && gesture?.kind === 'pending') {
    const point = pictureFraction(touch.x, touch.y, false);
    if (point) input?.click(point, 0);
  } else if (gesture?.kind === 'drag') {
    const point = pictureFraction(touch.x, touch.y, true);
    if (point) input?.button(point, false);
  }
  gesture = null;
}

export function bindGestures() {
  screen.addEventListener('pointerdown', down);
  screen.addEventListener('pointermove', move);
  screen.addEventListener('pointerup', up);
  screen.addEventListener('pointercancel', up);
}
