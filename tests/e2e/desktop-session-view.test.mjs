// The viewer's session as a person meets it, against the real korvelin-desktop sharing its Xvfb: input
// method compositions (driven through the DevTools protocol's IME calls) type into X exactly once, the
// picture fills the window at desktop and phone sizes (fit and 1:1), full screen keeps a bar with the
// special keys, Ctrl+Alt+Shift leaves the picture and is let go on X at once, touch taps, presses, scrolls and
// pinches, axe-core finds nothing in any state, and a changed fragment is read again. What reaches X is
// what the probe window there reports. Screenshots of each state go to the shots folder.
// Run under tests/support/netns.sh.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { assertNoViolations } from '../support/axe.mjs';
import { waitFor } from '../support/desktop.mjs';
import { waitForProbePicture } from '../support/x11.mjs';
import {
  approve, connected, copiedLink, sharingScene, shots, startShare, viewerRequests, waitText,
} from './desktop-support.mjs';

const screen = { width: 1600, height: 1000 };
// The viewer claims to run on Windows, so that its AltGr handling is the one under test.
const windowsAgent = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36';

let desktop;
let host;
let probe;
let viewers;
let viewer;
let cdp;
let ready = false;

sharingScene(screen, { viewers: { viewport: { width: 1280, height: 800 }, hasTouch: true } }, (scene) => {
  ({ desktop, host, probe, viewers, ready } = scene);
});

async function shoot(name) {
  mkdirSync(shots, { recursive: true });
  await viewer.screenshot({ path: join(shots, `session-view-${name}.png`) });
}

const axeViolations = (state) => assertNoViolations(viewer, state);

// The page's own view of the picture: its drawn rectangle and the local zoom.
const view = () => viewer.evaluate(async () => {
  const m = await import(new URL('./picture.mjs?v=media4', location.href).href);
  return { drawn: m.drawnPicture(), zoom: m.zoom() };
});

// A point of the host's screen (X pixels) in page coordinates.
async function pagePoint(px, py) {
  const { drawn } = await view();
  return [drawn.left + (px / screen.width) * drawn.width, drawn.top + (py / screen.height) * drawn.height];
}

const probeCentre = () => [probe.rect.x + probe.rect.width / 2, probe.rect.y + probe.rect.height / 2];

// Clicks the probe through the picture: the probe takes the X focus, the viewer's focus goes into the picture.
async function clickProbe() {
  const clicks = probe.buttons().length;
  await viewer.mouse.click(...await pagePoint(...probeCentre()));
  await waitFor(() => probe.buttons().length > clicks, { what: () => `a click on the probe (${probe.events.slice(-5)})` });
}

// Key and text lines the probe printed since `from`, up to and including a marker key typed now: whatever
// the viewer sent before the marker has reached X by the time the marker has.
let markers = 0;
async function keysUntilMarker(from) {
  const letter = 'qwertyuiop'[markers++ % 10];
  await viewer.keyboard.press(`Key${letter.toUpperCase()}`);
  let lines = [];
  await waitFor(() => {
    lines = probe.events.slice(from).filter((e) => e.startsWith('key ') || e.startsWith('text '));
    return lines.at(-1) === `text ${letter}`;
  }, { limitMs: 20000, what: () => `the marker ${letter} at the probe (${lines})` });
  return lines.slice(0, -1).map((e) => (e.startsWith('key ') ? `key ${e.split(' ')[2]}` : e));
}

const key = (type, code, keyCode, extra = {}) => cdp.send('Input.dispatchKeyEvent',
  { type, code, windowsVirtualKeyCode: keyCode, nativeVirtualKeyCode: keyCode, key: extra.key ?? '', ...extra });
const compose = (text) => cdp.send('Input.imeSetComposition', { text, selectionStart: text.length, selectionEnd: text.length });

