// The host page's part in the screen stream's negotiation (web/desktop/host-screen.mjs) under node: the
// program's "screen-channel" answer and the viewer's `screenEncodings` give the hello's `encodings`, so
// that every mix of old and new works: an older program or viewer gets the first version's hello, byte
// for byte, and an answer of another version is not taken.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage } from '../support/pages.mjs';

let page, screen;
let offer = null;   // what the stand-in program answers to "screen-channel"
const hellos = [];

// The program's loopback WebSocket: records the hello and accepts it.
class StandInSocket extends EventTarget {
  constructor(url) {
    super();
    this.url = url;
    this.readyState = 0;
    queueMicrotask(() => {
      this.readyState = 1;
      this.dispatchEvent(new Event('open'));
    });
  }
  send(text) {
    hellos.push(text);
    queueMicrotask(() => this.dispatchEvent(Object.assign(new Event('message'), { data: '{"status":204}' })));
  }
  close() { this.readyState = 3; }
}

before(async () => {
  page = await openPage(['host-screen.mjs', 'host-native.mjs'], {
    native: (operation) => (operation === 'screen-channel' ? offer ?? 404 : 404),
  });
  globalThis.WebSocket = StandInSocket;
  screen = page.modules.hostScreen;
  page.modules.hostNative.useDesktopKey('k'.repeat(43));
});
after(() => {
  delete globalThis.WebSocket;
  page?.close();
});

test('the hello asks for the further encodings both the program and the viewer name, and only then', async () => {
  const firstVersion = JSON.stringify({ key: 'k'.repeat(43), id: 'session', width: 1920, height: 1080 });
  const cases = [
    { name: 'new program, new viewer', answer: { path: '/native/screen-v1', version: 1, encodings: [5] }, viewer: [5],
      hello: JSON.stringify({ key: 'k'.repeat(43), id: 'session', width: 1920, height: 1080, encodings: [5] }) },
    { name: 'an older program', answer: { path: '/native/screen-v1', version: 1 }, viewer: [5], hello: firstVersion },
    { name: 'an older viewer', answer: { path: '/native/screen-v1', version: 1, encodings: [5] }, viewer: undefined, hello: firstVersion },
    { name: 'a newer program', answer: { path: '/native/screen-v1', version: 1, encodings: [7, 5] }, viewer: [5],
      hello: JSON.stringify({ key: 'k'.repeat(43), id: 'session', width: 1920, height: 1080, encodings: [5] }) },
    { name: 'a program of another version', answer: { path: '/native/screen-v2', version: 2, encodings: [5] }, viewer: [5], hello: null },
    { name: 'a program without the stream', answer: null, viewer: [5], hello: null },
  ];
  for (const c of cases) {
    offer = c.answer;
    hellos.length = 0;
    const taken = await screen.screenOffer(c.viewer);
    if (c.hello === null) {
      assert.equal(taken, null, c.name);
      continue;
    }
    const socket = await screen.openScreenSocket(taken, 'session', 1920, 1080);
    assert.ok(socket, c.name);
    assert.equal(socket.url, `ws://${location.host}${c.answer.path}`, c.name);
    assert.deepEqual(hellos, [c.hello], c.name);
  }
});
