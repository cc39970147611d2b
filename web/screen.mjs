// The session area: the host's picture with its playback, the toolbar's statistics line and quality
// indicator, sound, scaling, full screen with its own small toolbar, and the special keys. The connect flow
// shows it when a valid offer arrives and hides it when the session ends. While it shows, the page gives it
// the window (the body carries data-session). The picture is the host's video track, or, where the host
// sends its screen as a stream of changes, the canvas that stream draws into, with the remote cursor on a
// second canvas over it.
import { $, status } from './page.mjs?v=media4';
import { applyView, onControl, picture, pictureSize, resetZoom } from './picture.mjs?v=media4';
import { focusPicture, holdMovesUntilClick, inPicture, onLeavePicture, pressKeys } from './input.mjs?v=media4';
import { bindGestures } from './gestures.mjs?v=media4';
import { bindScreenStream } from './screen-stream.mjs';

const screen = $('screen');
const video = $('video');
const streamCanvas = $('screen-picture');
const cursorCanvas = $('screen-cursor');

let changes = null;   // the screen stream's counters while it carries the picture

// The host sends its screen over `channel` ("screen-v1") instead of a video track.
export function showScreenStream(channel, signal) {
  const counters = { updates: 0, bytes: 0 };
  changes = counters;
  video.hidden = true;
  bindScreenStream(channel, signal, {
    picture: streamCanvas,
    cursor: cursorCanvas,
    counters,
    shown: () => {
      if (signal.aborted) return;
      streamCanvas.hidden = false;
      cursorCanvas.hidden = false;
      $('screen-tip').hidden = true;
      applyScale();
    },
    resized: () => {
      if (!signal.aborted) applyScale();
    },
  });
}

// The cursor's canvas takes the picture canvas's box, so both are fitted (and zoomed) alike.
function alignCursor() {
  const style = cursorCanvas.style;
  style.left = `${streamCanvas.offsetLeft}px`;
  style.top = `${streamCanvas.offsetTop}px`;
  style.width = `${streamCanvas.offsetWidth}px`;
  style.height = `${streamCanvas.offsetHeight}px`;
}

function clearStream() {
  changes = null;
  streamCanvas.hidden = true;
  cursorCanvas.hidden = true;
  streamCanvas.width = cursorCanvas.width = 0;
  streamCanvas.height = cursorCanvas.height = 0;
}

// The large confirmation code beside the status sentence while the viewer waits for the host; it takes
// the focus, so a person (and a screen reader) lands on what is to be compared.
export function showCode(code) {
  $('viewer-code-digits').textContent = code;
  $('viewer-code').hidden = false;
  $('viewer-code').scrollIntoView({ block: 'nearest' });
  $('viewer-code-digits').focus({ preventScroll: true });
}

export function hideCode() {
  $('viewer-code').hidden = true;
  $('viewer-code-digits').textContent = '';
}

// Shows the session area for a new session; returns the stream the host's tracks go into. offer: what
// the host said about itself (whether Ctrl+Alt+Del can be injected there).
export function showSession(offer = {}) {
  hideCode();
  document.body.dataset.session = 'true';
  setScale(false);
  resetZoom();
  closeKeys();
  const canSecureAttention = offer?.ctrlAltDel === true;
  $('key-cad').disabled = !canSecureAttention;
  $('cad-note').hidden = canSecureAttention;
  $('link-quality').hidden = true;
  $('bar-status').textContent = '';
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
  clearStream();
  video.hidden = false;
  video.muted = true;
  video.srcObject = new MediaStream();
  screen.focus({ preventScroll: true });
  holdMovesUntilClick();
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
  clearStream();
  if (document.fullscreenElement === screen) document.exitFullscreen().catch(() => {});
  delete document.body.dataset.session;
  hideCode();
  closeKeys();
  setScale(false);
  resetZoom();
  $('session').hidden = true;
  screen.hidden = false;
  $('connect-panel').hidden = false;
  $('support').hidden = false;
  // Back at the form: the focus goes to the field a person fills next.
  const field = $('device-password-row').hidden ? $('key') : $('device-password');
  if (!field.closest('[hidden]')) field.focus({ preventScroll: true });
}

