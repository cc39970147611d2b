// Manual signalling between two pages of one browser: the test plays both users, copying each shown packet
// into the other page. Modules come from a real korvelin-signal. Run under tests/support/netns.sh.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { fixtureDocument, openEnd, peersScene } from './fixtures/peers.mjs';

const html = fixtureDocument('manual');
const mismatch = '这段文字与当前邀请或步骤不符。请复制对方最新的完整文本。';
const shown = '复制上方完整文本，私发给对方。';
const taken = '已接收，正在处理。';

let server;
let context;

peersScene((scene) => ({ server, context } = scene));

const panel = (page) => page.evaluate(() => window.kv.panel());
const paste = (page, text) => page.evaluate((t) => window.kv.paste(t), text);

// Opens a manual transport in the page as window.t, under window.ctl's abort signal.
async function openManual(page, invitation, role) {
  return page.evaluate(
    async ([inv, r]) => {
      window.ctl = new AbortController();
      window.t = await window.kv.ManualSignal.open(window.kv.publicSignal, inv, r, window.ctl.signal);
      return { room: window.t.url.slice(window.t.url.lastIndexOf('/') + 1) };
    },
    [invitation, role],
  );
}

// Starts `next(type)` in the page without waiting; the outcome is kept in window.outcome[name].
const startNext = (page, type, name = type) =>
  page.evaluate(
    ([ty, n]) => {
      window.outcome ??= {};
      window.outcome[n] = null;
      window.kv.settle(window.t.next(ty)).then((o) => (window.outcome[n] = o));
    },
    [type, name],
  );
const outcome = (page, name) =>
  page.waitForFunction((n) => window.outcome && window.outcome[n], name, { timeout: 10000 }).then((h) => h.jsonValue());

async function twoEnds() {
  const host = await openEnd(context, server.origin, 'manual-host.html', html);
  const viewer = await openEnd(context, server.origin, 'manual-viewer.html', html);
  const invitation = await host.evaluate(() => window.kv.newInvitation());
  return { host, viewer, invitation, close: () => Promise.all([host.close(), viewer.close()]) };
}

