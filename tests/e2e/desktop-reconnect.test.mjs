// A session between the real korvelin-desktop window (host side of a topology) and a viewer Chromium in a
// namespace of its own, through a korvelin-signal on the public side, survives a short loss of the viewer's
// link: both pages recover through the session's relay room, held input is let go on the host while the path
// is down, and input reaches the X server again afterwards. A long loss ends the session as it always did.
// Run under tests/support/netns.sh.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { chromiumPath } from '../support/browser.mjs';
import { waitFor } from '../support/desktop.mjs';
import { forward } from '../support/forward.mjs';
import { startSignal } from '../support/signal.mjs';
import { createTopology } from '../support/topology.mjs';
import { videoPicture, viewerPoint } from '../support/x11.mjs';
import {
  approve, connected, copiedLink, hidden, recordStatus, sharingScene, shots, startShare, statusOf, viewerRequests,
  waitSeen, waitText,
} from './desktop-support.mjs';
import { sleep } from '../support/process.mjs';

const screen = { width: 1600, height: 1000 };
const reconnecting = '网络中断，正在重新连接…';
const lostPath = '已建立的画面通道中断。请确认两端仍在共享并保持联网。';

let topology;
let signal;
const forwarders = [];
let desktop;
let host;
let probe;
let viewers;
let relay = '';
let ready = false;

before(async () => {
  topology = createTopology();
  signal = await startSignal({ host: topology.addresses.public, wrap: topology.prefix('public') });
  // The pages take a plain-HTTP relay only on a loopback address: each side reaches the public relay
  // through the same port of its own 127.0.0.1, so the copied link's relay address serves both.
  const near = await forward({ host: topology.addresses.public, targetPort: signal.port });
  forwarders.push(near);
  forwarders.push(await forward({ port: near.port, host: topology.addresses.public, targetPort: signal.port,
    prefix: topology.prefix('viewer') }));
  relay = `http://127.0.0.1:${near.port}`;
});

// The viewers' browser in the viewer's namespace.
const inViewerSpace = () => ({ executablePath: topology.wrapper('viewer', chromiumPath), viewport: { width: 1280, height: 800 } });
sharingScene(screen, { viewers: inViewerSpace }, (scene) => {
  ({ desktop, host, probe, viewers, ready } = scene);
});

after(async () => {
  for (const forwarder of forwarders) await forwarder.stop();
  await signal?.stop();
  topology?.close();
});

// A click on the probe, which gives it the keyboard focus, seen there before anything is typed.
async function clickProbe(viewer, at) {
  const clicks = probe.buttons().length;
  await viewer.mouse.click(...at);
  await waitFor(() => probe.buttons().length > clicks, { what: () => `a click on the probe (${probe.events.slice(-4)})` });
}

// Text typed in the viewer after a click on the probe arrives there whole.
async function typeAtProbe(viewer, at, text) {
  await clickProbe(viewer, at);
  await viewer.keyboard.type(text);
  await probe.waitText(text);
}

const releases = () => probe.events.filter((e) => e.startsWith('release ')).length;

test('a 5-second cut and a noticed 20-second one leave the same session with input; a 30-second cut ends it as before', async (t) => {
  if (!ready) { t.skip('the host page offers no sharing yet'); return; }
  await startShare(host, { kind: 'invite-mode', relay });
  // The link points at the window's own origin (a loopback relay); the viewer opens the same fragment on
  // the viewer page that the relay serves.
  const link = new URL(await copiedLink(host));
  const viewer = await viewers.newPage();
  const code = await viewerRequests(viewer, `${relay}/${link.hash}`);
  await approve(host, code, { control: true, files: false });
  await connected(host, viewer);

  const picture = await videoPicture(viewer);
  const probeAt = viewerPoint(picture, screen, 1380, 250);
  await typeAtProbe(viewer, probeAt, 'one');

  // A 5-second cut: the session goes on, with input.
  topology.cut('viewer');
  await sleep(5000);
  topology.restore('viewer');
  await waitText(viewer, 'session-status', /^已连接/, 30000);
  await typeAtProbe(viewer, probeAt, 'two');

  // A cut that both sides notice (browsers take about 7 s) and that outlasts the 12 s a drop is given
  // without recovery: the session comes back through the relay room. A button the viewer held when the
  // path dropped is let go on the host meanwhile.
  await waitText(host, 'share-status', '会话已连接 · 正在共享屏幕', 30000);
  await recordStatus(host);
  await recordStatus(viewer, 'session-status');
  const clicksBefore = probe.buttons().length;
  await viewer.mouse.move(...probeAt);
  await viewer.mouse.down();
  await waitFor(() => probe.buttons().length > clicksBefore, { what: () => `the held button at the probe (${probe.events})` });
  const released = releases();
  topology.cut('viewer');
  await Promise.all([
    waitSeen(viewer, reconnecting, 20000).then(() => viewer.screenshot({ path: join(shots, 'viewer-reconnecting.png') })),
    waitSeen(host, '连接中断，正在恢复', 20000),
    // The viewer lets go only after the path is back (below): a release before that is the host's own.
    waitFor(() => releases() > released, { limitMs: 20000, what: () => `the held button let go (${probe.events.slice(-4)})` }),
  ]);
  await sleep(13000);
  topology.restore('viewer');

  await waitText(viewer, 'session-status', /^已连接/, 20000);
  await waitText(host, 'share-status', '会话已连接 · 正在共享屏幕', 20000);
  await viewer.mouse.up();
  // The same session: neither side ended or started anew, and input reaches X again.
  assert.equal(await hidden(viewer, 'session'), false);
  assert.equal(await hidden(host, 'end-share'), false);
  assert.equal(await hidden(host, 'share-form'), true);
  const hostLog = await host.evaluate(() => window.statusLog);
  assert.ok(!hostLog.some((s) => /结束|断开|中断。/.test(s)), JSON.stringify(hostLog));
  await typeAtProbe(viewer, probeAt, 'three');

  // Longer than any recovery: both sides end with the text a lost path always gave.
  topology.cut('viewer');
  await sleep(30000);
  topology.restore('viewer');
  await waitText(viewer, 'status', lostPath, 10000);
  assert.equal((await statusOf(viewer, 'status')).error, 'true');
  assert.equal(await hidden(viewer, 'session'), true);
  await waitText(host, 'share-status', lostPath, 10000);
  assert.equal((await statusOf(host, 'share-status')).error, 'true');
  assert.equal(await hidden(host, 'share-form'), false);
  await viewer.close();
});
