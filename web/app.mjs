// The viewer page module: decides at load whether the document is the viewer page or the desktop window,
// turns an invitation, a pair code or a device link into a WebRTC session with the host, shows the host's
// screen and captures input for it. It also exports the small helpers the host page module shares.
import {
  publicSignal,
  invitationLimit,
  base64,
  credentialKind,
  unlockBookmark,
  confirmationCode,
  endpoint as relayOrigin,
  isLoopback,
  timeLimit,
  Signal,
  PairTicket,
  rtcServers,
  hasTurn,
  hasRelay,
  testRelay,
  localDescription,
} from './transport.mjs?v=media4';
import { fileChannel } from './files.mjs';

// The publicly hosted copy of this page; the same address the host page puts into links.
const publicViewer = 'https://korvelin.net/';

const networkFailure = '连接请求未完成。请点「检测信令服务」。若服务不可达，可与共享方改用「手动交换连接信息」。';

// ---------------------------------------------------------------------------------------------------
// Helpers shared with the host page module.

export const $ = (id) => document.getElementById(id);

export function status(id, message, error = false) {
  const element = $(id);
  element.textContent = message;
  element.dataset.error = error ? 'true' : 'false';
}

export function peerState(peer) {
  const state = peer.connectionState || peer.iceConnectionState;
  return state === 'completed' ? 'connected' : state;
}

export function trackLocalAddress(field, hint) {
  const update = () => {
    hint.hidden = !isLoopback(field.value.trim());
  };
  field.addEventListener('input', update);
  return update;
}

export function compatibilityIssue() {
  if (!window.isSecureContext) return '请通过 HTTPS 页面或本机测试链接打开沃岚。';
  if (!globalThis.crypto?.subtle || typeof RTCPeerConnection !== 'function' ||
      typeof MediaStream !== 'function' || typeof AbortController !== 'function') {
    return '当前浏览器缺少加密连接或 WebRTC 支持。请使用更新版 Edge 或 Chrome。';
  }
  return '';
}

// Supervises one peer connection: negotiation and connection time-outs, short drops, and the failure
// text that best explains why no picture arrived.
export function watchPeer(peer, abort, update, fail, negotiationTimeout = 35000) {
  let connected = false;
  let negotiated = false;
  let negotiationTimer = 0;
  let dropTimer = 0;

  const failure = () => {
    if (connected) return '已建立的画面通道中断。请确认两端仍在共享并保持联网。';
    const local = peer.localDescription;
    const remote = peer.remoteDescription;
    if (!local || !remote) return '双方尚未完成画面协商。请确认共享端已选屏，手动模式下还需传回连接回执。';
    const localRelay = hasRelay(local);
    const remoteRelay = hasRelay(remote);
    if (localRelay || remoteRelay) {
      return `媒体通道未能建立。中继线路：本机${localRelay ? '有' : '无'}，对端${remoteRelay ? '有' : '无'}。` +
        '请在两端分别测试 TURN，并确认双方网络均允许使用该中继。';
    }
    let servers = [];
    try {
      servers = peer.getConfiguration().iceServers || [];
    } catch {
      // a closed peer keeps no configuration
    }
    if (hasTurn(servers)) return '媒体通道未能建立。两端都未提供可用的中继线路。请测试 TURN 的地址、用户名和密码。';
    return '双方已交换画面连接信息，但本次未能直连，也未配置媒体中继。请在共享端的「网络设置」中填写并测试 TURN，再生成新邀请。';
  };
  const startNegotiation = (ms) => {
    clearTimeout(negotiationTimer);
    negotiationTimer = setTimeout(() => fail(failure()), ms);
  };

  const stop = () => {
    clearTimeout(negotiationTimer);
    clearTimeout(dropTimer);
    peer.close();
  };
  if (abort.aborted) {
    stop();
    return;
  }
  abort.addEventListener('abort', stop, { once: true });
  startNegotiation(Math.max(65000, negotiationTimeout));

  peer.addEventListener('signalingstatechange', () => {
    if (abort.aborted || connected || negotiated) return;
    if (peer.localDescription && peer.remoteDescription && peer.signalingState === 'stable') {
      negotiated = true;
      startNegotiation(negotiationTimeout);
    }
  });

  const changed = () => {
    if (abort.aborted) return;
    clearTimeout(dropTimer);
    switch (peerState(peer)) {
      case 'connected':
        connected = true;
        clearTimeout(negotiationTimer);
        update('已连接');
        break;
      case 'disconnected':
        update('连接中断，正在恢复');
        dropTimer = setTimeout(() => fail(failure()), 12000);
        break;
      case 'failed':
        fail(failure());
        break;
      case 'closed':
        fail('本次画面连接已关闭。如需继续，请重新发起连接。');
        break;
      default:
        break;
    }
  };
  if ('connectionState' in peer) peer.addEventListener('connectionstatechange', changed);
  else peer.addEventListener('iceconnectionstatechange', changed);
}

