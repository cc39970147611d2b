// File transfer over the "files-v1" data channel. Both ends run the same code: either end offers one file,
// the other accepts or declines, and only then do 16 KiB binary chunks flow. A received file becomes a save
// link in the page; nothing is written anywhere unless the user saves it.

export const limit = 134217728; // 128 MiB: largest file offered or accepted
export const chunkSize = 16384; // every data message but the last
const highWater = 262144; // the sender pauses while more than this is queued in the channel
const pauseStep = 25; // ms between checks of the queued amount
const controlLimit = 1200; // longest control message accepted
const progressStep = 100; // ms between updates of the progress bar during a transfer
// Each new blob and each file slice is a round trip to the browser's blob store that holds up the page, so
// both ends deal with the store in large pieces.
const partSize = 8388608; // received chunks are handed to the blob store in parts of this size
const readSize = 4194304; // the sender reads the file in slices of this size and cuts them into messages

const idleText = '单个文件最多 128 MiB。';
const sizeFormat = new Intl.NumberFormat('zh-CN');

// Characters that must not reach a file name: C0 and C1 controls and DEL, the characters Windows forbids
// in names, the direction marks (U+061C, U+200E/F) and text-direction controls that can disguise an
// extension, the invisible zero-width characters (U+200B–U+200D, U+2060, U+FEFF) that make two names look
// alike, and the line and paragraph separators that break a name shown on one line.
const unsafeChars =
  /[\u0000-\u001f\u007f-\u009f<>:"/\\|?*\u061c\u200b-\u200f\u2028\u2029\u202a-\u202e\u2060\u2066-\u2069\ufeff]/g;

export function cleanName(name) {
  const replaced = String(name).replace(unsafeChars, '_');
  // Cut by code points so that a surrogate pair is never split.
  const cut = Array.from(replaced).slice(0, 180).join('');
  // Trailing dots and spaces go too: Windows drops them when saving, so "a.exe." would be saved as "a.exe".
  return cut.trimStart().replace(/[\s.]+$/, '') || '文件';
}

// The save link lives in the document, so the address it points at is module state: whichever end last
// filled the link owns it, and dropping the link always revokes it.
let download = '';

function element(id) {
  return document.getElementById(id);
}

function dropDownload() {
  if (download) URL.revokeObjectURL(download);
  download = '';
  const link = element('file-download');
  link.hidden = true;
  link.removeAttribute('href');
}

export function fileChannel(channel, abort) {
  const panel = element('files');
  const sendButton = element('send-file');
  const picker = element('file-picker');
  const status = element('file-status');
  const progress = element('file-progress');
  const actions = element('file-actions');
  const acceptButton = element('file-accept');
  const declineButton = element('file-decline');
  const link = element('file-download');

  let outgoing = null; // { file, name, accepted }
  let incoming = null; // { name, size, bytes, parts, chunks, held, accepted }
  let handlers = null; // detaches the page handlers of this attachment
  let finished = false; // the panel was reset; this attachment is over
  let broken = false; // this end closed the channel for a protocol violation

  channel.binaryType = 'arraybuffer';
  channel.bufferedAmountLowThreshold = highWater / 2;

  const isOpen = () => channel.readyState === 'open' && !broken;

  function sendControl(type, members = {}) {
    channel.send(JSON.stringify({ type, ...members }));
  }

  function violation() {
    if (broken) return;
    broken = true;
    try {
      channel.close();
    } catch {
      // already closing
    }
  }

  // The sender's wait while the channel holds more than the high-water mark: one pause step, cut short
  // when the queue falls to half the mark. A late timer on a busy machine would otherwise let the queue run
  // dry and idle the connection.
  function pause() {
    return new Promise((resolve) => {
      const done = () => {
        clearTimeout(timer);
        channel.removeEventListener('bufferedamountlow', done);
        resolve();
      };
      const timer = setTimeout(done, pauseStep);
      channel.addEventListener('bufferedamountlow', done);
    });
  }

  // The bar follows the transfer a few times a second: chunks arrive or leave far more often than that, and
  // each new value makes the page draw a frame, work taken from the transfer itself.
  let shownValue = 0;
  let progressTimer = 0;
  function showProgress(value) {
    clearTimeout(progressTimer);
    progressTimer = 0;
    progress.value = value;
    progress.hidden = false;
  }
  // A value is shown at once after a pause; within a burst, the latest one follows a step later.
  function setProgress(value) {
    shownValue = value;
    if (progressTimer) return;
    progress.value = value;
    const settle = () => {
      progressTimer = 0;
      if (progress.value !== shownValue) {
        progress.value = shownValue;
        progressTimer = setTimeout(settle, progressStep);
      }
    };
    progressTimer = setTimeout(settle, progressStep);
  }

  function clearTransfers() {
    clearTimeout(progressTimer);
    progressTimer = 0;
    outgoing = null;
    incoming = null;
    sendButton.disabled = false;
    actions.hidden = true;
    progress.hidden = true;
  }

  // A completely received file stays offered for saving when the channel closes or the session ends: the
  // sender leaving right after its last chunk must not take the file away. The panel then shows only the
  // save link, until a later transfer replaces it.
  function reset() {
    if (finished) return;
    finished = true;
    clearTransfers();
    if (download) {
      sendButton.disabled = true;
      status.textContent = '文件接收完成。';
    } else {
      status.textContent = idleText;
      panel.hidden = true;
    }
    if (handlers) handlers.abort();
    handlers = null;
  }

  function ready() {
    if (finished || handlers) return;
    handlers = new AbortController();
    const on = { signal: handlers.signal };
    panel.hidden = false;
    sendButton.disabled = false;
    sendButton.addEventListener('click', () => picker.click(), on);
    picker.addEventListener('change', picked, on);
    acceptButton.addEventListener('click', accept, on);
    declineButton.addEventListener('click', decline, on);
  }

  function picked() {
    const file = picker.files && picker.files[0];
    picker.value = '';
    if (!file || outgoing || incoming || finished) return;
    if (file.size > limit) {
      status.textContent = '文件超过 128 MiB。';
      return;
    }
    dropDownload();
    const name = cleanName(file.name);
    outgoing = { file, name, accepted: false };
    sendButton.disabled = true;
    status.textContent = '等待对方接收 ' + name;
    try {
      sendControl('offer', { name, size: file.size });
    } catch {
      violation();
    }
  }

  function accept() {
    if (!incoming || incoming.accepted || !isOpen()) return;
    incoming.accepted = true;
    actions.hidden = true;
    showProgress(0);
    sendControl('accept');
  }

  function decline() {
    if (incoming && !incoming.accepted && isOpen()) sendControl('decline');
    clearTransfers();
    status.textContent = '已拒绝接收文件。';
  }

  async function sendFile(transfer) {
    const { file, name } = transfer;
    transfer.accepted = true;
    showProgress(0);
    status.textContent = '正在发送 ' + name;
    const current = () => outgoing === transfer && !abort.aborted;
    // The file is read in large slices, the next one already on its way while the current one is cut into
    // messages: a single 16 KiB read costs a round trip through the blob store, slower than the channel
    // itself. Only two slices are held at a time. A read that fails rejects only when its slice is needed.
    const read = (from) => {
      const reading = file.slice(from, Math.min(from + readSize, file.size)).arrayBuffer();
      reading.catch(() => {});
      return reading;
    };
    let next = file.size > 0 ? read(0) : null;
    let slice = new Uint8Array(0);
    let sliceStart = 0;
    for (let offset = 0; offset < file.size; offset += chunkSize) {
      while (channel.bufferedAmount > highWater && current()) await pause();
      if (!current()) return;
      if (offset - sliceStart >= slice.length) {
        slice = new Uint8Array(await next);
        if (slice.length !== Math.min(readSize, file.size - offset)) throw new Error('file changed while sending');
        sliceStart = offset;
        next = offset + readSize < file.size ? read(offset + readSize) : null;
      }
      if (!current() || !isOpen()) return;
      const at = offset - sliceStart;
      const bytes = slice.subarray(at, Math.min(at + chunkSize, slice.length));
      channel.send(bytes);
      setProgress(Math.min(1, (offset + bytes.length) / file.size));
    }
    if (outgoing === transfer && isOpen()) {
      showProgress(1);
      sendControl('done');
    }
  }

  function onOffer(message) {
    const { name, size } = message;
    if (outgoing || incoming || typeof name !== 'string' || !Number.isSafeInteger(size) || size < 0 || size > limit) {
      sendControl('decline');
      return;
    }
    dropDownload();
    const clean = cleanName(name);
    incoming = { name: clean, size, bytes: 0, parts: [], chunks: [], held: 0, accepted: false };
    status.textContent = '收到 ' + clean + '（' + sizeFormat.format(size) + ' 字节）';
    actions.hidden = false;
    sendButton.disabled = true;
  }

  function onDone() {
    if (!incoming || !incoming.accepted || incoming.bytes !== incoming.size) {
      violation();
      return;
    }
    const { name, parts, chunks } = incoming;
    const blob = new Blob([...parts, ...chunks], { type: 'application/octet-stream' });
    dropDownload();
    download = URL.createObjectURL(blob);
    link.href = download;
    link.download = name;
    link.textContent = '保存 ' + name;
    link.hidden = false;
    clearTransfers();
    status.textContent = '文件接收完成。';
    sendControl('received');
  }

  function onControl(text) {
    if (text.length > controlLimit) return violation();
    let message;
    try {
      message = JSON.parse(text);
    } catch {
      return violation();
    }
    const type = message !== null && typeof message === 'object' ? message.type : undefined;
    switch (type) {
      case 'offer':
        return onOffer(message);
      case 'accept':
        if (outgoing && !outgoing.accepted) {
          sendFile(outgoing).catch(violation);
        }
        return;
      case 'decline':
        if (outgoing && !outgoing.accepted) {
          clearTransfers();
          status.textContent = '对方暂未接收文件。';
        }
        return;
      case 'done':
        return onDone();
      case 'received':
        if (outgoing && outgoing.accepted) {
          clearTransfers();
          status.textContent = '发送完成。';
        }
        return;
      default:
        return violation();
    }
  }

  function onData(data) {
    const length = data.byteLength ?? data.size ?? 0;
    if (!incoming || !incoming.accepted || length < 1 || length > chunkSize || incoming.bytes + length > incoming.size) {
      return violation();
    }
    // The chunks go into the blob store while the transfer runs, a part at a time, rather than all at once
    // after "done": the save link then follows the last chunk at once, and the page holds at most one part.
    // The blob copies the chunks, so they are held as they arrived until then.
    incoming.chunks.push(data);
    incoming.held += length;
    if (incoming.held >= partSize) {
      incoming.parts.push(new Blob(incoming.chunks));
      incoming.chunks = [];
      incoming.held = 0;
    }
    incoming.bytes += length;
    setProgress(incoming.bytes / incoming.size);
  }

  channel.addEventListener('message', (event) => {
    if (abort.aborted || finished || broken) return;
    try {
      if (typeof event.data === 'string') onControl(event.data);
      else onData(event.data);
    } catch {
      // A reply that cannot be sent means the channel is going away.
      violation();
    }
  });
  channel.addEventListener('open', ready);
  channel.addEventListener('close', () => {
    if (!abort.aborted) reset();
  });
  abort.addEventListener('abort', reset, { once: true });

  if (abort.aborted) reset();
  else if (channel.readyState === 'open') ready();
  else if (channel.readyState === 'closing' || channel.readyState === 'closed') reset();
}
