// Input capture on the screen area while the host grants control ("input-v1" open): pointer, wheel, keys
// and the text of an input method become input messages with positions as fractions of the shown picture.
//
// The focus inside the picture sits on an invisible text field over it (`ime-proxy`), so that the viewer's
// own input method composes there: while it composes, its keys stay here and the preedit is shown near the
// remote pointer; the committed text goes out once as a "text" message. Outside a composition keys go as
// physical key codes, as they always did.
import { $ } from './page.mjs?v=media4';
import { onControl, pictureFraction, screenPoint } from './picture.mjs?v=media4';
import { setTouchInput } from './gestures.mjs?v=media4';

const screen = $('screen');
const proxy = $('ime-proxy');
const preedit = $('ime-preedit');

const modifierFamily = {
  ControlLeft: 'Control', ControlRight: 'Control', AltLeft: 'Alt', AltRight: 'Alt',
  ShiftLeft: 'Shift', ShiftRight: 'Shift', MetaLeft: 'Meta', MetaRight: 'Meta',
};
// Windows reports AltGr as a ControlLeft followed at once by AltRight; the Control is not the person's.
const windowsViewer = /Windows/.test(navigator.userAgent);


// The focus is "in the picture" on the screen area itself or on its text field.
export const inPicture = (element) => element === screen || element === proxy;

let active = null;   // the bound session's { press(codes), focus() } while one is bound

// Sends a key combination (downs in order, ups in reverse) to the host: the special-keys menu.
export function pressKeys(codes) {
  active?.press(codes);
}

// Puts the focus into the picture: on its text field while input is bound, else on the area.
export function focusPicture() {
  if (active) active.focus();
  else screen.focus({ preventScroll: true });
}

// The session view puts the focus into the picture by itself, so that keys reach the host at once; the
// pointer merely resting over the picture must not steer the host before the person clicks into it, as it
// never did. Moves wait for the first press in the picture, or for the focus to have left it once.
let movesHeld = false;
export function holdMovesUntilClick() {
  movesHeld = true;
}
screen.addEventListener('focusout', (event) => {
  if (inPicture(event.target) && !inPicture(event.relatedTarget)) movesHeld = false;
});

