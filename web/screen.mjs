// The session area: the host's picture with its playback, the toolbar's statistics line, sound and full
// screen. The connect flow shows it when a valid offer arrives and hides it when the session ends.
import { $, status } from './page.mjs?v=media4';

const screen = $('screen');
const video = $('video');

// Shows the session area for a new session; returns the stream the host's tracks go into.
export function showSession() {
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
  return video.srcObject;
}

export function showTrack(stream, track) {
  stream.addTrack(track);
  if (track.kind === 'audio') {
    $('mute').textContent = '打开声音';
    $('mute').hidden = false;
  }
}

export function hideSession() {
  video.srcObject = null;
  if (document.fullscreenElement === screen) document.exitFullscreen().catch(() => {});
  $('session').hidden = true;
  screen.hidden = false;
  $('connect-panel').hidden = false;
  $('support').hidden = false;
}

// The statistics line: picture size, frame rate, round trip and the kind of path, once a second.
export function watchStats(peer, signal) {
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

function tryPlay() {
  const stream = video.srcObject;
  if (!stream) return;
  video.play().catch(() => {
    // Only while the same session still shows: an ended session has cleared the source.
    if (video.srcObject === stream) {
      $('screen-tip').textContent = '浏览器暂停了自动播放。';
      $('screen-tip').hidden = false;
      $('play-video').hidden = false;
    }
  });
}

export function bindScreen() {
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
}
