// The connect form and the viewer's handshake: turns an invitation, a pair code or a device link into a
// WebRTC session with the host, hands the host's channels to the input and file modules, and ends the
// session on any failure, cancel or page hide.
import {
  publicSignal,
  invitationLimit,
  credentialKind,
  unlockBookmark,
  confirmationCode,
  endpoint as relayOrigin,
  timeLimit,
  Signal,
  PairTicket,
  localDescription,
} from './transport.mjs?v=media4';
import { readOffer, sendAnswer, sendRequest } from './handshake.mjs';
import { ViewerSession } from './viewer-session.mjs';
import { acceptChannels } from './channels.mjs';
import { fileChannel } from './files.mjs';
import { $, status, trackLocalAddress, compatibilityIssue } from './page.mjs?v=media4';
import { peerState, watchPeer } from './peer.mjs?v=media4';
import { reconnectVersion, recoverable, recovery } from './recovery.mjs';
import { bindInput } from './input.mjs?v=media4';
import { bindClipboard } from './clipboard.mjs?v=media4';
import { savePairedDevice, signPairedDevice, updateRemember } from './saved.mjs?v=media4';
import { showSession, showTrack, hideSession, showCode, watchStats, showScreenStream } from './screen.mjs?v=media4';
import { screenVersion, viewerEncodings } from './screen-wire.mjs';

const networkFailure = '连接请求未完成。请点「检测信令服务」。若服务不可达，可与共享方改用「手动交换连接信息」。';

let session = null;            // the ViewerSession while an attempt or a session runs
let deviceBookmark = null;     // sealed device link from the address

const form = $('connect');
const submitButton = form.querySelector('button[type="submit"]');

// The loopback hint of the relay field, made once.
export const updateEndpointHint = trackLocalAddress($('endpoint'), $('endpoint-hint'));

// The page was opened by a device link: the sealed pair code replaces the key field.
export function useDeviceLink(bookmark) {
  deviceBookmark = bookmark;
}

export function connecting() {
  return Boolean(session);
}

// Starts an attempt as if the person had typed the address and the key and pressed connect.
export function connectTo(address, key) {
  $('endpoint').value = address;
  updateEndpointHint();
  $('key').value = key;
  submitButton.click();
}

function setReveal(visible) {
  const key = $('key');
  key.type = visible ? 'text' : 'password';
  const text = visible ? '隐藏' : '显示';
  $('reveal').textContent = text;
  $('reveal').setAttribute('aria-label', `${text}密钥`);
}

function end(message, error = false) {
  if (!session) return;
  const ending = session;
  session = null;
  ending.end();
  hideSession();
  submitButton.disabled = false;
  $('cancel').hidden = true;
  $('mode-share').disabled = false;
  $('device-password').value = '';
  status('status', message, error);
}

// Ends the given attempt only while it is still the current one.
function endAttempt(attempt, message, error = false) {
  if (session === attempt) end(message, error);
}