// The keyboard's way out of the picture (Ctrl+Alt+Shift): set by the screen module.
let leave = () => {};
export function onLeavePicture(handler) {
  leave = handler;
}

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
  let pointer = { x: 0.5, y: 0.5 };   // where the host's pointer was last sent, for the preedit

  // A commit goes out a task later, once it is clear the focus stayed: a browser commits what is being
  // composed when the focus leaves, and that commit is not the person's.
  let commit = null;
  const sendCommit = () => {
    if (commit === null) return;
    const text = commit;
    commit = null;
    if (focused()) sendNow({ kind: 'text', text: text.slice(0, 1000) }, true);
  };
  const send = (message, urgent) => {
    sendCommit();
    sendNow(message, urgent);
  };
  const sendNow = (message, urgent) => {
    try {
      if (channel.readyState !== 'open' || (live && !live())) return;
      if (channel.bufferedAmount >= (urgent ? 131072 : 16384)) return;
      channel.send(JSON.stringify(message));
    } catch {
      // sending never raises; a message that cannot go is dropped
    }
  };

  // Keys go out the moment they go down or up, modifiers included (a game's Shift must act while held).
  // Two exceptions: the chord that leaves the picture (Ctrl+Alt+Shift) is let go on the host at once, all
  // three keys together, so nothing stays held there and no two-key shortcut of the host (Ctrl+Shift,
  // Alt+Shift switch input languages on Windows) fires on their release; and the fake Control a Windows
  // viewer's AltGr brings is taken back before the AltGr goes, so the host sees AltGr, not Ctrl+Alt.
  const down = new Set();        // codes whose press reached the host
  let fakeControl = false;       // a ControlLeft that came with AltGr and was taken back
  let lastDown = null;           // { code, time } of the last press sent

  const release = () => {
    pending = null;
    down.clear();
    fakeControl = false;
    send({ kind: 'release' }, true);
  };

  const focused = () => inPicture(document.activeElement);

  const focusProxy = () => {
    placeProxy();
    proxy.focus({ preventScroll: true });
  };

  const position = (event, clamp) => pictureFraction(event.clientX, event.clientY, clamp);

  const sendPointer = (message, point) => {
    pointer = point;
    send({ ...message, x: point.x, y: point.y }, message.kind === 'button');
  };

  const pressed = (isDown) => (event) => {
    if (event.pointerType === 'touch' || onControl(event.target)) return;
    const point = position(event, !isDown);
    if (!point || ![0, 1, 2].includes(event.button)) return;
    event.preventDefault();
    if (isDown) {
      movesHeld = false;
      focusProxy();
      try {
        screen.setPointerCapture(event.pointerId);
      } catch {
        // a pointer that is already gone cannot be captured
      }
    }
    pending = null;
    sendPointer({ kind: 'button', button: event.button, down: isDown }, point);
  };
  on(screen, 'pointerdown', pressed(true));
  on(screen, 'pointerup', pressed(false));

  const queueMove = (point) => {
    pending = point;
    if (!frame) {
      frame = requestAnimationFrame(() => {
        frame = 0;
        if (pending) sendPointer({ kind: 'move' }, pending);
        pending = null;
      });
    }
  };
  on(screen, 'pointermove', (event) => {
    if (event.pointerType === 'touch' || !focused() || movesHeld || onControl(event.target)) return;
    const point = position(event, event.buttons !== 0);
    if (point) queueMove(point);
  });
  on(screen, 'pointercancel', (event) => {
    if (event.pointerType !== 'touch') release();
  });
  on(screen, 'contextmenu', (event) => {
    if (!onControl(event.target)) event.preventDefault();
  });

  const wheel = (point, wheelValue, pan) => {
    sendPointer({ kind: 'wheel', wheel: wheelValue, pan }, point);
  };
  on(screen, 'wheel', (event) => {
    if (onControl(event.target)) return;
    const point = position(event, false);
    if (!point) return;
    event.preventDefault();
    const factor = event.deltaMode === WheelEvent.DOM_DELTA_PIXEL ? 2 : 120;
    const scaled = (delta) => Math.max(-960, Math.min(960, Math.round(delta * factor)));
    // A pending move stays pending: it goes with the next frame as always, only a press drops it.
    wheel(point, -scaled(event.deltaY) || 0, scaled(event.deltaX) || 0);
  }, { passive: false });

  const tap = (codes) => {
    for (const code of codes) send({ kind: 'key', code, down: true }, true);
    for (const code of [...codes].reverse()) send({ kind: 'key', code, down: false }, true);
  };

  // Composition state of the text field.
  let composing = false;
  let discard = false;       // the running composition was cancelled (Escape) or lost the focus
  let committed = null;      // the text a composition just committed (some browsers repeat it as input)

  on(screen, 'keydown', (event) => {
    if (onControl(event.target)) return;
    if (event.isComposing || event.keyCode === 229 || composing) {
      // The input method's own key; Escape cancels what it composes.
      if (composing && event.code === 'Escape') discard = true;
      return;
    }
    if (!event.code) return;
    committed = null;
    event.preventDefault();
    if (event.repeat && fakeControl && event.code === 'ControlLeft') return;
    if (windowsViewer && event.code === 'AltRight' && lastDown?.code === 'ControlLeft' &&
        down.has('ControlLeft') && event.timeStamp - lastDown.time < 50) {
      down.delete('ControlLeft');
      send({ kind: 'key', code: 'ControlLeft', down: false }, true);
      fakeControl = true;
    }
    down.add(event.code);
    lastDown = { code: event.code, time: event.timeStamp };
    send({ kind: 'key', code: event.code, down: true }, true);
    const families = new Set([...down].map((code) => modifierFamily[code]));
    if (modifierFamily[event.code] && families.has('Control') && families.has('Alt') && families.has('Shift')) {
      // The way out: the chord is let go on the host together, and the focus leaves the picture.
      for (const code of [...down].reverse()) {
        if (!modifierFamily[code]) continue;
        down.delete(code);
        send({ kind: 'key', code, down: false }, true);
      }
      leave();
    }
  });

  on(screen, 'keyup', (event) => {
    if (onControl(event.target) || !event.code) return;
    if (fakeControl && event.code === 'ControlLeft') {
      fakeControl = false;
      event.preventDefault();
      return;
    }
    // Only keys whose press was sent: the Enter or Space that confirmed a candidate sends nothing.
    if (!down.has(event.code)) return;
    event.preventDefault();
    down.delete(event.code);
    send({ kind: 'key', code: event.code, down: false }, true);
  });

  // The text field sits under the host's pointer, so the input method's window opens there.
  const placeProxy = () => {
    const at = screenPoint(pointer);
    if (!at) return;
    proxy.style.left = `${at.x}px`;
    proxy.style.top = `${at.y}px`;
    preedit.style.left = `${at.x}px`;
    preedit.style.top = `${at.y}px`;
  };

  const endComposition = () => {
    composing = false;
    preedit.hidden = true;
    preedit.textContent = '';
    proxy.value = '';
  };

  on(proxy, 'compositionstart', () => {
    composing = true;
    discard = false;
    committed = null;
    placeProxy();
  });
  on(proxy, 'compositionupdate', (event) => {
    if (!composing) return;
    preedit.textContent = event.data || '';
    preedit.hidden = !event.data;
  });
  on(proxy, 'compositionend', (event) => {
    const text = event.data || '';
    const dropped = discard || !composing;
    endComposition();
    discard = false;
    if (dropped || !text) return;
    committed = text;
    commit = text;
    setTimeout(sendCommit, 0);
  });
  on(proxy, 'input', (event) => {
    if (composing || event.isComposing || event.inputType === 'insertCompositionText') return;
    const data = event.data || '';
    proxy.value = '';
    if (event.inputType === 'insertFromComposition' || (committed !== null && data === committed)) {
      committed = null;
      return;
    }
    committed = null;
    // Text that arrives without key codes: a phone's keyboard, or an input method that commits at once.
    if ((event.inputType === 'insertText' || event.inputType === 'insertReplacementText' || event.inputType === 'insertFromPaste') && data) {
      send({ kind: 'text', text: data.slice(0, 1000) }, true);
    } else if (event.inputType === 'insertLineBreak' || event.inputType === 'insertParagraph') {
      tap(['Enter']);
    } else if (event.inputType === 'deleteContentBackward') {
      tap(['Backspace']);
    } else if (event.inputType === 'deleteContentForward') {
      tap(['Delete']);
    }
  });
  // A phone keyboard deletes in an empty field without an input event; the intent still counts.
  on(proxy, 'beforeinput', (event) => {
    if (composing || event.isComposing) return;
    if ((event.inputType === 'deleteContentBackward' || event.inputType === 'deleteContentForward') && proxy.value === '') {
      event.preventDefault();
      tap([event.inputType === 'deleteContentBackward' ? 'Backspace' : 'Delete']);
    }
  });
  on(proxy, 'paste', (event) => {
    // A paste into the picture types the text on the host.
    const text = event.clipboardData?.getData('text') || '';
    event.preventDefault();
    if (text) send({ kind: 'text', text: text.slice(0, 1000) }, true);
  });

  // A focus that moves between the area and its text field stays in the picture; anything else releases,
  // and a composition that loses the focus is dropped (nothing sent, nothing left over).
  on(screen, 'focusin', (event) => {
    if (event.target === screen) focusProxy();
  });
  on(screen, 'focusout', (event) => {
    if (event.target === proxy) {
      commit = null;
      if (composing) {
        discard = true;
        endComposition();
      }
    }
    if (inPicture(event.target) && !inPicture(event.relatedTarget)) release();
  });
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

  lockKeysInFullScreen(on);

  active = {
    press(codes) {
      tap(codes);
    },
    focus: focusProxy,
  };
  setTouchInput({
    // A tap is a click where the finger is; a long press a right click; a drag holds the main button.
    click(point, button = 0) {
      sendPointer({ kind: 'move' }, point);
      sendPointer({ kind: 'button', button, down: true }, point);
      sendPointer({ kind: 'button', button, down: false }, point);
    },
    button(point, isDown) {
      sendPointer({ kind: 'button', button: 0, down: isDown }, point);
    },
    move(point) {
      queueMove(point);
    },
    scroll(point, dy, dx) {
      const bound = (v) => Math.max(-960, Math.min(960, Math.round(v * 2)));
      wheel(point, bound(dy), -bound(dx));
    },
    focus: focusProxy,
  });

  proxy.hidden = false;
  $('input-tip').hidden = false;
  $('text-form').hidden = false;
  $('keys-menu').hidden = false;
  $('bar-keys').hidden = false;
  $('phone-keyboard').hidden = !matchMedia('(pointer: coarse)').matches;
  if (screen === document.activeElement) focusProxy();

  abort.addEventListener('abort', () => {
    release();
    if (frame) cancelAnimationFrame(frame);
    frame = 0;
    for (const [target, type, listener, options] of added) target.removeEventListener(type, listener, options);
    endComposition();
    active = null;
    setTouchInput(null);
    if (document.activeElement === proxy) screen.focus({ preventScroll: true });
    proxy.hidden = true;
    $('keys-menu').hidden = true;
    $('bar-keys').hidden = true;
    $('phone-keyboard').hidden = true;
    $('special-keys').hidden = true;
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