// ---------------------------------------------------------------------------------------------------
// Module state.

let session = null;            // { abort } while an attempt or a session runs
let deviceBookmark = null;     // sealed device link from the address
let savePairedDevice = null;   // desktop window: (address, key) → stores a paired computer
let signPairedDevice = null;   // desktop window: (challenge) → device proof
let saveProfile = null;        // desktop window: the raw save callback, for "forget"
let savedProfile = {};

const screen = $('screen');
const video = $('video');
const form = $('connect');
const submitButton = form.querySelector('button[type="submit"]');
const updateEndpointHint = trackLocalAddress($('endpoint'), $('endpoint-hint'));

// ---------------------------------------------------------------------------------------------------
// Saved paired computer (desktop window only).

function drawSaved(profile) {
  savedProfile = profile && typeof profile === 'object' ? profile : {};
  $('saved-peer').hidden = !savedProfile.peerKey;
  $('saved-address').textContent = savedProfile.peerAddress || '';
}

export function configureSavedPeer(save, profile, sign) {
  signPairedDevice = sign;
  saveProfile = save;
  savePairedDevice = async (address, key) => drawSaved(await save(address, key));
  drawSaved(profile);
  updateRemember();
}

function updateRemember() {
  const show = Boolean(savePairedDevice) && credentialKind($('key').value.trim()) === 'pair';
  $('remember-row').hidden = !show;
  if (!show) $('remember-peer').checked = false;
}

// ---------------------------------------------------------------------------------------------------
// Connecting.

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
  ending.abort.abort();
  video.srcObject = null;
  if (document.fullscreenElement === screen) document.exitFullscreen().catch(() => {});
  $('session').hidden = true;
  screen.hidden = false;
  $('connect-panel').hidden = false;
  $('support').hidden = false;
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

function iceServersOf(offer) {
  const list = Array.isArray(offer.ice) ? offer.ice : [];
  const first = (scheme) => list.find((entry) => entry && typeof entry.urls === 'string' && entry.urls.startsWith(scheme));
  const stun = first('stun');
  const turn = first('turn');
  return rtcServers(stun ? stun.urls : '', turn ? turn.urls : '', turn?.username ?? '', turn?.credential ?? '');
}

function showSession() {
  $('connect-panel').hidden = true;
  $('support').hidden = true;
  $('session').hidden = false;
  $('screen-tip').textContent = '正在等待共享画面';
  $('screen-tip').hidden = false;
  $('play-video').hidden = true;
  $('fullscreen').hidden = !(document.fullscreenEnabled && typeof screen.requestFullscreen === 'function');
  $('input-tip').hidden = true;
  $('text-form').hidden = true;
  $('mute').hidden = true;
  $('stats').textContent = '';
  status('session-status', '正在协商连接');
  video.muted = true;
  video.srcObject = new MediaStream();
}

