// The unattended frame source in the real host page against a real korvelin-desktop: frames fitted to the
// screen reach the canvas with never more than one "frame" request in flight, even though the next request
// goes out while the last frame is still being decoded, and a refused frame ends the session.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch } from '../support/browser.mjs';
import { startDesktop } from '../support/desktop.mjs';

const screen = { width: 1280, height: 800 };
const token = (n) => Buffer.from(crypto.getRandomValues(new Uint8Array(n))).toString('base64url');
let desktop, browser;

before(async () => {
  desktop = await startDesktop({ window: 'launcher', screen });
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await desktop?.stop();
});

async function call(operation, body) {
  const response = await desktop.native(operation, body);
  assert.ok(response.ok, `native ${operation}: ${response.status}`);
  return response.status === 200 ? response.json() : null;
}

// An unattended session of a trusted device, set up as the host page does after the device checks.
async function unattendedSession() {
  await call('pair-reset', {});
  const challenge = { invitation: 'RD1.' + token(32), nonce: token(16), phase: 'answer', sdp: 'v=0\r\n' };
  challenge.proof = await call('device-sign', challenge);
  await call('device-trust', challenge);
  await call('device-arm', {});
  const id = token(16);
  await call('unattended-start', { ...challenge, id, control: false });
  return id;
}

test('frame pump: fitted frames on the canvas, one request in flight, a refused frame ends the session', async () => {
  const id = await unattendedSession();
  // Renewed from here, so that the only way the page can end the session is the frame pump's.
  const renewing = setInterval(() => desktop.native('renew', { id }).catch(() => {}), 500);
  after(() => clearInterval(renewing));
  const page = await desktop.openIn(browser);
  await page.waitForFunction(() => document.body.dataset.desktop === 'true');
  await page.evaluate(async ({ id }) => {
    const connect = await import('/desktop/host-connect.mjs');
    const { host } = await import('/desktop/host-session.mjs');
    const { quality } = await import('/desktop/host-share.mjs');
    // Every frame request, counted from its start until its JPEG has been read or it failed.
    const seen = { inFlight: 0, most: 0, done: 0, statuses: [] };
    window.frames$ = seen;
    const original = window.fetch;
    window.fetch = async (url, init) => {
      if (!String(url).endsWith('/native/frame')) return original(url, init);
      seen.most = Math.max(seen.most, ++seen.inFlight);
      let response;
      try {
        response = await original(url, init);
      } catch (error) {
        seen.inFlight--;
        throw error;
      }
      seen.statuses.push(response.status);
      if (!response.ok) {
        seen.inFlight--;
        return response;
      }
      const blob = response.blob.bind(response);
      response.blob = () => blob().finally(() => { seen.inFlight--; seen.done++; });
      return response;
    };
    const session = { id, unattended: true, quality: quality.max, abort: new AbortController() };
    host.current = session;
    host.waiting = {};
    const track = connect.captureCanvas(session).getVideoTracks()[0];
    window.session$ = session;
    connect.pumpFrames(session, track);
  }, { id });

  await page.waitForFunction(() => window.frames$.done >= 8, null, { timeout: 60000 });
  const running = await page.evaluate(() => ({
    box: [window.session$.captureWidth, window.session$.captureHeight, window.session$.captureFPS],
    canvas: [window.session$.canvas.width, window.session$.canvas.height],
    most: window.frames$.most,
    aborted: window.session$.abort.signal.aborted,
  }));
  assert.deepEqual(running.box, [1920, 1080, 24], 'the max preset, capped');
  assert.deepEqual(running.canvas, [screen.width, screen.height], 'resized to the fitted frame');
  assert.equal(running.most, 1, 'one frame request at a time');
  assert.equal(running.aborted, false, 'the session runs on');

  // The desktop ends the session: the next frame is refused and the pump ends it in the page too.
  clearInterval(renewing);
  await call('stop', { id });
  await page.waitForFunction(() => window.session$.abort.signal.aborted, null, { timeout: 30000 });
  const ended = await page.evaluate(() => ({
    status: document.getElementById('share-status').textContent,
    error: document.getElementById('share-status').dataset.error,
    refused: window.frames$.statuses.filter((s) => s !== 200),
    most: window.frames$.most,
  }));
  assert.equal(ended.status, '本机桌面不可共享，免确认会话已停止。');
  assert.equal(ended.error, 'true');
  assert.ok(ended.refused.length >= 1 && ended.refused.every((s) => s === 403), `refusals: ${ended.refused}`);
  assert.equal(ended.most, 1);
  await page.close();
});
