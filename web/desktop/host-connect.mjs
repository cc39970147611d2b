// Turns an approved request into a running session: the captured picture (or, unattended, a canvas fed
// with native frames, or the program's own stream of screen changes where both ends speak it), the native
// remote-control session and its renewal, the peer connection with its channels and encoder caps, and the
// offer/answer exchange.
import { $, status } from './page.mjs?v=media4';
import { watchPeer } from './peer.mjs?v=media4';
import { base64, hasTurn, localDescription, relayTurn } from './transport.mjs?v=media4';
import { fileChannel } from './files.mjs';
import { showPresence } from './host-presence.mjs';
import { native, refusal } from './host-native.mjs';
import { close, errorText, isCurrent } from './host-session.mjs';
import { bindInput } from './host-input.mjs';
import { bindClipboard } from './host-clipboard.mjs';
import { checkDevice } from './host-devices.mjs';
import { adaptFrameRate } from './host-framerate.mjs';
import { drawFrame, frameSource } from './host-frames.mjs';
import { pace } from './host-pacer.mjs';
import { reconnectVersion, recovery } from './recovery.mjs';
import { answerChallenge, readAnswer, sendOffer } from './handshake.mjs';
import { openChannels } from './channels.mjs';
import { forwardScreen, openScreenSocket } from './host-screen.mjs';
import { screenVersion } from './screen-wire.mjs';

const unattendedBitrate = 10000000;

// `capture` resolves to the stream to send, or to null when the screen goes as the program's stream of
// changes (`session.screen`).
export async function connectSession(session, capture) {
  try {
    const stream = await capture;
    if (!isCurrent(session) || session.handshake.aborted) {
      for (const track of stream?.getTracks() ?? []) track.stop();
      if (isCurrent(session)) close('邀请已过期。', true);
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
      track.addEventListener('ended', () => {
        if (isCurrent(session)) close('屏幕共享已停止。');
      });
    }

    session.id = base64(crypto.getRandomValues(new Uint8Array(16)));
    if (!session.unattended) {
      await native('start', { id: session.id, control: session.control });
      if (!isCurrent(session)) {
        native('stop', { id: session.id }).catch(() => {});
        return;
      }
      renewInput(session);
    }
    $('approval').hidden = true;
    status('share-status', '正在建立加密会话…');

    await freshTurn(session);
    if (!isCurrent(session)) return;
    const peer = negotiate(session);
    const description = await localDescription(peer, await peer.createOffer(), session.handshake);
    if (!isCurrent(session)) return;
    if (track) await capEncoder(session, peer, track);
    if (!isCurrent(session)) return;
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
    if (session.manual && isCurrent(session)) status('share-status', '把上方的共享应答发给对方，再粘贴对方发来的连接回执。');
    const answer = await readAnswer(session.signal, session.nonce);
    if (!isCurrent(session)) return;
    const challenge = answerChallenge(session.invitation, session.nonce, answer);
    // No picture or input reaches a device before its identity checks have passed.
    if (session.unattended || session.enroll) {
      await checkDevice(session, challenge);
      if (!isCurrent(session)) return;
      if (session.unattended) renewInput(session);
    }
    await peer.setRemoteDescription({ type: 'answer', sdp: answer.sdp });
    if (!isCurrent(session)) return;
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
    if (!isCurrent(session)) return;
    const message = error?.name === 'NotAllowedError' ? '屏幕共享已取消。' : errorText(error);
    close(message, true, session.unattended, 1500);
  }
}

// Both pages recover from network blips: the room stays for the restarts until the session ends.
function keepForRecovery(session, peer) {
  session.roomKept = true;
  session.recover = recovery({
    peer,
    room: session.signal,
    nonce: session.nonce,
    abort: session.abort.signal,
    offerer: true,
    started: () => {
      session.releaseInput?.();
      status('share-status', '连接中断，正在恢复');
    },
  });
}

// The relay's credentials as of now, in place of any fetched earlier: the viewer gets them in the offer
// and uses them later still. Where the relay offers none this time, the list stays as it was.
async function freshTurn(session) {
  if (!session.relayTurn) return;
  const offered = await relayTurn(session.address, { createKey: session.createKey, signal: session.handshake });
  if (offered.length) session.ice = [...session.ice.filter((entry) => !hasTurn([entry])), ...offered];
}

// A display capture follows the machine's spare CPU within the preset's frame rate (the canvas of an
// unattended session has its own pacing).
function adaptCapture(session, peer, track) {
  const sender = peer.getSenders().find((candidate) => candidate.track === track);
  if (sender) adaptFrameRate(track, sender, session.quality, session.abort.signal);
}

async function capEncoder(session, peer, track) {
  const sender = peer.getSenders().find((candidate) => candidate.track === track);
  if (!sender) return;
  const parameters = sender.getParameters();
  const encoding = parameters.encodings?.[0];
  if (!encoding) return;
  encoding.maxFramerate = session.captureFPS || session.quality.fps;
  encoding.maxBitrate = session.unattended
    ? Math.min(session.quality.bitrate, unattendedBitrate)
    : session.quality.bitrate;
  parameters.degradationPreference = 'balanced';
  try {
    await sender.setParameters(parameters);
  } catch {
    // the browser keeps its own caps
  }
}

