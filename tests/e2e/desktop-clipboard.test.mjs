// The shared clipboard end to end: korvelin-desktop on its Xvfb with its real window, and a viewer in a
// headed Chromium on an Xvfb of its own (so the two clipboards are really two). The X side of the clipboard
// is played by the program's own window, a Chromium on the host's X server: what it copies is owned by it
// on the X CLIPBOARD selection, and what it pastes it converts from whoever owns it. Run under
// tests/support/netns.sh.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { waitFor } from '../support/desktop.mjs';
import { videoPicture, waitForProbePicture } from '../support/x11.mjs';
import {
  connected, connectViewer, copiedLink, sharingScene, shoot, shots, startShare, textOf, viewerLeaves,
  viewerRequests, waitShown, waitText,
} from './desktop-support.mjs';
import { sleep } from '../support/process.mjs';

const screen = { width: 1600, height: 1000 };
let desktop;
let host;
let probe;
let viewerX;
let viewers;
let ready = false;

// Every message the viewer page sends and receives on "clipboard-v1", recorded as it happens.
function recordClipboardChannel() {
  window.clipboardSent = [];
  window.clipboardReceived = [];
  const send = RTCDataChannel.prototype.send;
  RTCDataChannel.prototype.send = function (data) {
    if (this.label === 'clipboard-v1') window.clipboardSent.push(data);
    return send.call(this, data);
  };
  const add = RTCDataChannel.prototype.addEventListener;
  RTCDataChannel.prototype.addEventListener = function (type, listener, options) {
    if (this.label === 'clipboard-v1' && type === 'message') {
      const inner = listener;
      listener = (event) => {
        window.clipboardReceived.push(event.data);
        return inner(event);
      };
    }
    return add.call(this, type, listener, options);
  };
}

async function prepare(browser, { origin }) {
  await browser.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
  await browser.addInitScript(recordClipboardChannel);
}

sharingScene(screen, { viewerScreen: { width: 1280, height: 800 }, prepare }, (scene) => {
  ({ desktop, host, probe, viewers, viewerX, ready } = scene);
});

// The X clipboard as a pasting X client sees it, and a copy made there: through the host window.
async function xClipboard() {
  await host.bringToFront();
  return host.evaluate(() => navigator.clipboard.readText());
}
async function copyOnX(text) {
  await host.bringToFront();
  await host.evaluate((t) => navigator.clipboard.writeText(t), text);
}
const viewerClipboard = (viewer) => viewer.evaluate(() => navigator.clipboard.readText());
// The viewer comes back to its page after copying elsewhere. With no window manager on the viewer's Xvfb
// the browser window never loses the X focus, so the window's focus event is the one a return gives.
async function copyOnViewer(viewer, text) {
  await viewer.evaluate((t) => navigator.clipboard.writeText(t), text);
  await viewer.bringToFront();
  await viewer.evaluate(() => window.dispatchEvent(new Event('focus')));
}
const message = (text) => JSON.stringify({ text });

test('text copied on the X clipboard reaches the viewer, and the viewer\'s copy reaches the X clipboard', async (t) => {
  if (!ready) return t.skip('the host page offers no sharing yet');
  await startShare(host, { relay: desktop.origin });
  const link = await copiedLink(host);
  const viewer = await viewers.newPage();
  const code = await viewerRequests(viewer, link);
  await waitShown(host, 'approval');
  assert.equal(await textOf(host, 'confirm-code'), code);
  const row = await host.evaluate(() => {
    const box = document.getElementById('allow-clipboard');
    return { checked: box.checked, disabled: box.disabled, text: box.closest('label').textContent };
  });
  assert.deepEqual(row, { checked: false, disabled: true, text: '允许同步剪贴板' }, 'unchecked, and only with control');
  await host.check('#allow-input');
  await host.check('#allow-clipboard');
  await host.locator('#approval').screenshot({ path: join(shots, 'approval-clipboard.png') });
  await shoot(host, 'approval-clipboard-window');
  await host.click('#approve');
  await connected(host, viewer);
  await viewer.bringToFront();
  await viewer.waitForFunction(() => window.clipboardReceived !== undefined);

  const fromX = `X 上复制的文字 ${Date.now()}\n第二行`;
  await copyOnX(fromX);
  await viewer.bringToFront();
  await waitFor(async () => (await viewerClipboard(viewer)) === fromX,
    { limitMs: 15000, what: 'the X text in the viewer\'s clipboard' });

  const fromViewer = `控制方复制的 text ${Date.now()}`;
  await copyOnViewer(viewer, fromViewer);
  await waitFor(async () => (await xClipboard()) === fromViewer, { limitMs: 15000, what: 'the viewer text on the X clipboard' });

  // Two polls later nothing has gone round again: one message each way.
  await sleep(1500);
  await viewer.bringToFront();
  await viewer.evaluate(() => window.dispatchEvent(new Event('focus')));
  await sleep(500);
  assert.deepEqual(await viewer.evaluate(() => window.clipboardReceived), [message(fromX)]);
  assert.deepEqual(await viewer.evaluate(() => window.clipboardSent), [message(fromViewer)]);
  assert.equal(await viewerClipboard(viewer), fromViewer);
  await viewerLeaves(host, viewer);
});

