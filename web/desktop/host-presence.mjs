// Who is at the controls: while a session runs, the window's title and the line under the share status say
// whether the other side is watching or controlling this computer, and for how long; an unattended session
// also turns the banner to its warning colours. The title is this module's alone: a request waiting for
// approval marks it too (host-attention.mjs), through `titleMark`.
import { $ } from './page.mjs?v=media4';

const baseTitle = typeof document !== 'undefined' ? document.title : '';
let mark = '';
let shown = null; // { session, timer, started }

function applyTitle() {
  document.title = mark + baseTitle;
}

// Puts a mark such as "【新请求】" before the window's title, or takes it away ('').
export function titleMark(text) {
  mark = text;
  applyTitle();
}

function clock(ms) {
  const seconds = Math.floor(ms / 1000);
  const two = (n) => String(n).padStart(2, '0');
  const h = Math.floor(seconds / 3600);
  return (h ? h + ':' : '') + two(Math.floor(seconds / 60) % 60) + ':' + two(seconds % 60);
}

// The texts for a session of this kind that has run for ms.
export function presenceTexts({ control, unattended }, ms) {
  const what = control ? '控制中' : '查看中';
  const line = (unattended ? '无人值守 · ' : '') + (control ? '对方正在控制本机' : '对方正在查看本机屏幕') + ' · 已 ' + clock(ms);
  return { title: '【' + what + ' ' + clock(ms) + '】', line };
}

function draw() {
  const { session, started } = shown;
  const texts = presenceTexts(session, performance.now() - started);
  titleMark(texts.title);
  $('share-presence').textContent = texts.line;
}

// Shows who is in control for this session until it ends. Called again for the same session (a
// reconnection), it goes on counting from the first call.
export function showPresence(session) {
  if (shown?.session === session) return;
  endPresence();
  shown = { session, started: performance.now(), timer: setInterval(() => shown && draw(), 1000) };
  $('share-presence').hidden = false;
  if (session.unattended) $('unattended-banner').dataset.state = 'live';
  draw();
  session.abortSignal.addEventListener('abort', () => {
    if (shown?.session === session) endPresence();
  }, { once: true });
}

export function endPresence() {
  if (!shown) return;
  clearInterval(shown.timer);
  shown = null;
  $('share-presence').hidden = true;
  $('share-presence').textContent = '';
  delete $('unattended-banner').dataset.state;
  titleMark('');
}
