// Manual signalling: the room client of a relay room, with the relay replaced by the two users. Each sealed
// message is shown as a one-line packet to copy and send privately; the other end pastes it. Keys, sealing,
// sequence numbers and type checks are those of the ordinary room client; only the transport step differs.
import { Signal, invitationLimit } from './transport.mjs?v=media4';

const tag = 'KV1';
const envelopeForm = /^[A-Za-z0-9_-]{38,81920}$/;
const mismatchText = '这段文字与当前邀请或步骤不符。请复制对方最新的完整文本。';

// The one transport that currently owns the manual panel.
let active = null;

function element(id) {
  return document.getElementById(id);
}

// The three messages in the order they travel, numbered alike at both ends so that the two people can tell
// each other where they are: 1 the viewer's request, 2 the host's share reply, 3 the viewer's receipt.
// A step is current while its text waits to be copied or pasted, and done once the next one is under way.
function markStep(step, state) {
  const items = element('manual-steps')?.children || [];
  for (let k = 1; k <= items.length; k++) {
    const item = items[k - 1];
    if (step === 0) delete item.dataset.state;
    else if (k === step) item.dataset.state = state;
    else if (state === 'done' && k < step) item.dataset.state = 'done';
    if (item.dataset.state === 'current') item.setAttribute('aria-current', 'step');
    else item.removeAttribute('aria-current');
  }
}

function cancelled() {
  return new DOMException('已取消', 'AbortError');
}

export class ManualSignal extends Signal {
  #opening = null; // the abort signal given at opening
  #pendingInput = null; // cancels the paste being waited for

  // Built by the room client's `open`, which hands over the derived keys and the abort signal.
  constructor(fields) {
    super(fields);
    // A transport that loses the panel also loses the paste it was waiting for.
    if (active) active.#cancelInput();
    active = this;
    element('manual-panel').hidden = false;
    element('manual-out').hidden = true;
    element('manual-in').hidden = true;
    element('manual-status').textContent = '';
    element('manual-export').value = '';
    element('manual-import').value = '';
    markStep(0);
    const signal = fields.abort;
    this.#opening = signal || null;
    if (signal?.aborted) this.finish();
    else signal?.addEventListener('abort', () => this.finish(), { once: true });
  }

  #cancelInput() {
    const cancel = this.#pendingInput;
    this.#pendingInput = null;
    if (cancel) cancel();
  }

  #aborted() {
    return Boolean(this.#opening?.aborted || this.abort?.aborted);
  }

  finish() {
    if (active !== this) return;
    this.#cancelInput();
    active = null;
    element('manual-panel').hidden = true;
    element('manual-export').value = '';
    element('manual-import').value = '';
  }

  async create() {
    return invitationLimit;
  }

  async remove() {
    this.finish();
  }

  get #room() {
    return this.url.slice(this.url.lastIndexOf('/') + 1);
  }

  async request(method, query = '', body = undefined) {
    if (this.#aborted() || active !== this) throw cancelled();
    if (method === 'POST') return this.#show(body);
    if (method === 'GET') return this.#paste();
    throw new Error('手动协商步骤有误。');
  }

  #show(envelope) {
    const kind = this.role === 0 ? '共享应答' : this.written === 0 ? '连接请求' : '连接回执';
    element('manual-export-label').textContent = '发给对方 · ' + kind;
    element('manual-export').value = [tag, this.#room, String(this.role), String(this.written), envelope].join('.');
    element('manual-out').hidden = false;
    element('manual-status').textContent = '复制上方完整文本，私发给对方。';
    markStep(this.role === 0 ? 2 : this.written === 0 ? 1 : 3, 'current');
    return { headers: new Headers(), messages: [] };
  }

  #paste() {
    const prefix = [tag, this.#room, String(1 - this.role), String(this.read), ''].join('.');
    const kind = this.role === 1 ? '共享应答' : this.read === 0 ? '连接请求' : '连接回执';
    const box = element('manual-in');
    const field = element('manual-import');
    const submit = element('manual-submit');
    const status = element('manual-status');
    const step = this.role === 1 ? 2 : this.read === 0 ? 1 : 3;
    element('manual-import-label').textContent = '粘贴对方发来的' + kind;
    // Each step's field starts empty: what is left in it belongs to the step before.
    field.value = '';
    box.hidden = false;
    markStep(step, 'current');
    if (element('manual-out').hidden) status.textContent = '等对方发来' + kind + '后，粘贴到下方并点击「接收这段信息」。';

    return new Promise((resolve, reject) => {
      const current = this.abort;
      const stop = () => {
        submit.removeEventListener('click', onSubmit);
        current?.removeEventListener('abort', onAbort);
        if (this.#pendingInput === onAbort) this.#pendingInput = null;
        box.hidden = true;
      };
      const onAbort = () => {
        stop();
        reject(cancelled());
      };
      const onSubmit = (event) => {
        event?.preventDefault?.();
        const text = field.value.trim();
        const envelope = text.startsWith(prefix) ? text.slice(prefix.length) : '';
        if (!envelopeForm.test(envelope)) {
          status.textContent = mismatchText;
          return;
        }
        field.value = '';
        element('manual-out').hidden = true;
        status.textContent = '已接收，正在处理。';
        markStep(step, 'done');
        stop();
        resolve({ headers: new Headers(), messages: [envelope] });
      };
      this.#pendingInput = onAbort;
      submit.addEventListener('click', onSubmit);
      current?.addEventListener('abort', onAbort, { once: true });
    });
  }
}

// The copy button belongs to the panel, not to one transport.
function copyExport() {
  const field = element('manual-export');
  const status = element('manual-status');
  const selectInstead = () => {
    field.focus();
    field.select();
    status.textContent = '已选中文本，请按 Ctrl+C 复制。';
  };
  if (!navigator.clipboard || !navigator.clipboard.writeText) return selectInstead();
  navigator.clipboard.writeText(field.value).then(() => {
    status.textContent = '已复制，可以私发给对方。';
  }, selectInstead);
}

if (typeof document !== 'undefined') {
  element('manual-copy')?.addEventListener('click', copyExport);
}