async function connect(event) {
  event.preventDefault();
  if (session) return;
  const issue = compatibilityIssue();
  if (issue) {
    status('status', issue, true);
    return;
  }
  const attempt = { abort: new AbortController() };
  session = attempt;
  const signal = attempt.abort.signal;
  submitButton.disabled = true;
  $('mode-share').disabled = true;
  $('cancel').hidden = false;
  setReveal(false);

  let handshake = null;
  try {
    const manual = !deviceBookmark && $('manual-control').checked;
    const address = manual ? publicSignal : relayOrigin($('endpoint').value);

    let credential;
    if (deviceBookmark) {
      const password = $('device-password').value;
      $('device-password').value = '';
      credential = await unlockBookmark(deviceBookmark, password);
      if (signal.aborted) return;
    } else {
      credential = $('key').value.trim();
    }
    const kind = credentialKind(credential);
    const remember = kind === 'pair' && $('remember-peer').checked && Boolean(savePairedDevice);
    if (manual && kind !== 'invite') throw new Error('手动连接请使用共享方生成的一次性 RD1 邀请。');
    if (!kind) throw new Error('请输入完整的 RD1 邀请或 RD2 长期配对码。');
    status('status', kind === 'pair' ? '正在查找配对设备…' : '正在发送连接请求…');

    handshake = timeLimit(signal, invitationLimit);
    let invitation = credential;
    if (kind === 'pair') {
      const ticket = await PairTicket.open(address, credential);
      invitation = await ticket.read(handshake.signal);
      if (signal.aborted) return;
    }

    const Client = manual ? (await import('./manual.mjs?v=media4')).ManualSignal : Signal;
    if (signal.aborted) return;
    const room = await Client.open(address, invitation, 1, handshake.signal);
    if (manual) {
      if (signal.aborted) {
        room.finish();
        return;
      }
      signal.addEventListener('abort', () => room.finish(), { once: true });
    }
    if (signal.aborted) return;

    const nonce = base64(crypto.getRandomValues(new Uint8Array(16)));
    let proof = null;
    if (kind === 'pair' && signPairedDevice) {
      proof = await signPairedDevice({ invitation, nonce, phase: 'request' });
      if (signal.aborted) return;
    }
    await room.send('request', proof ? { version: 1, nonce, proof } : { version: 1, nonce });
    if (signal.aborted) return;
    $('key').value = '';
    updateRemember();
    status('status', `等待对方接入。首次连接请与对方核对确认码 ${confirmationCode(nonce)}。`);

    const offer = await room.next('offer');
    if (signal.aborted) return;
    const description = offer && typeof offer === 'object' ? offer.description : null;
    if (!description || offer.nonce !== nonce || typeof description !== 'object' ||
        description.type !== 'offer' || typeof description.sdp !== 'string') {
      throw new Error('连接响应与当前请求不匹配。');
    }
    const servers = iceServersOf(offer);
    const relayOnly = offer.relayOnly === true;
    if (relayOnly && !hasTurn(servers)) throw new Error('共享端选择了只用中继，但没有提供 TURN 配置。');

    const peer = new RTCPeerConnection({ iceServers: servers, iceTransportPolicy: relayOnly ? 'relay' : 'all' });
    signal.addEventListener('abort', () => peer.close(), { once: true });
    showSession();
    const stream = video.srcObject;

    peer.addEventListener('track', ({ track }) => {
      if (signal.aborted) return;
      stream.addTrack(track);
      if (track.kind === 'audio') {
        $('mute').textContent = '打开声音';
        $('mute').hidden = false;
      }
    });

    const labels = new Set();
    peer.addEventListener('datachannel', ({ channel }) => {
      if (signal.aborted || labels.has(channel.label)) {
        channel.close();
        return;
      }
      labels.add(channel.label);
      switch (channel.label) {
        case 'files-v1':
          fileChannel(channel, signal);
          break;
        case 'input-v1':
          if (channel.readyState === 'open') bindInput(channel, signal);
          else channel.addEventListener('open', () => { if (!signal.aborted) bindInput(channel, signal); }, { once: true });
          break;
        case 'session-v1':
          channel.addEventListener('close', () => {
            if (!signal.aborted) endAttempt(attempt, '共享方已结束会话。');
          });
          break;
        default:
          channel.close();
      }
    });

    let saved = false;
    watchPeer(peer, signal, (message) => {
      if (signal.aborted) return;
      if (manual && message === '已连接') room.finish();
      status('session-status', message === '已连接' && offer.unattended === true ? '已连接 · 受信任设备' : message);
      if (message === '已连接' && remember && !saved) {
        saved = true;
        Promise.resolve()
          .then(() => savePairedDevice(address, credential))
          .catch(() => {
            if (!signal.aborted) status('session-status', '已连接 · 配对码保存失败', true);
          });
      }
    }, (message) => endAttempt(attempt, message, true), manual ? 180000 : 35000);

    watchStats(peer, signal);

    await peer.setRemoteDescription({ type: 'offer', sdp: description.sdp });
    if (signal.aborted) return;
    const answer = await peer.createAnswer();
    if (signal.aborted) return;
    const local = await localDescription(peer, answer, handshake.signal);
    if (signal.aborted) return;
    let answerProof = null;
    if (proof) {
      answerProof = await signPairedDevice({ invitation, nonce, phase: 'answer', sdp: local.sdp });
      if (signal.aborted) return;
    }
    await room.send('answer', answerProof
      ? { nonce, description: local, proof: answerProof }
      : { nonce, description: local });
  } catch (error) {
    if (signal.aborted) return;
    let message;
    if (handshake?.expired) message = '连接请求已超时，请重新发起。';
    else if (error?.name === 'TypeError' || error?.name === 'AbortError') message = networkFailure;
    else message = error?.message || String(error);
    endAttempt(attempt, message, true);
  } finally {
    handshake?.dispose();
  }
}