test('oversize text is refused with the note, both ways, and the session goes on', async (t) => {
  if (!ready) return t.skip('the host page offers no sharing yet');
  const { viewer } = await connectViewer(host, viewers, desktop.origin, { control: true, files: false, clipboard: true });
  await viewer.bringToFront();
  await viewer.waitForFunction(() => window.clipboardReceived !== undefined);
  await copyOnViewer(viewer, 'viewer keeps this');
  await waitFor(async () => (await xClipboard()) === 'viewer keeps this', { limitMs: 15000, what: 'the first text on X' });

  await copyOnX('x'.repeat(262145));
  await waitText(host, 'share-clipboard-note', '剪贴板内容超过 256 KB，未同步。', 15000);
  await viewer.bringToFront();
  await sleep(1500);
  assert.equal(await viewerClipboard(viewer), 'viewer keeps this');

  await copyOnX('x keeps this');
  await waitFor(async () => (await viewerClipboard(viewer)) === 'x keeps this', { limitMs: 15000, what: 'the next X text' });
  await copyOnViewer(viewer, 'y'.repeat(262145));
  await waitText(viewer, 'clipboard-note', '剪贴板内容超过 256 KB，未同步。', 15000);
  await sleep(1500);
  assert.equal(await xClipboard(), 'x keeps this');
  assert.equal(await textOf(host, 'share-status'), '会话已连接 · 正在共享屏幕');
  assert.ok((await textOf(viewer, 'session-status')).startsWith('已连接'));
  await viewerLeaves(host, viewer);
});

test('without the approval row nothing passes either way', async (t) => {
  if (!ready) return t.skip('the host page offers no sharing yet');
  await copyOnX('x before the session');
  const { viewer } = await connectViewer(host, viewers, desktop.origin, { control: true, files: false, clipboard: false });
  await viewer.bringToFront();
  await viewer.evaluate(() => navigator.clipboard.writeText('viewer before'));

  await copyOnX('x during the session');
  await copyOnViewer(viewer, 'viewer during the session');
  await sleep(2500);
  assert.equal(await viewerClipboard(viewer), 'viewer during the session');
  assert.equal(await xClipboard(), 'x during the session');
  assert.deepEqual(await viewer.evaluate(() => [window.clipboardSent.length, window.clipboardReceived.length]), [0, 0]);
  await viewerLeaves(host, viewer);
});

test('an old viewer page that closes the channel keeps its session, input included', async (t) => {
  if (!ready) return t.skip('the host page offers no sharing yet');
  // The viewer page as it was before the clipboard: its channel table knows no "clipboard-v1".
  let stripped = false;
  await viewers.route('**/channels.mjs*', async (route) => {
    const response = await route.fetch();
    const body = (await response.text()).replace(/^.*'clipboard-v1'.*\n/m, '');
    stripped = !body.includes('clipboard-v1');
    await route.fulfill({ response, body });
  });
  try {
    const { viewer } = await connectViewer(host, viewers, desktop.origin, { control: true, files: false, clipboard: true });
    assert.ok(stripped, 'the viewer page was served without the clipboard');
    await copyOnX('nobody reads this');
    await waitForProbePicture(viewer, probe, screen);
    await viewer.bringToFront();
    const picture = await videoPicture(viewer);
    const clicks = probe.buttons().length;
    await viewer.mouse.click(picture.left + (1380 / screen.width) * picture.width, picture.top + (250 / screen.height) * picture.height);
    await waitFor(() => probe.buttons().length > clicks, { what: () => `a click on the probe (${probe.events})` });
    await sleep(1500);
    assert.equal(await textOf(host, 'share-status'), '会话已连接 · 正在共享屏幕');
    assert.ok((await textOf(viewer, 'session-status')).startsWith('已连接'));
    assert.deepEqual(await viewer.evaluate(() => window.clipboardReceived), []);
    await viewerLeaves(host, viewer);
  } finally {
    await viewers.unroute('**/channels.mjs*');
  }
});
