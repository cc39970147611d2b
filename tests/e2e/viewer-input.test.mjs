// Input capture on the viewer's screen area: what exactly reaches the host's "input-v1" channel.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startHarness, connectByLink, waitText, takeUntil } from './viewer-harness.mjs';

let harness;
let host;
let viewer;
let picture;   // the drawn picture inside the video box, in page coordinates

before(async () => {
  harness = await startHarness({ viewport: { width: 1280, height: 800 } });
  ({ host, viewer } = await connectByLink(harness));
  await waitText(viewer, 'session-status', '已连接');
  await viewer.waitForFunction(() => document.getElementById('video').videoWidth > 0 &&
    !document.getElementById('input-tip').hidden && !document.getElementById('text-form').hidden, null, { timeout: 20000 });
  picture = await viewer.evaluate(() => {
    const video = document.getElementById('video');
    video.scrollIntoView({ block: 'end' });
    const box = video.getBoundingClientRect();
    const scale = Math.min(box.width / video.videoWidth, box.height / video.videoHeight);
    const width = video.videoWidth * scale;
    const height = video.videoHeight * scale;
    return { left: box.left + (box.width - width) / 2, top: box.top + (box.height - height) / 2, width, height, box: { left: box.left, width: box.width } };
  });
  const shots = process.env.KORVELIN_SHOTS || join(tmpdir(), 'korvelin-shots');
  mkdirSync(shots, { recursive: true });
  await viewer.screenshot({ path: join(shots, 'session.png'), fullPage: true });
  // The picture (640 × 360) is wider than tall but the box is wider still: bars at the sides.
  assert.ok(picture.left - picture.box.left > 40, JSON.stringify(picture));
});
after(async () => { await harness?.stop(); });

const at = (fx, fy) => [picture.left + fx * picture.width, picture.top + fy * picture.height];

// Messages that reached the host since the last call, parsed: at least `expected` (a count, or a test of
// what has come), then whatever else comes within the settle.
async function received(expected = 0, settle = 300) {
  const parsed = (raw) => raw.map((text) => JSON.parse(text));
  const done = typeof expected === 'number' ? expected : (raw) => expected(parsed(raw));
  return parsed(await takeUntil(() => host.evaluate(() => window.host.takeInputs()), done, { settle }));
}

function near(actual, expected, message) {
  assert.equal(actual.length, expected.length, `${message}: ${JSON.stringify(actual)}`);
  actual.forEach((got, i) => {
    const want = expected[i];
    assert.deepEqual(Object.keys(got), Object.keys(want), `${message}: member order of ${JSON.stringify(got)}`);
    for (const [key, value] of Object.entries(want)) {
      if (typeof value === 'number' && (key === 'x' || key === 'y')) assert.ok(Math.abs(got[key] - value) < 0.01, `${message}: ${key} ${got[key]} ≠ ${value}`);
      else assert.deepEqual(got[key], value, `${message}: ${key}`);
    }
  });
}

test('clicks inside the picture send button events at picture fractions; the first click focuses', async () => {
  // The session view puts the focus into the picture by itself; the pointer over it still steers nothing
  // before the first click, and neither does it once the focus has gone elsewhere.
  assert.equal(await viewer.evaluate(() => document.activeElement.id), 'ime-proxy', 'the session view focuses the picture');
  await received(0, 100);
  await viewer.mouse.move(...at(0.6, 0.4));
  near(await received(), [], 'moves before the first click: the session view focused the picture');
  await viewer.focus('#send-text');
  near(await received(1), [{ kind: 'release' }], 'the focus left the picture');
  await viewer.mouse.move(...at(0.25, 0.75));
  near(await received(), [], 'moves before the screen area has the focus');
  await viewer.mouse.click(...at(0.25, 0.75));
  near(await received(2), [
    { kind: 'button', button: 0, down: true, x: 0.25, y: 0.75 },
    { kind: 'button', button: 0, down: false, x: 0.25, y: 0.75 },
  ], 'left click');
  // The focus sits on the picture's text field, where the viewer's input method composes.
  assert.equal(await viewer.evaluate(() => document.activeElement.id), 'ime-proxy');
  // Moving there first: with the focus on the screen area, the move itself is (rightly) sent.
  await viewer.mouse.move(...at(0.5, 0.5));
  near(await received(1), [{ kind: 'move', x: 0.5, y: 0.5 }], 'move while focused');
  await viewer.mouse.down({ button: 'right' });
  await viewer.mouse.up({ button: 'right' });
  near(await received(2), [
    { kind: 'button', button: 2, down: true, x: 0.5, y: 0.5 },
    { kind: 'button', button: 2, down: false, x: 0.5, y: 0.5 },
  ], 'right click reaches the host');
});

