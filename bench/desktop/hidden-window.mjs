// The unattended picture while the host window is hidden (minimised, or behind another tab) against the same
// window shown, in one run, interleaved. The desktop program is the real korvelin-desktop on a 1920 × 1080
// Xvfb with an editor being typed into (korvelin-xbench typing: changes at 24 a second); its unattended
// session is set up through the native bridge as a trusted device's would be. The host page runs in a
// Chromium on that display driven over its DevTools port without Playwright (Playwright's focus emulation
// keeps every page it attaches to visible); opening a second tab hides the page, closing it shows it again.
// In the page, the host page's own captureCanvas and pumpFrames feed a real encoder and a second peer
// connection (the viewer); the figure is the frames the viewer decodes per second.
//
//   tests/support/netns.sh node bench/desktop/hidden-window.mjs [seconds per run, default 10] [rounds, default 2]
//
// Ends with `result unattended.hidden.fps ours=HIDDEN baseline=SHOWN ratio=… target=≥0.8`.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { baseFlags, chromiumPath } from '../../tests/support/browser.mjs';
import { startDesktop, unattendedSession, waitFor } from '../../tests/support/desktop.mjs';
import { openWebSocket } from '../../tests/support/websocket.mjs';
import { percentile, screen, startXbench } from './desktop-session.mjs';
import { sleep } from '../../tests/support/process.mjs';

const seconds = Number(process.argv[2] || 10);
const rounds = Number(process.argv[3] || 2);
const load = () => loadavg().map((v) => v.toFixed(2)).join(' ');

// A Chromium on `display` opened on `url`, driven through its DevTools port.
async function startChromium(display, url) {
  const profile = mkdtempSync(join(tmpdir(), 'kv-hidden-'));
  const child = spawn(chromiumPath, [...baseFlags, '--remote-debugging-port=0', `--user-data-dir=${profile}`,
    '--window-position=0,0', '--window-size=1130,890', url], { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' });
  const port = await waitFor(() => {
    try { return Number(readFileSync(join(profile, 'DevToolsActivePort'), 'utf8').split('\n')[0]) || null; } catch { return null; }
  }, { limitMs: 30000, what: 'the DevTools port' });
  const base = `http://127.0.0.1:${port}`;
  const target = await waitFor(async () => (await (await fetch(`${base}/json/list`)).json()).find((t) => t.type === 'page' && t.url.includes('/desktop/')),
    { limitMs: 30000, what: 'the desktop page' });
  const socket = await openWebSocket({ port, path: new URL(target.webSocketDebuggerUrl).pathname, host: `127.0.0.1:${port}` });
  let lastId = 0;
  let read = 0;
  // The answer to request `id`, read in order (no domain is enabled, so the port sends only answers).
  const answer = async (id) => {
    for (;;) {
      const messages = await socket.received(read + 1);
      const message = JSON.parse(messages[read++]);
      if (message.id === id) return message;
    }
  };
  const evaluate = async (expression) => {
    const id = ++lastId;
    socket.send(JSON.stringify({ id, method: 'Runtime.evaluate', params: { expression, awaitPromise: true, returnByValue: true } }));
    const { result } = await answer(id);
    if (result?.exceptionDetails) throw new Error(JSON.stringify(result.exceptionDetails));
    return result?.result?.value;
  };
  let cover = null;
  return {
    evaluate,
    // Another tab in front hides the page; closing it shows the page again.
    async hide(hidden) {
      if (hidden && !cover) cover = await (await fetch(`${base}/json/new?about:blank`, { method: 'PUT' })).json();
      if (!hidden && cover) {
        await fetch(`${base}/json/close/${cover.id}`);
        cover = null;
      }
      await waitFor(async () => (await evaluate('document.visibilityState')) === (hidden ? 'hidden' : 'visible') || null,
        { limitMs: 10000, what: hidden ? 'the page hidden' : 'the page shown' });
    },
    async stop() {
      socket.close();
      child.kill();
      await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Runs in the host page: the host page's unattended source into an encoder and a second peer connection.
const install = `(async () => {
  const frames = await import('/desktop/host-frames.mjs');
  const { HostSession } = await import('/desktop/host-session.mjs');
  const { quality } = await import('/desktop/host-share.mjs');
  const a = new RTCPeerConnection(), b = new RTCPeerConnection();
  a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate);
  b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate);
  const session = new HostSession({ quality: quality.smooth });
  session.id = window.benchId;
  session.unattended = true;
  const track = frames.captureCanvas(session).getVideoTracks()[0];
  track.contentHint = 'detail';
  const sender = a.addTrack(track);
  await a.setLocalDescription(); await b.setRemoteDescription(a.localDescription);
  await b.setLocalDescription(); await a.setRemoteDescription(b.localDescription);
  const parameters = sender.getParameters();
  parameters.encodings[0].maxFramerate = 24;
  parameters.encodings[0].maxBitrate = 10000000;
  await sender.setParameters(parameters);
  frames.pumpFrames(session, track);
  window.decoded = async () => {
    for (const s of (await b.getStats()).values()) if (s.type === 'inbound-rtp' && s.kind === 'video') return s.framesDecoded;
    return 0;
  };
  window.keep = [a, b, session];
})()`;

const parts = [];
try {
  const desktop = await startDesktop({ window: 'launcher', screen });
  parts.push(() => desktop.stop());
  const session = await unattendedSession(desktop);
  parts.push(() => session.stop());
  const { id } = session;
  const typing = await startXbench(desktop.xDisplay, ['typing', 0, 0, screen.width, screen.height - 1, 24]);
  parts.push(() => typing.stop());

  const page = await startChromium(desktop.xDisplay, desktop.address);
  parts.push(() => page.stop());
  await waitFor(async () => (await page.evaluate("document.body?.dataset.desktop === 'true'")) || null,
    { limitMs: 60000, what: 'the host page' });
  await page.evaluate(`window.benchId = ${JSON.stringify(id)}`);
  await page.evaluate(install);
  await sleep(3000);  // the first whole frame, the encoder's ramp

  console.log(`unattended frames with the host page hidden and shown, ${screen.width}x${screen.height}, ${seconds} s per run, ${rounds} rounds, load ${load()}`);
  const fps = { hidden: [], shown: [] };
  for (let r = 0; r < rounds; r++) {
    for (const hidden of r % 2 ? [true, false] : [false, true]) {
      await page.hide(hidden);
      await sleep(1000);
      const d0 = await page.evaluate('window.decoded()');
      const t0 = Date.now();
      await sleep(seconds * 1000);
      const rate = ((await page.evaluate('window.decoded()')) - d0) / ((Date.now() - t0) / 1000);
      fps[hidden ? 'hidden' : 'shown'].push(rate);
      console.log(`round ${r + 1} ${hidden ? 'hidden' : 'shown '}: ${rate.toFixed(1)} frames decoded per second (load ${load()})`);
    }
  }
  const ours = percentile(fps.hidden, 50), baseline = percentile(fps.shown, 50);
  console.log(`result unattended.hidden.fps ours=${ours.toFixed(1)} baseline=${baseline.toFixed(1)} ratio=${(ours / baseline).toFixed(2)} target=≥0.8`);
} finally {
  for (const end of parts.reverse()) await end().catch(() => {});
}
