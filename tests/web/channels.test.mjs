// The channel table and both sides' use of it, on stand-in peer connections.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { acceptChannels, channels, openChannels } from '../../web/channels.mjs';
import { peerPair, FakePeerConnection } from '../support/rtc.mjs';

test('the table: the specified labels first, in the order the host creates them; labels and kinds unique', () => {
  assert.deepEqual(channels.slice(0, 4).map((row) => row.label), ['session-v1', 'input-v1', 'files-v1', 'clipboard-v1']);
  assert.equal(new Set(channels.map((row) => row.label)).size, channels.length);
  assert.equal(new Set(channels.map((row) => row.kind)).size, channels.length);
  assert.ok(Object.isFrozen(channels) && channels.every(Object.isFrozen));
});

// Binders that record which end of which channel they got, and in which state.
function recorder(kinds) {
  const bound = [];
  const binders = {};
  for (const kind of kinds) binders[kind] = (channel) => bound.push([channel.label, channel.readyState]);
  return { bound, binders };
}

test('the host creates only the allowed channels, in table order; the viewer binds each as it arrives', () => {
  const cases = [
    { allowed: ['session'], labels: ['session-v1'] },
    { allowed: ['session', 'clipboard', 'input'], labels: ['session-v1', 'input-v1', 'clipboard-v1'] },
    { allowed: ['session', 'input', 'files', 'clipboard'], labels: ['session-v1', 'input-v1', 'files-v1', 'clipboard-v1'] },
  ];
  for (const { allowed, labels } of cases) {
    const { offerer, answerer, connect } = peerPair();
    const host = recorder(allowed);
    // A kind the session does not allow comes as a false binder, as the host page passes it.
    openChannels(offerer, { ...Object.fromEntries(channels.map((row) => [row.kind, false])), ...host.binders });
    assert.deepEqual(offerer.channels.map((c) => c.label), labels);
    assert.deepEqual(host.bound, labels.map((label) => [label, 'connecting']));

    const viewer = recorder(channels.map((row) => row.kind));
    acceptChannels(answerer, new AbortController().signal, viewer.binders);
    connect();
    // Rows bound once open are bound open; the others as they arrived (here: before their open event).
    const expected = labels.map((label) => [label, channels.find((row) => row.label === label).whenOpen ? 'open' : 'connecting']);
    assert.deepEqual(viewer.bound.sort(), expected.sort(), allowed.join());
  }
});

test('the viewer closes repeated, unknown and unbound labels, and every channel once its session ended', () => {
  const peer = new FakePeerConnection();
  const abort = new AbortController();
  const { bound, binders } = recorder(['session', 'input', 'clipboard']);
  acceptChannels(peer, abort.signal, binders);

  const session = peer.deliver('session-v1');
  const again = peer.deliver('session-v1');
  const unknown = peer.deliver('screen-v0');
  const files = peer.deliver('files-v1');   // no binder given: this page does not take files
  assert.deepEqual(bound, [['session-v1', 'connecting']]);
  assert.deepEqual([session, again, unknown, files].map((c) => c.readyState), ['connecting', 'closed', 'closed', 'closed']);

  // A channel that waits for its open event is not bound when the session ended meanwhile.
  const input = peer.deliver('input-v1');
  abort.abort();
  input.open();
  const late = peer.deliver('clipboard-v1');
  assert.deepEqual(bound, [['session-v1', 'connecting']]);
  assert.equal(late.readyState, 'closed');
});

test('a channel that is already open when it arrives is bound at once', () => {
  const peer = new FakePeerConnection();
  const { bound, binders } = recorder(['input']);
  acceptChannels(peer, new AbortController().signal, binders);
  const channel = peer.createDataChannel('input-v1');
  channel.readyState = 'open';
  peer.dispatchEvent(Object.assign(new Event('datachannel'), { channel }));
  assert.deepEqual(bound, [['input-v1', 'open']]);
});
