// Turns an approved request into a running session: the captured picture (or, unattended, a canvas fed
// with native frames, or the program's own stream of screen changes where both ends speak it), the native
// remote-control session and its renewal, the offer/answer exchange and, where both pages recover from
// network blips, the room kept for it. The peer connection itself is made in host-negotiate.mjs.
import { $, status } from './page.mjs?v=media4';
import { base64, localDescription } from './transport.mjs?v=media4';
import { native } from './host-native.mjs';
import { errorText } from './host-session.mjs';
import { checkDevice } from './host-devices.mjs';
import { pumpFrames } from './host-frames.mjs';
import { adaptCapture, capEncoder, freshTurn, negotiate } from './host-negotiate.mjs';
import { reconnectVersion, recovery } from './recovery.mjs';
import { answerChallenge, readAnswer, sendOffer } from './handshake.mjs';
import { screenVersion } from './screen-wire.mjs';

const stopTracks = (stream) => {
  for (const track of stream?.getTracks() ?? []) track.stop();
};

// `capture` resolves to the stream to send, or to null when the screen goes as the program's stream of
// changes (`session.screen`).
export async function connectSession(session, capture) {
  try {
    const stream = await session.guard(capture, stopTracks);
    if (session.handshake.aborted) {
      stopTracks(stream);
      session.close('邀请已过期。', true);
      return;
    }
    session.stream = stream;
    const track = stream ? stream.getVideoTracks()[0] : null;
    if (stream && !track) throw new Error('未收到屏幕画面。');
    // Input lands on the whole of the one monitor, so control needs that very surface.
    if (track && !session.unattended && session.control && track.getSettings().displaySurface !== 'monitor') {
      throw new Error('控制模式需要选择整个屏幕。');
    }
    if (track) {
      track.contentHint = 'detail';
      track.addEventListener('ended', () => session.close('屏幕共享已停止。'));
    }

    session.id = base64(crypto.getRandomValues(new Uint8Array(16)));
    if (!session.unattended) {
      // A start that lands after the end is stopped again (the end's own stop may have come first).
      await session.guard(native('start', { id: session.id, control: session.control }),
        () => native('stop', { id: session.id }).catch(() => {}));
      renewInput(session);
    }
    $('approval').hidden = true;
    status('share-status', '正在建立加密会话…');

    await session.guard(freshTurn(session));
    const peer = negotiate(session);
    const description = await session.guard(localDescription(peer, await peer.createOffer(), session.handshake));
    if (track) await session.guard(capEncoder(session, peer, track));
    await sendOffer(session.signal, {
      description,
      ice: session.ice,
      relayOnly: session.relayOnly,
      nonce: session.nonce,
      unattended: session.unattended,
      reconnect: session.reconnect ? reconnectVersion : 0,
      // Windows takes Ctrl+Alt+Del only from a real keyboard (injected keys never reach the secure desktop);
      // an X session receives it like any other keys. The viewer offers the key only where it works.
      ctrlAltDel: !/Windows/.test(navigator.userAgent),
      screen: session.screen ? screenVersion : 0,
    });
    // By hand, the encrypted session waits for the person: say what they have to do.
    if (session.manual && !session.ended) status('share-status', '把上方的共享应答发给对方，再粘贴对方发来的连接回执。');
    const answer = await session.guard(readAnswer(session.signal, session.nonce));
    // No picture or input reaches a device before its identity checks have passed.
    if (session.unattended || session.enroll) {
      await session.guard(checkDevice(session, answerChallenge(session.invitation, session.nonce, answer)));
      if (session.unattended) renewInput(session);
    }
    await session.guard(peer.setRemoteDescription({ type: 'answer', sdp: answer.sdp }));
    if (session.screen) {
      // the "screen-v1" channel starts the stream once it opens
    } else if (session.unattended) {
      pumpFrames(session, track);
    } else {
      adaptCapture(session, peer, track);
    }
    session.limit.dispose();
    session.used = true;
    if (session.reconnect) keepForRecovery(session, peer);
    else session.signal.remove().catch(() => {});
  } catch (error) {
    if (session.ended) return;
    const message = error?.name === 'NotAllowedError' ? '屏幕共享已取消。' : errorText(error);
    session.close(message, true, session.unattended, 1500);
  }
}

// Both pages recover from network blips: the room stays for the restarts until the session ends.
function keepForRecovery(session, peer) {
  session.roomKept = true;
  session.recovery = recovery({
    peer,
    room: session.signal,
    nonce: session.nonce,
    abort: session.abortSignal,
    offerer: true,
    started: () => {
      session.releaseInput?.();
      status('share-status', '连接中断，正在恢复');
    },
  });
}

export function renewInput(session) {
  let pending = false;
  const timer = setInterval(async () => {
    if (pending) return;
    pending = true;
    try {
      await native('renew', { id: session.id });
    } catch {
      session.close('本次共享已结束。', false, session.unattended, 0);
    } finally {
      pending = false;
    }
  }, 500);
  session.abortSignal.addEventListener('abort', () => clearInterval(timer), { once: true });
}
