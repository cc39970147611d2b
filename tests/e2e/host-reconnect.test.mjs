// The host page's side of recovering from network blips, against a scripted viewer: only a viewer that
// announces it gets `reconnect` in the offer and a relay room kept for restarts; an older viewer's room goes
// once the answer is applied, as before; a kept room goes with the session.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from '../support/desktop.mjs';
import { startHostHarness, connectShare, waitText } from './host-harness.mjs';

let harness;
before(async () => { harness = await startHostHarness(); });
afterEach(async () => { await harness.closePages(); });
after(async () => { await harness?.stop(); });

// Whether the session's room is still on the relay: reading the host's first message answers at once
// while it is, and "room unavailable" once it is gone.
const roomLive = (viewer) => viewer.evaluate(() => window.viewer.state.room.request('GET', '?role=1&after=0')
  .then(() => true, (error) => (error.message === '邀请不存在、已过期，或信令地址不正确。' ? false : Promise.reject(error))));

test('the room stays for recovery only when the viewer asks for it, and goes with the session', async () => {
  for (const c of [
    { viewer: 'older viewer', request: {}, reconnect: undefined, kept: false },
    { viewer: 'recovering viewer', request: { reconnect: 1 }, reconnect: 1, kept: true },
    { viewer: 'another version', request: { reconnect: 2 }, reconnect: undefined, kept: false },
  ]) {
    const { host, viewer, offer } = await connectShare(harness, { control: false, request: c.request });
    assert.equal(offer.reconnect, c.reconnect, c.viewer);
    assert.equal('reconnect' in offer, c.reconnect !== undefined, c.viewer);
    await waitText(host, 'share-status', '会话已连接 · 正在共享屏幕');
    if (c.kept) {
      // Deleting the room follows the answer at once; a second later it is still there.
      await new Promise((resolve) => setTimeout(resolve, 1000));
      assert.equal(await roomLive(viewer), true, c.viewer);
    } else {
      await waitFor(async () => !(await roomLive(viewer)), { limitMs: 5000, what: `${c.viewer}: the room deleted` });
    }
    await viewer.evaluate(() => window.viewer.close('session-v1'));
    await waitText(host, 'share-status', '控制方已断开。');
    await waitFor(async () => !(await roomLive(viewer)), { limitMs: 5000, what: `${c.viewer}: no room after the session` });
    await harness.closePages();
  }
});