export function negotiate(session) {
  const peer = new RTCPeerConnection({
    iceServers: session.ice,
    iceTransportPolicy: session.relayOnly ? 'relay' : 'all',
  });
  session.peer = peer;
  watchPeer(peer, session.abort.signal, (text, state) => {
    if (!isCurrent(session)) return;
    status('share-status', state === 'connected' ? '会话已连接 · 正在共享屏幕' : text);
    if (state === 'connected') showPresence(session);
    if (session.unattended) $('unattended-banner').textContent = '无人值守共享进行中 · 可在本机立即停止';
  }, (text) => {
    if (isCurrent(session)) close(text, true, session.unattended, 1500);
  }, session.manual ? 180000 : 35000, (state, giveUp) => session.recover?.(state, giveUp) ?? false);

  for (const track of session.stream?.getTracks() ?? []) peer.addTrack(track, session.stream);
  openChannels(peer, {
    session: (channel) => {
      session.controlChannel = channel;
      channel.addEventListener('close', () => {
        if (isCurrent(session)) close('控制方已断开。', false, true);
      });
    },
    input: session.control && ((channel) => bindInput(channel, session)),
    files: session.files && ((channel) => fileChannel(channel, session.abort.signal)),
    clipboard: session.clipboard && ((channel) => bindClipboard(channel, session)),
    screen: session.screen && ((channel) => streamScreen(channel, session)),
  });
  return peer;
}

export function renewInput(session) {
  let pending = false;
  const timer = setInterval(async () => {
    if (pending) return;
    pending = true;
    try {
      await native('renew', { id: session.id });
    } catch {
      if (isCurrent(session)) close('本次共享已结束。', false, session.unattended, 0);
    } finally {
      pending = false;
    }
  }, 500);
  session.abort.signal.addEventListener('abort', () => clearInterval(timer), { once: true });
}

// The box the program fits its picture into: the preset's size, within what the program captures at most.
export const nativeBox = (quality) => ({ width: Math.min(quality.width, 1920), height: Math.min(quality.height, 1080) });

// The screen as the program's stream of changes, from the moment the viewer's channel opens (the native
// session runs by then in both kinds of session) until the session ends. No browser capture, and so no
// sharing bar of the browser's, is involved: the window's own title and presence line say who is watching.
function streamScreen(channel, session) {
  const abort = session.abort.signal;
  channel.addEventListener('open', async () => {
    if (!isCurrent(session)) return;
    const { width, height } = nativeBox(session.quality);
    const socket = await openScreenSocket(session.screenOffer, session.id, width, height);
    if (!isCurrent(session)) {
      socket?.close();
      return;
    }
    if (!socket) {
      close(session.unattended ? '本机桌面不可共享，免确认会话已停止。' : refusal('screen'), true);
      return;
    }
    forwardScreen(socket, channel, abort, () => {
      if (isCurrent(session)) close('本次共享已结束。', false, session.unattended, 0);
    });
  }, { once: true });
}

// The unattended picture: native JPEG frames drawn onto a canvas whose capture stream is shared.
export function captureCanvas(session) {
  const box = nativeBox(session.quality);
  session.captureWidth = box.width;
  session.captureHeight = box.height;
  session.captureFPS = Math.min(session.quality.fps, 24);
  const canvas = document.createElement('canvas');
  canvas.width = session.captureWidth;
  canvas.height = session.captureHeight;
  session.canvas = canvas;
  return canvas.captureStream(session.captureFPS);
}

// Chromium's canvas track sends a frame only when the canvas was drawn on (asking for one does nothing
// on an unchanged canvas): one frame per change. The encoder may drop that very frame (its rate control
// after a large one) or send it coarse, and with no frame after it the viewer keeps the old or coarse
// picture until the next change, seconds later on a still screen. So after each change the picture is sent
// again at the capture rate for a while: a dropped frame is made good, a coarse one sharpens. A transparent
// pixel marks the canvas drawn without changing it (no read back).
const settleMs = 1000;

function settleFrames(context, track, period, abort) {
  let until = 0, running = false;
  return () => {
    until = performance.now() + settleMs;
    if (running) return;
    running = true;
    (async () => {
      try {
        while (!abort.aborted && performance.now() < until) {
          await pace(period);
          if (abort.aborted) break;
          context.fillStyle = 'rgba(0, 0, 0, 0)';
          context.fillRect(0, 0, 1, 1);
          track.requestFrame?.();
        }
      } finally {
        running = false;
      }
    })();
  };
}

// One frame request is in flight at a time. The next one is asked for as soon as the pacing allows and
// the previous answer has fully arrived, while that answer is still being decoded and drawn, so the
// desktop's capture and the page's decode overlap instead of adding up. Frames come by change where the
// program offers it (host-frames.mjs); an unchanged screen draws nothing.
export async function pumpFrames(session, track) {
  const abort = session.abort.signal;
  const canvas = session.canvas;
  const period = 1000 / session.captureFPS;
  const source = frameSource(session, abort);
  const request = () => {
    const started = performance.now();
    const answer = source.fetch();
    answer.catch(() => {});  // awaited below; this only keeps an early failure from counting as unhandled
    return { started, answer };
  };
  try {
    const context = canvas.getContext('2d', { alpha: false });
    const settle = settleFrames(context, track, period, abort);
    let frame = request();
    while (frame) {
      const answer = await frame.answer;
      const wait = Math.max(0, period - (performance.now() - frame.started));
      const next = pace(wait).then(() => (abort.aborted ? null : request()));
      if (answer) {
        if (!(await drawFrame(answer, canvas, context, abort))) return;
        track.requestFrame?.();
        settle();
      }
      frame = await next;
    }
  } catch {
    // fall through: an abort ends the loop just like a failure
  }
  if (isCurrent(session)) close('本机桌面不可共享，免确认会话已停止。', true);
}
