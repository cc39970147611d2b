// System keys in full screen: a headed viewer Chromium on an Xvfb of its own, keys pressed through XTest
// (real X key events, which go through the browser's own shortcut handling, unlike the protocol's synthetic
// keys), and what reaches the host's "input-v1" channel. Without the keyboard lock, Escape leaves full screen
// and never reaches the page, and Ctrl+W closes the tab.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { onDisplay } from '../support/browser.mjs';
import { startXvfb, waitFor, x } from '../support/desktop.mjs';
import { startHarness, connectByLink, waitText, takeUntil } from './viewer-harness.mjs';

let xvfb;
let harness;
let host;
let viewer;

// Follows the page's keyboard lock requests: locked once a lock() has been granted, until unlock().
const followLock = () => {
  const keyboard = navigator.keyboard;
  window.keyLock = { locked: false, requests: 0 };
  if (!keyboard?.lock) return;
  const lock = keyboard.lock.bind(keyboard);
  const unlock = keyboard.unlock.bind(keyboard);
  keyboard.lock = (...codes) => {
    window.keyLock.requests += 1;
    return lock(...codes).then(() => { window.keyLock.locked = true; });
  };
  keyboard.unlock = () => {
    window.keyLock.locked = false;
    unlock();
  };
};

before(async () => {
  xvfb = await startXvfb({ width: 1280, height: 800 });
  harness = await startHarness({ browser: onDisplay(xvfb) });
  await harness.context.addInitScript(followLock);
  ({ host, viewer } = await connectByLink(harness));
  await waitText(viewer, 'session-status', '已连接');
  await viewer.waitForFunction(() => document.getElementById('video').videoWidth > 0 &&
    !document.getElementById('input-tip').hidden && !document.getElementById('fullscreen').hidden, null, { timeout: 20000 });
  await viewer.bringToFront();
});
after(async () => {
  await harness?.stop();
  await xvfb?.stop();
});

const keyLock = () => viewer.evaluate(() => ({ ...window.keyLock, full: document.fullscreenElement?.id ?? null }));
const keys = (combo) => x(xvfb.display, 'xdotool', ['key', '--delay', '60', combo]);

// Key messages that reached the host since the last call: at least `expected`, then whatever else comes
// within the settle.
async function keyMessages(expected = 0, settle = 400) {
  const keysOf = (raw) => raw.map((text) => JSON.parse(text)).filter((m) => m.kind === 'key');
  return keysOf(await takeUntil(() => host.evaluate(() => window.host.takeInputs()),
    (raw) => keysOf(raw).length >= expected, { settle }));
}

async function enterFullScreen() {
  await viewer.click('#fullscreen');
  await viewer.waitForFunction(() => document.fullscreenElement?.id === 'screen');
  // The first click on the picture gives the screen area the focus, as outside full screen.
  await viewer.mouse.click(640, 400);
  await keyMessages();
}

test('outside full screen the keyboard is not locked', async () => {
  assert.deepEqual(await keyLock(), { locked: false, requests: 0, full: null });
});

test('in full screen the keyboard is locked: Escape, Alt+Tab, Meta and Ctrl+W reach the host as keys', async () => {
  await enterFullScreen();
  for (const combo of ['Escape', 'alt+Tab', 'super', 'ctrl+w']) keys(combo);
  const messages = await keyMessages(12);
  assert.deepEqual(messages.filter((m) => m.down).map((m) => m.code),
    ['Escape', 'AltLeft', 'Tab', 'MetaLeft', 'ControlLeft', 'KeyW'], JSON.stringify(messages));
  assert.deepEqual(messages.filter((m) => !m.down).map((m) => m.code).sort(),
    ['AltLeft', 'ControlLeft', 'Escape', 'KeyW', 'MetaLeft', 'Tab'], 'every key is let go again');
  const state = await keyLock();
  assert.equal(state.full, 'screen', 'a short Escape does not leave full screen');
  assert.equal(state.locked, true);
  assert.equal(state.requests, 1);
});

test('holding Escape leaves full screen, and leaving full screen unlocks the keyboard', async () => {
  const state = await keyLock();
  assert.ok(state.full === 'screen' && state.locked, JSON.stringify(state));
  x(xvfb.display, 'xdotool', ['keydown', 'Escape']);
  try {
    await waitFor(async () => (await keyLock()).full === null, { limitMs: 8000, what: 'full screen to end while Escape is held' });
  } finally {
    x(xvfb.display, 'xdotool', ['keyup', 'Escape']);
  }
  assert.equal((await keyLock()).locked, false);
});

test('the session ending in full screen leaves full screen and unlocks the keyboard', async () => {
  await enterFullScreen();
  assert.equal((await keyLock()).locked, true);
  await host.evaluate(() => window.host.closeSession());
  await waitText(viewer, 'status', '共享方已结束会话。');
  await viewer.waitForFunction(() => document.fullscreenElement === null);
  assert.equal((await keyLock()).locked, false);
});

test('a browser without the keyboard lock behaves as before: Escape leaves full screen', async () => {
  ({ host, viewer } = await connectByLink(harness, {
    init: () => Object.defineProperty(Navigator.prototype, 'keyboard', { get: () => undefined }),
  }));
  await waitText(viewer, 'session-status', '已连接');
  await viewer.waitForFunction(() => !document.getElementById('input-tip').hidden);
  await viewer.bringToFront();
  await enterFullScreen();
  keys('Escape');
  await viewer.waitForFunction(() => document.fullscreenElement === null);
  keys('a');
  assert.deepEqual(await keyMessages(2), [{ kind: 'key', code: 'KeyA', down: true }, { kind: 'key', code: 'KeyA', down: false }]);
  assert.equal((await keyLock()).requests, 0);
  assert.deepEqual(viewer.errors, []);
});
