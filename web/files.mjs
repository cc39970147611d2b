// File transfer over the "files-v1" data channel. Both ends run the same code: either end offers one file,
// the other accepts or declines, and only then do 16 KiB binary chunks flow. A received file becomes a save
// link in the page; nothing is written anywhere unless the user saves it.
//
// Several files picked or dropped at once go one after another, each offered and accepted on its own. The
// offers of such a batch carry `index` and `count`, which let the receiver accept the rest of the batch in one
// go; a peer that does not know them sees plain offers. Either end may cancel a running transfer with a
// "cancel" message: a peer that does not know it closes the channel, which ends the transfer as an error.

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
const cancelledText = '已取消传输。';
const peerCancelledText = '对方已取消传输。';
const sizeFormat = new Intl.NumberFormat('zh-CN');
const rateWindow = 3000; // ms of recent progress the speed and time left are measured over

// "37% · 2.4 MB/s · 剩余 12 秒": the line under the bar. The speed is measured over the last few seconds, so
// that a pause at the start does not hold the estimate down for the whole transfer.
export function rateText(bytes, size, samples, complete) {
  const percent = size > 0 ? Math.floor((bytes / size) * 100) : complete ? 100 : 0;
  const parts = [percent + '%'];
  const first = samples[0];
  const last = samples[samples.length - 1];
  const seconds = (last.at - first.at) / 1000;
  if (seconds >= 0.5 && last.bytes > first.bytes) {
    const rate = (last.bytes - first.bytes) / seconds;
    parts.push(rate >= 1048576 ? (rate / 1048576).toFixed(1) + ' MB/s' : Math.max(1, Math.round(rate / 1024)) + ' KB/s');
    const left = Math.ceil((size - bytes) / rate);
    parts.push(left >= 60 ? '剩余 ' + Math.floor(left / 60) + ' 分 ' + (left % 60) + ' 秒' : '剩余 ' + left + ' 秒');
  }
  return parts.join(' · ');
}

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
// filled the link owns it, and dropping the link always revokes it. Files received earlier in the same
// session move to the list below it (`kept`), each with its own address, until the next session begins.
let download = '';
let kept = [];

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

// The shown save link joins the list of this session's earlier files, its address still alive.
function keepDownload() {
  const link = element('file-download');
  const list = element('file-list');
  const template = element('file-item');
  if (!download || !list || !template) return dropDownload();
  const item = template.content.firstElementChild.cloneNode(true);
  const anchor = item.querySelector('a');
  anchor.href = download;
  anchor.download = link.download;
  anchor.textContent = link.textContent;
  list.prepend(item);
  list.hidden = false;
  kept.push(download);
  download = '';
  link.hidden = true;
  link.removeAttribute('href');
}

// A new session starts with no files of an earlier one listed.
function dropAllDownloads() {
  dropDownload();
  for (const address of kept) URL.revokeObjectURL(address);
  kept = [];
  const list = element('file-list');
  if (list) {
    list.replaceChildren();
    list.hidden = true;
  }
}

// A file dropped on the page while no file channel takes it would make the browser open the file in place
// of the page, ending the session or the share: such drops are refused (the pointer shows they are not
// taken), here once for the document. An open channel's own handlers accept them.
if (typeof document !== 'undefined') {
  const refuse = (event) => {
    if (!Array.from(event.dataTransfer?.types || []).includes('Files')) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = 'none';
  };
  document.addEventListener('dragover', refuse);
  document.addEventListener('drop', refuse);
}

