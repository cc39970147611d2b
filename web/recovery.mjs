// Recovery of an established session after a network blip. When the peer connection drops while the
// session goes on, the host restarts ICE unless the connection is back within 3 s: a new offer travels
// through the session's own relay room, sealed under the room's keys and numbered after the original
// exchange, and the viewer answers it the same way.
// Both sides give up 20 s after they noticed the drop, and the session then ends as it always did.
//
// Both pages must say they can do this: the viewer puts `reconnect` into its "request", the host into its
// "offer". A page without it never sends the member and ignores it, so it keeps the old behaviour: the host
// deletes the room once the answer is applied and a lost path ends the session. With it, the host keeps the
// room until the session ends; once the room's lifetime is over the relay answers "room unavailable" and a
// drop ends the session at once. Each side may post four messages into a room over its whole life, and the
// first exchange used three, so at most two recoveries fit into one session.
//
// A restart cannot hand the session to someone else: the answer must carry the session's nonce, and the
// media and channels stay encrypted under the keys of the first DTLS handshake, which an ICE restart keeps.
import { timeLimit } from './transport.mjs?v=media4';
import { peerState } from './peer.mjs?v=media4';

// Value of the `reconnect` member in "request" and "offer": the version of this exchange.
export const reconnectVersion = 1;

const recoveryWindow = 20000;
// A single relay request while the path may still be down: a connection that died with the path must not
// hold the whole window, so each try is cut short and made again.
const tryLimit = 4000;
const retryPause = 500;
// Candidates are gathered anew for a restart; what has been found by then goes out.
const gatherLimit = 5000;
// A blip the connection gets over by itself within this time needs no restart (and spends no messages).
const settleLimit = 3000;
const roomMessages = 4;

const restart = 'restart';               // host → viewer: { nonce, description }
const restartAnswer = 'restart-answer';  // viewer → host: { nonce, description }

const transient = (error) => ['TypeError', 'AbortError', 'TimeoutError'].includes(error?.name);

function pause(ms, signal) {
  return new Promise((resolve) => {
    const timer = setTimeout(done, ms);
    function done() {
      clearTimeout(timer);
      signal.removeEventListener('abort', done);
      resolve();
    }
    signal.addEventListener('abort', done, { once: true });
  });
}

// One room step, made again after network failures and time-outs until the window closes. A refusal of
// the relay (the room is gone, its message limit reached) ends the recovery at once.
async function retried(room, window, step) {
  for (;;) {
    const attempt = timeLimit(window, tryLimit);
    room.abortWith(attempt.signal);
    try {
      return await step();
    } catch (error) {
      if (window.aborted || !transient(error)) throw error;
    } finally {
      attempt.dispose();
    }
    await pause(retryPause, window);
    if (window.aborted) throw new DOMException('recovery window closed', 'AbortError');
  }
}

// Sets the local description and waits a short while for its candidates.
async function gathered(peer, description, window) {
  await peer.setLocalDescription(description);
  if (peer.iceGatheringState !== 'complete') {
    const limit = timeLimit(window, gatherLimit);
    await new Promise((resolve) => {
      const done = () => {
        peer.removeEventListener('icegatheringstatechange', onState);
        limit.signal.removeEventListener('abort', done);
        resolve();
      };
      const onState = () => {
        if (peer.iceGatheringState === 'complete') done();
      };
      peer.addEventListener('icegatheringstatechange', onState);
      limit.signal.addEventListener('abort', done, { once: true });
      onState();
    });
    limit.dispose();
  }
  if (window.aborted) throw new DOMException('recovery window closed', 'AbortError');
  const { type, sdp } = peer.localDescription;
  return { type, sdp };
}

function described(data, nonce, type) {
  const description = data && typeof data === 'object' ? data.description : null;
  if (data?.nonce !== nonce || !description || description.type !== type || typeof description.sdp !== 'string') {
    throw new Error('restart does not belong to this session');
  }
  return description.sdp;
}

// Whether the connection is back within the settle time.
async function settles(peer, window) {
  const limit = timeLimit(window, settleLimit);
  try {
    await connectedWithin(peer, limit.signal);
    return true;
  } catch {
    return false;
  } finally {
    limit.dispose();
  }
}

// Each sets `used` once a message of the exchange has passed through the room.
async function offerRestart(peer, room, nonce, window, progress) {
  if (await settles(peer, window)) return;
  const description = await gathered(peer, await peer.createOffer({ iceRestart: true }), window);
  await retried(room, window, () => room.send(restart, { nonce, description }));
  progress.used = true;
  const sdp = described(await retried(room, window, () => room.next(restartAnswer)), nonce, 'answer');
  await peer.setRemoteDescription({ type: 'answer', sdp });
}

async function answerRestart(peer, room, nonce, window, progress) {
  const offer = await retried(room, window, () => room.next(restart));
  progress.used = true;
  const sdp = described(offer, nonce, 'offer');
  await peer.setRemoteDescription({ type: 'offer', sdp });
  const description = await gathered(peer, await peer.createAnswer(), window);
  await retried(room, window, () => room.send(restartAnswer, { nonce, description }));
}

function connectedWithin(peer, window) {
  return new Promise((resolve, reject) => {
    const check = () => {
      if (peerState(peer) === 'connected') finish(resolve);
    };
    const stop = () => finish(() => reject(new DOMException('recovery window closed', 'AbortError')));
    function finish(settle) {
      peer.removeEventListener('connectionstatechange', check);
      peer.removeEventListener('iceconnectionstatechange', check);
      window.removeEventListener('abort', stop);
      settle();
    }
    peer.addEventListener('connectionstatechange', check);
    peer.addEventListener('iceconnectionstatechange', check);
    window.addEventListener('abort', stop, { once: true });
    if (window.aborted) stop();
    else check();
  });
}

// Whether both pages said they can recover: the viewer's request and the host's offer carry `reconnect`.
export function recoverable(data) {
  return data?.reconnect === reconnectVersion;
}

// The `recover` hook of watchPeer for one side of a session whose pages both recover. `offerer` is true for
// the host, which restarts; the viewer answers. `started` runs when a recovery begins (the host lets go of
// held input, the viewer shows the state). The hook answers whether it takes the drop over; it calls
// `giveUp` when the path does not come back within the window, and declines drops once the room can carry
// no further exchange or an exchange was left half done (the two sides might no longer agree on the room's
// messages).
export function recovery({ peer, room, nonce, abort, offerer, started }) {
  let running = false;
  let spent = false;
  return (state, giveUp) => {
    if (running) return true;
    if (spent || abort.aborted || room.written >= roomMessages || room.read >= roomMessages) return false;
    running = true;
    started();
    const window = timeLimit(abort, recoveryWindow);
    const progress = { used: false };
    (offerer ? offerRestart : answerRestart)(peer, room, nonce, window.signal, progress)
      .then(() => connectedWithin(peer, window.signal))
      .catch(async () => {
        if (progress.used) spent = true;
        if (abort.aborted) return;
        if (peerState(peer) !== 'connected') {
          giveUp();
          return;
        }
        // The path came back by itself and the exchange did not finish: an offer or answer left pending is
        // withdrawn so the connection goes on as it is.
        if (peer.signalingState !== 'stable') await peer.setLocalDescription({ type: 'rollback' }).catch(() => {});
      })
      .finally(() => {
        running = false;
        window.dispose();
      });
    return true;
  };
}
