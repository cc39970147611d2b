// Sharing a real X desktop from the real korvelin-desktop window (Chromium, attached over CDP) with a viewer
// in another browser, over the program's own relay and a one-time invitation link. Asserts what both
// people see and what reaches the X server. Run under tests/support/netns.sh.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { skipUnlessReady, waitFor } from '../support/desktop.mjs';
import { movePointer, pointer, pressKeys, videoPicture, viewerPoint, waitForProbePicture } from '../support/x11.mjs';
import {
  approve, connected, connectViewer as connectTo, copiedLink, hidden, sendFile, sharingScene, shoot,
  startShare, statusOf, textOf, viewerRequests, waitShown, waitText,
} from './desktop-support.mjs';

const screen = { width: 1600, height: 1000 };
let desktop;
let host;
let viewers;
let probe;
let ready = false;

// A wide viewer: the 16:10 picture is letter-boxed with bars at the sides.
sharingScene(screen, { viewers: { viewport: { width: 1400, height: 700 } } }, (scene) => {
  ({ desktop, host, probe, viewers, ready } = scene);
});

// One attended connection by a copied link; returns the viewer page.
const connectViewer = (grants) => connectTo(host, viewers, desktop.origin, grants);

test('one-time invitation on the own relay: link, code, picture, pointer, text, files, viewer leaves', async (t) => {
  if (skipUnlessReady(t, ready)) return;
  await host.click('#mode-share');
  await shoot(host, 'host-share-form');
  await startShare(host, { kind: 'invite-mode', relay: desktop.origin });
  await shoot(host, 'host-invitation');
  assert.equal(await textOf(host, 'invite-label'), '一次性密钥 · 2 小时有效');
  assert.deepEqual(await statusOf(host, 'share-status'), { text: '等待控制方发起连接…', error: 'false' });
  assert.equal(await hidden(host, 'share-form'), true);
  assert.equal(await hidden(host, 'end-share'), false);

  // A loopback relay: the link points at the window's own origin.
  const link = await copiedLink(host);
  assert.ok(link.startsWith(`${desktop.origin}/#relay=`), link);
  const fields = new URLSearchParams(new URL(link).hash.slice(1));
  assert.deepEqual([...fields.keys()], ['relay', 'key']);
  assert.equal(fields.get('relay'), desktop.origin);
  assert.match(fields.get('key'), /^RD1\.[A-Za-z0-9_-]{43}$/);

  const viewer = await viewers.newPage();
  const code = await viewerRequests(viewer, link);
  await waitShown(host, 'approval');
  assert.equal(await textOf(host, 'confirm-code'), code);
  assert.deepEqual(await statusOf(host, 'share-status'), { text: '请在本机确认请求和权限。', error: 'false' });
  assert.equal(await hidden(host, 'invite'), true);
  await shoot(host, 'host-approval');
  await approve(host, code, { control: true, files: true });
  await connected(host, viewer);

  // The picture: the probe's four quadrants, sampled from the viewer's video.
  await waitForProbePicture(viewer, probe, screen);

  // Pointer: the picture is letter-boxed, and a position in it lands on the same place of the X screen.
  const picture = await videoPicture(viewer);
  assert.ok(picture.left - picture.box.left > 20, `expected bars at the sides: ${JSON.stringify(picture)}`);
  const tolerance = 2 * screen.width / picture.width + 2;
  const pointerAt = (sx, sy) => waitFor(() => {
    const p = pointer(desktop.xDisplay);
    return Math.abs(p.x - sx) <= tolerance && Math.abs(p.y - sy) <= tolerance;
  }, { what: () => `X pointer at ${sx},${sy} (is ${JSON.stringify(pointer(desktop.xDisplay))})` });
  // A click on the probe lands there (and gives the viewer's screen area and the probe the focus).
  await viewer.mouse.click(...viewerPoint(picture, screen, 1380, 250));
  await pointerAt(1380, 250);
  await waitFor(() => probe.buttons().some(([b, bx, by]) => b === 1 &&
    Math.abs(bx - 1380) <= tolerance && Math.abs(by - 250) <= tolerance), { what: () => `a click on the probe (${probe.events})` });
  // Moves follow, near the edges of the picture too.
  for (const [sx, sy] of [[1250, 150], [200, 900], [1590, 10], [1500, 350]]) {
    await viewer.mouse.move(...viewerPoint(picture, screen, sx, sy));
    await pointerAt(sx, sy);
  }

  // Keys typed in the viewer and text sent through its text box, CJK and an emoji included.
  // (Key codes travel, not characters: Shift is pressed as a key of its own.)
  await viewer.keyboard.type('hello 7');
  await viewer.keyboard.press('Shift+KeyA');
  await probe.waitText('hello 7A');
  await viewer.fill('#send-text', '你好，世界😀');
  await viewer.click('#text-form button[type=submit]');
  await probe.waitText('你好，世界😀');

  // A file each way, intact.
  const toHost = Buffer.alloc(150000);
  for (let i = 0; i < toHost.length; i++) toHost[i] = (i * 7919) % 251;
  await sendFile(viewer, host, 'bericht.bin', toHost);
  const toViewer = Buffer.from('行'.repeat(20000));
  await sendFile(host, viewer, 'notes.txt', toViewer);

  // The viewer leaves: the host's one-time share ends.
  await viewer.click('#disconnect');
  await waitText(host, 'share-status', '控制方已断开。');
  assert.equal((await statusOf(host, 'share-status')).error, 'false');
  await waitShown(host, 'share-form');
  assert.equal(await hidden(host, 'end-share'), true);
  await viewer.close();
});