test('pointer down in the side bars sends nothing; a pointer up outside is clamped to the edge', async () => {
  await viewer.mouse.click(picture.box.left + 5, picture.top + picture.height / 2);
  // The down in the bar is dropped; the up, clamped like every pointer up, still goes out.
  near(await received(1), [{ kind: 'button', button: 0, down: false, x: 0, y: 0.5 }], 'click in the bar');
  await viewer.mouse.move(...at(0.1, 0.4));
  await viewer.mouse.down();
  await viewer.mouse.move(picture.box.left + 2, picture.top + 0.4 * picture.height);
  await viewer.mouse.move(picture.box.left + 2, 5);   // above the screen area, still captured
  await viewer.mouse.up();
  const messages = await received((m) => m.filter((e) => e.kind === 'button').length >= 2);
  const buttons = messages.filter((m) => m.kind === 'button');
  near(buttons, [
    { kind: 'button', button: 0, down: true, x: 0.1, y: 0.4 },
    { kind: 'button', button: 0, down: false, x: 0, y: 0 },
  ], 'drag out of the picture');
  for (const move of messages.filter((m) => m.kind === 'move')) {
    assert.ok(move.x >= 0 && move.x <= 1 && move.y >= 0 && move.y <= 1, JSON.stringify(move));
  }
});

test('moves are coalesced to one per frame, the latest; unclamped moves outside the picture are dropped', async () => {
  await viewer.mouse.click(...at(0.5, 0.5));
  await received();
  await viewer.evaluate((points) => {
    const screen = document.getElementById('screen');
    for (const [x, y] of points) screen.dispatchEvent(new PointerEvent('pointermove', { clientX: x, clientY: y, bubbles: true }));
  }, [at(0.1, 0.1), at(0.2, 0.2), at(0.3, 0.3), at(0.6, 0.7)]);
  near(await received(1), [{ kind: 'move', x: 0.6, y: 0.7 }], 'one move for four in a frame');
  await viewer.evaluate(([x, y]) => {
    document.getElementById('screen').dispatchEvent(new PointerEvent('pointermove', { clientX: x, clientY: y, bubbles: true }));
  }, [picture.box.left + 3, picture.top + 10]);
  near(await received(), [], 'move over the bar without a button held');
});

test('wheel: pixels ×2, lines ×120, bounded to 960, vertical negated, horizontal as pan', async () => {
  const cases = [
    { deltaY: 100, deltaMode: 0, want: { wheel: -200, pan: 0 } },
    { deltaY: 3, deltaMode: 1, want: { wheel: -360, pan: 0 } },
    { deltaY: 1000, deltaMode: 0, want: { wheel: -960, pan: 0 } },
    { deltaX: 60, deltaMode: 0, want: { wheel: 0, pan: 120 } },
    { deltaY: -2, deltaMode: 2, want: { wheel: 240, pan: 0 } },
  ];
  const [x, y] = at(0.5, 0.25);
  for (const { want, ...init } of cases) {
    const prevented = await viewer.evaluate(([i, px, py]) => {
      const event = new WheelEvent('wheel', { ...i, clientX: px, clientY: py, bubbles: true, cancelable: true });
      document.getElementById('screen').dispatchEvent(event);
      return event.defaultPrevented;
    }, [init, x, y]);
    assert.equal(prevented, true);
    near(await received(1, 150), [{ kind: 'wheel', ...want, x: 0.5, y: 0.25 }], JSON.stringify(init));
  }
  // A real wheel turn from the mouse.
  await viewer.mouse.move(x, y);
  await received();
  await viewer.mouse.wheel(0, 100);
  const wheels = (await received((m) => m.some((e) => e.kind === 'wheel'))).filter((m) => m.kind === 'wheel');
  near(wheels, [{ kind: 'wheel', wheel: -200, pan: 0, x: 0.5, y: 0.25 }], 'mouse wheel');
  // A wheel turn goes at once and leaves the move still waiting for its frame in place: the move follows.
  await viewer.evaluate(([[mx, my], [wx, wy]]) => {
    const screen = document.getElementById('screen');
    screen.dispatchEvent(new PointerEvent('pointermove', { clientX: mx, clientY: my, bubbles: true }));
    screen.dispatchEvent(new WheelEvent('wheel', { deltaY: 100, clientX: wx, clientY: wy, bubbles: true, cancelable: true }));
  }, [at(0.7, 0.6), [x, y]]);
  near(await received(2), [
    { kind: 'wheel', wheel: -200, pan: 0, x: 0.5, y: 0.25 },
    { kind: 'move', x: 0.7, y: 0.6 },
  ], 'a move pending when the wheel turns');
});

