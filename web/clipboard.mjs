// The viewer's end of the shared clipboard, on the channel a host creates only when its person allowed it.
// Browsers let only a focused page use the clipboard, so the viewer's own text is read when the page gains
// the focus (the person has just copied something elsewhere and come back) and sent when it changed; the
// host's text is written at once while the page has the focus, else kept and written at the next focus.
// Text that came from one side is never sent back to it, so the same text does not loop. What the viewer's
// clipboard held before the session stays private, as on the host: the first read after connecting only
// records it as known, and only what is copied while the session runs is sent.
import { $ } from './page.mjs?v=media4';
import { clipboardMessage, clipboardNotes, readClipboardMessage } from './clipboard-text.mjs?v=media4';

const stepLimit = 3000;

export function bindClipboard(channel, abort) {
  const note = $('clipboard-note');
  let last = null;      // the text last sent to the host or received from it: never sent (back) again
  let seen = null;      // what this side's clipboard held when last read or written here
  let known = false;    // this side's clipboard has been read once since connecting
  let pending = null;   // host text waiting for the focus
  let received = 0;     // messages taken so far: a read that a message overtook is not sent
  let steps = Promise.resolve();

  const show = (text) => {
    note.textContent = text;
    note.hidden = false;
  };
  const hide = (text) => {
    if (note.textContent === text) note.hidden = true;
  };
  // Clipboard work runs one step at a time, in order; a browser promise that never settles (seen with a
  // large write) holds up the steps after it for at most stepLimit.
  const run = (step) => {
    steps = steps.then(() => Promise.race([step(), new Promise((resolve) => setTimeout(resolve, stepLimit))]))
      .catch(() => {});
  };
  const usable = () => !abort.aborted && channel.readyState === 'open' && document.hasFocus();

  const writeHere = async (text) => {
    try {
      await navigator.clipboard.writeText(text);
      seen = text;
      if (pending === text) pending = null;
      hide(clipboardNotes.refused);
    } catch {
      if (!abort.aborted) show(clipboardNotes.refused);
    }
  };

  // At the focus: a copy made here since the last look goes to the host; otherwise the host's waiting
  // text is written. Before this side was ever read, the host's waiting text is the newer one.
  const sync = () => run(async () => {
    if (!usable()) return;
    const before = received;
    let text = null;
    try {
      text = await navigator.clipboard.readText();
      hide(clipboardNotes.refused);
    } catch {
      if (!abort.aborted) show(clipboardNotes.refused);
    }
    if (!usable()) return;
    const fresh = known && Boolean(text) && text !== seen && text !== last && received === before &&
      (seen !== null || pending === null);
    if (text !== null) {
      seen = text;
      known = true;
    }
    if (fresh) {
      last = text;
      const message = clipboardMessage(text);
      if (!message) {
        show(clipboardNotes.tooLong);
        return;
      }
      try {
        channel.send(message);
      } catch {
        return;  // closed meanwhile
      }
      pending = null;
      hide(clipboardNotes.tooLong);
      return;
    }
    if (pending !== null) await writeHere(pending);
  });

  const onMessage = ({ data }) => {
    if (abort.aborted) return;
    const got = readClipboardMessage(data);
    if (got.note) {
      show(got.note);
      return;
    }
    received += 1;
    last = got.text;
    pending = got.text;
    run(async () => {
      if (usable() && pending !== null) await writeHere(pending);
    });
  };
  const onVisible = () => {
    if (document.visibilityState === 'visible') sync();
  };

  channel.addEventListener('message', onMessage);
  window.addEventListener('focus', sync);
  document.addEventListener('visibilitychange', onVisible);
  abort.addEventListener('abort', () => {
    channel.removeEventListener('message', onMessage);
    window.removeEventListener('focus', sync);
    document.removeEventListener('visibilitychange', onVisible);
    channel.close();
    pending = null;
    note.hidden = true;
    note.textContent = '';
  }, { once: true });
  sync();
}