async function connect() {
  await startShare(host, { kind: 'invite-mode', relay: desktop.origin });
  assert.equal(await host.evaluate(() => document.activeElement.id), 'invite-key', 'the host: the focus on the invitation');
  const link = await copiedLink(host);
  viewer = await viewers.newPage();
  cdp = await viewers.newCDPSession(viewer);
  await cdp.send('Emulation.setUserAgentOverride', { userAgent: windowsAgent });
  await viewer.goto(link);
  assert.equal(await viewer.evaluate(() => document.activeElement.id), 'key', 'an invitation link: the focus on the filled field');
  await axeViolations('form');
  const code = await viewerRequests(viewer, link);
  // Waiting: the large code is on screen at desktop and phone sizes, and has the focus.
  for (const size of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
    await viewer.setViewportSize(size);
    const box = await viewer.evaluate(() => {
      const r = document.getElementById('viewer-code-digits').getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, right: r.right, text: document.getElementById('viewer-code-digits').textContent,
        focused: document.activeElement.id, font: parseFloat(getComputedStyle(document.getElementById('viewer-code-digits')).fontSize) };
    });
    assert.equal(box.text, code);
    assert.equal(box.focused, 'viewer-code-digits');
    assert.ok(box.top >= 0 && box.bottom <= size.height && box.right <= size.width, `code visible at ${size.width}: ${JSON.stringify(box)}`);
    assert.ok(box.font >= 30, `a large code: ${box.font}px`);
    await shoot(`waiting-${size.width}`);
  }
  await viewer.setViewportSize({ width: 1280, height: 800 });
  await axeViolations('waiting');
  await host.waitForFunction(() => document.activeElement.id === 'confirm-code');
  await approve(host, code, { control: true, files: false });
  await connected(host, viewer);
  await waitForProbePicture(viewer, probe, screen);
  await waitText(viewer, 'link-quality-text', /^(良好|一般|较差) · 直连$/, 20000);
}

