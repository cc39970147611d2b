// Shared set-up of the host page tests: a real korvelin-desktop on its own Xvfb whose window address is
// opened in Playwright's Chromium (the host page), and a scripted viewer: a second page on the same origin
// that drives the room protocol through the transport library and answers with a real peer connection.
import { launch } from '../support/browser.mjs';
import assert from 'node:assert/strict';
import { startDesktop } from '../support/desktop.mjs';
import { isHidden, publicSignal, text, waitText } from './viewer-harness.mjs';

export { isHidden as hidden, publicSignal, text, waitText };

export async function startHostHarness({ screen = { width: 1280, height: 800 } } = {}) {
  const desktop = await startDesktop({ window: 'launcher', screen });
  let context;
  try {
    // The picker answers itself with the entire screen: the desktop program's own Xvfb.
    context = await launch({ args: ['--auto-select-desktop-capture-source=Entire screen'],
                             env: { ...process.env, DISPLAY: desktop.xDisplay } });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: desktop.origin });
  } catch (error) {
    await desktop.stop();
    throw error;
  }
  const pages = [];
  const harness = {
    desktop,
    context,
    origin: desktop.origin,
    // The desktop window's page, started up.
    async host() {
      const page = await desktop.openIn(context);
      pages.push(page);
      page.errors = [];
      page.on('pageerror', (error) => page.errors.push(error.message));
      await page.waitForFunction(() => document.body.dataset.desktop === 'true');
      return page;
    },
    // A page of the same origin with the scripted viewer loaded as window.viewer.
    async viewer() {
      const page = await context.newPage();
      pages.push(page);
      await page.goto(desktop.origin + '/');
      await page.evaluate(scriptedViewer);
      return page;
    },
    async closePages() {
      for (const page of pages.splice(0)) await page.close().catch(() => {});
    },
    async stop() {
      await context?.close();
      await desktop.stop();
    },
  };
  return harness;
}

// Runs inside the viewer page: a minimal viewer of the room protocol, as a test can script it.
async function scriptedViewer() {
  const transport = await import('/transport.mjs?v=media4');
  const random = () => transport.base64(crypto.getRandomValues(new Uint8Array(16)));
  const state = { room: null, offer: null, peer: null, channels: [], nonce: '' };
  window.viewer = {
    state,
    newNonce: random,
    code: (nonce) => transport.confirmationCode(nonce),
    // Reads the invitation a pairing host published under its pair code.
    async ticket(relay, pairCode) {
      return (await transport.PairTicket.open(relay, pairCode)).read();
    },
    // Posts the request; `data` replaces the usual fields.
    async request(relay, invitation, data = {}) {
      state.room = await transport.Signal.open(relay, invitation, 1, undefined);
      state.nonce = data.nonce ?? random();
      await state.room.send('request', { version: 1, nonce: state.nonce, ...data });
      return state.nonce;
    },
    // The offer's data, or the error message the read ended with.
    async offer() {
      try {
        state.offer = await state.room.next('offer');
        return { data: state.offer };
      } catch (error) {
        return { error: error.message };
      }
    },
    // Builds the real answer's description (kept for sendAnswer) and answers its SDP.
    async describe() {
      const peer = new RTCPeerConnection({ iceServers: state.offer.ice });
      state.peer = peer;
      peer.addEventListener('datachannel', ({ channel }) => {
        state.channels.push(channel);
      });
      await peer.setRemoteDescription(state.offer.description);
      state.description = await transport.localDescription(peer, await peer.createAnswer());
      return state.description.sdp;
    },
    // Sends the answer; `data` replaces fields of the message.
    async sendAnswer(data = {}) {
      await state.room.send('answer', { nonce: state.nonce, description: state.description, ...data });
    },
    async answer(data = {}) {
      await window.viewer.describe();
      await window.viewer.sendAnswer(data);
    },
    labels: () => state.channels.map((channel) => channel.label),
    channel: (label) => state.channels.find((channel) => channel.label === label),
    peerState: () => state.peer?.connectionState,
    // Waits until the channel is open, then sends each message in order.
    async send(label, messages) {
      const channel = state.channels.find((c) => c.label === label);
      if (channel.readyState !== 'open') await new Promise((resolve) => channel.addEventListener('open', resolve, { once: true }));
      for (const message of messages) channel.send(message);
    },
    close(label) {
      state.channels.find((channel) => channel.label === label).close();
    },
  };
}

export function statusOf(page, id = 'share-status') {
  return page.evaluate((i) => ({ text: document.getElementById(i).textContent,
                                 error: document.getElementById(i).dataset.error }), id);
}

// Starts a share of the chosen kind on `relay` and answers the invitation (or pair code) it shows.
export async function share(page, relay, kind = 'invite-mode') {
  await page.click('#mode-share');
  await page.check(`#${kind}`);
  await page.fill('#share-endpoint', relay);
  await page.click('#share-form button[type="submit"]');
  await page.waitForFunction(() => !document.getElementById('invite').hidden ||
    document.getElementById('share-status').dataset.error === 'true');
  return page.inputValue('#invite-key');
}

// A one-time share on the desktop's own relay up to the approval box, with a scripted viewer's request.
export async function requestShare(harness, { request = {} } = {}) {
  const host = await harness.host();
  await host.evaluate(() => { document.getElementById('stun').value = ''; });
  const invitation = await share(host, harness.origin);
  const viewer = await harness.viewer();
  const nonce = await viewer.evaluate(([relay, key, data]) => window.viewer.request(relay, key, data),
    [harness.origin, invitation, request]);
  return { host, viewer, invitation, nonce };
}

// Approves with the given permissions; answers the offer with the scripted viewer's real peer connection.
export async function connectShare(harness, { control = true, files = false, answer = {}, request = {} } = {}) {
  const session = await requestShare(harness, { request });
  const { host, viewer } = session;
  await host.waitForFunction(() => !document.getElementById('approval').hidden);
  if (control) await host.check('#allow-input');
  if (files) await host.check('#allow-files');
  await host.bringToFront();   // the screen picker answers only for the front tab
  await host.click('#approve');
  const offer = await viewer.evaluate(() => window.viewer.offer());
  assert.ok(offer.data, `offer: ${offer.error}`);
  await viewer.evaluate((data) => window.viewer.answer(data), answer);
  return { ...session, offer: offer.data };
}

// Records every text the share status line shows, for flows that pass through a text quickly.
export async function recordStatus(page) {
  await page.evaluate(() => {
    const line = document.getElementById('share-status');
    window.statusLog = [];
    new MutationObserver(() => window.statusLog.push([line.textContent, line.dataset.error]))
      .observe(line, { childList: true, characterData: true, subtree: true, attributes: true });
  });
}