async function connect(event) {
  event.preventDefault();
  if (session) return;
  const issue = compatibilityIssue();
  if (issue) {
    status('status', issue, true);
    return;
  }
  const attempt = new ViewerSession();
  session = attempt;
  const signal = attempt.abortSignal;
  submitButton.disabled = true;
  $('mode-share').disabled = true;
  $('cancel').hidden = false;
  setReveal(false);

  try {
    attempt.manual = !deviceBookmark && $('manual-control').checked;
    const manual = attempt.manual;
    attempt.address = manual ? publicSignal : relayOrigin($('endpoint').value);

    if (deviceBookmark) {
      const password = $('device-password').value;
      $('device-password').value = '';
      attempt.credential = await attempt.guard(unlockBookmark(deviceBookmark, password));
    } else {
      attempt.credential = $('key').value.trim();
    }
    const kind = credentialKind(attempt.credential);
    attempt.kind = kind;
    attempt.remember = kind === 'pair' && $('remember-peer').checked && Boolean(savePairedDevice);
    if (manual && kind !== 'invite') throw new Error('手动连接请使用共享方生成的一次性 RD1 邀请。');
    if (!kind) throw new Error('请输入完整的 RD1 邀请或 RD2 长期配对码。');
    status('status', kind === 'pair' ? '正在查找配对设备…' : '正在发送连接请求…');

    attempt.limit = timeLimit(signal, invitationLimit);
    attempt.handshake = attempt.limit.signal;
    attempt.invitation = attempt.credential;
    if (kind === 'pair') {
      const ticket = await PairTicket.open(attempt.address, attempt.credential);
      attempt.invitation = await attempt.guard(ticket.read(attempt.handshake));
    }

    const Client = manual ? (await attempt.guard(import('./manual.mjs?v=media4'))).ManualSignal : Signal;
    const room = await attempt.guard(Client.open(attempt.address, attempt.invitation, 1, attempt.handshake),
      (opened) => opened.finish?.());
    attempt.signal = room;
    // The time limit lets go of the attempt once it is over; the manual panel must still go with its end.
    if (manual) signal.addEventListener('abort', () => room.finish(), { once: true });

    const sign = kind === 'pair' && signPairedDevice ? signPairedDevice : null;
    // Through a relay room the page offers to recover from network blips; by hand there is no room for it.
    // A host that can send its screen as a stream of changes does so instead of a video track.
    const sent = await attempt.guard(sendRequest(room, {
      invitation: attempt.invitation, sign, reconnect: manual ? 0 : reconnectVersion, screen: screenVersion,
      screenEncodings: viewerEncodings,
    }));
    const nonce = sent.nonce;
    attempt.nonce = nonce;
    $('key').value = '';
    updateRemember();
    const code = confirmationCode(nonce);
    status('status', `等待对方接入。首次连接请与对方核对确认码 ${code}。`);
    showCode(code);

    const { offer, sdp, servers, relayOnly } = await attempt.guard(readOffer(room, nonce));
    attempt.offer = offer;

    const peer = new RTCPeerConnection({ iceServers: servers, iceTransportPolicy: relayOnly ? 'relay' : 'all' });
    attempt.peer = peer;
    signal.addEventListener('abort', () => peer.close(), { once: true });
    const stream = showSession(offer);
    peer.addEventListener('track', ({ track }) => {
      if (!signal.aborted) showTrack(stream, track);
    });

    // With recovery agreed, input made while the path is down is dropped rather than delivered late.
    const live = () => !attempt.recovery || peerState(peer) === 'connected';
    attempt.channels = acceptChannels(peer, signal, {
      session: (channel) => channel.addEventListener('close', () => {
        if (!signal.aborted) endAttempt(attempt, '共享方已结束会话。');
      }),
      input: (channel) => bindInput(channel, signal, live),
      files: (channel) => fileChannel(channel, signal),
      clipboard: (channel) => bindClipboard(channel, signal),
      screen: (channel) => showScreenStream(channel, signal),
    });

    let saved = false;
    watchPeer(peer, signal, (message, state) => {
      if (signal.aborted) return;
      const up = state === 'connected';
      if (manual && up) room.finish();
      status('session-status', up && offer.unattended === true ? '已连接 · 受信任设备' : message);
      if (up && attempt.remember && !saved) {
        saved = true;
        Promise.resolve()
          .then(() => savePairedDevice(attempt.address, attempt.credential))
          .catch(() => {
            if (!signal.aborted) status('session-status', '已连接 · 配对码保存失败', true);
          });
      }
    }, (message) => endAttempt(attempt, message, true), manual ? 180000 : 35000,
    (state, giveUp) => attempt.recovery?.(state, giveUp) ?? false);

    watchStats(peer, signal);

    await attempt.guard(peer.setRemoteDescription({ type: 'offer', sdp }));
    const answer = await attempt.guard(peer.createAnswer());
    const local = await attempt.guard(localDescription(peer, answer, attempt.handshake));
    await attempt.guard(sendAnswer(room, {
      invitation: attempt.invitation, nonce, description: local, sign: sent.proof ? sign : null,
    }));
    if (!manual && recoverable(offer)) {
      attempt.recovery = recovery({
        peer, room, nonce, abort: signal, offerer: false,
        started: () => status('session-status', '网络中断，正在重新连接…'),
      });
    }
  } catch (error) {
    if (attempt.ended) return;
    endAttempt(attempt, failureText(error, attempt), true);
  } finally {
    attempt.limit?.dispose();
  }
}

// What a failed attempt shows: its own time limit, a network failure, or the failure's own text.
function failureText(error, attempt) {
  if (attempt.limit?.expired) return '连接请求已超时，请重新发起。';
  if (error?.name === 'TypeError' || error?.name === 'AbortError') return networkFailure;
  return error?.message || String(error);
}

// A paste of two lines, a relay address and a credential, fills both fields at once.
function twoLinePaste(event) {
  const text = (event.clipboardData?.getData('text') || '').trim();
  const lines = text.split(/\r?\n/);
  if (lines.length !== 2 || !credentialKind(lines[1])) return;
  let origin;
  try {
    origin = relayOrigin(lines[0]);
  } catch {
    return;
  }
  event.preventDefault();
  $('endpoint').value = origin;
  $('key').value = lines[1];
  updateEndpointHint();
  updateRemember();
}

export function bindConnect() {
  form.addEventListener('submit', connect);
  $('key').addEventListener('paste', twoLinePaste);
  $('endpoint').addEventListener('paste', twoLinePaste);
  $('key').addEventListener('input', updateRemember);
  $('reveal').addEventListener('click', () => setReveal($('key').type === 'password'));
  $('cancel').addEventListener('click', () => end('会话已结束。'));
  $('disconnect').addEventListener('click', () => end('会话已结束。'));
  window.addEventListener('pagehide', () => end('会话已结束。'));
}