test('the viewer session: input method, layouts, full screen, the way out, touch, axe, fragments', async (t) => {
  if (!ready) return t.skip('the host page offers no sharing yet');
  await connect();
  assert.equal(await viewer.evaluate(() => document.activeElement.id), 'ime-proxy', 'the session: the focus in the picture');
  await shoot('connected-1280');
  await axeViolations('connected');

  await t.test('a composition types its committed text once; its keys, Escape and blur send nothing', async () => {
    await clickProbe();
    assert.equal(await viewer.evaluate(() => document.activeElement.id), 'ime-proxy');

    // Keys of a composition carry keyCode 229; the Enter that picks the candidate comes up as a plain key.
    let from = probe.events.length;
    await key('rawKeyDown', 'KeyZ', 229, { key: 'Process' });
    await compose('z');
    await key('keyUp', 'KeyZ', 90, { key: 'z' });
    await key('rawKeyDown', 'KeyH', 229, { key: 'Process' });
    await compose('zhong');
    await key('keyUp', 'KeyH', 72, { key: 'h' });
    assert.deepEqual(await viewer.evaluate(() => [document.getElementById('ime-preedit').hidden, document.getElementById('ime-preedit').textContent]),
      [false, 'zhong'], 'the preedit shows over the picture');
    await shoot('composing');
    await key('rawKeyDown', 'Enter', 229, { key: 'Process' });
    await cdp.send('Input.insertText', { text: '中文' });
    await key('keyUp', 'Enter', 13, { key: 'Enter' });
    assert.deepEqual(await keysUntilMarker(from), ['text 中', 'text 文'], 'the commit once, no composition keys');
    assert.equal(await viewer.evaluate(() => document.getElementById('ime-preedit').hidden), true);

    // Text committed without a composition (an input method that commits at once, a phone keyboard).
    from = probe.events.length;
    await cdp.send('Input.insertText', { text: '你好' });
    assert.deepEqual(await keysUntilMarker(from), ['text 你', 'text 好'], 'a direct commit once');

    // Escape cancels the composition: nothing reaches X, not even the Escape.
    from = probe.events.length;
    await compose('hao');
    await key('rawKeyDown', 'Escape', 27, { key: 'Escape' });
    await compose('');
    await key('keyUp', 'Escape', 27, { key: 'Escape' });
    assert.deepEqual(await keysUntilMarker(from), [], 'a cancelled composition');

    // The focus leaves mid-composition: nothing sent, nothing left in the field or over the picture.
    from = probe.events.length;
    await compose('bu');
    await viewer.focus('#send-text');
    assert.deepEqual(await viewer.evaluate(() => [document.getElementById('ime-preedit').hidden,
      document.getElementById('ime-proxy').value, document.getElementById('send-text').value]), [true, '', '']);
    await clickProbe();
    assert.deepEqual(await keysUntilMarker(from), [], 'a composition that lost the focus');

    // Outside a composition keys go as key codes: a shortcut arrives as keys.
    from = probe.events.length;
    await viewer.keyboard.press('Shift+KeyA');
    assert.deepEqual(await keysUntilMarker(from), ['key ffe1', 'text A'], 'Shift+A as keys');

    // AltGr from a Windows viewer: its fake ControlLeft (same moment as AltRight) is let go before the
    // AltRight goes, so X gets AltGr alone (the plain marker after it shows nothing stayed held).
    from = probe.events.length;
    const now = Date.now() / 1000;
    await key('rawKeyDown', 'ControlLeft', 17, { key: 'Control', timestamp: now, modifiers: 2 });
    await key('rawKeyDown', 'AltRight', 18, { key: 'AltGraph', timestamp: now, modifiers: 3, location: 2 });
    await key('keyUp', 'ControlLeft', 17, { key: 'Control', modifiers: 1 });
    await key('keyUp', 'AltRight', 18, { key: 'AltGraph', location: 2 });
    const altGr = await keysUntilMarker(from);
    assert.equal(altGr.length, 2, `the taken-back Control, then the AltGr: ${altGr}`);
    assert.equal(altGr[0], 'key ffe3');
    assert.ok(['key ffea', 'key fe03'].includes(altGr[1]), `AltGr reaches X as the right Alt: ${altGr}`);
  });

  await t.test('Ctrl+Alt+Shift leaves the picture for the toolbar and is let go on the host at once; Tab stays with the host', async () => {
    await clickProbe();
    let from = probe.events.length;
    await viewer.keyboard.press('Tab');
    assert.deepEqual(await keysUntilMarker(from), ['key ff09'], 'Tab goes to the host');
    from = probe.events.length;
    await viewer.keyboard.down('Control');
    await viewer.keyboard.down('Alt');
    await viewer.keyboard.down('Shift');
    assert.equal(await viewer.evaluate(() => document.activeElement.id), 'scale-mode', 'the first toolbar control');
    await viewer.keyboard.up('Shift');
    await viewer.keyboard.up('Alt');
    await viewer.keyboard.up('Control');
    assert.match(await viewer.evaluate(() => document.getElementById('input-tip').textContent), /Ctrl \+ Alt \+ Shift/);
    await clickProbe();
    // Each key went out as it went down (a game's Shift acts while held); the chord was let go together,
    // so the marker after it arrives as a plain letter, with nothing held.
    assert.deepEqual(await keysUntilMarker(from), ['key ffe3', 'key ffe9', 'key ffe1'], 'the chord as three presses, then let go');
  });

  await t.test('the picture fills the window at 1280 × 800, 1920 × 1080, 390 × 844 and 360 × 740', async () => {
    for (const size of [{ width: 1280, height: 800 }, { width: 1920, height: 1080 }, { width: 390, height: 844 }, { width: 360, height: 740 }]) {
      await viewer.setViewportSize(size);
      let seen;
      await waitFor(async () => {
        seen = await viewer.evaluate(async () => {
          const m = await import(new URL('./picture.mjs?v=media4', location.href).href);
          const rect = (el) => { const r = el.getBoundingClientRect(); return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height }; };
          return {
            drawn: m.drawnPicture(), screen: rect(document.getElementById('screen')),
            toolbar: rect(document.querySelector('.toolbar')), header: rect(document.querySelector('.top')),
            scrollHeight: document.scrollingElement.scrollHeight, scrollWidth: document.scrollingElement.scrollWidth,
            toolbarOverflow: document.querySelector('.toolbar').scrollWidth - document.querySelector('.toolbar').clientWidth,
          };
        });
        const { drawn, screen: box } = seen;
        return drawn && Math.abs(drawn.width - box.width) < 2.5 || (drawn && Math.abs(drawn.height - box.height) < 2.5);
      }, { limitMs: 10000, what: () => `the picture fitted at ${size.width} (${JSON.stringify(seen)})` });
      const { drawn, toolbar, header } = seen;
      const inside = (r) => r.left >= -0.5 && r.top >= -0.5 && r.left + r.width <= size.width + 0.5 && r.top + r.height <= size.height + 0.5;
      assert.ok(inside(drawn), `picture inside the viewport at ${size.width}: ${JSON.stringify(seen)}`);
      assert.ok(inside(toolbar) && inside(header), `toolbar and header visible at ${size.width}: ${JSON.stringify(seen)}`);
      assert.ok(seen.scrollHeight <= size.height && seen.scrollWidth <= size.width, `no page scrolling at ${size.width}: ${JSON.stringify(seen)}`);
      assert.ok(seen.toolbarOverflow <= 0, `the toolbar's controls fit at ${size.width}`);
      if (size.width === 1920) assert.ok(drawn.width / screen.width >= 0.8, `a 1600 px desktop at ${drawn.width / screen.width}`);
      await shoot(`fit-${size.width}`);
    }
    await viewer.setViewportSize({ width: 1280, height: 800 });

    // 1:1: one remote pixel per screen pixel, scrolled; a click still lands where it is shown.
    await viewer.click('#scale-mode');
    await waitFor(async () => Math.abs((await view()).drawn.width - screen.width) < 1, { what: 'the picture at 1:1' });
    assert.equal(await viewer.getAttribute('#scale-mode', 'aria-pressed'), 'true');
    await viewer.evaluate(() => { document.getElementById('screen').scrollLeft = 10000; });
    await shoot('actual-size');
    await axeViolations('1:1');
    const clicks = probe.buttons().length;
    await viewer.mouse.click(...await pagePoint(1380, 250));
    await waitFor(() => probe.buttons().length > clicks, { what: 'a click at 1:1' });
    const [, bx, by] = probe.buttons().at(-1);
    assert.ok(Math.abs(bx - 1380) <= 2 && Math.abs(by - 250) <= 2, `the click at 1:1 landed at ${bx},${by}`);
    await viewer.click('#scale-mode');
    assert.equal(await viewer.getAttribute('#scale-mode', 'aria-pressed'), 'false');
  });

  await t.test('special keys from the toolbar and from the full-screen bar reach X', async () => {
    await clickProbe();
    let from = probe.events.length;
    await viewer.click('#keys-menu');
    await shoot('special-keys');
    await axeViolations('special keys');
    assert.equal(await viewer.evaluate(() => document.getElementById('key-cad').disabled), false, 'an X host takes Ctrl+Alt+Del');
    await viewer.click('#special-keys >> text=Win');
    assert.deepEqual(await keysUntilMarker(from), ['key ffeb'], 'Win');

    await viewer.click('#fullscreen');
    // The handle shows once the page has seen the change (the event comes after the element is set).
    await viewer.waitForFunction(() => document.fullscreenElement?.id === 'screen' && !document.getElementById('bar-handle').hidden);
    assert.equal(await viewer.evaluate(() => document.getElementById('screen-bar').hidden), true, 'the bar out of the way');
    await viewer.mouse.move(200, 4);
    await viewer.waitForFunction(() => !document.getElementById('screen-bar').hidden);
    // The frame rate of a video, or the updates a second of the screen stream.
    await waitFor(async () => /FPS|次更新\/秒/.test(await viewer.textContent('#bar-status')), { what: 'statistics in the bar' });
    await shoot('fullscreen-bar');
    await axeViolations('full screen');
    const combos = [['Ctrl+Alt+Del', ['key ffe3', 'key ffe9', 'key ffff']], ['Alt+Tab', ['key ffe9', 'key ff09']],
      ['Alt+F4', ['key ffe9', 'key ffc1']], ['PrtSc', ['key ff61']], ['Ctrl+Esc', ['key ffe3', 'key ff1b']]];
    for (const [label, want] of combos) {
      from = probe.events.length;
      if (await viewer.evaluate(() => document.getElementById('screen-bar').hidden)) await viewer.click('#bar-handle');
      await viewer.click('#bar-keys');
      await viewer.click(`#special-keys >> text="${label}"`);
      assert.equal(await viewer.evaluate(() => document.activeElement.id), 'ime-proxy', 'back in the picture');
      assert.deepEqual(await keysUntilMarker(from), want, label);
    }
    assert.equal(await viewer.evaluate(() => document.fullscreenElement?.id), 'screen', 'still in full screen');

    // The way out in full screen opens the bar and lands on its first control; the bar leaves full screen.
    await viewer.mouse.click(...await pagePoint(...probeCentre()));
    await viewer.keyboard.down('Control');
    await viewer.keyboard.down('Alt');
    await viewer.keyboard.down('Shift');
    await viewer.keyboard.up('Shift');
    await viewer.keyboard.up('Alt');
    await viewer.keyboard.up('Control');
    assert.equal(await viewer.evaluate(() => document.activeElement.id), 'bar-keys');
    await viewer.click('#bar-exit');
    // Out of full screen, the focus is back in the picture (once the page has seen the change).
    await viewer.waitForFunction(() => document.fullscreenElement === null && document.activeElement.id === 'ime-proxy');
  });

  await t.test('touch: tap clicks, long press right-clicks, two fingers scroll, a pinch zooms here and taps follow', async () => {
    await viewer.evaluate(() => document.fullscreenElement && document.exitFullscreen());
    await viewer.setViewportSize({ width: 390, height: 844 });
    await waitFor(async () => (await view()).drawn?.width <= 390, { what: 'the phone layout' });
    const touch = (type, points) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: points.map(([x, y], id) => ({ x, y, id })) });
    const [cx, cy] = await pagePoint(...probeCentre());

    let clicks = probe.buttons().length;
    await viewer.touchscreen.tap(cx, cy);
    await waitFor(() => probe.buttons().length > clicks, { what: 'a tap' });
    let [button, bx, by] = probe.buttons().at(-1);
    const perPixel = screen.width / (await view()).drawn.width;
    assert.equal(button, 1);
    assert.ok(Math.abs(bx - probeCentre()[0]) <= perPixel + 1 && Math.abs(by - probeCentre()[1]) <= perPixel + 1, `tap at ${bx},${by}`);

    clicks = probe.buttons().length;
    await touch('touchStart', [[cx, cy]]);
    await waitFor(() => probe.buttons().slice(clicks).some(([b]) => b === 3), { what: 'a long press as the right button' });
    await touch('touchEnd', []);

    clicks = probe.buttons().length;
    // 6 × 20 px of finger travel: 240 wheel units, two notches.
    for (let step = 0; step <= 6; step++) await touch(step ? 'touchMove' : 'touchStart', [[cx - 20, cy + 60 - step * 20], [cx + 20, cy + 60 - step * 20]]);
    await touch('touchEnd', []);
    await waitFor(() => probe.buttons().slice(clicks).some(([b]) => b === 5), { what: 'fingers moving up scroll down (button 5)' });

    // Pinch: fingers apart around the probe's centre; the picture zooms here, nothing goes to X.
    clicks = probe.buttons().length;
    for (let step = 0; step <= 6; step++) await touch(step ? 'touchMove' : 'touchStart', [[cx - 10 - step * 12, cy], [cx + 10 + step * 12, cy]]);
    await touch('touchEnd', []);
    const zoomed = await view();
    assert.ok(zoomed.zoom > 2, `zoomed ${zoomed.zoom}`);
    await shoot('pinch-zoom');
    // A tap on the probe's top-left quadrant, as it is shown now, lands there on X.
    const target = [probe.rect.x + probe.rect.width * 0.25, probe.rect.y + probe.rect.height * 0.25];
    const [tx, ty] = await pagePoint(...target);
    assert.ok(tx > 0 && tx < 390 && ty > 0 && ty < 844, 'the target shows in the zoomed picture');
    await viewer.touchscreen.tap(tx, ty);
    await waitFor(() => probe.buttons().length > clicks, { what: 'a tap in the zoomed picture' });
    [button, bx, by] = probe.buttons().at(-1);
    assert.ok(Math.abs(bx - target[0]) <= perPixel / zoomed.zoom + 2 && Math.abs(by - target[1]) <= perPixel / zoomed.zoom + 2, `zoomed tap at ${bx},${by}`);
    assert.equal(probe.buttons().slice(clicks).length, 1, 'the pinch itself clicked nothing');

    // The keyboard button brings the phone's keyboard up on the picture's text field.
    if (!(await viewer.evaluate(() => document.getElementById('phone-keyboard').hidden))) {
      await viewer.click('#phone-keyboard');
      assert.equal(await viewer.evaluate(() => document.activeElement.id), 'ime-proxy');
    }
    const from = probe.events.length;
    await cdp.send('Input.insertText', { text: '手机' });
    assert.deepEqual(await keysUntilMarker(from), ['text 手', 'text 机']);
    await shoot('phone');
    await axeViolations('phone');
    await viewer.setViewportSize({ width: 1280, height: 800 });
  });

  await t.test('after the session the form is back; a changed fragment is read as a load reads it', async () => {
    await viewer.evaluate(async () => {
      const m = await import(new URL('./picture.mjs?v=media4', location.href).href);
      m.resetZoom();
      if (document.fullscreenElement) await document.exitFullscreen();
    });
    await viewer.click('#disconnect');
    await waitText(viewer, 'status', '会话已结束。');
    assert.equal(await viewer.evaluate(() => document.body.dataset.session), undefined);
    assert.equal(await viewer.evaluate(() => document.activeElement.id), 'key');
    await axeViolations('ended');
    const invitation = `RD1.${'A'.repeat(42)}w`;
    await viewer.evaluate(() => { location.hash = 'device='; });
    await viewer.waitForFunction(() => !document.getElementById('device-password-row').hidden);
    assert.equal(await viewer.evaluate(() => document.activeElement.id), 'device-password');
    await viewer.evaluate((key) => { location.hash = `relay=${encodeURIComponent('https://relay.example')}&key=${key}`; }, invitation);
    await viewer.waitForFunction((key) => document.getElementById('key').value === key, invitation);
    assert.deepEqual(await viewer.evaluate(() => [document.getElementById('endpoint').value, location.hash,
      document.getElementById('device-password-row').hidden, document.getElementById('key').closest('.secret').hidden,
      document.getElementById('endpoint').readOnly, document.activeElement.id]),
    ['https://relay.example', '', true, false, false, 'key']);
    await shoot('fragment-read');
  });
});