test('the emergency hotkey ends the share and no further viewer input reaches X', async (t) => {
  if (skipUnlessReady(t, ready)) return;
  const { viewer } = await connectViewer();
  const picture = await videoPicture(viewer);
  await viewer.mouse.click(...viewerPoint(picture, screen, 300, 300));
  await waitFor(() => Math.abs(pointer(desktop.xDisplay).x - 300) < 10, { what: 'the pointer following the viewer' });

  pressKeys(desktop.xDisplay, 'ctrl+alt+shift+F12');
  await waitText(host, 'share-status', '本次共享已结束。');
  assert.equal((await statusOf(host, 'share-status')).error, 'false');

  // Whatever the viewer still does, the X pointer stays where it was put and the probe gets no text.
  movePointer(desktop.xDisplay, 50, 50);
  const typed = probe.texts();
  if (!viewer.isClosed()) {
    await viewer.mouse.move(...viewerPoint(picture, screen, 900, 600)).catch(() => {});
    await viewer.keyboard.type('zz').catch(() => {});
  }
  await waitText(viewer, 'status', /.+/).catch(() => {});
  await new Promise((resolve) => setTimeout(resolve, 1500));
  assert.deepEqual(pointer(desktop.xDisplay), { x: 50, y: 50 });
  assert.equal(probe.texts(), typed);
  await viewer.close();
});

test('closing the host window during a session ends the viewer session and the program', async (t) => {
  if (skipUnlessReady(t, ready)) return;
  const { viewer } = await connectViewer({ files: false });
  await desktop.closeWindow();
  assert.equal(await Promise.race([desktop.exited, new Promise((r) => setTimeout(() => r('running'), 20000))]), 0);
  // The viewer's session ends (its status says why).
  await viewer.waitForFunction(() => document.getElementById('session').hidden, null, { timeout: 60000 })
    .catch(async () => assert.fail(`viewer session still shown: ${await textOf(viewer, 'session-status')} / ${await textOf(viewer, 'status')}`));
  // The session is gone with the program: the pointer no longer follows the viewer.
  movePointer(desktop.xDisplay, 60, 60);
  const picture = await videoPicture(viewer).catch(() => null);
  if (picture && picture.width) await viewer.mouse.move(...viewerPoint(picture, screen, 700, 700)).catch(() => {});
  await new Promise((resolve) => setTimeout(resolve, 1000));
  assert.deepEqual(pointer(desktop.xDisplay), { x: 60, y: 60 });
});