describe('manual signalling', () => {
  test('the three packets carried by hand connect the two ends', async () => {
    const { host, viewer, invitation, close } = await twoEnds();
    // Nothing of the exchange may go to a relay.
    const requests = [];
    for (const page of [host, viewer]) page.on('request', (r) => requests.push(r.url()));
    try {
      const { room } = await openManual(host, invitation, 0);
      assert.equal(await host.evaluate(() => window.t.create()), 7200000);
      assert.deepEqual(await panel(host), {
        panel: true, out: false, in: false, exportLabel: '', exportText: '', importLabel: '', importText: '', status: '',
        steps: ',,',
      });
      await startNext(host, 'request');
      let h = await panel(host);
      assert.equal(h.in, true);
      assert.equal(h.importLabel, '粘贴对方发来的连接请求');
      // Nothing to copy yet: the status says what to wait for, and the first of the three steps is current.
      assert.equal(h.status, '等对方发来连接请求后，粘贴到下方并点击「接收这段信息」。');
      assert.equal(h.steps, 'current,,');

      await openManual(viewer, invitation, 1);
      await viewer.evaluate(() => window.t.send('request', { nonce: 'n-1' }));
      let v = await panel(viewer);
      assert.equal(v.out, true);
      assert.equal(v.exportLabel, '发给对方 · 连接请求');
      assert.equal(v.status, shown);
      assert.match(v.exportText, new RegExp(`^KV1\\.${room}\\.1\\.0\\.[A-Za-z0-9_-]{38,}$`));
      const request = v.exportText;
      await startNext(viewer, 'offer');
      v = await panel(viewer);
      assert.equal(v.importLabel, '粘贴对方发来的共享应答');
      // The request still waits to be copied while the reply is awaited.
      assert.equal(v.steps, 'current,current,');
      assert.equal(v.status, shown);

      // The viewer's own request pasted back to it: wrong direction, refused in place.
      v = await paste(viewer, request);
      assert.equal(v.status, mismatch);
      assert.equal(v.in, true);
      assert.equal(v.importText, request);

      // Surrounding white space is trimmed.
      h = await paste(host, ` \t${request}  `);
      assert.deepEqual(await outcome(host, 'request'), { ok: true, value: { nonce: 'n-1' } });
      h = await panel(host);
      assert.equal(h.status, taken);
      assert.equal(h.in, false);
      assert.equal(h.importText, '');
      assert.equal(h.steps, 'done,,');
      // Text typed into the field between two steps is not carried into the next one.
      await host.evaluate(() => (document.getElementById('manual-import').value = 'left over'));

      // The host answers with a real offer.
      await host.evaluate(async () => {
        window.pc = new RTCPeerConnection();
        window.channel = window.pc.createDataChannel('files-v1');
        await window.pc.setLocalDescription();
        await new Promise((resolve) => {
          const check = () => window.pc.iceGatheringState === 'complete' && resolve();
          window.pc.addEventListener('icegatheringstatechange', check);
          check();
        });
        await window.t.send('offer', { sdp: window.pc.localDescription.toJSON() });
      });
      h = await panel(host);
      assert.equal(h.exportLabel, '发给对方 · 共享应答');
      assert.match(h.exportText, new RegExp(`^KV1\\.${room}\\.0\\.0\\.`));
      const offer = h.exportText;
      await startNext(host, 'answer');
      h = await panel(host);
      assert.equal(h.importLabel, '粘贴对方发来的连接回执');
      assert.equal(h.importText, '');
      assert.equal(h.steps, 'done,current,current');

      // The request again where the receipt is awaited: wrong step.
      h = await paste(host, request);
      assert.equal(h.status, mismatch);
      assert.equal(h.in, true);

      await paste(viewer, offer);
      const got = await outcome(viewer, 'offer');
      assert.equal(got.ok, true);
      v = await panel(viewer);
      assert.equal(v.out, false, 'the old export is hidden once the reply is taken');
      assert.equal(v.steps, 'done,done,');
      await viewer.evaluate(async (description) => {
        window.pc = new RTCPeerConnection();
        window.pc.ondatachannel = (e) => (window.channel = e.channel);
        await window.pc.setRemoteDescription(description);
        await window.pc.setLocalDescription();
        await new Promise((resolve) => {
          const check = () => window.pc.iceGatheringState === 'complete' && resolve();
          window.pc.addEventListener('icegatheringstatechange', check);
          check();
        });
        await window.t.send('answer', { sdp: window.pc.localDescription.toJSON() });
      }, got.value.sdp);
      v = await panel(viewer);
      assert.equal(v.exportLabel, '发给对方 · 连接回执');
      assert.match(v.exportText, new RegExp(`^KV1\\.${room}\\.1\\.1\\.`));
      assert.equal(v.steps, 'done,done,current');

      await paste(host, v.exportText);
      const answer = await outcome(host, 'answer');
      assert.equal(answer.ok, true);
      assert.equal((await panel(host)).steps, 'done,done,done');
      await host.evaluate((d) => window.pc.setRemoteDescription(d), answer.value.sdp);
      for (const page of [host, viewer]) {
        await page.waitForFunction(() => window.channel && window.channel.readyState === 'open', null, { timeout: 20000 });
      }

      // The viewer finishes on "connected"; the host by removing the room.
      await viewer.evaluate(() => window.t.finish());
      await host.evaluate(() => window.t.remove());
      for (const page of [host, viewer]) {
        const p = await panel(page);
        assert.equal(p.panel, false);
        assert.equal(p.exportText, '');
        assert.equal(p.importText, '');
      }
      assert.deepEqual(requests.filter((u) => u.includes('/v1/')), []);
      // A finished transport refuses further steps.
      const late = await host.evaluate(() => window.kv.settle(window.t.send('offer', {})));
      assert.deepEqual(late, { ok: false, name: 'AbortError', message: '已取消' });
    } finally {
      await close();
    }
  });

  test('packets of another invitation, a forged envelope and the envelope length bounds', async () => {
    const { host, viewer, invitation, close } = await twoEnds();
    try {
      const { room } = await openManual(viewer, invitation, 1);
      await viewer.evaluate(() => window.t.send('request', { nonce: 'n' }));
      const request = (await panel(viewer)).exportText;
      const envelope = request.slice(`KV1.${room}.1.0.`.length);
      await openManual(host, invitation, 0);

      const other = await host.evaluate(async () => {
        const s = await window.kv.Signal.open(window.kv.publicSignal, window.kv.newInvitation(), 0, undefined);
        return s.url.slice(s.url.lastIndexOf('/') + 1);
      });
      await startNext(host, 'request', 'forms');
      const refused = [
        `KV1.${other}.1.0.${envelope}`, // another invitation's room
        `KV1.${room}.0.0.${envelope}`, // the host's own direction
        `KV1.${room}.1.1.${envelope}`, // a later step
        `KV2.${room}.1.0.${envelope}`,
        `KV1.${room}.1.0.${'A'.repeat(37)}`,
        `KV1.${room}.1.0.${envelope}=`,
        `KV1.${room}.1.0.${envelope.slice(0, 10)} ${envelope.slice(10)}`,
        `KV1.${room}.1.0`,
        '',
      ];
      for (const text of refused) {
        const p = await paste(host, text);
        assert.equal(p.status, mismatch, text.slice(0, 60));
        assert.equal(p.in, true);
      }
      assert.equal(await host.evaluate(() => window.outcome.forms), null, 'still waiting');

      // 81920 characters pass the form check; the room client then fails to open them.
      const p = await paste(host, `KV1.${room}.1.0.${'A'.repeat(81920)}`);
      assert.equal(p.status, taken);
      const long = await outcome(host, 'forms');
      assert.equal(long.ok, false);
      assert.notEqual(long.name, 'AbortError');

      // A forged envelope with the right prefix fails the same way.
      await openManual(host, invitation, 0);
      await startNext(host, 'request', 'forged');
      const flipped = envelope.slice(0, 20) + (envelope[20] === 'A' ? 'B' : 'A') + envelope.slice(21);
      await paste(host, `KV1.${room}.1.0.${flipped}`);
      const forged = await outcome(host, 'forged');
      assert.equal(forged.ok, false);
      assert.equal(forged.name, 'OperationError');

      // The genuine packet opens.
      await openManual(host, invitation, 0);
      await startNext(host, 'request', 'genuine');
      await paste(host, `${request}\n`);
      assert.deepEqual(await outcome(host, 'genuine'), { ok: true, value: { nonce: 'n' } });
    } finally {
      await close();
    }
  });

  test('cancelling, a newer transport, and steps a manual transport does not have', async () => {
    const { host, invitation, close } = await twoEnds();
    try {
      await openManual(host, invitation, 1);
      await host.evaluate(() => window.t.send('request', {}));
      await startNext(host, 'offer', 'cancelled');
      await host.evaluate(() => window.ctl.abort());
      assert.deepEqual(await outcome(host, 'cancelled'), { ok: false, name: 'AbortError', message: '已取消' });
      let p = await panel(host);
      assert.equal(p.panel, false);
      assert.equal(p.in, false);
      assert.equal(p.exportText, '');
      assert.equal(p.importText, '');

      // A newer transport takes the panel; the older one's wait ends and its finish leaves the panel alone.
      await openManual(host, invitation, 0);
      await host.evaluate(() => (window.older = window.t));
      await startNext(host, 'request', 'older');
      await openManual(host, invitation, 1);
      assert.deepEqual(await outcome(host, 'older'), { ok: false, name: 'AbortError', message: '已取消' });
      await host.evaluate(() => window.t.send('request', {}));
      await host.evaluate(() => window.older.finish());
      p = await panel(host);
      assert.equal(p.panel, true);
      assert.equal(p.out, true);
      assert.equal(p.exportLabel, '发给对方 · 连接请求');
      const olderSend = await host.evaluate(() => window.kv.settle(window.older.send('offer', {})));
      assert.deepEqual(olderSend, { ok: false, name: 'AbortError', message: '已取消' });

      const put = await host.evaluate(() => window.kv.settle(window.t.request('PUT')));
      assert.equal(put.ok, false);
      assert.equal(put.message, '手动协商步骤有误。');

      // A transport opened under a signal that already fired is finished at once.
      const dead = await host.evaluate(async (inv) => {
        const c = new AbortController();
        c.abort();
        const t = await window.kv.ManualSignal.open(window.kv.publicSignal, inv, 1, c.signal);
        return window.kv.settle(t.send('request', {}));
      }, invitation);
      assert.deepEqual(dead, { ok: false, name: 'AbortError', message: '已取消' });
      assert.equal((await panel(host)).panel, false);
    } finally {
      await close();
    }
  });

  test('the copy button copies, or selects the text where the clipboard is unavailable', async () => {
    const { host, invitation, close } = await twoEnds();
    try {
      await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin });
      await openManual(host, invitation, 1);
      await host.evaluate(() => window.t.send('request', {}));
      const packet = (await panel(host)).exportText;
      await host.click('#manual-copy');
      await host.waitForFunction(() => document.getElementById('manual-status').textContent === '已复制，可以私发给对方。');
      assert.equal(await host.evaluate(() => navigator.clipboard.readText()), packet);

      await host.evaluate(() => Object.defineProperty(navigator, 'clipboard', { value: undefined }));
      await host.click('#manual-copy');
      assert.equal((await panel(host)).status, '已选中文本，请按 Ctrl+C 复制。');
      const selected = await host.evaluate(() => {
        const f = document.getElementById('manual-export');
        return [document.activeElement === f, f.value.slice(f.selectionStart, f.selectionEnd)];
      });
      assert.deepEqual(selected, [true, packet]);
    } finally {
      await close();
    }
  });
});