export function fileChannel(channel, abort) {
  const panel = element('files');
  const sendButton = element('send-file');
  const picker = element('file-picker');
  const status = element('file-status');
  const progress = element('file-progress');
  const progressText = element('file-progress-text');
  const actions = element('file-actions');
  const acceptButton = element('file-accept');
  const acceptAllButton = element('file-accept-all');
  const declineButton = element('file-decline');
  const cancelButton = element('file-cancel');
  const link = element('file-download');

  let outgoing = null; // { file, name, accepted, index, count }
  let incoming = null; // { name, size, bytes, parts, chunks, held, accepted, index, count }
  let queue = []; // files of the current batch still to be offered
  let batch = 0; // size of the batch being offered
  let acceptRest = false; // the receiver accepted the rest of the peer's batch
  let discarding = false; // this end cancelled an incoming transfer: its chunks still in flight are dropped
  let handlers = null; // detaches the page handlers of this attachment
  let finished = false; // the panel was reset; this attachment is over
  let broken = false; // this end closed the channel for a protocol violation
  let samples = []; // recent { at, bytes } of the running transfer, for its speed
  let size = 0; // size of the running transfer

  channel.binaryType = 'arraybuffer';
  channel.bufferedAmountLowThreshold = highWater / 2;
  // Each session lists only its own files.
  dropAllDownloads();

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
  let shownBytes = 0;
  let progressTimer = 0;
  function draw(bytes, complete = false) {
    progress.value = size > 0 ? Math.min(1, bytes / size) : complete ? 1 : 0;
    if (!progressText) return;
    const now = performance.now();
    samples.push({ at: now, bytes });
    while (samples.length > 2 && now - samples[1].at >= rateWindow) samples.shift();
    progressText.textContent = rateText(bytes, size, samples, complete);
  }
  function showProgress(total) {
    clearTimeout(progressTimer);
    progressTimer = 0;
    size = total;
    samples = [];
    shownBytes = 0;
    draw(0);
    progress.hidden = false;
    if (progressText) progressText.hidden = false;
    if (cancelButton) cancelButton.hidden = false;
  }
  // A value is shown at once after a pause; within a burst, the latest one follows a step later.
  function setProgress(bytes) {
    shownBytes = bytes;
    if (progressTimer) return;
    draw(bytes);
    let drawn = bytes;
    const settle = () => {
      progressTimer = 0;
      if (drawn !== shownBytes) {
        drawn = shownBytes;
        draw(drawn);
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
    if (progressText) {
      progressText.hidden = true;
      progressText.textContent = '';
    }
    if (cancelButton) cancelButton.hidden = true;
  }

  // A completely received file stays offered for saving when the channel closes or the session ends: the
  // sender leaving right after its last chunk must not take the file away. The panel then shows only the
  // save links, until the next session replaces them.
  function reset() {
    if (finished) return;
    finished = true;
    clearTransfers();
    queue = [];
    if (download || kept.length) {
      sendButton.disabled = true;
      status.textContent = '文件接收完成。';
    } else {
      status.textContent = idleText;
      panel.hidden = true;
    }
    panel.classList.remove('dropping');
    if (handlers) handlers.abort();
    handlers = null;
  }

  const carriesFiles = (event) => Array.from(event.dataTransfer?.types || []).includes('Files');

  function ready() {
    if (finished || handlers) return;
    handlers = new AbortController();
    const on = { signal: handlers.signal };
    panel.hidden = false;
    sendButton.disabled = false;
    sendButton.addEventListener('click', () => picker.click(), on);
    picker.addEventListener('change', picked, on);
    acceptButton.addEventListener('click', accept, on);
    acceptAllButton?.addEventListener('click', acceptAll, on);
    declineButton.addEventListener('click', decline, on);
    cancelButton?.addEventListener('click', cancel, on);
    // Files dropped anywhere on the page while the channel is open are offered as if picked; without this
    // the browser would open a dropped file in place of the page.
    document.addEventListener('dragover', (event) => {
      if (!carriesFiles(event)) return;
      event.preventDefault();
      event.dataTransfer.dropEffect = sendButton.disabled ? 'none' : 'copy';
      panel.classList.add('dropping');
    }, on);
    document.addEventListener('dragleave', (event) => {
      if (!event.relatedTarget) panel.classList.remove('dropping');
    }, on);
    document.addEventListener('drop', (event) => {
      if (!carriesFiles(event)) return;
      event.preventDefault();
      panel.classList.remove('dropping');
      offerFiles(Array.from(event.dataTransfer.files));
    }, on);
  }

  function picked() {
    const files = Array.from(picker.files || []);
    picker.value = '';
    offerFiles(files);
  }

  function offerFiles(files) {
    if (files.length === 0 || outgoing || incoming || finished) return;
    if (files.some((file) => file.size > limit)) {
      status.textContent = '文件超过 128 MiB。';
      return;
    }
    keepDownload();
    queue = files;
    batch = files.length;
    offerNext();
  }

  // Offers the next file of the batch; answers false when none is left.
  function offerNext() {
    const file = queue.shift();
    if (!file) return false;
    const name = cleanName(file.name);
    const index = batch - queue.length;
    outgoing = { file, name, accepted: false, index, count: batch };
    sendButton.disabled = true;
    if (cancelButton) cancelButton.hidden = false;
    status.textContent = '等待对方接收 ' + name + (batch > 1 ? '（' + index + '/' + batch + '）' : '');
    try {
      // A single file is offered exactly as an end that knows no batches would.
      sendControl('offer', batch > 1 ? { name, size: file.size, index, count: batch } : { name, size: file.size });
    } catch {
      violation();
    }
    return true;
  }

  function accept() {
    if (!incoming || incoming.accepted || !isOpen()) return;
    incoming.accepted = true;
    actions.hidden = true;
    showProgress(incoming.size);
    sendControl('accept');
  }

  function acceptAll() {
    if (!incoming || incoming.accepted || !isOpen()) return;
    acceptRest = true;
    accept();
  }

  function decline() {
    if (incoming && !incoming.accepted && isOpen()) sendControl('decline');
    acceptRest = false;
    clearTransfers();
    status.textContent = '已拒绝接收文件。';
  }

  // Stops the running transfer, and the rest of its batch, from this end.
  function cancel() {
    if (!outgoing && !(incoming && incoming.accepted)) return;
    if (incoming) discarding = true;
    try {
      if (isOpen()) sendControl('cancel');
    } catch {
      violation();
    }
    queue = [];
    acceptRest = false;
    clearTransfers();
    status.textContent = cancelledText;
  }

  function onCancel() {
    if (!outgoing && !incoming) return;
    queue = [];
    acceptRest = false;
    clearTransfers();
    status.textContent = peerCancelledText;
  }

  async function sendFile(transfer) {
    const { file, name } = transfer;
    transfer.accepted = true;
    showProgress(file.size);
    status.textContent = '正在发送 ' + name + (transfer.count > 1 ? '（' + transfer.index + '/' + transfer.count + '）' : '');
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
        if (!current()) return;
        if (slice.length !== Math.min(readSize, file.size - offset)) throw new Error('file changed while sending');
        sliceStart = offset;
        next = offset + readSize < file.size ? read(offset + readSize) : null;
      }
      if (!current() || !isOpen()) return;
      const at = offset - sliceStart;
      const bytes = slice.subarray(at, Math.min(at + chunkSize, slice.length));
      channel.send(bytes);
      setProgress(offset + bytes.length);
    }
    if (outgoing === transfer && isOpen()) {
      clearTimeout(progressTimer);
      progressTimer = 0;
      draw(file.size, true);
      sendControl('done');
    }
  }

  function onOffer(message) {
    const { name, size: offered, index, count } = message;
    discarding = false;
    if (outgoing || incoming || typeof name !== 'string' || !Number.isSafeInteger(offered) || offered < 0 || offered > limit) {
      sendControl('decline');
      return;
    }
    // `index` and `count` place the offer in the peer's batch; without them it stands alone.
    const inBatch = Number.isSafeInteger(index) && Number.isSafeInteger(count) && index >= 1 && index <= count && count > 1;
    if (!inBatch || index === 1) acceptRest = false;
    keepDownload();
    const clean = cleanName(name);
    incoming = {
      name: clean, size: offered, bytes: 0, parts: [], chunks: [], held: 0, accepted: false,
      index: inBatch ? index : 1, count: inBatch ? count : 1,
    };
    status.textContent = '收到 ' + clean + '（' + sizeFormat.format(offered) + ' 字节）';
    sendButton.disabled = true;
    if (acceptRest && inBatch) {
      accept();
      return;
    }
    acceptRest = false;
    if (acceptAllButton) {
      const rest = incoming.count - incoming.index + 1;
      acceptAllButton.hidden = rest < 2;
      acceptAllButton.textContent = '全部接收（' + rest + ' 个）';
    }
    actions.hidden = false;
  }

  function onDone() {
    if (discarding && !incoming) return;
    if (!incoming || !incoming.accepted || incoming.bytes !== incoming.size) {
      violation();
      return;
    }
    const { name, parts, chunks } = incoming;
    const blob = new Blob([...parts, ...chunks], { type: 'application/octet-stream' });
    keepDownload();
    download = URL.createObjectURL(blob);
    link.href = download;
    link.download = name;
    link.textContent = '保存 ' + name;
    link.hidden = false;
    clearTransfers();
    status.textContent = '文件接收完成。';
    sendControl('received');
  }

  // After one file of a batch is settled, the next is offered; the status of the last one stays.
  function settled(text) {
    clearTransfers();
    status.textContent = text;
    if (!offerNext()) batch = 0;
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
        if (outgoing && !outgoing.accepted) settled('对方暂未接收文件。');
        return;
      case 'done':
        return onDone();
      case 'received':
        if (outgoing && outgoing.accepted) settled('发送完成。');
        return;
      case 'cancel':
        return onCancel();
      default:
        return violation();
    }
  }

  function onData(data) {
    const length = data.byteLength ?? data.size ?? 0;
    if (discarding && !incoming) return;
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
    setProgress(incoming.bytes);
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