// The statistics line: picture size, frame rate, round trip and the kind of path, once a second.
function watchStats(peer, signal) {
  const timer = setInterval(async () => {
    try {
      const report = await peer.getStats();
      if (signal.aborted) return;
      const entries = new Map();
      let inbound = null;
      let transport = null;
      report.forEach((entry) => {
        entries.set(entry.id, entry);
        if (entry.type === 'inbound-rtp' && (entry.kind || entry.mediaType) === 'video') inbound = entry;
        if (entry.type === 'transport' && entry.selectedCandidatePairId) transport = entry;
      });
      const pair = transport ? entries.get(transport.selectedCandidatePairId) : null;
      const parts = [];
      if (inbound?.frameWidth && inbound?.frameHeight) parts.push(`${inbound.frameWidth} × ${inbound.frameHeight}`);
      if (typeof inbound?.framesPerSecond === 'number') parts.push(`${Math.round(inbound.framesPerSecond)} FPS`);
      if (typeof pair?.currentRoundTripTime === 'number') parts.push(`${Math.round(pair.currentRoundTripTime * 1000)} ms RTT`);
      if (pair) {
        const relayed = entries.get(pair.localCandidateId)?.candidateType === 'relay' ||
          entries.get(pair.remoteCandidateId)?.candidateType === 'relay';
        parts.push(relayed ? 'TURN 中继' : '直连');
      }
      $('stats').textContent = parts.join(' · ');
    } catch {
      // a closing peer has no statistics
    }
  }, 1000);
  signal.addEventListener('abort', () => clearInterval(timer), { once: true });
}

// ---------------------------------------------------------------------------------------------------
// Input capture on the screen area while "input-v1" is open.

