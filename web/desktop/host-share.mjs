// The sharing flow: starting a share from the form, the wait cycle that publishes an invitation and reads
// the viewer's request, the approval box, and the invitation box's buttons.
import { $, status, compatibilityIssue } from './page.mjs?v=media4';
import {
  Signal, confirmationCode, endpoint, hasTurn, isLoopback, newInvitation, publicSignal, relayTurn, rtcServers, timeLimit,
} from './transport.mjs?v=media4';
import { native } from './host-native.mjs';
import { HostSession, close, errorText, host, onNextCycle, sleep } from './host-session.mjs';
import { callAttention, settleAttention } from './host-attention.mjs';
import { publicViewer } from './service.mjs?v=media4';
import { copyText } from './host-links.mjs';
import { connectSession } from './host-connect.mjs';
import { recoverable } from './recovery.mjs';
import { checkRequest } from './handshake.mjs';
import { captureConstraints } from './host-framerate.mjs';
import { preparePairing, publishTicket, withdrawTicket } from './host-pairing.mjs';
import { enrollChosen, prepareTrustRow, verifyRequest } from './host-devices.mjs';
import { superviseUnattended, unattendedDecision } from './host-unattended.mjs';
import { screenOffer } from './host-screen.mjs';
import { screenVersion } from './screen-wire.mjs';

// Capture bounds and encoder caps, keyed by the quality select's values.
export const quality = Object.freeze({
  efficient: { width: 1280, height: 720, fps: 30, bitrate: 4000000 },
  smooth: { width: 1920, height: 1080, fps: 60, bitrate: 12000000 },
  qhd: { width: 2560, height: 1600, fps: 60, bitrate: 22000000 },
  ultra: { width: 3840, height: 2160, fps: 60, bitrate: 35000000 },
  max: { width: 7680, height: 4320, fps: 60, bitrate: 100000000 },
});

const twoHours = 7200000;

export async function startShare(event) {
  event.preventDefault();
  if (host.waiting || host.current) return;
  const issue = compatibilityIssue();
  if (issue) {
    status('share-status', issue, true);
    return;
  }
  if (!navigator.mediaDevices?.getDisplayMedia) {
    status('share-status', '当前 WebView2 运行时缺少屏幕共享，请更新后重试。', true);
    return;
  }
  const settings = {};
  host.waiting = settings;
  $('confirm-reset').hidden = true;
  $('share-form').hidden = true;
  $('end-share').hidden = false;
  $('mode-control').disabled = true;

  await host.cleanupPending;
  if (host.waiting !== settings) return;
  try {
    settings.manual = $('manual-host').checked;
    settings.address = settings.manual ? publicSignal : endpoint($('share-endpoint').value);
    // The TURN password leaves the form as soon as it is read; it lives on only in the settings.
    const secret = $('turn-secret').value;
    $('turn-secret').value = '';
    const turn = $('turn').value.trim();
    settings.ice = rtcServers($('stun').value.trim(), turn, $('turn-user').value.trim(), secret);
    settings.relayOnly = $('relay-only').checked;
    settings.quality = quality[$('quality').value] || quality.smooth;
    settings.createKey = $('create-key').value.trim();
    $('create-key').value = '';
    // Without a TURN server of the host's own, the relay's short-lived credentials serve, when it offers
    // them; they are fetched again for each connection (host-connect.mjs), since they expire.
    settings.relayTurn = !settings.manual && !turn;
    if (settings.relayTurn && settings.relayOnly) {
      const offered = await relayTurn(settings.address, { createKey: settings.createKey });
      if (host.waiting !== settings) return;
      settings.ice = [...settings.ice, ...offered];
    }
    if (settings.relayOnly && !hasTurn(settings.ice)) throw new Error('选择「只用中继」前，请填写 TURN 地址、用户名和密码。');
    if ($('pair-mode').checked && !(await preparePairing(settings))) return;
  } catch (error) {
    if (host.waiting === settings) close(errorText(error), true);
    return;
  }
  waitForRequest(settings);
}

