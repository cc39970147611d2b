// The viewer's connect flow (web/connect.mjs) under node: the real page module on a stand-in document and
// stand-in peer connections, against rooms of a real korvelin-signal process whose host end this test
// plays. Its steps in order (request, confirmation code, offer, peer, answer, channels, connected) and the
// text each failure leaves in the status line.
import { test, describe, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { startSignal } from '../support/signal.mjs';
import { waitFor } from '../support/process.mjs';
import { openPage } from '../support/pages.mjs';

let relay, page, connect, transport, handshake;

async function openViewer(replace) {
  page = await openPage(['connect.mjs', 'transport.mjs', 'handshake.mjs'], { replace });
  ({ connect, transport, handshake } = page.modules);
  connect.bindConnect();
}

function closeViewer() {
  page?.$('cancel').click();
  page?.close();
}

before(async () => {
  relay = await startSignal();
  await openViewer();
});
// An attempt a failed case left running is cancelled, so each case starts on an idle form.
afterEach(() => {
  if (connect.connecting()) $('cancel').click();
});
after(async () => {
  closeViewer();
  await relay?.stop();
});

const $ = (id) => page.$(id);
const statusOf = (id) => page.statusOf(id);

// A room as the host page makes it; the test speaks for the host.
async function hostRoom() {
  const invitation = transport.newInvitation();
  const room = await transport.Signal.open(relay.origin, invitation, 0);
  await room.create('', false);
  return { invitation, room };
}

// Starts an attempt the way a person does: address, key, connect.
function submit(key, { address = relay.origin, manual = false } = {}) {
  $('manual-control').checked = manual;
  $('endpoint').value = address;
  $('key').value = key;
  $('connect').querySelector('button[type="submit"]').click();
}

async function ended(text) {
  await waitFor(() => !connect.connecting(), { what: () => `the attempt to end (status: ${$('status').textContent})`, limitMs: 10000 });
  assert.deepEqual(statusOf('status'), { text, error: true });
  assert.equal($('connect').querySelector('button[type="submit"]').disabled, false, 'the form is usable again');
  assert.equal($('cancel').hidden, true);
}

const random = (n) => transport.base64(crypto.getRandomValues(new Uint8Array(n)));
const offerFor = (nonce, fields = {}) => ({
  description: { type: 'offer', sdp: 'v=0 host offer' }, ice: [], relayOnly: false, nonce, unattended: false, ...fields,
});

describe('the connect flow', () => {
  test('a whole session: request, code, offer, answer, channels, connected, ended by the host', async () => {
    const { invitation, room } = await hostRoom();
    const peersBefore = page.peers.length;
    submit(invitation);
    assert.equal(connect.connecting(), true);
    assert.equal($('cancel').hidden, false);

    const request = await handshake.readRequest(room);
    assert.deepEqual(Object.keys(request), ['version', 'nonce', 'reconnect', 'screen', 'screenEncodings']);
    assert.deepEqual([request.screen, request.screenEncodings], [1, [5]], 'the stream, and its deflate stream besides');
    await waitFor(() => $('status').textContent.startsWith('等待对方接入'));
    assert.equal($('status').textContent, `等待对方接入。首次连接请与对方核对确认码 ${transport.confirmationCode(request.nonce)}。`);
    assert.equal($('key').value, '', 'the key leaves the field once the request is out');

    const turn = { urls: 'turn:turn.example.com:3478', username: 'u', credential: 'c' };
    await handshake.sendOffer(room, offerFor(request.nonce, { ice: [turn], relayOnly: true, unattended: true, reconnect: 1 }));
    const answer = await handshake.readAnswer(room, request.nonce);
    const peer = page.peers[peersBefore];
    assert.deepEqual(peer.configuration, { iceServers: [turn], iceTransportPolicy: 'relay' });
    assert.equal(peer.remoteDescription.sdp, 'v=0 host offer');
    assert.equal(answer.sdp, peer.localDescription.sdp);
    assert.equal(answer.proof, undefined, 'an invitation is not signed');
    assert.equal($('session').hidden, false);

    // The host's channels: the known ones are kept, an unknown one is closed.
    const channels = ['session-v1', 'files-v1', 'screen-v0'].map((label) => peer.deliver(label));
    assert.deepEqual(channels.map((c) => c.readyState), ['connecting', 'connecting', 'closed']);
    peer.setState('connected');
    assert.deepEqual(statusOf('session-status'), { text: '已连接 · 受信任设备', error: false });

    channels[0].close();
    await waitFor(() => !connect.connecting());
    assert.deepEqual(statusOf('status'), { text: '共享方已结束会话。', error: false });
    assert.equal(peer.closed, true, 'the end closes the peer');
    assert.equal(channels[1].readyState, 'closed', 'and with it its channels');
    await room.remove();
  });

  test('cancel while the host is silent ends the attempt and its requests', async () => {
    const { invitation, room } = await hostRoom();
    submit(invitation);
    await handshake.readRequest(room);
    await waitFor(() => $('status').textContent.startsWith('等待对方接入'));
    $('cancel').click();
    assert.equal(connect.connecting(), false);
    assert.deepEqual(statusOf('status'), { text: '会话已结束。', error: false });
    await room.remove();
  });
});

describe('each failure leaves its text', () => {
  const mismatch = '连接响应与当前请求不匹配。';
  // Each case: what the key is, how the host answers the request (null: it never sees one), the text.
  const cases = [
    { name: 'no credential', key: () => 'RD1.too-short', text: '请输入完整的 RD1 邀请或 RD2 长期配对码。' },
    { name: 'a pair code by hand', manual: true, key: () => `RD2.${random(16)}.${random(32)}`,
      text: '手动连接请使用共享方生成的一次性 RD1 邀请。' },
    { name: 'a room nobody made', key: () => transport.newInvitation(), text: '邀请不存在、已过期，或信令地址不正确。' },
    { name: 'an unreachable relay', address: 'http://127.0.0.1:9', key: () => transport.newInvitation(),
      text: '连接请求未完成。请点「检测信令服务」。若服务不可达，可与共享方改用「手动交换连接信息」。' },
    { name: 'an offer for another request', host: (room) => handshake.sendOffer(room, offerFor(handshake.newNonce())), text: mismatch },
    { name: 'an offer without a description', host: (room, nonce) => room.send('offer', { nonce }), text: mismatch },
    { name: 'relayed paths only, without TURN', host: (room, nonce) => handshake.sendOffer(room, offerFor(nonce, { relayOnly: true })),
      text: '共享端选择了只用中继，但没有提供 TURN 配置。' },
    { name: 'a denial', host: (room) => room.send('denied', {}), text: '共享端本次只接受已登记的 Windows 控制端。' },
    { name: 'a message out of turn', host: (room, nonce) => room.send('answer', { nonce }), text: '邀请已经处理，请重新生成。' },
  ];
  for (const { name, key, address, manual, host, text } of cases) {
    test(name, async () => {
      let room = null;
      let invitation = key?.();
      if (host) ({ invitation, room } = await hostRoom());
      submit(invitation, { address, manual });
      if (host) await host(room, (await handshake.readRequest(room)).nonce);
      await ended(text);
      await room?.remove();
    });
  }

  test('the peer fails or closes', async () => {
    for (const [state, text] of [
      ['failed', '双方已交换画面连接信息，但本次未能直连，也未配置媒体中继。请在共享端的「网络设置」中填写并测试 TURN，再生成新邀请。'],
      ['closed', '本次画面连接已关闭。如需继续，请重新发起连接。'],
    ]) {
      const { invitation, room } = await hostRoom();
      submit(invitation);
      const { nonce } = await handshake.readRequest(room);
      await handshake.sendOffer(room, offerFor(nonce));
      await handshake.readAnswer(room, nonce);
      page.peers.at(-1).setState(state);
      await ended(text);
      await room.remove();
    }
  });
});

describe('the attempt\'s time limit', () => {
  // Two hours in the product; made short in this page's copy, so a silent host runs it out here.
  before(async () => {
    closeViewer();
    await openViewer({ 'relay-clients.mjs': [['export const invitationLimit = 7200000;', 'export const invitationLimit = 1000;']] });
  });

  // Wherever the limit finds the attempt (the request on its way, or the offer awaited), this is its text.
  test('a host that never answers', async () => {
    const { invitation, room } = await hostRoom();
    submit(invitation);
    await ended('连接请求已超时，请重新发起。');
    await room.remove();
  });
});
