// The peer connection of an approved request: its servers (the relay's TURN credentials fetched afresh),
// its tracks and channels (the screen stream's among them), the encoder's caps and, for a display capture, the frame rate that follows the
// machine's spare CPU.
import { $, status } from './page.mjs?v=media4';
import { watchPeer } from './peer.mjs?v=media4';
import { hasTurn, relayTurn } from './transport.mjs?v=media4';
import { openChannels } from './channels.mjs';
import { fileChannel } from './files.mjs';
import { showPresence } from './host-presence.mjs';
import { bindInput } from './host-input.mjs';
import { bindClipboard } from './host-clipboard.mjs';
import { adaptFrameRate } from './host-framerate.mjs';
import { streamScreen } from './host-screen.mjs';

const unattendedBitrate = 10000000;

// The relay's credentials as of now, in place of any fetched earlier: the viewer gets them in the offer
// and uses them later still. Where the relay offers none this time, the list stays as it was.
export async function freshTurn(session) {
  if (!session.relayTurn) return;
  const offered = await relayTurn(session.address, { createKey: session.createKey, signal: session.handshake });
  if (offered.length) session.ice = [...session.ice.filter((entry) => !hasTurn([entry])), ...offered];
}

// A display capture follows the machine's spare CPU within the preset's frame rate (the canvas of an
// unattended session has its own pacing).
export function adaptCapture(session, peer, track) {
  const sender = peer.getSenders().find((candidate) => candidate.track === track);
  if (sender) adaptFrameRate(track, sender, session.quality, session.abortSignal);
}

export async function capEncoder(session, peer, track) {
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
  watchPeer(peer, session.abortSignal, (text, state) => {
    if (session.ended) return;
    status('share-status', state === 'connected' ? '会话已连接 · 正在共享屏幕' : text);
    if (state === 'connected') showPresence(session);
    if (session.unattended) $('unattended-banner').textContent = '无人值守共享进行中 · 可在本机立即停止';
  }, (text) => session.close(text, true, session.unattended, 1500),
  session.manual ? 180000 : 35000, (state, giveUp) => session.recovery?.(state, giveUp) ?? false);

  for (const track of session.stream?.getTracks() ?? []) peer.addTrack(track, session.stream);
  session.channels = openChannels(peer, {
    session: (channel) => channel.addEventListener('close', () => session.close('控制方已断开。', false, true)),
    input: session.control && ((channel) => bindInput(channel, session)),
    files: session.files && ((channel) => fileChannel(channel, session.abortSignal)),
    clipboard: session.clipboard && ((channel) => bindClipboard(channel, session)),
    screen: session.screen && ((channel) => streamScreen(channel, session)),
  });
  return peer;
}