// Connection quality from the round trip, the share of packets lost and of frames dropped since the last
// reading: each is good, fair or poor, and the worst of them is shown.
const grades = ['good', 'fair', 'poor'];
const gradeText = { good: '良好', fair: '一般', poor: '较差' };
function grade(value, fair, poor) {
  if (typeof value !== 'number' || Number.isNaN(value)) return 0;
  if (value >= poor) return 2;
  return value >= fair ? 1 : 0;
}
export function linkQuality({ rttMs, lossShare, droppedShare }) {
  return grades[Math.max(grade(rttMs, 150, 400), grade(lossShare, 0.02, 0.08), grade(droppedShare, 0.05, 0.2))];
}

function showQuality(quality, path) {
  const element = $('link-quality');
  const text = path ? `${gradeText[quality]} · ${path}` : gradeText[quality];
  element.dataset.grade = quality;
  element.setAttribute('aria-label', `连接质量：${text}`);
  element.title = '连接质量按往返时延、丢包和丢帧评定';
  $('link-quality-text').textContent = text;
  element.hidden = false;
}

// The statistics line: picture size, frame rate, round trip and the kind of path, once a second. With
// the screen stream: picture size, updates a second and the stream's Mbit/s in place of the frame rate.
export function watchStats(peer, signal) {
  let last = null;
  let counted = { at: performance.now(), updates: 0, bytes: 0 };
  const timer = setInterval(async () => {
    try {
      const now = changes && { at: performance.now(), updates: changes.updates, bytes: changes.bytes };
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
      if (now) {
        const seconds = Math.max(0.001, (now.at - counted.at) / 1000);
        if (streamCanvas.width && streamCanvas.height) parts.push(`${streamCanvas.width} × ${streamCanvas.height}`);
        parts.push(`${Math.round((now.updates - counted.updates) / seconds)} 次更新/秒`);
        parts.push(`${((now.bytes - counted.bytes) * 8 / seconds / 1e6).toFixed(2)} Mbit/s`);
        counted = now;
      } else {
        if (inbound?.frameWidth && inbound?.frameHeight) parts.push(`${inbound.frameWidth} × ${inbound.frameHeight}`);
        if (typeof inbound?.framesPerSecond === 'number') parts.push(`${Math.round(inbound.framesPerSecond)} FPS`);
      }
      if (typeof pair?.currentRoundTripTime === 'number') parts.push(`${Math.round(pair.currentRoundTripTime * 1000)} ms RTT`);
      if (pair) {
        const relayed = entries.get(pair.localCandidateId)?.candidateType === 'relay' ||
          entries.get(pair.remoteCandidateId)?.candidateType === 'relay';
        parts.push(relayed ? 'TURN 中继' : '直连');
      }
      $('stats').textContent = parts.join(' · ');
      const sample = {
        lost: inbound?.packetsLost ?? 0, received: inbound?.packetsReceived ?? 0,
        dropped: inbound?.framesDropped ?? 0, decoded: inbound?.framesDecoded ?? 0,
      };
      const share = (part, whole) => (whole > 0 ? part / whole : 0);
      const lost = last ? sample.lost - last.lost : 0;
      const received = last ? sample.received - last.received : 0;
      const dropped = last ? sample.dropped - last.dropped : 0;
      const decoded = last ? sample.decoded - last.decoded : 0;
      last = sample;
      if (pair) {
        const relayed = parts.at(-1) === 'TURN 中继';
        showQuality(linkQuality({
          rttMs: typeof pair.currentRoundTripTime === 'number' ? pair.currentRoundTripTime * 1000 : undefined,
          lossShare: share(lost, lost + received),
          droppedShare: share(dropped, dropped + decoded),
        }), relayed ? '中继' : '直连');
      }
      $('bar-status').textContent = [$('session-status').textContent, $('stats').textContent].filter(Boolean).join(' · ');
      applyScale();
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

// Scaling: fit (the whole picture in the window) or one remote pixel per screen pixel, with scrolling.
let actualSize = false;
function applyScale() {
  const element = picture();
  for (const child of screen.children) {
    if ((child.localName !== 'video' && child.localName !== 'canvas') || child === cursorCanvas) continue;
    const { width, height } = pictureSize(child);
    const sized = actualSize && child === element && width && height;
    child.style.width = sized ? `${width / devicePixelRatio}px` : '';
    child.style.height = sized ? `${height / devicePixelRatio}px` : '';
  }
  if (!cursorCanvas.hidden) alignCursor();
}
function setScale(actual) {
  actualSize = actual;
  screen.classList.toggle('actual', actual);
  $('scale-mode').setAttribute('aria-pressed', String(actual));
  resetZoom();
  applyScale();
}

// The special-keys menu, opened from the toolbar or from the full-screen bar.
let keysOpener = null;
function openKeys(opener) {
  keysOpener = opener;
  $('special-keys').hidden = false;
  $('special-keys').dataset.from = opener.id;
  for (const id of ['keys-menu', 'bar-keys']) $(id).setAttribute('aria-expanded', String(id === opener.id));
  $('special-keys').querySelector('button:not(:disabled)')?.focus({ preventScroll: true });
}
function closeKeys() {
  $('special-keys').hidden = true;
  for (const id of ['keys-menu', 'bar-keys']) $(id).setAttribute('aria-expanded', 'false');
}

// Full screen: the small bar at the top edge, opened by the pointer at the edge, by its handle, or by the
// keyboard's way out of the picture.
const fullScreen = () => document.fullscreenElement === screen;
function openBar() {
  if (!fullScreen()) return;
  $('screen-bar').hidden = false;
  $('bar-handle').hidden = true;
  $('bar-handle').setAttribute('aria-expanded', 'true');
}
function closeBar() {
  $('screen-bar').hidden = true;
  $('bar-handle').hidden = !fullScreen();
  $('bar-handle').setAttribute('aria-expanded', 'false');
}

// The keyboard's way out: to the first control of the bar in full screen, else of the toolbar.
function leavePicture() {
  closeKeys();
  if (fullScreen()) {
    openBar();
    $('screen-bar').querySelector('button:not([hidden]):not(:disabled)')?.focus();
    return;
  }
  document.querySelector('.toolbar button:not([hidden]):not(:disabled)')?.focus();
}

export function bindScreen() {
  bindGestures();
  onLeavePicture(leavePicture);
  $('scale-mode').addEventListener('click', () => setScale(!actualSize));
  video.addEventListener('resize', applyScale);
  // A phone's keyboard coming up resizes the window: the zoom stays, kept inside the new box.
  window.addEventListener('resize', applyView);
  window.addEventListener('resize', applyScale);

  for (const id of ['keys-menu', 'bar-keys']) {
    $(id).addEventListener('click', () => {
      if (!$('special-keys').hidden && keysOpener?.id === id) closeKeys();
      else openKeys($(id));
    });
  }
  $('special-keys').addEventListener('click', (event) => {
    const item = event.target instanceof Element ? event.target.closest('button[data-keys]') : null;
    if (!item || item.disabled) return;
    pressKeys(item.dataset.keys.split(' '));
    closeKeys();
    focusPicture();
  });
  $('special-keys').addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    event.preventDefault();
    event.stopPropagation();
    closeKeys();
    keysOpener?.focus();
  });
  $('phone-keyboard').addEventListener('click', () => focusPicture());

  document.addEventListener('fullscreenchange', () => {
    closeKeys();
    closeBar();
    if (fullScreen() || !$('session').hidden) focusPicture();
  });
  screen.addEventListener('pointermove', (event) => {
    if (fullScreen() && event.clientY < 12 && $('screen-bar').hidden) openBar();
  });
  $('screen-bar').addEventListener('pointerleave', () => {
    if (!$('screen-bar').contains(document.activeElement) && $('special-keys').hidden) closeBar();
  });
  $('screen-bar').addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    event.preventDefault();
    closeBar();
    focusPicture();
  });
  $('bar-handle').addEventListener('click', () => {
    openBar();
    $('screen-bar').querySelector('button:not([hidden]):not(:disabled)')?.focus({ preventScroll: true });
  });
  $('bar-exit').addEventListener('click', () => document.exitFullscreen().catch(() => {}));
  $('bar-disconnect').addEventListener('click', () => $('disconnect').click());
  // A click on the picture closes what lies over it.
  screen.addEventListener('pointerdown', (event) => {
    if (onControl(event.target)) return;
    closeKeys();
    if (fullScreen() && event.clientY >= 12) closeBar();
  });
  screen.addEventListener('focusin', (event) => {
    if (inPicture(event.target)) closeKeys();
  });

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
