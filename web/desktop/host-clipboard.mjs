// The host's end of the shared clipboard, on the channel it creates only when its person allowed it: the
// desktop's clipboard is read through the program ("clipboard-read") about twice a second while the channel
// is open and its text sent when it changed during the session; text from the viewer is written to the
// desktop's clipboard ("clipboard-write"). Both operations serve only the session's control session, so the
// emergency stop ends the sharing at once. A viewer page that does not know the channel closes it, and the
// session simply goes on without it.
import { $ } from './page.mjs?v=media4';
import { native, nativeResponse } from './host-native.mjs';
import { clipboardMessage, clipboardNotes, readClipboardMessage } from './clipboard-text.mjs?v=media4';

const pollEvery = 500;
const overLimit = Symbol('over the limit');  // what a read of a text over the limit counts as

// Whether the program offers the clipboard operations: one that does not answers 404 (one that does
// refuses a call without a session with 409).
export async function clipboardOffered() {
  try {
    const response = await nativeResponse('clipboard-read');
    await response.body?.cancel().catch(() => {});
    return response.status !== 404;
  } catch {
    return false;
  }
}

export function bindClipboard(channel, session) {
  const note = $('share-clipboard-note');
  const abort = session.abortSignal;
  let last = null;       // the desktop's text as last read or written; null before the first read
  let incoming = null;   // the viewer's latest text, not yet written
  let running = false;
  let timer = 0;

  const show = (text) => {
    note.textContent = text;
    note.hidden = false;
  };

  const writeIncoming = async () => {
    const text = incoming;
    // A lone surrogate would make the program's JSON reader refuse the whole text.
    const written = text.toWellFormed?.() ?? text;
    await native('clipboard-write', { id: session.id, text: written });
    if (incoming === text) incoming = null;
    last = written;
  };

  // What the desktop's clipboard holds now, sent when it changed; the first read only notes it, so what was
  // copied before the session stays here.
  const readDesktop = async () => {
    const response = await nativeResponse('clipboard-read', { id: session.id });
    let answer = {};
    if (response.status === 200) answer = await response.json();
    else await response.body?.cancel().catch(() => {});
    if (response.status !== 200 && response.status !== 204) return;
    // Text from the viewer that arrived during the read is newer than what was read.
    if (session.ended || incoming !== null) return;
    const text = answer.tooLong === true ? overLimit : typeof answer.text === 'string' ? answer.text : '';
    const changed = last !== null && text !== last;
    last = text;
    if (!changed || text === '') return;
    const message = text === overLimit ? null : clipboardMessage(text);
    if (!message) {
      show(clipboardNotes.tooLong);
      return;
    }
    channel.send(message);
    if (note.textContent === clipboardNotes.tooLong) note.hidden = true;
  };

  const tick = async () => {
    if (running || session.ended || channel.readyState !== 'open') return;
    running = true;
    try {
      if (incoming !== null) await writeIncoming();
      else await readDesktop();
    } catch {
      // busy or refused: the next tick tries again; a session that ended is closed by its own flows
    } finally {
      running = false;
    }
  };

  channel.addEventListener('message', ({ data }) => {
    if (session.ended) return;
    const got = readClipboardMessage(data);
    if (got.note) {
      show(got.note);
      return;
    }
    incoming = got.text;
    tick();
  });
  channel.addEventListener('open', () => {
    if (session.ended) return;
    timer = setInterval(tick, pollEvery);
    tick();
  }, { once: true });
  channel.addEventListener('close', () => clearInterval(timer));
  abort.addEventListener('abort', () => {
    clearInterval(timer);
    channel.close();
    note.hidden = true;
    note.textContent = '';
  }, { once: true });
}
