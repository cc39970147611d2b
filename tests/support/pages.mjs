// The page modules under node. `servedPages` copies web/ and web/desktop/ side by side into one folder, as
// the desktop window serves them (the host modules import their siblings from web/ as "./x.mjs"), with a
// line of a module replaced where a test needs it; each copy loads as fresh instances. `installPage` puts
// a stand-in document, window, location and navigator in place of the browser's: elements by id made on
// first use (those of web/index.html as it starts them), with the fields the pages read and write, and
// the events they listen for.
import { copyFileSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { FakePeerConnection } from './rtc.mjs';

const web = new URL('../../web/', import.meta.url);

// `replace`: { 'service.mjs': [[from, to], …] }, each `from` found exactly once.
export function servedPages({ replace = {} } = {}) {
  const folder = mkdtempSync(join(tmpdir(), 'kv-pages-'));
  for (const source of [web, new URL('desktop/', web)]) {
    for (const name of readdirSync(source).filter((n) => n.endsWith('.mjs'))) {
      const path = new URL(name, source);
      const edits = replace[name];
      if (!edits) {
        copyFileSync(path, join(folder, name));
        continue;
      }
      let text = readFileSync(path, 'utf8');
      for (const [from, to] of edits) {
        if (text.split(from).length !== 2) throw new Error(`${name}: "${from}" does not occur exactly once`);
        text = text.replace(from, to);
      }
      writeFileSync(join(folder, name), text);
    }
  }
  return {
    folder,
    load: (name) => import(pathToFileURL(join(folder, name)).href),
    remove: () => rmSync(folder, { recursive: true, force: true }),
  };
}

class FakeClassList extends Set {
  toggle(name, force = !this.has(name)) {
    if (force) this.add(name);
    else this.delete(name);
    return force;
  }

  contains(name) {
    return this.has(name);
  }

  remove(...names) {
    for (const name of names) this.delete(name);
  }
}

class FakeElement extends EventTarget {
  constructor(id, document) {
    super();
    this.id = id;
    this.document = document;
    this.value = '';
    this.hidden = false;
    this.textContent = '';
    this.checked = false;
    this.disabled = false;
    this.type = 'text';
    this.title = '';
    this.dataset = {};
    this.attributes = new Map();
    this.selected = new Map();   // querySelector's answers
    this.children = [];
    this.classList = new FakeClassList();
    this.style = {};
    this.scrollLeft = 0;
    this.scrollTop = 0;
    this.srcObject = null;
    this.muted = false;
  }

  contains(other) {
    return other === this;
  }

  // The stand-in keeps no tree: no element has an ancestor to match.
  closest() {
    return null;
  }

  getBoundingClientRect() {
    return { left: 0, top: 0, width: 0, height: 0, right: 0, bottom: 0, x: 0, y: 0 };
  }

  setAttribute(name, value) {
    this.attributes.set(name, String(value));
  }

  getAttribute(name) {
    return this.attributes.get(name) ?? null;
  }

  removeAttribute(name) {
    this.attributes.delete(name);
  }

  hasAttribute(name) {
    return this.attributes.has(name);
  }

  // Children the page adds (a list's rows): kept in order, never looked up by id.
  prepend(...nodes) {
    this.children.unshift(...nodes);
  }

  append(...nodes) {
    this.children.push(...nodes);
  }

  replaceChildren(...nodes) {
    this.children = [...nodes];
  }

  remove() {
    this.removed = true;
  }

  // One child element per selector; a submit button submits this element (a form).
  querySelector(selector) {
    if (!this.selected.has(selector)) {
      const child = new FakeElement(`${this.id} ${selector}`, this.document);
      if (selector.includes('type="submit"')) child.form = this;
      this.selected.set(selector, child);
    }
    return this.selected.get(selector);
  }

  click() {
    if (this.disabled) return;
    this.dispatchEvent(new Event('click', { cancelable: true }));
    this.form?.dispatchEvent(new Event('submit', { cancelable: true }));
  }

  focus() {}

  select() {}

  scrollIntoView() {}

  setPointerCapture() {}

  async play() {}
}

// The page's elements as web/index.html starts them: which are hidden, checked or disabled, their type
// and value.
const startState = (() => {
  const html = readFileSync(new URL('index.html', web), 'utf8');
  const state = new Map();
  for (const [, tag, attributes] of html.matchAll(/<([a-z]+)\b([^>]*\bid="[^"]+"[^>]*)>/g)) {
    const id = /\bid="([^"]+)"/.exec(attributes)[1];
    const value = (name) => new RegExp(`\\b${name}="([^"]*)"`).exec(attributes)?.[1];
    const flag = (name) => new RegExp(`\\s${name}(\\s|=|$)`).test(attributes);
    state.set(id, {
      tag, hidden: flag('hidden'), checked: flag('checked'), disabled: flag('disabled'),
      type: value('type') ?? 'text', value: value('value') ?? '',
    });
  }
  return state;
})();