export async function waitForRequest(settings) {
  const session = HostSession.begin(settings);
  status('share-status', '正在准备安全连接…');
  const pairing = Boolean(settings.pairKey);
  try {
    session.invitation = newInvitation();
    if (settings.unattended && !(await superviseUnattended(session))) return;

    const Client = settings.manual ? (await session.guard(import('./manual.mjs?v=media4'))).ManualSignal : Signal;
    session.signal = await session.guard(Client.open(settings.address, session.invitation, 0, session.abortSignal),
      (room) => room.finish?.());
    const lifetime = await session.guard(session.signal.create(settings.createKey, pairing),
      () => session.signal.remove().catch(() => {}));
    session.limit = timeLimit(session.abortSignal, lifetime);
    session.handshake = session.limit.signal;
    session.signal.abortWith(session.handshake);
    session.handshake.addEventListener('abort', () => {
      if (!session.peer?.remoteDescription) session.close('邀请时间已到。', !pairing, true);
    }, { once: true });

    if (pairing) await publishTicket(session);

    $('invite-label').textContent = pairing ? '长期配对码 · 可反复使用'
      : lifetime === twoHours ? '一次性密钥 · 2 小时有效'
      : '一次性密钥 · ' + Math.floor(lifetime / 60000) + ' 分钟有效';
    $('invite-key').value = pairing ? settings.pairKey : session.invitation;
    $('invite-key').type = 'password';
    $('reveal-invite').textContent = '显示';
    $('bookmark-tools').hidden = !(pairing && settings.address === publicSignal);
    $('invite').hidden = false;
    // Each view change puts the focus on what the person needs next: here the invitation.
    $('invite-key').focus({ preventScroll: true });
    status('share-status', settings.manual ? '复制邀请链接私发给对方，然后在下方粘贴对方的连接请求。'
      : pairing ? '等待已配对的设备接入。'
      : lifetime === twoHours ? '等待控制方发起连接…'
      : '当前信令服务仍使用较短有效期，升级后可用 2 小时。');

    const request = await session.guard(session.signal.next('request'));
    withdrawTicket(session);
    checkRequest(request);
    session.reconnect = !settings.manual && recoverable(request);
    session.nonce = request.nonce;
    $('confirm-code').textContent = confirmationCode(request.nonce);
    const info = await native('info');
    // The program's stream of screen changes serves a viewer that speaks it, while one monitor is shown.
    session.screenOffer = request.screen === screenVersion && info?.monitors === 1
      ? await session.guard(screenOffer(request.screenEncodings)) : null;
    const verification = await session.guard(pairing && request.proof ? verifyRequest(session, request.proof) : null);
    $('invite').hidden = true;
    $('invite-key').value = '';

    if (settings.unattended) {
      await unattendedDecision(session, info, verification);
      return;
    }
    const single = info?.monitors === 1;
    $('allow-input').disabled = !single;
    $('allow-input').checked = false;
    $('allow-files').checked = false;
    $('allow-audio').checked = false;
    $('allow-clipboard').checked = false;
    refreshClipboardRow();
    prepareTrustRow(session, verification);
    $('decline').disabled = false;
    $('approval').hidden = false;
    $('confirm-code').focus({ preventScroll: true });
    status('share-status', single ? '请在本机确认请求和权限。' : '检测到多个显示器。本次可共享画面与文件。');
    callAttention(session);
  } catch (error) {
    if (session.ended) return;
    if (settings.unattended && (error?.name === 'TypeError' || error?.name === 'AbortError')) {
      session.close('信令暂时不可达，稍后重试。', true, true, 5000);
      return;
    }
    session.close(error?.name === 'TimeoutError' ? '邀请时间已到。' : errorText(error), true);
  }
}

onNextCycle(waitForRequest);

function displayCapture(preset, audio) {
  const ask = (withAudio) => navigator.mediaDevices.getDisplayMedia({
    video: { displaySurface: 'monitor', ...captureConstraints(preset) },
    audio: withAudio,
    systemAudio: withAudio ? 'include' : 'exclude',
    surfaceSwitching: 'exclude',
    selfBrowserSurface: 'exclude',
  });
  // Where the browser cannot capture system audio at all, the picture is shared without it.
  return ask(audio).catch((error) => {
    if (!audio || error?.name === 'NotAllowedError' || error?.name === 'AbortError') throw error;
    return ask(false);
  });
}

export function approve() {
  const session = host.current;
  if (!session) return;
  $('approve').disabled = true;
  $('decline').disabled = true;
  settleAttention();
  session.control = $('allow-input').checked && !$('allow-input').disabled;
  session.files = $('allow-files').checked;
  session.clipboard = session.control && $('allow-clipboard').checked && !$('allow-clipboard').disabled;
  session.enroll = enrollChosen(session);
  // System audio comes only with the browser's capture; otherwise the program's stream carries the whole
  // single screen, which is what the browser's picker would have to be set to for control anyway.
  const audio = $('allow-audio').checked;
  session.screen = Boolean(session.screenOffer) && !audio;
  let capture;
  try {
    capture = session.screen ? Promise.resolve(null) : displayCapture(session.quality, audio);
  } catch (error) {
    capture = Promise.reject(error);
  }
  connectSession(session, capture);
}

// The person at the host refuses this request. The viewer is told with a "denied" that names the reason,
// which a viewer that knows it shows as a refusal by the person (an older one shows its usual refusal);
// the share then goes on as after a refused device.
export async function decline() {
  const session = host.current;
  if (!session || $('approval').hidden) return;
  $('approve').disabled = true;
  $('decline').disabled = true;
  settleAttention();
  $('approval').hidden = true;
  try {
    // A manual exchange has no way to carry the refusal: its panel simply closes.
    if (!session.manual) await session.signal.send('denied', { reason: 'declined' });
  } catch {
    // the viewer finds the room gone instead
  }
  // The viewer reads the refusal before the room is deleted.
  await sleep(500);
  session.close('已拒绝本次连接请求。', false, true);
}

// The clipboard is shared through the control session: its row can be ticked only while control is allowed
// (and the program offers the clipboard at all); taking control away takes the tick away with it.
export function refreshClipboardRow() {
  const row = $('allow-clipboard');
  row.disabled = !(host.clipboard && $('allow-input').checked && !$('allow-input').disabled);
  if (row.disabled) row.checked = false;
}

export function revealInvite() {
  const field = $('invite-key');
  const hidden = field.type === 'password';
  field.type = hidden ? 'text' : 'password';
  $('reveal-invite').textContent = hidden ? '隐藏' : '显示';
}

export function copyInvite() {
  const session = host.current;
  if (!session) return;
  copyText(session.address + '\n' + $('invite-key').value);
}

export function copyInviteLink() {
  const session = host.current;
  if (!session) return;
  const fields = new URLSearchParams({ relay: session.address, key: $('invite-key').value });
  if (session.manual) fields.set('manual', '1');
  const address = isLoopback(session.address) ? location.origin + '/' : publicViewer;
  copyText(address + '#' + fields.toString());
}