function bindInput(channel, abort) {
  if (abort.aborted) return;
  const added = [];
  const on = (target, type, listener, options) => {
    target.addEventListener(type, listener, options);
    added.push([target, type, listener, options]);
  };
  let pending = null;
  let frame = 0;

  const send = (message, urgent) => {
    try {
      if (channel.readyState !== 'open') return;
      if (channel.bufferedAmount >= (urgent ? 131072 : 16384)) return;
      channel.send(JSON.stringify(message));
    } catch {
      // sending never raises; a message that cannot go is dropped
    }
  };

  // The picture is drawn contain-fitted and centred in the video box; positions are fractions of it.
  const position = (event, clamp) => {
    const width = video.videoWidth;
    const height = video.videoHeight;
    if (!width || !height) return null;
    const box = video.getBoundingClientRect();
    const scale = Math.min(box.width / width, box.height / height);
    const drawnWidth = width * scale;
    const drawnHeight = height * scale;
    if (!(drawnWidth > 0) || !(drawnHeight > 0)) return null;
    let x = (event.clientX - box.left - (box.width - drawnWidth) / 2) / drawnWidth;
    let y = (event.clientY - box.top - (box.height - drawnHeight) / 2) / drawnHeight;
    if (clamp) {
      x = Math.min(1, Math.max(0, x));
      y = Math.min(1, Math.max(0, y));
    } else if (x < 0 || x > 1 || y < 0 || y > 1) {
      return null;
    }
    return { x, y };
  };

  const release = () => {
    pending = null;
    send({ kind: 'release' }, true);
  };

  const pressed = (down) => (event) => {
    const point = position(event, !down);
    if (!point || ![0, 1, 2].includes(event.button)) return;
    event.preventDefault();
    if (down) {
      screen.focus({ preventScroll: true });
      try {
        screen.setPointerCapture(event.pointerId);
      } catch {
        // a pointer that is already gone cannot be captured
      }
    }
    pending = null;
    send({ kind: 'button', button: event.button, down, x: point.x, y: point.y }, true);
  };
  on(screen, 'pointerdown', pressed(true));
  on(screen, 'pointerup', pressed(false));

  on(screen, 'pointermove', (event) => {
    if (document.activeElement !== screen) return;
    const point = position(event, event.buttons !== 0);
    if (!point) return;
    pending = point;
    if (!frame) {
      frame = requestAnimationFrame(() => {
        frame = 0;
        if (pending) send({ kind: 'move', x: pending.x, y: pending.y }, false);
        pending = null;
      });
    }
  });
  on(screen, 'pointercancel', release);
  on(screen, 'contextmenu', (event) => event.preventDefault());

  on(screen, 'wheel', (event) => {
    const point = position(event, false);
    if (!point) return;
    event.preventDefault();
    const factor = event.deltaMode === WheelEvent.DOM_DELTA_PIXEL ? 2 : 120;
    const scaled = (delta) => Math.max(-960, Math.min(960, Math.round(delta * factor)));
    send({ kind: 'wheel', wheel: -scaled(event.deltaY) || 0, pan: scaled(event.deltaX) || 0, x: point.x, y: point.y }, false);
  }, { passive: false });

  const key = (down) => (event) => {
    if (event.isComposing || event.keyCode === 229 || !event.code) return;
    event.preventDefault();
    send({ kind: 'key', code: event.code, down }, true);
  };
  on(screen, 'keydown', key(true));
  on(screen, 'keyup', key(false));

  on(screen, 'blur', release);
  on(window, 'blur', release);
  on(document, 'visibilitychange', () => {
    if (document.visibilityState === 'hidden') release();
  });

  on($('text-form'), 'submit', (event) => {
    event.preventDefault();
    const text = $('send-text').value;
    if (text) send({ kind: 'text', text }, true);
    $('send-text').value = '';
  });

  $('input-tip').hidden = false;
  $('text-form').hidden = false;

  abort.addEventListener('abort', () => {
    release();
    if (frame) cancelAnimationFrame(frame);
    frame = 0;
    for (const [target, type, listener, options] of added) target.removeEventListener(type, listener, options);
  }, { once: true });
}

// ---------------------------------------------------------------------------------------------------
// Checks of the relay and of TURN.

async function checkRelay() {
  const button = $('test-relay');
  button.disabled = true;
  const limit = timeLimit(null, 8000);
  try {
    const origin = relayOrigin($('endpoint').value);
    status('status', '正在从这台设备检测信令服务…');
    const response = await fetch(`${origin}/healthz`, {
      credentials: 'omit', cache: 'no-store', redirect: 'error', signal: limit.signal,
    });
    if (response.status === 204) status('status', '这台设备可以访问信令服务。请让共享方也检查服务地址，并重新开启等待。');
    else status('status', `服务返回 HTTP ${response.status}，请检查信令地址。`, true);
  } catch {
    status('status', '这台设备未能读取信令服务响应。可用手动交换连接信息，或向网络管理员确认此服务是否可访问。', true);
  } finally {
    limit.dispose();
    button.disabled = false;
  }
}