class FakeDocument extends EventTarget {
  constructor() {
    super();
    this.elements = new Map();
    for (const [id, { tag, ...fields }] of startState) {
      const element = Object.assign(new FakeElement(id, this), fields);
      element.tagName = tag.toUpperCase();
      this.elements.set(id, element);
    }
    this.body = new FakeElement('body', this);
    this.fullscreenEnabled = false;
    this.fullscreenElement = null;
    this.activeElement = null;
    this.visibilityState = 'visible';
  }

  // No element answers a selector the page looks up in the whole document (it checks for none).
  querySelector() {
    return null;
  }

  // An element the page makes (a row, a link, a canvas): not in the document until the page says so.
  createElement(tag) {
    const element = new FakeElement('', this);
    element.tagName = tag.toUpperCase();
    return element;
  }

  hasFocus() {
    return true;
  }

  async exitFullscreen() {}

  getElementById(id) {
    if (!this.elements.has(id)) this.elements.set(id, new FakeElement(id, this));
    return this.elements.get(id);
  }
}

export class FakeMediaStream {
  constructor(tracks = []) {
    this.tracks = [...tracks];
  }

  addTrack(track) {
    this.tracks.push(track);
  }

  getTracks() {
    return [...this.tracks];
  }

  getVideoTracks() {
    return this.tracks.filter((track) => track.kind === 'video');
  }
}

// Installs the stand-ins on globalThis; answers the document, the peers made since (in order), the native
// calls made since and a `restore` that takes them away again. `origin` is the page's own address;
// `native(operation, body)` answers the desktop program's operations (POST /native/…) for a host page:
// a value is its JSON answer, a number its status, and it may throw like a broken connection.
export function installPage({ origin = 'http://127.0.0.1:9/', Peer = FakePeerConnection, native = null } = {}) {
  const document = new FakeDocument();
  const peers = [];
  const calls = [];
  const window = new EventTarget();
  window.isSecureContext = true;
  const realFetch = globalThis.fetch;
  const fetch = async (url, init = {}) => {
    const operation = typeof url === 'string' && url.startsWith('/native/') ? url.slice(8) : null;
    if (operation === null) return realFetch(url, init);
    const body = JSON.parse(init.body || '{}');
    calls.push([operation, body]);
    if (!native) throw new TypeError('no desktop program');
    const answer = await native(operation, body);
    if (typeof answer === 'number') return new Response(null, { status: answer });
    return answer === undefined ? new Response(null, { status: 204 }) : Response.json(answer);
  };
  const names = {
    fetch,
    document,
    window,
    location: new URL(origin),
    navigator: { mediaDevices: {}, clipboard: null },
    MediaStream: FakeMediaStream,
    RTCPeerConnection: class extends Peer {
      constructor(configuration) {
        super(configuration);
        peers.push(this);
      }
    },
  };
  const before = new Map(Object.keys(names).map((name) => [name, Object.getOwnPropertyDescriptor(globalThis, name)]));
  for (const [name, value] of Object.entries(names)) {
    Object.defineProperty(globalThis, name, { value, configurable: true, writable: true });
  }
  const restore = () => {
    for (const [name, descriptor] of before) {
      if (descriptor) Object.defineProperty(globalThis, name, descriptor);
      else delete globalThis[name];
    }
  };
  const $ = (id) => document.getElementById(id);
  // A status line as the pages write it: its text and whether it shows an error.
  const statusOf = (id) => ({ text: $(id).textContent, error: $(id).dataset.error === 'true' });
  return { document, peers, calls, $, statusOf, restore };
}

// A page of its own: the stand-ins installed and a fresh copy of the page modules, the named ones loaded
// (`modules.connect` for "connect.mjs"). `close` takes both away.
export async function openPage(names, { replace, ...stand } = {}) {
  const page = installPage(stand);
  const pages = servedPages({ replace });
  const modules = {};
  for (const name of names) modules[name.replace(/\.mjs$/, '').replace(/-(\w)/g, (_, c) => c.toUpperCase())] = await pages.load(name);
  const close = () => {
    page.restore();
    pages.remove();
  };
  return { ...page, modules, close };
}