test('keys are sent by physical code; composition is skipped; the text form types text', async () => {
  await viewer.mouse.click(...at(0.5, 0.5));
  await received();
  await viewer.keyboard.press('KeyA');
  await viewer.keyboard.press('Enter');
  near(await received(4), [
    { kind: 'key', code: 'KeyA', down: true }, { kind: 'key', code: 'KeyA', down: false },
    { kind: 'key', code: 'Enter', down: true }, { kind: 'key', code: 'Enter', down: false },
  ], 'keys');
  await viewer.evaluate(() => {
    const screen = document.getElementById('screen');
    screen.dispatchEvent(new KeyboardEvent('keydown', { code: 'KeyN', key: 'n', isComposing: true, bubbles: true }));
    screen.dispatchEvent(new KeyboardEvent('keydown', { code: '', key: 'Unidentified', bubbles: true }));
  });
  near(await received(), [], 'composition and code-less keys');
  await viewer.fill('#send-text', '你好，世界');
  near(await received(1), [{ kind: 'release' }], 'leaving the screen area releases');
  await viewer.click('#text-form button[type=submit]');
  near(await received(1), [{ kind: 'text', text: '你好，世界' }], 'text');
  assert.equal(await viewer.inputValue('#send-text'), '');
  await viewer.click('#text-form button[type=submit]');
  near(await received(), [], 'an empty text field sends nothing');
});

test('special keys go as key events; a host that does not take Ctrl+Alt+Del gets it disabled, with the reason', async () => {
  await viewer.mouse.click(...at(0.5, 0.5));
  await received();
  await viewer.click('#keys-menu');
  near(await received(1), [{ kind: 'release' }], 'the focus left the picture for the menu');
  assert.deepEqual(await viewer.evaluate(() => [document.getElementById('key-cad').disabled, document.getElementById('cad-note').hidden]),
    [true, false], 'an offer without ctrlAltDel (a Windows host)');
  await viewer.screenshot({ path: join(process.env.KORVELIN_SHOTS || join(tmpdir(), 'korvelin-shots'), 'special-keys-windows-host.png') });
  await viewer.click('#special-keys >> text="Alt+Tab"');
  near(await received(4), [
    { kind: 'key', code: 'AltLeft', down: true }, { kind: 'key', code: 'Tab', down: true },
    { kind: 'key', code: 'Tab', down: false }, { kind: 'key', code: 'AltLeft', down: false },
  ], 'Alt+Tab');
  assert.equal(await viewer.evaluate(() => document.getElementById('special-keys').hidden), true, 'the menu closes');
  assert.equal(await viewer.evaluate(() => document.activeElement.id), 'ime-proxy', 'the focus back in the picture');
});

test('connection quality: the worst of round trip, loss and dropped frames, shown with the path', async () => {
  // [round trip ms, share of packets lost, share of frames dropped, grade]
  const cases = [
    [20, 0, 0, 'good'], [149, 0.019, 0.049, 'good'], [150, 0, 0, 'fair'], [400, 0, 0, 'poor'],
    [20, 0.02, 0, 'fair'], [20, 0.08, 0, 'poor'], [20, 0, 0.05, 'fair'], [20, 0, 0.2, 'poor'],
    [undefined, 0, 0, 'good'], [200, 0.1, 0, 'poor'],
  ];
  const grades = await viewer.evaluate(async (list) => {
    const m = await import(new URL('./screen.mjs?v=media4', location.href).href);
    return list.map(([rttMs, lossShare, droppedShare]) => m.linkQuality({ rttMs, lossShare, droppedShare }));
  }, cases);
  assert.deepEqual(grades, cases.map((c) => c[3]));
  await waitText(viewer, 'link-quality-text', '良好 · 直连', 15000);
  assert.equal(await viewer.getAttribute('#link-quality', 'aria-label'), '连接质量：良好 · 直连');
});

test('release on window blur and when the page is hidden', async () => {
  await viewer.mouse.click(...at(0.5, 0.5));
  await received();
  await viewer.evaluate(() => window.dispatchEvent(new Event('blur')));
  near(await received(1), [{ kind: 'release' }], 'window blur');
  await viewer.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
    delete document.visibilityState;
  });
  near(await received(1), [{ kind: 'release' }], 'page hidden');
});

test('after the session ends the capture listeners are gone', async () => {
  // A key and a context menu on the screen: whether the page took them (prevented their default).
  const taken = () => viewer.evaluate(() => {
    const screen = document.getElementById('screen');
    const key = new KeyboardEvent('keydown', { code: 'KeyB', bubbles: true, cancelable: true });
    const menu = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    screen.dispatchEvent(key);
    screen.dispatchEvent(menu);
    return [key.defaultPrevented, menu.defaultPrevented];
  });
  assert.deepEqual(await taken(), [true, true], 'captured while the session runs');
  await viewer.click('#disconnect');
  assert.equal(await viewer.evaluate(() => document.getElementById('session').hidden), true);
  assert.deepEqual(await taken(), [false, false]);
});