function bindTurnCheck(buttonId, field, resultId) {
  const button = $(buttonId);
  button.addEventListener('click', async () => {
    button.disabled = true;
    try {
      const servers = rtcServers('', $(field).value.trim(), $(`${field}-user`).value.trim(), $(`${field}-secret`).value);
      status(resultId, '正在向中继申请临时线路…');
      await testRelay(servers);
      status(resultId, '此电脑已取得 TURN 中继线路。两端实际互通以会话中的「TURN 中继」为准。');
    } catch (error) {
      status(resultId, error?.message || String(error), true);
    } finally {
      button.disabled = false;
    }
  });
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

function tryPlay() {
  const stream = video.srcObject;
  if (!stream) return;
  video.play().catch(() => {
    if (session && video.srcObject === stream) {
      $('screen-tip').textContent = '浏览器暂停了自动播放。';
      $('screen-tip').hidden = false;
      $('play-video').hidden = false;
    }
  });
}

// ---------------------------------------------------------------------------------------------------
// Page start.

form.addEventListener('submit', connect);
$('test-relay').addEventListener('click', checkRelay);
bindTurnCheck('probe-test-turn', 'probe-turn', 'probe-turn-result');
bindTurnCheck('test-turn', 'turn', 'turn-result');
$('key').addEventListener('paste', twoLinePaste);
$('endpoint').addEventListener('paste', twoLinePaste);
$('key').addEventListener('input', updateRemember);
$('reveal').addEventListener('click', () => setReveal($('key').type === 'password'));
$('cancel').addEventListener('click', () => end('会话已结束。'));
$('disconnect').addEventListener('click', () => end('会话已结束。'));
$('fullscreen').addEventListener('click', async () => {
  try {
    await screen.requestFullscreen();
  } catch {
    status('session-status', '此环境无法进入全屏。');
  }
});
$('mute').addEventListener('click', () => {
  video.muted = !video.muted;
  $('mute').textContent = video.muted ? '打开声音' : '静音';
});
video.addEventListener('loadedmetadata', tryPlay);
$('play-video').addEventListener('click', tryPlay);
video.addEventListener('playing', () => {
  $('screen-tip').hidden = true;
  $('play-video').hidden = true;
});
$('saved-connect').addEventListener('click', () => {
  if (session || !savedProfile.peerKey) return;
  $('endpoint').value = savedProfile.peerAddress || '';
  updateEndpointHint();
  $('key').value = savedProfile.peerKey;
  submitButton.click();
});
$('forget-peer').addEventListener('click', async () => {
  if (session || !saveProfile) return;
  try {
    drawSaved(await saveProfile('', ''));
    status('status', '已从本机移除配对记录。');
  } catch {
    status('status', '无法移除配对记录。', true);
  }
});
window.addEventListener('pagehide', () => end('会话已结束。'));

const fragment = location.hash.slice(1);
if (location.pathname === '/desktop/' && location.hostname === '127.0.0.1' && /^[A-Za-z0-9_-]{43}$/.test(fragment)) {
  // Host mode: the desktop window. The key leaves the address bar at once.
  history.replaceState(null, '', location.pathname);
  document.querySelector('.brand').addEventListener('click', (event) => event.preventDefault());
  $('endpoint').value = publicSignal;
  import('./host.mjs')
    .then((host) => host.startDesktop(fragment))
    .catch((error) => status('status', error?.message || String(error), true));
} else {
  const viewerPath = new URL(publicViewer).pathname;
  $('win-guide').setAttribute('href', `${viewerPath}windows/`);
  if (location.pathname.startsWith(viewerPath)) {
    $('back').hidden = false;
    $('win-guide').hidden = false;
  }
  const fields = new URLSearchParams(fragment);
  if (fields.has('device')) {
    // A device link: the sealed pair code stays in the address so the page can be bookmarked.
    deviceBookmark = fields.get('device') || 'invalid';
    $('endpoint').value = publicSignal;
    $('endpoint').readOnly = true;
    $('key').required = false;
    $('key').closest('.secret').hidden = true;
    $('key-label').hidden = true;
    $('device-password-row').hidden = false;
    $('manual-control-row').hidden = true;
    $('device-password').required = true;
    $('device-password').focus();
  } else if (fragment) {
    // An invitation link: fill the form and drop the secret from the address.
    $('manual-control').checked = fields.get('manual') === '1';
    $('endpoint').value = (fields.get('relay') || '').slice(0, 300);
    $('key').value = (fields.get('key') || '').slice(0, 70);
    history.replaceState(null, '', location.pathname + location.search);
  } else if (['127.0.0.1', 'localhost', '[::1]'].includes(location.hostname)) {
    $('endpoint').value = location.origin;
  } else {
    $('endpoint').value = publicSignal;
  }
}
updateEndpointHint();
const issue = compatibilityIssue();
if (issue) status('status', issue, true);
