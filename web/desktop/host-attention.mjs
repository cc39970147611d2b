// Calling the person at the machine to a request that waits for approval: the title is marked, the window
// flashes or asks the window manager for attention (native "attention") and a short tone sounds where the
// page may play one (the share flow puts the keyboard on the approval's confirmation code). All of it ends
// when the request is approved, declined or expires.
import { native } from './host-native.mjs';
import { titleMark } from './host-presence.mjs';

const requestMark = '【新请求】';
let calling = null; // the session whose request is being called to

// Two short rising tones. The page may start audio only after the person has used it, which a host who
// started a share has; otherwise the tone is left out.
function chime() {
  if (navigator.userActivation && !navigator.userActivation.hasBeenActive) return;
  try {
    const audio = new AudioContext();
    const start = audio.currentTime + 0.02;
    for (const [at, frequency] of [[0, 660], [0.16, 880]]) {
      const tone = audio.createOscillator();
      const level = audio.createGain();
      tone.frequency.value = frequency;
      level.gain.setValueAtTime(0.0001, start + at);
      level.gain.exponentialRampToValueAtTime(0.2, start + at + 0.02);
      level.gain.exponentialRampToValueAtTime(0.0001, start + at + 0.14);
      tone.connect(level).connect(audio.destination);
      tone.start(start + at);
      tone.stop(start + at + 0.15);
    }
    setTimeout(() => audio.close().catch(() => {}), 800);
  } catch {
    // no audio on this machine
  }
}

export function callAttention(session) {
  if (calling === session) return;
  settleAttention();
  calling = session;
  titleMark(requestMark);
  native('attention', { on: true }, true).catch(() => {});
  chime();
  session.abortSignal.addEventListener('abort', () => {
    if (calling === session) settleAttention();
  }, { once: true });
}

export function settleAttention() {
  if (!calling) return;
  calling = null;
  titleMark('');
  native('attention', { on: false }, true).catch(() => {});
}
