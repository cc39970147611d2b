// The host page's wait cycle (web/desktop/host-share.mjs) under node: the real page modules on a stand-in
// document with a stand-in desktop program, against a real korvelin-signal process whose viewer end this
// test plays. The invitation box, the request and its approval box, the failure texts, the end of a share
// and the next cycle of a pairing share.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSignal } from '../support/signal.mjs';
import { waitFor } from '../support/process.mjs';
import { openPage } from '../support/pages.mjs';

let relay, page, share, session, transport, handshake;

// What the stand-in desktop program answers.
const program = { monitors: 1 };
const native = (operation) => (operation === 'info' ? { monitors: program.monitors, armed: false } : {});

async function openHost(replace) {
  page = await openPage(['host-share.mjs', 'host-session.mjs', 'transport.mjs', 'handshake.mjs'], { replace, native });
  ({ hostShare: share, hostSession: session, transport, handshake } = page.modules);
}

async function closeHost() {
  session?.close('共享已停止。');
  await session?.host.cleanupPending;
  page?.close();
}

before(async () => {
  relay = await startSignal();
  await openHost();
});
after(async () => {
  await closeHost();
  await relay?.stop();
});

const $ = (id) => page.$(id);
const statusOf = (id) => page.statusOf(id);
const random = (n) => transport.base64(crypto.getRandomValues(new Uint8Array(n)));

// Starts a share as the share form does once it has read its fields.
function startShare(fields = {}) {
  const settings = { manual: false, address: relay.origin, ice: [], relayOnly: false, quality: share.quality.smooth,
    createKey: '', relayTurn: false, ...fields };
  session.host.waiting = settings;
  share.waitForRequest(settings);
  return settings;
}

const inviting = () => waitFor(() => !$('invite').hidden && $('invite-key').value, { what: 'the invitation box' });

async function shareEnded(text, error) {
  await waitFor(() => session.host.waiting === null, { what: () => `the share to end (status: ${$('share-status').textContent})` });
  assert.deepEqual(statusOf('share-status'), { text, error });
  assert.equal($('share-form').hidden, false, 'the share form is back');
  assert.equal($('invite').hidden, true);
  await session.host.cleanupPending;
}

describe('a one-time invitation', () => {
  test('the invitation box, then the request\'s approval box with its code', async () => {
    startShare();
    const invitation = await inviting();
    assert.equal(transport.credentialKind(invitation), 'invite');
    assert.equal($('invite-label').textContent, '一次性密钥 · 2 小时有效');
    assert.deepEqual(statusOf('share-status'), { text: '等待控制方发起连接…', error: false });

    const viewer = await transport.Signal.open(relay.origin, invitation, 1);
    const { nonce } = await handshake.sendRequest(viewer, { invitation });
    await waitFor(() => !$('approval').hidden, { what: 'the approval box' });
    assert.equal($('confirm-code').textContent, transport.confirmationCode(nonce));
    assert.deepEqual(statusOf('share-status'), { text: '请在本机确认请求和权限。', error: false });
    assert.equal($('invite').hidden, true);
    assert.equal($('invite-key').value, '', 'the key leaves the box once a request came');
    assert.equal(session.host.current.nonce, nonce);
    assert.equal(session.host.current.reconnect, false, 'the request offered no recovery');

    // Ending the share takes the room with it: the viewer's next message finds no room.
    session.close('共享已停止。');
    await shareEnded('共享已停止。', false);
    await assert.rejects(viewer.send('answer', {}), { message: '邀请不存在、已过期，或信令地址不正确。' });
  });

  test('several monitors: the picture and files only', async () => {
    program.monitors = 2;
    try {
      startShare();
      const invitation = await inviting();
      const viewer = await transport.Signal.open(relay.origin, invitation, 1);
      await handshake.sendRequest(viewer, { invitation, reconnect: 1 });
      await waitFor(() => !$('approval').hidden, { what: 'the approval box' });
      assert.equal($('allow-input').disabled, true);
      assert.deepEqual(statusOf('share-status'), { text: '检测到多个显示器。本次可共享画面与文件。', error: false });
      assert.equal(session.host.current.reconnect, true);
      session.close('共享已停止。');
      await shareEnded('共享已停止。', false);
    } finally {
      program.monitors = 1;
    }
  });

  test('failures end the share with their text', async () => {
    const cases = [
      ['a request of another version', (viewer) => viewer.send('request', { version: 2, nonce: random(16) }), '双方客户端版本不兼容。'],
      ['a message out of turn', (viewer) => viewer.send('answer', {}), '邀请已经处理，请重新生成。'],
    ];
    for (const [name, send, text] of cases) {
      startShare();
      const invitation = await inviting();
      await send(await transport.Signal.open(relay.origin, invitation, 1));
      await shareEnded(text, true);
      assert.equal(session.host.current, null, name);
    }
  });
});

describe('a pairing share', () => {
  test('each cycle publishes its invitation under the pair code and withdraws it once a request came', async () => {
    const pairKey = `RD2.${random(16)}.${random(32)}`;
    startShare({ pairKey, pairOwner: random(32) });
    assert.equal(await inviting(), pairKey, 'the box shows the pair code');
    assert.equal($('invite-label').textContent, '长期配对码 · 可反复使用');
    assert.deepEqual(statusOf('share-status'), { text: '等待已配对的设备接入。', error: false });
    const ticket = await transport.PairTicket.open(relay.origin, pairKey);
    const invitation = await ticket.read();
    assert.equal(transport.credentialKind(invitation), 'invite');

    const viewer = await transport.Signal.open(relay.origin, invitation, 1);
    await handshake.sendRequest(viewer, { invitation });
    await waitFor(() => !$('approval').hidden, { what: 'the approval box' });
    await waitFor(() => ticket.read().then(() => false, (error) => error.message === '配对设备当前未在等待连接，或信令服务尚未升级。'),
      { what: 'the ticket to go' });
    session.close('共享已停止。');
    await shareEnded('共享已停止。', false);
  });
});

describe('the invitation\'s time limit', () => {
  // The room's lifetime, as the relay grants it, made short in this page's copy.
  before(async () => {
    await closeHost();
    await openHost({ 'host-share.mjs': [['session.limit = timeLimit(session.abortSignal, lifetime);',
      'session.limit = timeLimit(session.abortSignal, 3000);']] });
  });

  test('a one-time invitation runs out and the share ends', async () => {
    startShare();
    await shareEnded('邀请时间已到。', true);
  });

  test('a pairing share starts its next cycle with a new invitation under the same code', async () => {
    const pairKey = `RD2.${random(16)}.${random(32)}`;
    startShare({ pairKey, pairOwner: random(32) });
    const ticket = await transport.PairTicket.open(relay.origin, pairKey);
    const first = await waitFor(() => ticket.read().catch(() => null), { what: 'the first ticket' });
    const next = await waitFor(() => ticket.read().then((invitation) => invitation !== first && invitation, () => null),
      { what: 'the next cycle\'s ticket' });
    assert.equal(transport.credentialKind(next), 'invite');
    assert.ok(session.host.waiting, 'the share goes on');
    session.close('共享已停止。');
    await shareEnded('共享已停止。', false);
  });
});
