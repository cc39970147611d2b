// The request → offer → answer exchange of both pages, through a room of a real korvelin-signal process,
// and each check of it on its own.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSignal } from '../support/signal.mjs';
import { Signal, newInvitation } from '../../web/transport.mjs';
import * as handshake from '../../web/handshake.mjs';

let relay;
before(async () => {
  relay = await startSignal();
});
after(() => relay?.stop());

async function room() {
  const invitation = newInvitation();
  const host = await Signal.open(relay.origin, invitation, 0);
  await host.create('', false);
  const viewer = await Signal.open(relay.origin, invitation, 1);
  return { invitation, host, viewer };
}

// A signer that records what it signed and answers a proof naming the phase.
function signer() {
  const signed = [];
  const sign = async (challenge) => {
    signed.push(challenge);
    return { publicKey: 'device-key', signature: `signed ${challenge.phase}` };
  };
  return { signed, sign };
}

const offerOf = (nonce, fields = {}) => ({
  description: { type: 'offer', sdp: 'v=0 offer' }, ice: [], relayOnly: false, nonce, unattended: false, ...fields,
});
const turn = { urls: 'turn:turn.example.com:3478', username: 'user', credential: 'secret' };

describe('the exchange through a room', () => {
  test('a signed exchange: both proofs, the nonce, recovery and the screen stream offered on both sides', async () => {
    const { invitation, host, viewer } = await room();
    const { signed, sign } = signer();
    const sent = await handshake.sendRequest(viewer, { invitation, sign, reconnect: 1, screen: 1, screenEncodings: [5] });
    assert.match(sent.nonce, /^[A-Za-z0-9_-]{22}$/);
    assert.deepEqual(sent.proof, { publicKey: 'device-key', signature: 'signed request' });

    const request = await handshake.readRequest(host);
    assert.deepEqual(request, { version: 1, nonce: sent.nonce, proof: sent.proof, reconnect: 1, screen: 1, screenEncodings: [5] });

    await handshake.sendOffer(host, {
      description: { type: 'offer', sdp: 'v=0 host' }, ice: [turn], relayOnly: true, nonce: request.nonce,
      unattended: true, reconnect: 1, screen: 1,
    });
    const offer = await handshake.readOffer(viewer, sent.nonce);
    assert.equal(offer.sdp, 'v=0 host');
    assert.equal(offer.relayOnly, true);
    assert.deepEqual(offer.servers, [turn]);
    assert.deepEqual(Object.keys(offer.offer), ['description', 'ice', 'relayOnly', 'nonce', 'unattended', 'reconnect', 'screen']);
    assert.equal(offer.offer.screen, 1);

    const description = { type: 'answer', sdp: 'v=0 viewer' };
    await handshake.sendAnswer(viewer, { invitation, nonce: sent.nonce, description, sign });
    const answer = await handshake.readAnswer(host, request.nonce);
    assert.deepEqual(answer, { sdp: 'v=0 viewer', proof: { publicKey: 'device-key', signature: 'signed answer' } });
    assert.deepEqual(signed, [
      { invitation, nonce: sent.nonce, phase: 'request' },
      { invitation, nonce: sent.nonce, phase: 'answer', sdp: 'v=0 viewer' },
    ]);
    assert.deepEqual(handshake.answerChallenge(invitation, request.nonce, answer),
      { invitation, nonce: sent.nonce, phase: 'answer', sdp: 'v=0 viewer', proof: answer.proof });
    await host.remove();
  });

  test('an unsigned exchange without recovery or the stream carries neither proof, reconnect nor screen', async () => {
    const { invitation, host, viewer } = await room();
    const { nonce, proof } = await handshake.sendRequest(viewer, { invitation, screenEncodings: [5] });
    assert.equal(proof, null);
    assert.deepEqual(await handshake.readRequest(host), { version: 1, nonce }, 'no encodings without the stream');
    await handshake.sendOffer(host, offerOf(nonce));
    const { offer, servers, relayOnly } = await handshake.readOffer(viewer, nonce);
    assert.equal('reconnect' in offer, false);
    assert.equal('screen' in offer, false);
    assert.deepEqual([servers, relayOnly], [[], false]);
    await handshake.sendAnswer(viewer, { invitation, nonce, description: { type: 'answer', sdp: 'v=0' } });
    assert.deepEqual(await handshake.readAnswer(host, nonce), { sdp: 'v=0', proof: undefined });
    await host.remove();
  });

  test('an offer made for another request is refused', async () => {
    const { invitation, host, viewer } = await room();
    const { nonce } = await handshake.sendRequest(viewer, { invitation });
    await handshake.readRequest(host);
    await handshake.sendOffer(host, offerOf(handshake.newNonce()));
    await assert.rejects(handshake.readOffer(viewer, nonce), { message: handshake.mismatch });
    await host.remove();
  });
});

