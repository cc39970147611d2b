// Input capture on the screen area while the host grants control ("input-v1" open): pointer, wheel and
// keys become input messages with positions as fractions of the shared picture.
import { $ } from './page.mjs?v=media4';

const screen = $('screen');
const video = $('video');

// `live()`, where given, says whether the connection carries input now; while it does not, input is dropped.
export function bindInput(channel, abort, live = null) {
  if (abort.aborted) return;
  const added = [];
  const on = (target, type, listener, options) => {
    target.addEventListener(type, listener, options);
    added.push([target, type, listener, options]);
  };
  let pending = null;
  let frame = 0;

  const send = (message, urgent) => {
    try {
      if (channel.readyState !== 'open' || (live && !live())) return;
      if (channel.bufferedAmount >= (urgent ? 131072 : 16384)) return;
      channel.send(JSON.stringify(message));
    } catch {
      // sending never raises; a message that cannot go is dropped
    }
  };

  // The picture is drawn contain-fitted and centred in the video box; positions are fractions of it.
  const position = (event, clamp) => {
    const width = video.videoWidth;
    const height = video.videoHeight;
    if (!width || !height) return null;
    const box = video.getBoundingClientRect();
    const scale = Math.min(box.width / width, box.height / height);
    const drawnWidth = width * scale;
    const drawnHeight = height * scale;
    if (!(drawnWidth > 0) || !(drawnHeight > 0)) return null;
    let x = (event.clientX - box.left - (box.width - drawnWidth) / 2) / drawnWidth;
    let y = (event.clientY - box.top - (box.height - drawnHeight) / 2) / drawnHeight;
    if (clamp) {
      x = Math.min(1, Math.max(0, x));
      y = Math.min(1, Math.max(0, y));
    } else if (x < 0 || x > 1 || y < 0 || y > 1) {
      return null;
    }
    return { x, y };
  };

  const release = () => {
    pending = null;
    send({ kind: 'release' }, true);
  };

  const pressed = (down) => (event) => {
    const point = position(event, !down);
    if (!point || ![0, 1, 2].includes(event.button)) return;
    event.preventDefault();
    if (down) {
      screen.focus({ preventScroll: true });
      try {
        screen.setPointerCapture(event.pointerId);
      } catch {
        // a pointer that is already gone cannot be captured
      }
    }
    pending = null;
    send({ kind: 'button', button: event.button, down, x: point.x, y: point.y }, true);
  };
  on(screen, 'pointerdown', pressed(true));
  on(screen, 'pointerup', pressed(false));

  on(screen, 'pointermove', (event) => {
    if (document.activeElement !== screen) return;
    const point = position(event, event.buttons !== 0);
    if (!point) return;
    pending = point;
    if (!frame) {
      frame = requestAnimationFrame(() => {
        frame = 0;
        if (pending) send({ kind: 'move', x: pending.x, y: pending.y }, false);
        pending = null;
      });
    }
  });
  on(screen, 'pointercancel', release);
  on(screen, 'contextmenu', (event) => event.preventDefault());

  on(screen, 'wheel', (event) => {
    const point = position(event, false);
    if (!point) return;
    event.preventDefault();
    const factor = event.deltaMode === WheelEvent.DOM_DELTA_PIXEL ? 2 : 120;
    const scaled = (delta) => Math.max(-960, Math.min(960, Math.round(delta * factor)));
    send({ kind: 'wheel', wheel: -scaled(event.deltaY) || 0, pan: scaled(event.deltaX) || 0, x: point.x, y: point.y }, false);
  }, { passive: false });

  const key = (down) => (event) => {
    if (event.isComposing || event.keyCode === 229 || !event.code) return;
    event.preventDefault();
    send({ kind: 'key', code: event.code, down }, true);
  };
  on(screen, 'keydown', key(true));
  on(screen, 'keyup', key(false));

  lockKeysInFullScreen(on);

  on(screen, 'blur', release);
  on(window, 'blur', release);
  on(document, 'visibilitychange', () => {
    if (document.visibilityState === 'hidden') release();
  });

  on($('text-form'), 'submit', (event) => {
    event.preventDefault();
    const text = $('send-text').value;
    if (text) send({ kind: 'text', text }, true);
    $('send-text').value = '';
  });

  $('input-tip').hidden = false;
  $('text-form').hidden = false;

  abort.addEventListener('abort', () => {
    release();
    if (frame) cancelAnimationFrame(frame);
    frame = 0;
    for (const [target, type, listener, options] of added) target.removeEventListener(type, listener, options);
    unlockKeys();
  }, { once: true });
}

// While the screen area is in full screen, the keyboard is locked where the browser offers it (Keyboard
// Lock), so Escape, Alt+Tab, the system keys and the browser's own shortcuts arrive as key events and go to
// the host. The browser still leaves full screen when Escape is held, and says so; elsewhere, and in
// browsers without the lock, keys stay as before.
function lockKeysInFullScreen(on) {
  if (typeof navigator.keyboard?.lock !== 'function') return;
  const follow = () => {
    if (document.fullscreenElement === screen) {
      navigator.keyboard.lock().catch(() => {
        // refused (in a frame, say): the browser keeps its keys, as without the lock
      });
    } else {
      unlockKeys();
    }
  };
  on(document, 'fullscreenchange', follow);
  follow();
}

function unlockKeys() {
  if (typeof navigator.keyboard?.unlock === 'function') navigator.keyboard.unlock();
}
