// System keys from a viewer in full screen to the real X desktop: korvelin-desktop shares its Xvfb, the
// viewer is a headed Chromium on an Xvfb of its own, and the keys are pressed there through XTest, so they
// take the browser's real keyboard path (where Escape would leave full screen). What arrives is what the
// probe window on the host's X server reports. Run under tests/support/netns.sh.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor, x } from '../support/desktop.mjs';
import { videoPicture, waitForProbePicture } from '../support/x11.mjs';
import { connectViewer, sharingScene } from './desktop-support.mjs';

const screen = { width: 1600, height: 1000 };
let desktop;
let host;
let probe;
let viewerX;
let viewers;
let ready = false;

sharingScene(screen, { viewerScreen: { width: 1280, height: 800 } }, (scene) => {
  ({ desktop, host, probe, viewers, viewerX, ready } = scene);
});

// Keysyms of the probe's key presses that are not characters, from the given event on.
const keysyms = (from) => probe.events.slice(from).filter((e) => e.startsWith('key ')).map((e) => e.split(' ')[2]);

test('a viewer in full screen sends Escape, Alt+Tab and the Super key to the X server', async (t) => {
  if (!ready) return t.skip('the host page offers no sharing yet');
  const { viewer } = await connectViewer(host, viewers, desktop.origin, { control: true, files: false });
  await waitForProbePicture(viewer, probe, screen);
  await viewer.bringToFront();
  await viewer.click('#fullscreen');
  await viewer.waitForFunction(() => document.fullscreenElement?.id === 'screen');

  // A click on the probe in the full-screen picture focuses the screen area here and the probe there.
  const picture = await videoPicture(viewer);
  const clicks = probe.buttons().length;
  await viewer.mouse.click(picture.left + (1380 / screen.width) * picture.width, picture.top + (250 / screen.height) * picture.height);
  await waitFor(() => probe.buttons().length > clicks, { what: () => `a click on the probe (${probe.events})` });

  const from = probe.events.length;
  for (const combo of ['Escape', 'alt+Tab', 'super']) x(viewerX.display, 'xdotool', ['key', '--delay', '60', combo]);
  // Escape, Alt_L, Tab, Super_L.
  const want = ['ff1b', 'ffe9', 'ff09', 'ffeb'];
  await waitFor(() => keysyms(from).length >= want.length, { limitMs: 15000, what: () => `four keys at the probe (${probe.events.slice(from)})` });
  assert.deepEqual(keysyms(from), want);
  assert.equal(await viewer.evaluate(() => document.fullscreenElement?.id), 'screen', 'a short Escape stays in full screen');
});