describe('each check', () => {
  const nonce = handshake.newNonce();
  test('nonces are fresh', () => {
    assert.notEqual(handshake.newNonce(), handshake.newNonce());
  });

  test('requests: only version 1', () => {
    for (const request of [null, {}, { version: 2, nonce }, { version: '1', nonce }]) {
      assert.throws(() => handshake.checkRequest(request), { message: handshake.incompatible }, JSON.stringify(request));
    }
    assert.deepEqual(handshake.checkRequest({ version: 1, nonce }), { version: 1, nonce });
  });

  test('offers: the nonce, the description, relayed paths only with TURN', () => {
    const cases = [
      [null, handshake.mismatch],
      ['offer', handshake.mismatch],
      [offerOf(handshake.newNonce()), handshake.mismatch],
      [offerOf(undefined), handshake.mismatch],
      [offerOf(nonce, { description: null }), handshake.mismatch],
      [offerOf(nonce, { description: 'v=0' }), handshake.mismatch],
      [offerOf(nonce, { description: { type: 'answer', sdp: 'v=0' } }), handshake.mismatch],
      [offerOf(nonce, { description: { type: 'offer', sdp: 7 } }), handshake.mismatch],
      [offerOf(nonce, { relayOnly: true }), handshake.turnMissing],
      [offerOf(nonce, { relayOnly: true, ice: [{ urls: 'stun:stun.example.com' }] }), handshake.turnMissing],
    ];
    for (const [offer, message] of cases) {
      assert.throws(() => handshake.checkOffer(offer, nonce), { message }, JSON.stringify(offer));
    }
    // A relay-only offer with TURN passes; `relayOnly` counts only when it is exactly true.
    assert.equal(handshake.checkOffer(offerOf(nonce, { relayOnly: true, ice: [turn] }), nonce).relayOnly, true);
    assert.equal(handshake.checkOffer(offerOf(nonce, { relayOnly: 'yes' }), nonce).relayOnly, false);
  });

  test('the servers of an offer: its first STUN and first TURN entry, nothing else', () => {
    const stun = { urls: 'stun:stun.example.com:3478' };
    const second = { urls: 'turn:other.example.com:3478', username: 'u', credential: 'c' };
    const ice = [null, { urls: ['turn:list.example.com'] }, { urls: 'http://x' }, turn, stun, second, { urls: 'stun:s2.example.com' }];
    assert.deepEqual(handshake.offerServers({ ice }), [stun, turn]);
    assert.deepEqual(handshake.offerServers({ ice: 'none' }), []);
  });

  test('answers: the nonce and the description', () => {
    const answer = (fields) => ({ nonce, description: { type: 'answer', sdp: 'v=0' }, ...fields });
    const refused = [null, answer({ nonce: handshake.newNonce() }), answer({ nonce: undefined }), answer({ description: null }),
      answer({ description: { type: 'offer', sdp: 'v=0' } }), answer({ description: { type: 'answer' } })];
    for (const value of refused) {
      assert.throws(() => handshake.checkAnswer(value, nonce), { message: handshake.mismatch }, JSON.stringify(value));
    }
    assert.deepEqual(handshake.checkAnswer(answer({ proof: 'p' }), nonce), { sdp: 'v=0', proof: 'p' });
  });
});
